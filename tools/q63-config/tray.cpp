/*
 * Keeps a tray icon in step with the service from two sources. A thread with its own message
 * window receives presence news and queues it to the Qt thread, where SetPresent redraws the icon;
 * a timer and the opening of the menu run Refresh, which looks for the service and rereads the
 * stored settings. Menu choices that change a setting write the store first and post
 * MSG_APPLY_SETTINGS afterwards, so that the service reloads what was just written. The tray's
 * state changes on the Qt thread alone and needs no lock.
 */
#include "tray.h"

#include <QApplication>
#include <QPainter>
#include <QProcess>

#include "platform/window.h"
#include "profiles/settings_edit.h"
#include "profiles/settings_snapshot.h"
#include "program.h"
#include "settings/registry_values.h"
#include "shared/messages.h"
#include "texts.h"

namespace q63::gui {

using namespace q63::platform;

// The window titled "VelmoraTrayIcon" with a thread of its own; the service's presence
// news is handed to the tray's thread.
class TrayWindowThread {
 public:
  TrayWindowThread(Platform& platform, std::function<void(bool)> presence)
      : platform_(platform), presence_(std::move(presence)) {
    ready_ = platform_.threads.CreateSemaphore(0, 1);
    thread_ = platform_.threads.CreateThread([this] { return Body(); }, nullptr);
    // The order of the tests matters: Body writes id_ or failed_ before it releases the semaphore,
    // so failed_ is read only once the wait has succeeded. A wait of more than 5000 ms counts as
    // failure.
    ok_ =
        thread_ && platform_.threads.WaitForSingleObject(ready_, 5000) == WAIT_OBJECT_0 && !failed_;
  }
  ~TrayWindowThread() {
    if (thread_) {
      // The window belongs to the other thread, so it is asked to close by message. The WM_DESTROY
      // that follows posts the quit message that ends the loop in Body, and the thread can then be
      // waited for.
      if (id_) platform_.desktop.PostMessage(id_, WM_CLOSE, 0, 0);
      platform_.threads.WaitForThread(thread_, 5000);
      platform_.threads.CloseThread(thread_);
    }
    if (ready_) platform_.threads.CloseSemaphore(ready_);
  }
  bool ok() const { return ok_; }

 private:
  class TrayWindow final : public Window {
   public:
    TrayWindow(Desktop& desktop, std::function<void(bool)>& presence)
        : Window(desktop), presence_(presence) {}
    LRESULT WindowProc(uint32_t message, WPARAM wParam, LPARAM lParam) override {
      if (message == shared::MSG_CFG_DEVICE_PRESENCE) {
        // Runs on the window's thread, so the callback must not touch widgets itself.
        presence_(wParam != 0);
        return 0;
      }
      if (message == WM_DESTROY) desktop().PostQuitMessage(0);
      return Default(message, wParam, lParam);
    }

   private:
    std::function<void(bool)>& presence_;
  };

  uint32_t Body() {
    // The window lives on this thread's stack: it is created, served and destroyed by the same
    // thread.
    TrayWindow window(platform_.desktop, presence_);
    if (!window.CreateEx(u"VelmoraTrayClass", shared::kTrayWindowTitle)) {
      // Set before the semaphore is released, since the constructor reads it as soon as it wakes.
      failed_ = true;
      platform_.threads.ReleaseSemaphore(ready_, 1);
      return 1;
    }
    id_ = window.GetSafeHwnd();
    platform_.threads.ReleaseSemaphore(ready_, 1);
    Message message;
    while (platform_.desktop.GetMessage(&message) > 0) platform_.desktop.DispatchMessage(message);
    return 0;
  }

  Platform& platform_;
  std::function<void(bool)> presence_;
  SemaphoreHandle ready_;
  ThreadHandle thread_;
  WindowId id_;
  bool failed_ = false;
  bool ok_ = false;
};

namespace {

// The tray icon: the mouse's outline, filled green while the mouse is present and grey
// while it is not; pale grey and struck through while the service is not running.
QIcon MouseIcon(bool serviceRunning, bool present) {
  QIcon icon;
  // Each size is drawn on its own instead of scaled, with every measure a fraction of `size`. At
  // 64 the body is 35.84 wide and 56.32 high with a pen of 4; at 16 the pen is 1, the least
  // allowed.
  for (int size : {16, 22, 32, 48, 64}) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF body(size * 0.22, size * 0.06, size * 0.56, size * 0.88);
    const QPen pen(serviceRunning ? QColor(Qt::black) : QColor(128, 128, 128),
                   std::max(1.0, size / 16.0));
    p.setPen(pen);
    p.setBrush(!serviceRunning ? QColor(215, 215, 215)
               : present       ? QColor(46, 160, 67)
                               : QColor(160, 160, 160));
    p.drawRoundedRect(body, body.width() * 0.45, body.width() * 0.45);
    p.drawLine(QPointF(body.center().x(), body.top()),
               QPointF(body.center().x(), body.top() + body.height() * 0.35));
    if (!serviceRunning)
      p.drawLine(QPointF(size * 0.1, size * 0.9), QPointF(size * 0.9, size * 0.1));
    icon.addPixmap(pixmap);
  }
  return icon;
}

}  // namespace

bool Tray::AnotherRunning(Desktop& desktop) {
  const std::u16string title = shared::kTrayWindowTitle;
  return static_cast<bool>(desktop.FindWindow(nullptr, &title));
}

Tray::Tray(Platform& platform, config::ServiceClient& client, QObject* parent)
    : QObject(parent), platform_(platform), client_(client), profileGroup_(this) {
  window_ = std::make_unique<TrayWindowThread>(platform_, [this](bool present) {
    // The callback comes in on the window's thread. The queued call moves it to the thread of the
    // Tray, and Qt drops calls still waiting when the Tray is destroyed.
    QMetaObject::invokeMethod(
        this, [this, present] { SetPresent(present); }, Qt::QueuedConnection);
  });
  ok_ = window_->ok();

  serviceState_ = menu_.addAction(Tr("MESSAGES", "ServiceStopped", "Service not running"));
  serviceState_->setEnabled(false);
  serviceState_->setVisible(false);
  profileMenu_ = menu_.addMenu(Tr("ManageProfile", "Title", "Profiles"));
  profileGroup_.setExclusive(true);
  menu_.addAction(Tr("WINDOW", "Open", "Open the configuration window"), this,
                  [] { QProcess::startDetached(ConfigProgram(), {}); });
  osdAction_ = menu_.addAction(Tr("WINDOW", "OsdMenu", "Show DPI and profile changes on screen"));
  osdAction_->setCheckable(true);
  // triggered comes from the user's choice and not from setChecked, so Refresh can set the mark
  // without writing the setting back.
  connect(osdAction_, &QAction::triggered, this, [this](bool on) { SetOsd(on); });
  menu_.addSeparator();
  quitService_ = menu_.addAction(Tr("WINDOW", "QuitService", "Quit the mouse's service"), this,
                                 [this] { QuitService(); });
  menu_.addAction(Tr("COMMON", "Close", "Close"), qApp, &QApplication::quit);
  connect(&menu_, &QMenu::aboutToShow, this, &Tray::Refresh);
  icon_.setContextMenu(&menu_);
  connect(&icon_, &QSystemTrayIcon::activated, this, [](QSystemTrayIcon::ActivationReason r) {
    if (r == QSystemTrayIcon::Trigger) {
      QProcess::startDetached(ConfigProgram(), {});
    }
  });
  // The service tells the tray of arrivals and removals only; the profile the
  // application watch picks, and whether the service still runs, are looked at again
  // now and then.
  connect(&refresh_, &QTimer::timeout, this, &Tray::Refresh);
  refresh_.start(2000);
  // Refresh uses the menu's actions without testing them, so it must follow their creation. It
  // also gives the icon its first picture before show.
  Refresh();
  icon_.show();
}

// Defined here, where TrayWindowThread is a complete type; the header only declares it, and the
// unique_ptr could not delete it there.
Tray::~Tray() = default;

void Tray::SetPresent(bool present) {
  present_ = present;
  ShowState();
  emit presenceChanged(present);
}

void Tray::Refresh() {
  serviceRunning_ = client_.ServiceRunning();
  serviceState_->setVisible(!serviceRunning_);
  quitService_->setEnabled(serviceRunning_);
  // Shown before the store is read, so that a stopped service is visible even when loading fails.
  // In that case the old profile list stays.
  ShowState();
  std::string error;
  auto snapshot = profiles::SettingsSnapshot::Load(platform_.registry, &error);
  if (!snapshot) return;
  // The stored value replaces what SetPresent last noted; without one, present_ stays as it was.
  // presenceChanged is not emitted from here.
  if (auto plug = snapshot->Dword(settings::kDevicePlugValue)) present_ = *plug != 0;
  // The menu owns its actions, so clearing deletes them, which also takes them out of
  // profileGroup_.
  profileMenu_->clear();
  profileName_.clear();
  for (const auto& p : profiles::ListProfiles(*snapshot)) {
    QAction* a = profileMenu_->addAction(QString::fromStdString(p.name));
    a->setCheckable(true);
    a->setChecked(p.current);
    profileGroup_.addAction(a);
    // Copied into the lambda because the list is gone by the time the user chooses.
    const int index = static_cast<int>(p.index);
    connect(a, &QAction::triggered, this, [this, index] { SwitchProfile(index); });
    if (p.current) profileName_ = QString::fromStdString(p.name);
  }
  if (auto config = snapshot->Configuration()) osdAction_->setChecked(config->osdEnabled() != 0);
  ShowState();
}

void Tray::ShowStoreReport(const QString& report) {
  lastMessage_ = report;
  icon_.showMessage(Tr("MESSAGES", "StoreDamaged", "The settings store was damaged"), report,
                    QSystemTrayIcon::Warning);
}

bool Tray::SetOsd(bool on) {
  std::string error;
  // Read, changed and written in one section of the store (see SwitchProfile).
  if (!profiles::EditStoredSettings(
          platform_.registry,
          [on](profiles::SettingsSnapshot& snapshot, std::string*) {
            profiles::EnsureSettings(snapshot);
            profiles::SetOsdEnabled(snapshot, on);
            return true;
          },
          &error)) {
    icon_.showMessage(Tr("MESSAGES", "SaveFailed", "The settings could not be saved."),
                      QString::fromStdString(error), QSystemTrayIcon::Warning);
    // The click has already flipped the check mark; rereading the store brings it back to the
    // stored value.
    Refresh();
    return false;
  }
  // The service reads the switch when it reloads the settings.
  client_.Post(shared::MSG_APPLY_SETTINGS, 0, 4);
  Refresh();
  return true;
}

bool Tray::QuitService() {
  const config::RequestStatus status = client_.Quit();
  // A service that is not running counts as having quit, so the tray ends in that case too.
  if (status != config::RequestStatus::Ok && status != config::RequestStatus::NotRunning) {
    icon_.showMessage(Tr("WINDOW", "QuitService", "Quit the mouse's service"),
                      QString::fromUtf8(config::StatusText(status)), QSystemTrayIcon::Warning);
    return false;
  }
  emit ended();
  return true;
}

// Draws from the remembered members without asking the service or the store, so both SetPresent
// and Refresh can call it. With the mouse present and a profile named Work, the English tip is
// "Mouse connected" and below it "Active Profile: Work".
void Tray::ShowState() {
  icon_.setIcon(MouseIcon(serviceRunning_, present_));
  // While the service is not running nobody tells the tray of the mouse: its presence
  // is not shown then.
  QString tip = !serviceRunning_ ? Tr("MESSAGES", "ServiceStopped", "Service not running")
                : present_       ? Tr("MESSAGES", "Present", "Mouse connected")
                                 : Tr("MESSAGES", "Absent", "Mouse not connected");
  if (!profileName_.isEmpty()) {
    tip += "\n" + Tr("ManageProfile", "Active", "Active Profile") + ": " + profileName_;
  }
  icon_.setToolTip(tip);
}

bool Tray::SwitchProfile(int index) {
  std::string error;
  // Read, changed and written in one section of the store, so that a change another
  // program makes meanwhile is not lost.
  if (!profiles::EditStoredSettings(
          platform_.registry,
          [index](profiles::SettingsSnapshot& snapshot, std::string* e) {
            return profiles::SetCurrentProfile(snapshot, static_cast<size_t>(index), e);
          },
          &error)) {
    icon_.showMessage(Tr("MESSAGES", "SaveFailed", "The settings could not be saved."),
                      QString::fromStdString(error), QSystemTrayIcon::Warning);
    return false;
  }
  // The service reloads, applies the profile and shows its name.
  client_.Post(shared::MSG_APPLY_SETTINGS, 1, 255);
  Refresh();
  return true;
}

}  // namespace q63::gui
