// The tray program: an icon that shows whether the mouse is present and which profile
// is active, with a menu to switch the profile, open the configuration window and quit
// the service. It owns the window titled "VelmoraTrayIcon" on the service's message bus,
// to which the service posts the mouse's arrival and removal.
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
  QString toolTip() const { return icon_.toolTip(); }
  QMenu* menu() { return &menu_; }
  // Reads the profiles and the current one again.
  void Refresh();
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
  QActionGroup profileGroup_;
  QTimer refresh_;
  bool present_ = false;
  bool ok_ = false;
  QString profileName_;
  QString lastMessage_;
};

}  // namespace q63::gui
