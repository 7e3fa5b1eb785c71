// The service's process-wide state in one object: the process creates it once, a
// test creates a fresh one for each case. It owns every component and wires them to
// each other; the application object and the hidden main window run them.
#pragma once

#include <cstdint>
#include <memory>

#include "actions/app_watch.h"
#include "actions/companion_launch.h"
#include "actions/dispatch.h"
#include "actions/dpi_switching.h"
#include "actions/playback.h"
#include "actions/playback_state.h"
#include "app/companions.h"
#include "device/reports.h"
#include "device/translation.h"
#include "device/usb_driver.h"
#include "platform/platform.h"
#include "settings/profile_activation.h"
#include "settings/settings_store.h"
#include "xml/strings.h"

namespace q63::app {

class COrvaneHidDlg;

class Service {
 public:
  explicit Service(platform::Platform& platform);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  platform::Platform& platform;
  // Whether default settings are stored when the string file could not be read (their
  // names are then empty). The Linux service keeps them in memory only, so that a
  // later start with the file stores them named.
  bool storeUnnamedDefaults = true;
  // "VELMORA_UNINSTALL_MESSAGE", registered when the service is constructed.
  uint32_t uninstallMessage = 0;

  Companions companions;
  xml::StringTable strings;
  settings::SettingsStore store;
  settings::Settings settings;
  device::CUSBDriver channel;
  device::MacroTranslator translator;
  device::CommandReports reports;
  actions::PlaybackState playback;
  actions::CompanionLaunch launch;
  actions::Playback player;
  actions::EventDispatch dispatch;
  actions::DpiSwitching dpiSwitching;
  actions::AppWatch appWatch;
  settings::ProfileActivation activation;

  // Entered on the main thread around the replacement of the live profile and the
  // DPI report sequences; created by the main window's creation and dropped by its
  // destruction. Each holder keeps the section alive while it holds it: the window
  // can be destroyed inside a hold (a WM_CLOSE sent while the DPI switch waits for
  // the configuration program's answer), and the hold still leaves the section.
  std::shared_ptr<platform::CriticalSection> settingsLock;

  // The hidden main window while it exists.
  COrvaneHidDlg* mainWindow = nullptr;
  // Its `plugged` flag (0 while there is no window).
  int plugged() const;

  // The device mode and button filter for the configuration as last loaded: mode 1
  // and the inactive filter in on-board mode, mode 2 and the active filter otherwise.
  void SendModeAndFilter();
  // Its handle (null while there is no window).
  platform::WindowId MainWindowId() const;
};

// Holds `settingsLock` for a scope (main thread only); holds nothing while the lock
// does not exist, before the main window's creation and after its destruction.
class SettingsLockHold {
 public:
  explicit SettingsLockHold(Service& service) : section_(service.settingsLock) {
    if (section_) section_->Enter();
  }
  ~SettingsLockHold() {
    if (section_) section_->Leave();
  }
  SettingsLockHold(const SettingsLockHold&) = delete;
  SettingsLockHold& operator=(const SettingsLockHold&) = delete;

 private:
  std::shared_ptr<platform::CriticalSection> section_;
};

}  // namespace q63::app
