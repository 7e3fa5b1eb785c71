// The service's process-wide state in one object: the process creates it once, a
// test creates a fresh one for each case. The application object and the hidden main
// window run its components.
#pragma once

#include <cstdint>

#include "actions/app_watch.h"
#include "actions/companion_launch.h"
#include "actions/dispatch.h"
#include "actions/dpi_switching.h"
#include "actions/playback.h"
#include "device/activation_link.h"
#include "device/reports.h"
#include "device/translation.h"
#include "device/usb_driver.h"
#include "platform/platform.h"
#include "settings/profile_activation.h"
#include "settings/settings_store.h"
#include "shared/companions.h"
#include "shared/main_window.h"
#include "shared/playback_state.h"
#include "shared/settings_lock.h"
#include "xml/strings.h"

namespace q63::app {

class COrvaneHidDlg;

// The composition root: builds every component in dependency order, hands each the few
// collaborators it uses, and answers for the hidden main window while it exists. The
// members are declared in the order they are built; they are destroyed in reverse.
class Service final : public shared::MainWindowLink {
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

  shared::Companions companions;
  xml::StringTable strings;
  settings::SettingsStore store;
  settings::Settings settings;
  device::CUSBDriver channel;
  device::MacroTranslator translator;
  device::CommandReports reports;
  device::ActivationLink activationLink;
  shared::PlaybackState playback;
  // Created by the main window's creation, dropped by its destruction.
  shared::SettingsLock settingsLock;
  actions::CompanionLaunch launch;
  actions::Playback player;
  actions::EventDispatch dispatch;
  actions::DpiSwitching dpiSwitching;
  actions::AppWatch appWatch;
  settings::ProfileActivation activation;

  // The hidden main window while it exists; set and cleared by the window itself.
  COrvaneHidDlg* mainWindow = nullptr;

  platform::WindowId MainWindowId() const override;
  int plugged() const override;
  void SetPlugged(int value) override;
};

}  // namespace q63::app
