/*
 * Turns window messages into ordered sequences of mouse reports, waits and registry access.
 * HandleMessage logs and dispatches each request; a sent apply goes straight to ApplySettings,
 * while a posted one is merged into queuedApplies_ and reaches it through RunQueuedApplies.
 * ApplySettings reloads the settings before it looks at the mode, because the choice of reports
 * depends on it. UploadProfile reads one stored profile into a record of its own and leaves the
 * live profile alone. The order of reports and waits matters: a step is given its wait before the
 * next one relies on it.
 */
#include "settings/profile_activation.h"

#include <algorithm>
#include <memory>

#include "platform/driver_protocol.h"
#include "platform/text.h"
#include "settings/registry_values.h"
#include "shared/service_messages.h"

namespace q63::settings {

using namespace q63::platform;
using shared::PlaybackState;

namespace {
// "DPIStage" and "Light" when they cannot be read.
constexpr uint32_t kDefaultDpiStage = 1;
constexpr uint32_t kDefaultLight = 0;
}  // namespace

bool ProfileActivation::HandleMessage(uint32_t message, WPARAM wParam, LPARAM lParam,
                                      LRESULT* result) {
  ActivationDevice& reports = use_.device;
  const uint32_t value = static_cast<uint32_t>(wParam);
  // Logged on arrival, so a posted apply that is later merged with another still leaves its own
  // line.
  LogRequest(message, wParam, lParam);
  switch (message) {
    case shared::MSG_APPLY_SETTINGS:
      if (!use_.platform.desktop.InSendMessage()) {
        // Posted: nobody waits for it, so it waits for the others.
        QueueApply(wParam, lParam);
        *result = 0;
        return true;
      }
      // Sent: run now. Queued requests of the same kind are covered by it, since it
      // reads the settings after they came.
      std::erase_if(queuedApplies_, [&](const QueuedApply& q) {
        // A queued request that wants the profile shown is dropped only if this one carries a
        // non-zero wParam too; otherwise the display would be lost. A run message already posted
        // may then find the list empty, which does no harm.
        return q.kind == lParam && (q.showProfile == 0 || wParam != 0);
      });
      return ApplySettings(wParam, lParam, result);
    case shared::MSG_RUN_QUEUED_APPLY:
      RunQueuedApplies();
      *result = 0;
      return true;
    case shared::MSG_UPLOAD_PROFILE:
      return UploadProfile(wParam, result);
    case shared::MSG_SET_POLLING_RATE:
      // Returning false after the work is done lets the message go on to the default processing.
      SetPollingRate(value);
      return false;
    case shared::MSG_SET_VALUE_13:
      reports.SendValue13(value);
      reports.WaitDeviceReady(kValue13WaitMs);
      return false;
    case shared::MSG_QUERY_DPI_STAGE:
      *result = reports.ReadDpiStage();
      // True keeps the default processing from replacing the value the sender is waiting for.
      return true;
    case shared::MSG_QUERY_DEVICE_STATE:
      *result = reports.ReadDeviceState();
      return true;
    case shared::MSG_SET_LIGHTING:
      // The lighting is not stored: the next arrival of the mouse sends "Light" again.
      reports.SendLighting(value);
      reports.WaitDeviceReady(kLightingWaitMs);
      return false;
    case shared::MSG_STOP_MACRO:
      // Only raises the flag that playback shares; nothing is sent to the mouse and nothing is
      // waited for.
      PlaybackState::Set(use_.playback.macroStopRequest, 1);
      return false;
    case shared::MSG_REOPEN_DEVICE:
      ReopenDevice();
      return false;
    default:
      return false;
  }
}

// Keeps at most one entry per kind and at most one run message on its way.
void ProfileActivation::QueueApply(WPARAM showProfile, LPARAM kind) {
  auto same = std::find_if(queuedApplies_.begin(), queuedApplies_.end(),
                           [&](const QueuedApply& q) { return q.kind == kind; });
  if (same != queuedApplies_.end()) {
    // A wish to show the profile sticks: kind 255 with 1, then kind 255 with 0, leaves one entry
    // that still carries 1.
    if (showProfile != 0) same->showProfile = showProfile;
  } else {
    queuedApplies_.push_back(QueuedApply{kind, showProfile});
  }
  if (applyRunPosted_) return;
  applyRunPosted_ = use_.platform.desktop.PostMessage(use_.mainWindow.MainWindowId(),
                                                      shared::MSG_RUN_QUEUED_APPLY, 0, 0);
  // With no message coming to start the run, the requests are run here at once rather than left in
  // the list.
  if (!applyRunPosted_) RunQueuedApplies();
}

void ProfileActivation::RunQueuedApplies() {
  // Cleared before the work, so that a request queued during the run posts a new run message
  // instead of counting on this one.
  applyRunPosted_ = false;
  // Requests posted while these run wait for a run of their own, after them.
  std::vector<QueuedApply> run;
  // The swap empties the member, so QueueApply can add to it without disturbing the loop over
  // `run`.
  run.swap(queuedApplies_);
  for (const QueuedApply& q : run) {
    // The posted message was already answered with 0, so this result has no receiver.
    LRESULT ignored = 0;
    ApplySettings(q.showProfile, q.kind, &ignored);
  }
}

void ProfileActivation::LogRequest(uint32_t message, WPARAM wParam, LPARAM lParam) const {
  Log& log = use_.platform.log;
  const char* what = nullptr;
  switch (message) {
    case shared::MSG_APPLY_SETTINGS:
      what = "apply the settings";
      break;
    case shared::MSG_UPLOAD_PROFILE:
      what = "write a profile into the mouse";
      break;
    case shared::MSG_SET_POLLING_RATE:
      what = "set the polling rate";
      break;
    case shared::MSG_SET_VALUE_13:
      what = "send value 13";
      break;
    case shared::MSG_QUERY_DPI_STAGE:
      what = "read the DPI stage";
      break;
    case shared::MSG_QUERY_DEVICE_STATE:
      what = "read the device state";
      break;
    case shared::MSG_SET_LIGHTING:
      what = "set the lighting";
      break;
    case shared::MSG_STOP_MACRO:
      what = "stop the macro";
      break;
    case shared::MSG_REOPEN_DEVICE:
      what = "open the driver again";
      break;
    default:
      return;
  }
  // The state queries come often; the rest are worth a line each.
  const bool query =
      message == shared::MSG_QUERY_DPI_STAGE || message == shared::MSG_QUERY_DEVICE_STATE;
  const LogLevel level = query ? LogLevel::Debug : LogLevel::Info;
  // Checked before the text is put together, so a disabled level costs no string work.
  if (!log.Enabled(level)) return;
  log.Write(level, std::string("request ") + LogNumber(message) + " (" + what + "), " +
                       LogNumber(static_cast<unsigned long long>(wParam)) + ", " +
                       LogNumber(static_cast<unsigned long long>(lParam)));
}

bool ProfileActivation::OnboardMode() const {
  // Any non-zero value counts as on-board. This is the value last loaded, so ApplySettings asks
  // only after its reload.
  return use_.store.configuration.onboardMode() != 0;
}

bool ProfileActivation::ApplySettings(WPARAM showProfile, LPARAM kind, LRESULT* result) {
  Platform& p = use_.platform;
  ActivationDevice& reports = use_.device;
  {
    // The block ends this hold right after the reload; the branches below that need the lock take
    // a hold of their own.
    shared::SettingsLockHold hold(use_.settingsLock);
    use_.settings.LoadSettings();
  }
  const bool onboard = OnboardMode();
  if (p.log.Enabled(LogLevel::Info)) {
    // Profiles count from 0 here and from 1 in the log: index 2 is written as 3. The 1ull widens
    // the sum, so the largest 32-bit index does not wrap to 0.
    const uint32_t current = use_.store.currentProfile;
    p.log.Info("settings loaded: profile " + LogNumber(current + 1ull) + " (" +
               text::ToUtf8(use_.store.configuration.entryName(current)) + ")" +
               (onboard ? ", the mouse runs its buttons itself" : ""));
  }
  use_.device.SendButtonFilter(!onboard);

  if (kind == APPLY_ALL) {
    if (onboard) {
      *result = 0;
      return true;
    }
    shared::SettingsLockHold hold(use_.settingsLock);
    reports.SendButtonMap(use_.store.liveProfile(), 0);
    reports.WaitDeviceReady(kApplyAllMapWaitMs);
    // Read afresh from the registry for each apply, and set before the levels are sent.
    const uint32_t stage = ReadSettingsDword(p.registry, kDpiStageValue, kDefaultDpiStage);
    reports.SetDpiStage(static_cast<int32_t>(stage));
    reports.SendDpiLevels(0);
    reports.WaitDeviceReady(kApplyAllLevelsWaitMs);
  } else if (IsApplyDpi(kind)) {
    shared::SettingsLockHold hold(use_.settingsLock);
    const uint32_t stage = ReadSettingsDword(p.registry, kDpiStageValue, kDefaultDpiStage);
    // In on-board mode kinds 3 and 5 send nothing beyond the filter above.
    if (!onboard) {
      reports.SendDeviceMode(driver::DEVICE_MODE_HOST);
      reports.SetDpiStage(static_cast<int32_t>(stage));
      reports.SendDpiLevels(0);
      reports.WaitDeviceReady(kApplyDpiWaitMs);
    }
  } else if (kind == APPLY_WAIT) {
    reports.WaitDeviceReady(kApplyWaitMs);
  } else if (kind == APPLY_BUTTONS) {
    // Unlike APPLY_ALL, this sends the live button map in on-board mode as well.
    reports.SendButtonMap(use_.store.liveProfile(), 0);
    reports.WaitDeviceReady(kApplyButtonsWaitMs);
    // The active filter whatever the mode.
    use_.device.SendButtonFilter(true);
  } else if (kind == APPLY_MODE) {
    shared::PlaybackState& playback = use_.playback;
    if (onboard) {
      // The mouse plays its buttons itself: the service's key repeat and macros end.
      reports.SendDeviceMode(driver::DEVICE_MODE_ONBOARD);
      use_.device.SendButtonFilter(false);
      // Raised flags stay up until the branch below lowers them on the way back to host mode.
      PlaybackState::Set(playback.keyRepeatStop, 1);
      PlaybackState::Set(playback.macroStopRequest, 1);
    } else {
      reports.SendDeviceMode(driver::DEVICE_MODE_HOST);
      use_.device.SendButtonFilter(true);
      // A full apply follows as a request of its own.
      p.desktop.PostMessage(use_.mainWindow.MainWindowId(), shared::MSG_APPLY_SETTINGS, 0,
                            APPLY_ALL);
      // Lowers both stop flags, so an earlier switch to on-board mode no longer holds back key
      // repeat and macros.
      PlaybackState::Set(playback.keyRepeatStop, 0);
      PlaybackState::Set(playback.macroStopRequest, 0);
    }
    reports.WaitDeviceReady(kModeWaitMs);
  }

  // Only the exact value 1 shows the profile; the queue and the merge above merely tell zero from
  // non-zero.
  if (showProfile == 1 && !onboard) use_.showProfileOnScreen();
  return false;
}

// The steps are 10, 20, 40, 60 and 100; a request refused for its index or for the settings key
// reports none of them.
void ProfileActivation::UploadProgress(uint32_t percent) {
  use_.companions.NotifyConfigProgram(shared::MSG_CFG_UPLOAD_PROGRESS, percent, 1);
}

bool ProfileActivation::UploadProfile(WPARAM index, LRESULT* result) {
  Platform& p = use_.platform;
  ActivationDevice& reports = use_.device;
  // An index past the profile table names no profile: refused before anything is
  // sent to the mouse.
  if (index >= kProfileTableSize) {
    *result = 1;
    return true;
  }

  // The profile is written with the mouse in on-board mode; SendModeAndFilter, after the last
  // write, sets the configured mode again.
  reports.SendDeviceMode(driver::DEVICE_MODE_ONBOARD);
  p.clock.Sleep(kUploadModeSleepMs);
  // On the heap because the object takes 64,968 bytes: ten button records of 6496 (nine and the
  // spare) and eight option bytes. It starts all zero, which the missing-value case below relies
  // on.
  auto profile = std::make_unique<ProfileRecord>();

  RegKey key;
  if (!OpenSettingsKey(p.registry, &key)) {
    *result = 1;
    return true;
  }
  // A missing value leaves the profile all zero.
  ReadProfileRecordValue(p.registry, key, use_.store.configuration.entryValueName(index), *profile);
  p.registry.CloseKey(key);

  UploadProgress(10);
  // The store argument is 1 here and for the levels below, where ApplySettings passes 0.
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
  use_.device.SendModeAndFilter();
  reports.WaitDeviceReady(kModeWaitMs);
  // Sends the stored lighting, so a value set through MSG_SET_LIGHTING does not outlast an upload.
  reports.SendLighting(ReadSettingsDword(p.registry, kLightValue, kDefaultLight));
  reports.WaitDeviceReady(kLightingWaitMs);
  UploadProgress(100);
  return false;
}

void ProfileActivation::SetPollingRate(uint32_t value) {
  use_.device.SendPollingRate(value);
  // This wait starts at 8000 ms and holds up the main thread, so later messages, queued applies
  // among them, wait behind it. The registry is written only afterwards.
  use_.device.WaitDeviceReady(kPollingRateWaitMs);
  WriteSettingsDword(use_.platform.registry, kPollingRateValue, value);
}

void ProfileActivation::ReopenDevice() {
  // Mode and filter are sent again once the device is open. The settings are not reloaded for
  // this.
  use_.device.ReopenDevice();
  // The mode of the configuration as last loaded.
  use_.device.SendModeAndFilter();
  use_.device.WaitDeviceReady(kModeWaitMs);
}

}  // namespace q63::settings
