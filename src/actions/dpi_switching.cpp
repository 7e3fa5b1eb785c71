/*
 * Reports the mouse's DPI stage to the configuration program, shows short texts in the on-screen
 * display's window and makes another profile current. A DPI button leads from a stage query under
 * the settings lock to a notification, then through the live profile's level for that stage to the
 * text shown. A profile switch goes through the store, the registry and the live profile before it
 * announces the change and posts the apply request.
 */
#include "actions/dpi_switching.h"

#include <string>

#include "actions/companion_launch.h"
#include "shared/service_messages.h"
#include "platform/bytes.h"
#include "settings/profile_activation.h"
#include "settings/records.h"
#include "settings/registry_values.h"

namespace q63::actions {

using namespace q63::platform;

std::array<uint8_t, OsdRequest::kSize> OsdRequest::Build(std::u16string_view text) {
  std::array<uint8_t, kSize> request{};
  bytes::PutString16(request, kText, kTextUnits, settings::CutText(text, kMaxTextUnits));
  bytes::PutU32LE(request, kReserved1, 0);
  bytes::PutU32LE(request, kDurationMs, kDuration);
  bytes::PutU32LE(request, kReserved2, 0);
  bytes::PutU32LE(request, kColor, kTextColor);
  bytes::PutU32LE(request, kFontHeight, kTextHeight);
  bytes::PutString16(request, kFontFace, kFontFaceUnits, kFace);
  return request;
}

uint32_t DpiOfLevel(uint8_t level) {
  // Level 3 becomes 4 steps, 3200; level 4 becomes 5 steps, the same 4000 as level 5, so a
  // resolution does not identify its level.
  const uint32_t steps = (level == 3 || level == 4) ? level + 1u : level;
  return steps * 800u;
}

namespace {
// Widens char by char, which is right only for ASCII such as the digits of std::to_string.
std::u16string Ascii(const std::string& s) {
  return std::u16string(s.begin(), s.end());
}
}  // namespace

std::u16string DpiText(uint32_t dpi) {
  return u" " + Ascii(std::to_string(dpi)) + u" DPI";
}

std::u16string ProfileText(std::u16string_view name) {
  std::u16string text = u" ";
  text += name;
  text += u" ";
  return text;
}

void DpiSwitching::RunDpiFunction(uint8_t function) {
  Platform& p = use_.platform;
  uint8_t stage = 0;
  {
    // A stage query never runs while a profile is being sent to the mouse.
    shared::SettingsLockHold hold(use_.settingsLock);
    p.clock.Sleep(kStageQueryDelayMs);
    stage = use_.reports.ReadDpiStage();
    // The stage has already been read, so this extra wait delays the report without changing the
    // stage it carries; the lock stays held meanwhile.
    if (function == settings::DPI_Up) p.clock.Sleep(kDpiUpExtraMs);
    use_.companions.NotifyConfigProgram(shared::MSG_CFG_DPI_STAGE, stage, shared::kProbeAnswer);
  }
  // The lock is released before anything is shown, because a missing display can cost five waits
  // of 500 ms and the send another 1000 ms.
  if (use_.store.configuration.osdEnabled() == 0) return;
  // Stages 0..3 have a level; any other stage has nothing to show.
  if (stage > 3) return;
  ShowOnScreenDisplay(DpiText(DpiOfLevel(use_.store.liveProfile().dpiLevel(stage))));
}

void DpiSwitching::RunSniperPress() {
  use_.companions.NotifyConfigProgram(shared::MSG_CFG_DPI_STAGE, kSniperStage, shared::kProbeAnswer);
}

void DpiSwitching::RunSniperRelease() {
  use_.platform.clock.Sleep(kSniperReleaseDelayMs);
  const uint8_t stage = use_.reports.ReadDpiStage();
  use_.companions.NotifyConfigProgram(shared::MSG_CFG_DPI_STAGE, stage, shared::kProbeAnswer);
}

void DpiSwitching::ShowOnScreenDisplay(std::u16string_view text) {
  Platform& p = use_.platform;
  const std::u16string title = shared::kOsdWindowTitle;
  WindowId osd = p.desktop.FindWindow(nullptr, &title);
  for (int attempt = 0; !osd && attempt < kOsdStartAttempts; ++attempt) {
    const std::u16string program = DirectoryOfExecutable(p.shell).Join(shared::kOsdProgram);
    p.shell.ShellExecute(WindowId{}, u"open", program, u"", u"", SW_SHOWNORMAL);
    p.clock.Sleep(kOsdStartWaitMs);
    osd = p.desktop.FindWindow(nullptr, &title);
  }
  if (!osd) return;

  const std::array<uint8_t, OsdRequest::kSize> request = OsdRequest::Build(text);
  CopyDataStruct data;
  data.dwData = 0;
  data.cbData = static_cast<uint32_t>(request.size());
  // Points into the local array, which is enough because the send below does not return before the
  // display has answered or the timeout has passed.
  data.lpData = request.data();
  LRESULT answer = 0;
  // A display that does not take the request in time loses this text.
  p.desktop.SendMessageTimeout(osd, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data),
                               kOsdSendTimeoutMs, &answer);
}

void DpiSwitching::ShowProfileOnScreen() {
  const settings::SettingsStore& store = use_.store;
  if (store.configuration.osdEnabled() == 0) return;
  ShowOnScreenDisplay(ProfileText(store.configuration.entryName(store.currentProfile)));
}

void DpiSwitching::SwitchProfile(WindowId window, uint32_t index) {
  Platform& p = use_.platform;
  settings::SettingsStore& store = use_.store;
  // Set before the registry is touched, so the new index counts, and is announced and applied
  // below, even when the settings key cannot be opened.
  store.currentProfile = index;
  RegKey key;
  if (settings::OpenSettingsKey(p.registry, &key)) {
    // Failures of the write or the read leave the registry or the live profile as
    // they were; the apply request below reloads whatever the registry holds.
    settings::SetDword(p.registry, key, settings::kCurrentProfileValue, index);
    {
      shared::SettingsLockHold hold(use_.settingsLock);
      store.LoadLiveProfile(p.registry, key, index);
    }
    p.registry.CloseKey(key);
  }
  use_.companions.NotifyConfigProgram(shared::MSG_CFG_PROFILE_CHANGED, index, 0);
  p.desktop.PostMessage(window, shared::MSG_APPLY_SETTINGS, 1, settings::APPLY_ALL);
}

}  // namespace q63::actions
