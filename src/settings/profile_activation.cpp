#include "settings/profile_activation.h"

#include <memory>

#include "actions/dpi_switching.h"
#include "actions/playback_state.h"
#include "app/messages.h"
#include "app/service.h"
#include "platform/driver_protocol.h"
#include "platform/text.h"
#include "settings/registry_values.h"

namespace q63::settings {

using namespace q63::platform;
using actions::PlaybackState;

namespace {
// "DPIStage" and "Light" when they cannot be read.
constexpr uint32_t kDefaultDpiStage = 1;
constexpr uint32_t kDefaultLight = 0;
}  // namespace

bool ProfileActivation::HandleMessage(uint32_t message, WPARAM wParam, LPARAM lParam,
                                      LRESULT* result) {
  device::CommandReports& reports = service_.reports;
  const uint32_t value = static_cast<uint32_t>(wParam);
  LogRequest(message, wParam, lParam);
  switch (message) {
    case app::MSG_APPLY_SETTINGS:
      return ApplySettings(wParam, lParam, result);
    case app::MSG_UPLOAD_PROFILE:
      return UploadProfile(wParam, result);
    case app::MSG_SET_POLLING_RATE:
      SetPollingRate(value);
      return false;
    case app::MSG_SET_VALUE_13:
      reports.SendValue13(value);
      reports.WaitDeviceReady(kValue13WaitMs);
      return false;
    case app::MSG_QUERY_DPI_STAGE:
      *result = reports.ReadDpiStage();
      return true;
    case app::MSG_QUERY_DEVICE_STATE:
      *result = reports.ReadDeviceState();
      return true;
    case app::MSG_SET_LIGHTING:
      // The lighting is not stored: the next arrival of the mouse sends "Light" again.
      reports.SendLighting(value);
      reports.WaitDeviceReady(kLightingWaitMs);
      return false;
    case app::MSG_STOP_MACRO:
      PlaybackState::Set(service_.playback.macroStopRequest, 1);
      return false;
    case app::MSG_REOPEN_DEVICE:
      ReopenDevice();
      return false;
    default:
      return false;
  }
}

void ProfileActivation::LogRequest(uint32_t message, WPARAM wParam, LPARAM lParam) const {
  Log& log = service_.platform.log;
  const char* what = nullptr;
  switch (message) {
    case app::MSG_APPLY_SETTINGS:
      what = "apply the settings";
      break;
    case app::MSG_UPLOAD_PROFILE:
      what = "write a profile into the mouse";
      break;
    case app::MSG_SET_POLLING_RATE:
      what = "set the polling rate";
      break;
    case app::MSG_SET_VALUE_13:
      what = "send value 13";
      break;
    case app::MSG_QUERY_DPI_STAGE:
      what = "read the DPI stage";
      break;
    case app::MSG_QUERY_DEVICE_STATE:
      what = "read the device state";
      break;
    case app::MSG_SET_LIGHTING:
      what = "set the lighting";
      break;
    case app::MSG_STOP_MACRO:
      what = "stop the macro";
      break;
    case app::MSG_REOPEN_DEVICE:
      what = "open the driver again";
      break;
    default:
      return;
  }
  // The state queries come often; the rest are worth a line each.
  const bool query = message == app::MSG_QUERY_DPI_STAGE || message == app::MSG_QUERY_DEVICE_STATE;
  const LogLevel level = query ? LogLevel::Debug : LogLevel::Info;
  if (!log.Enabled(level)) return;
  log.Write(level, std::string("request ") + LogNumber(message) + " (" + what + "), " +
                       LogNumber(static_cast<unsigned long long>(wParam)) + ", " +
                       LogNumber(static_cast<unsigned long long>(lParam)));
}

bool ProfileActivation::OnboardMode() const {
  return service_.store.configuration.onboardMode() != 0;
}

bool ProfileActivation::ApplySettings(WPARAM showProfile, LPARAM kind, LRESULT* result) {
  Platform& p = service_.platform;
  device::CommandReports& reports = service_.reports;
  {
    app::SettingsLockHold hold(service_);
    service_.settings.LoadSettings();
  }
  const bool onboard = OnboardMode();
  if (p.log.Enabled(LogLevel::Info)) {
    const uint32_t current = service_.store.currentProfile;
    p.log.Info("settings loaded: profile " + LogNumber(current + 1ull) + " (" +
               text::ToUtf8(service_.store.configuration.entryName(current)) + ")" +
               (onboard ? ", the mouse runs its buttons itself" : ""));
  }
  service_.channel.SendButtonFilter(!onboard);

  if (kind == APPLY_ALL) {
    if (onboard) {
      *result = 0;
      return true;
    }
    app::SettingsLockHold hold(service_);
    reports.SendButtonMap(service_.store.liveProfile(), 0);
    reports.WaitDeviceReady(kApplyAllMapWaitMs);
    const uint32_t stage = ReadSettingsDword(p.registry, kDpiStageValue, kDefaultDpiStage);
    reports.SetDpiStage(static_cast<int32_t>(stage));
    reports.SendDpiLevels(0);
    reports.WaitDeviceReady(kApplyAllLevelsWaitMs);
  } else if (IsApplyDpi(kind)) {
    app::SettingsLockHold hold(service_);
    const uint32_t stage = ReadSettingsDword(p.registry, kDpiStageValue, kDefaultDpiStage);
    if (!onboard) {
      reports.SendDeviceMode(driver::DEVICE_MODE_HOST);
      reports.SetDpiStage(static_cast<int32_t>(stage));
      reports.SendDpiLevels(0);
      reports.WaitDeviceReady(kApplyDpiWaitMs);
    }
  } else if (kind == APPLY_WAIT) {
    reports.WaitDeviceReady(kApplyWaitMs);
  } else if (kind == APPLY_BUTTONS) {
    reports.SendButtonMap(service_.store.liveProfile(), 0);
    reports.WaitDeviceReady(kApplyButtonsWaitMs);
    // The active filter whatever the mode.
    service_.channel.SendButtonFilter(true);
  } else if (kind == APPLY_MODE) {
    actions::PlaybackState& playback = service_.playback;
    if (onboard) {
      // The mouse plays its buttons itself: the service's key repeat and macros end.
      reports.SendDeviceMode(driver::DEVICE_MODE_ONBOARD);
      service_.channel.SendButtonFilter(false);
      PlaybackState::Set(playback.keyRepeatStop, 1);
      PlaybackState::Set(playback.macroStopRequest, 1);
    } else {
      reports.SendDeviceMode(driver::DEVICE_MODE_HOST);
      service_.channel.SendButtonFilter(true);
      // A full apply follows as a request of its own.
      p.desktop.PostMessage(service_.MainWindowId(), app::MSG_APPLY_SETTINGS, 0, APPLY_ALL);
      PlaybackState::Set(playback.keyRepeatStop, 0);
      PlaybackState::Set(playback.macroStopRequest, 0);
    }
    reports.WaitDeviceReady(kModeWaitMs);
  }

  if (showProfile == 1 && !onboard) service_.dpiSwitching.ShowProfileOnScreen();
  return false;
}

void ProfileActivation::UploadProgress(uint32_t percent) {
  service_.companions.NotifyConfigProgram(app::MSG_CFG_UPLOAD_PROGRESS, percent, 1);
}

bool ProfileActivation::UploadProfile(WPARAM index, LRESULT* result) {
  Platform& p = service_.platform;
  device::CommandReports& reports = service_.reports;
  // An index past the profile table names no profile: refused before anything is
  // sent to the mouse.
  if (index >= kProfileTableSize) {
    *result = 1;
    return true;
  }

  reports.SendDeviceMode(driver::DEVICE_MODE_ONBOARD);
  p.clock.Sleep(kUploadModeSleepMs);
  auto profile = std::make_unique<ProfileRecord>();

  RegKey key;
  if (!OpenSettingsKey(p.registry, &key)) {
    *result = 1;
    return true;
  }
  // A missing value leaves the profile all zero.
  ReadProfileRecordValue(p.registry, key, service_.store.configuration.entryValueName(index),
                         *profile);
  p.registry.CloseKey(key);

  UploadProgress(10);
  reports.SendButtonMap(*profile, 1);
  UploadProgress(20);
  reports.WaitDeviceReady(kUploadStepWaitMs);
  reports.SendMacroData(*profile);
  UploadProgress(40);
  reports.WaitDeviceReady(kUploadStepWaitMs);
  reports.SendButtonModes(*profile);
  UploadProgress(60);
  reports.WaitDeviceReady(kUploadStepWaitMs);
  // The levels of the live profile, not of the uploaded one.
  reports.SendDpiLevels(1);
  reports.WaitDeviceReady(kUploadLevelsWaitMs);
  service_.SendModeAndFilter();
  reports.WaitDeviceReady(kModeWaitMs);
  reports.SendLighting(ReadSettingsDword(p.registry, kLightValue, kDefaultLight));
  reports.WaitDeviceReady(kLightingWaitMs);
  UploadProgress(100);
  return false;
}

void ProfileActivation::SetPollingRate(uint32_t value) {
  service_.reports.SendPollingRate(value);
  service_.reports.WaitDeviceReady(kPollingRateWaitMs);
  WriteSettingsDword(service_.platform.registry, kPollingRateValue, value);
}

void ProfileActivation::ReopenDevice() {
  device::CUSBDriver& channel = service_.channel;
  if (channel.HasDevice()) channel.CloseDevice();
  channel.OpenDevice(driver::kDevicePath);
  // The mode of the configuration as last loaded.
  service_.SendModeAndFilter();
  service_.reports.WaitDeviceReady(kModeWaitMs);
}

}  // namespace q63::settings
