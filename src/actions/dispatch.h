// The handler of MSG_DEVICE_EVENT: every code goes to the configuration program
// first; button codes become presses and releases of the live profile's buttons,
// the two device codes mark the mouse's removal and presence.
#pragma once

#include <cstdint>
#include <functional>

#include "actions/companion_launch.h"
#include "actions/playback.h"
#include "device/reports.h"
#include "device/usb_driver.h"
#include "platform/platform.h"
#include "settings/settings_store.h"
#include "shared/companions.h"
#include "shared/main_window.h"
#include "shared/playback_state.h"

namespace q63::actions {

class EventDispatch {
 public:
  // What the dispatch works with; the composition root supplies each.
  struct Collaborators {
    platform::Platform& platform;
    shared::Companions& companions;
    shared::PlaybackState& playback;
    const settings::SettingsStore& store;
    Playback& player;
    CompanionLaunch& launch;
    device::CUSBDriver& channel;
    device::CommandReports& reports;
    shared::MainWindowLink& mainWindow;
  };
  explicit EventDispatch(const Collaborators& collaborators) : use_(collaborators) {}

  // Returns 0 for every code.
  platform::LRESULT OnDeviceEvent(uint32_t code, platform::LPARAM lParam);
  // Timer 1 of the hidden main window: the application watch.
  void OnWatchTimer();
  void SetWatch(std::function<void()> watch) { watch_ = std::move(watch); }

  uint32_t lastBank1Code() const { return lastBank1Code_; }
  uint32_t lastBank2Code() const { return lastBank2Code_; }

  static constexpr uint32_t kArrivalWaitMs = 2000;
  static constexpr uint32_t kAfterStageMs = 200;
  static constexpr uint32_t kAfterLevelsMs = 50;

 private:
  void FirstBank(uint32_t code);
  void SecondBank(uint32_t code);
  void DeviceRemoved();
  // With the verbose log: which button runs which function.
  void LogAction(uint32_t button, const settings::ButtonRecord& record);
  void DevicePresent();
  platform::WindowId MainWindow() const;

  Collaborators use_;
  std::function<void()> watch_;
  uint32_t lastBank1Code_ = 0;
  uint32_t lastBank2Code_ = 0;
};

}  // namespace q63::actions
