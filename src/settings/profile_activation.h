// The requests of the configuration program to the hidden main window: reload and
// apply the settings, write a whole profile into the mouse's memory, set the polling
// rate, value 13 or the lighting, read the DPI stage or the mouse's state, stop the
// macros, reopen the driver. Each request runs its whole sequence of command
// reports, waits, registry reads and notifications on the main thread before the
// next message is looked at. The profile switch of the application watch comes the
// same way, as an apply request the service posts to its own window.
#pragma once

#include <cstdint>

#include <functional>
#include <vector>

#include "platform/platform.h"
#include "settings/activation_device.h"
#include "settings/settings_store.h"
#include "shared/companions.h"
#include "shared/main_window.h"
#include "shared/playback_state.h"
#include "shared/settings_lock.h"

namespace q63::settings {

// What an apply request brings to the mouse (lParam of MSG_APPLY_SETTINGS).
// Any other kind brings nothing beyond the reload and the filter.
enum ApplyKind : int64_t {
  APPLY_DPI = 3,  // 5 asks the same
  APPLY_WAIT = 4,
  APPLY_BUTTONS = 6,
  APPLY_MODE = 7,
  APPLY_ALL = 255,
};
constexpr bool IsApplyDpi(int64_t kind) {
  return kind == APPLY_DPI || kind == 5;
}

class ProfileActivation {
 public:
  // What activation works with; the composition root supplies each.
  struct Collaborators {
    platform::Platform& platform;
    SettingsStore& store;
    Settings& settings;        // reloads the records from the registry
    ActivationDevice& device;  // command reports and the channel
    shared::Companions& companions;
    shared::PlaybackState& playback;
    const shared::SettingsLock& settingsLock;
    shared::MainWindowLink& mainWindow;
    std::function<void()> showProfileOnScreen;  // the profile's name on the display
  };
  explicit ProfileActivation(Collaborators collaborators) : use_(std::move(collaborators)) {}

  // Called first for every message of the hidden main window. True when the message
  // was answered here with *result and must get no default processing; false when
  // it was not one of these requests, or when it was handled and goes on to the
  // default processing.
  bool HandleMessage(uint32_t message, platform::WPARAM wParam, platform::LPARAM lParam,
                     platform::LRESULT* result);

  // MSG_APPLY_SETTINGS: true, with the result 0, for APPLY_ALL in on-board mode.
  bool ApplySettings(platform::WPARAM showProfile, platform::LPARAM kind,
                     platform::LRESULT* result);
  // MSG_UPLOAD_PROFILE: true, with the result 1, when the settings key cannot be
  // opened or the index names no entry of the profile table (100 or more); nothing
  // is sent to the mouse for such an index.
  bool UploadProfile(platform::WPARAM index, platform::LRESULT* result);

  // Waits after each request (milliseconds, before the ready polling).
  static constexpr uint32_t kApplyAllMapWaitMs = 300;
  static constexpr uint32_t kApplyAllLevelsWaitMs = 50;
  static constexpr uint32_t kApplyDpiWaitMs = 200;
  static constexpr uint32_t kApplyWaitMs = 400;
  static constexpr uint32_t kApplyButtonsWaitMs = 200;
  static constexpr uint32_t kModeWaitMs = 100;
  static constexpr uint32_t kUploadModeSleepMs = 150;
  static constexpr uint32_t kUploadStepWaitMs = 250;
  static constexpr uint32_t kUploadLevelsWaitMs = 350;
  static constexpr uint32_t kLightingWaitMs = 100;
  static constexpr uint32_t kPollingRateWaitMs = 8000;
  static constexpr uint32_t kValue13WaitMs = 200;

 private:
  bool OnboardMode() const;
  void LogRequest(uint32_t message, platform::WPARAM wParam, platform::LPARAM lParam) const;
  // Device mode and button filter for the current mode (on-board: 1 and the
  // inactive filter; host: 2 and the active one).
  void UploadProgress(uint32_t percent);
  // A posted apply request waits with the others that come before the main window
  // gets to it, and all of them run then, each kind once: a hundred posted requests
  // cost one apply, and what else is in the queue (presses) is served between them.
  void QueueApply(platform::WPARAM showProfile, platform::LPARAM kind);
  void RunQueuedApplies();
  void SetPollingRate(uint32_t value);
  void ReopenDevice();

  Collaborators use_;
  struct QueuedApply {
    platform::LPARAM kind = 0;
    platform::WPARAM showProfile = 0;
  };
  std::vector<QueuedApply> queuedApplies_;
  bool applyRunPosted_ = false;
};

}  // namespace q63::settings
