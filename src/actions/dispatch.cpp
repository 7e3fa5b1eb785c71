#include "actions/dispatch.h"

#include "shared/service_messages.h"
#include "platform/driver_protocol.h"
#include "settings/registry_values.h"

namespace q63::actions {

using namespace q63::platform;
using shared::PlaybackState;

namespace {
// Whether a press of first-bank bit i is left to the mouse when the button keeps
// its native function.
constexpr bool kNativeCheck[7] = {true, true, true, true, true, false, false};
}  // namespace

WindowId EventDispatch::MainWindow() const {
  return use_.mainWindow.MainWindowId();
}

LRESULT EventDispatch::OnDeviceEvent(uint32_t code, LPARAM lParam) {
  Log& log = use_.platform.log;
  if (log.Enabled(LogLevel::Debug)) log.Debug("device event " + LogNumber(code, true));
  use_.companions.NotifyConfigProgram(shared::MSG_CFG_DEVICE_EVENT, code, lParam);
  if (code < 0x100) {
    FirstBank(code);
  } else if (code >= 0x200 && code <= 0x4FF) {
    SecondBank(code);
  } else if (code == driver::EVENT_DEVICE_REMOVED) {
    DeviceRemoved();
  } else if (code == driver::EVENT_DEVICE_PRESENT) {
    DevicePresent();
  }
  // 0x0101 and 0x01FF would name buttons 15 and 16, which have no record in a
  // profile: like every other single code, and 0x0500..0xFFFC, they do nothing more.
  return 0;
}

void EventDispatch::FirstBank(uint32_t code) {
  const uint8_t previous = static_cast<uint8_t>(lastBank1Code_ & 0xFF);
  const uint8_t now = static_cast<uint8_t>(code & 0xFF);
  auto& state = use_.playback;
  for (uint32_t i = 0; i < 7; ++i) {
    const uint8_t bit = static_cast<uint8_t>(1u << i);
    if ((previous & bit) == (now & bit)) continue;
    const uint32_t b = settings::deviceSlot[i];
    // A copy: the record stays what it was even if the action reloads the profile.
    const settings::ButtonRecord record = use_.store.liveProfile().button(b);
    if ((now & bit) != 0) {
      PlaybackState::Set(state.buttonHeld[b], 1);
      if (kNativeCheck[i] && record.function() == settings::nativeFunction[b]) continue;
      LogAction(b, record);
      use_.player.RunButtonAction(MainWindow(), record);
    } else {
      PlaybackState::Set(state.buttonHeld[b], 0);
      use_.player.EndButtonAction(record);
    }
  }
  lastBank1Code_ = code;
}

void EventDispatch::SecondBank(uint32_t code) {
  const uint8_t previous = static_cast<uint8_t>(lastBank2Code_ & 0xFF);
  const uint8_t now = static_cast<uint8_t>(code & 0xFF);
  auto& state = use_.playback;
  for (uint32_t i = 0; i < 7; ++i) {
    const uint8_t bit = static_cast<uint8_t>(1u << i);
    if ((previous & bit) == (now & bit)) continue;
    // Bits 0 and 1 are the wheel's buttons 7 and 8; bits 2..6 would name buttons
    // 9..14, which have no record, and do nothing.
    if (i > 1) continue;
    const uint32_t b = 7 + i;
    const settings::ButtonRecord record = use_.store.liveProfile().button(b);
    if ((now & bit) != 0) {
      // A press acts only when the button has a function; it is held until the
      // driver reports the bit back at 0.
      PlaybackState::Set(state.buttonHeld[b], 1);
      if (record.function() != 0) {
        LogAction(b, record);
        use_.player.RunButtonAction(MainWindow(), record);
      }
    } else {
      // The notch's end is the button's release: a key stops repeating, a mouse
      // button goes up, a macro that plays while held ends.
      PlaybackState::Set(state.buttonHeld[b], 0);
      use_.player.EndButtonAction(record);
    }
  }
  lastBank2Code_ = code;
}

void EventDispatch::LogAction(uint32_t button, const settings::ButtonRecord& record) {
  Log& log = use_.platform.log;
  if (!log.Enabled(LogLevel::Debug)) return;
  log.Debug("button " + LogNumber(button) + ": function " + LogNumber(record.function()));
}

void EventDispatch::DeviceRemoved() {
  Platform& p = use_.platform;
  p.log.Info("mouse removed");
  // A removed mouse sends no releases: what its buttons hold on the desktop is
  // released now. The bank states stay, so that the first report after the mouse's
  // return is compared with what it last reported.
  use_.player.ReleaseHeldInput();
  p.desktop.KillTimer(MainWindow(), shared::kWatchTimerId);
  use_.mainWindow.SetPlugged(0);
  use_.channel.WriteDevicePlug(0);
  use_.companions.NotifyTrayProgram(0);
  use_.companions.NotifyConfigProgram(shared::MSG_CFG_DEVICE_PRESENCE, 0, shared::kProbeAnswer);
}

void EventDispatch::DevicePresent() {
  Platform& p = use_.platform;
  use_.launch.LaunchTrayProgram();
  if (use_.mainWindow.plugged() == 0) {
    p.log.Info("mouse present: setting its mode, buttons, DPI and lighting");
    p.clock.Sleep(kArrivalWaitMs);
    if (use_.store.configuration.onboardMode() != 0) {
      use_.reports.SendDeviceMode(driver::DEVICE_MODE_ONBOARD);
      use_.channel.SendButtonFilter(false);
    } else {
      use_.reports.SendDeviceMode(driver::DEVICE_MODE_HOST);
      use_.channel.SendButtonFilter(true);
      uint32_t stage = settings::ReadSettingsDword(p.registry, settings::kDpiStageValue, 1);
      use_.reports.SetDpiStage(static_cast<int32_t>(stage));
      p.clock.Sleep(kAfterStageMs);
      use_.reports.SendDpiLevels(0);
      p.clock.Sleep(kAfterLevelsMs);
    }
    p.desktop.SetTimer(MainWindow(), shared::kWatchTimerId, shared::kWatchTimerPeriodMs);
    use_.mainWindow.SetPlugged(1);
    use_.channel.WriteDevicePlug(1);
    use_.companions.NotifyTrayProgram(1);
    use_.companions.NotifyConfigProgram(shared::MSG_CFG_DEVICE_PRESENCE, 1, shared::kProbeAnswer);
  }
  uint32_t light = settings::ReadSettingsDword(p.registry, settings::kLightValue, 0);
  use_.reports.SendLighting(light);
}

void EventDispatch::OnWatchTimer() {
  if (watch_) watch_();
}

}  // namespace q63::actions
