// The tray program: an icon that shows whether the mouse is present and which profile
// is active, with a menu to switch the profile, open the configuration window and quit
// the service. It owns the window titled "VelmoraTrayIcon" on the service's message bus,
// to which the service posts the mouse's arrival and removal.
//
// The service never ends the tray program, so the tray looks for the service itself:
// while the service is not running (stopped, ended or crashed) the icon is grey and says
// "Service not running", and it comes back to what it showed when the service returns
// (a service started again starts a tray program too, which ends at once and leaves
// the place to this one). Quitting the service from the tray's own menu ends the tray
// as well.
#pragma once

#include <QAction>
#include <QActionGroup>
#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>
#include <QTimer>

#include <functional>
#include <memory>

#include "config/service_client.h"
#include "platform/platform.h"

namespace q63::gui {

class TrayWindowThread;

class Tray : public QObject {
  Q_OBJECT
 public:
  Tray(platform::Platform& platform, config::ServiceClient& client, QObject* parent = nullptr);
  ~Tray() override;

  // False when the tray's window could not be put on the bus.
  bool ok() const { return ok_; }
  // Another tray program already owns the window (the service starts one at every
  // arrival of the mouse): this one has nothing to do.
  static bool AnotherRunning(platform::Desktop& desktop);
  // Held by the running tray program for as long as it runs: two started at the same
  // moment (at start-up and at the mouse's arrival) cannot both miss each other's
  // window.
  static constexpr char16_t kInstanceMutex[] = u"Q63TrayInstance";

  bool present() const { return present_; }
  // Whether the service's window was found at the last look.
  bool serviceRunning() const { return serviceRunning_; }
  QString toolTip() const { return icon_.toolTip(); }
  QIcon icon() const { return icon_.icon(); }
  QMenu* menu() { return &menu_; }
  // "Service not running", shown at the top of the menu while it is so.
  QAction* serviceStateAction() const { return serviceState_; }
  QAction* quitServiceAction() const { return quitService_; }
  // Looks for the service, reads the profiles and the current one again.
  void Refresh();
  // Asks the service to quit; unless it could not be asked, the tray ends too (ended).
  bool QuitService();
  // Makes profile `index` current and has the service apply it.
  bool SwitchProfile(int index);
  // Shows what the settings store reported when it was opened (a damaged store set
  // aside, the last good copy used) as the icon's message.
  void ShowStoreReport(const QString& report);
  QString lastMessage() const { return lastMessage_; }
  // Turns the on-screen display on or off (stored; the service reloads the settings).
  bool SetOsd(bool on);
  QAction* osdAction() const { return osdAction_; }

 signals:
  void presenceChanged(bool present);
  // The tray has nothing more to do: the program ends.
  void ended();

 private:
  void SetPresent(bool present);
  void ShowState();

  platform::Platform& platform_;
  config::ServiceClient& client_;
  std::unique_ptr<TrayWindowThread> window_;
  QSystemTrayIcon icon_;
  QMenu menu_;
  QMenu* profileMenu_;
  QAction* osdAction_;
  QAction* serviceState_;
  QAction* quitService_;
  QActionGroup profileGroup_;
  QTimer refresh_;
  bool present_ = false;
  bool serviceRunning_ = false;
  bool ok_ = false;
  QString profileName_;
  QString lastMessage_;
};

}  // namespace q63::gui
