// The service's process-wide state in one object: the process creates it once, a
// test creates a fresh one for each case. It owns every component and wires them to
// each other; the application object and the hidden main window run them.
#pragma once

#include <cstdint>
#include <memory>

#include "actions/companion_launch.h"
#include "actions/dispatch.h"
#include "actions/playback.h"
#include "actions/playback_state.h"
#include "app/companions.h"
#include "device/reports.h"
#include "device/translation.h"
#include "device/usb_driver.h"
#include "platform/platform.h"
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

  // Entered on the main thread around the replacement of the live profile and the
  // DPI report sequences; created by the main window's creation, deleted by its
  // destruction.
  std::unique_ptr<platform::CriticalSection> settingsLock;

  // The hidden main window while it exists.
  COrvaneHidDlg* mainWindow = nullptr;
  // Its `plugged` flag (0 while there is no window).
  int plugged() const;
};

}  // namespace q63::app
