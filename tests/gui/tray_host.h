// A desktop that shows tray icons, for the tray program run as a process: a virtual X
// screen (Xvfb), a bus of the test's own (dbus-daemon) with a tray host on it
// (status_notifier_watcher.py beside this file) and a notification daemon
// (python3-dbusmock's). Each stand-in logs the calls it takes. Everything started here
// ends with the object.
#pragma once

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QThread>

#include <optional>
#include <tuple>

namespace q63::gui::testing {

class TrayHost {
 public:
  // Everything under `dir`. ok() tells whether it all came up; error() says what did not.
  explicit TrayHost(const QString& dir) : dir_(dir) {
    env_ = QProcessEnvironment::systemEnvironment();
    env_.remove("QT_QPA_PLATFORMTHEME");
    env_.remove("XDG_CURRENT_DESKTOP");
    xvfb_.start("Xvfb", {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "640x480x24"});
    if (!xvfb_.waitForStarted(kPatienceMs) || !xvfb_.waitForReadyRead(kPatienceMs)) {
      error_ = "this test needs Xvfb";
      return;
    }
    env_.insert("DISPLAY", ":" + QString::fromUtf8(xvfb_.readLine().trimmed()));
    env_.insert("QT_QPA_PLATFORM", "xcb");
    bus_.start("dbus-daemon", {"--session", "--nofork", "--nopidfile",
                               "--address=unix:path=" + dir + "/session_bus", "--print-address=1"});
    if (!bus_.waitForStarted(kPatienceMs) || !bus_.waitForReadyRead(kPatienceMs)) {
      error_ = "this test needs dbus-daemon (package dbus)";
      return;
    }
    env_.insert("DBUS_SESSION_BUS_ADDRESS", QString::fromUtf8(bus_.readLine().trimmed()));
    for (auto [mock, log, from] :
         {std::tuple{&notifications_, notificationsLog(), QString("notification_daemon")},
          std::tuple{&watcher_, watcherLog(),
                     QString(Q63_SOURCE_DIR "/tests/gui/status_notifier_watcher.py")}}) {
      mock->setProcessEnvironment(env_);
      mock->setStandardOutputFile(QProcess::nullDevice());
      mock->setStandardErrorFile(log + ".err");
      mock->start("/usr/bin/python3", {"-m", "dbusmock", "--session", "-t", from, "-l", log});
      if (!mock->waitForStarted(kPatienceMs)) {
        error_ = "this test needs python3-dbusmock";
        return;
      }
    }
    for (const char* name : {"org.freedesktop.Notifications", "org.kde.StatusNotifierWatcher"}) {
      QElapsedTimer waited;
      waited.start();
      while (!Call({"--dest=org.freedesktop.DBus", "/", "org.freedesktop.DBus.NameHasOwner",
                    QString("string:") + name})
                  .contains("boolean true")) {
        if (waited.elapsed() > kPatienceMs) {
          error_ = QString(name) + " did not come on the bus";
          return;
        }
        QThread::msleep(50);
      }
    }
    ok_ = true;
  }

  bool ok() const { return ok_; }
  const QString& error() const { return error_; }
  // For the programs that run on this desktop.
  const QProcessEnvironment& environment() const { return env_; }

  QString notificationsLog() const { return dir_ + "/notifications.log"; }
  QString watcherLog() const { return dir_ + "/watcher.log"; }
  // How often `word` is in the log `file`.
  static int Count(const QString& file, const QString& word) {
    QFile log(file);
    if (!log.open(QIODevice::ReadOnly)) return 0;
    return static_cast<int>(QString::fromUtf8(log.readAll()).count(word));
  }
  int IconsRegistered() const { return Count(watcherLog(), "RegisterStatusNotifierItem"); }
  // The bus name of the last icon registered (its program's connection).
  QString LastIcon() const {
    QFile log(watcherLog());
    if (!log.open(QIODevice::ReadOnly)) return {};
    QString name;
    const QRegularExpression registered("RegisterStatusNotifierItem \"([^\"]+)\"");
    for (const auto& m : registered.globalMatch(QString::fromUtf8(log.readAll())))
      name = m.captured(1);
    return name;
  }

  // dbus-send on this bus, waiting for the answer; what it printed.
  QString Call(const QStringList& arguments) const {
    QProcess send;
    send.setProcessEnvironment(env_);
    send.start("dbus-send", QStringList{"--session", "--print-reply"} + arguments);
    send.waitForFinished(kPatienceMs);
    return QString::fromUtf8(send.readAllStandardOutput());
  }

  // The id of the entry labelled `label` in the icon's menu (the menu an icon of this
  // kind exports at /MenuBar); nothing while there is no such entry.
  std::optional<int> MenuEntry(const QString& icon, const QString& label) const {
    const QString layout = Call({"--dest=" + icon, "/MenuBar", "com.canonical.dbusmenu.GetLayout",
                                 "int32:0", "int32:-1", "array:string:"});
    // Each entry is a struct that opens with its id, then its properties.
    const int at = layout.indexOf("string \"" + label + "\"");
    if (at < 0) return std::nullopt;
    const int id = layout.lastIndexOf("int32 ", at);
    if (id < 0) return std::nullopt;
    bool number = false;
    const int entry = layout.mid(id + 6).section('\n', 0, 0).trimmed().toInt(&number);
    if (!number) return std::nullopt;
    return entry;
  }

  // Clicks that entry. False when there is no such entry.
  bool ClickMenuEntry(const QString& icon, const QString& label) const {
    const std::optional<int> entry = MenuEntry(icon, label);
    if (!entry) return false;
    Call({"--dest=" + icon, "/MenuBar", "com.canonical.dbusmenu.Event",
          "int32:" + QString::number(*entry), "string:clicked", "variant:int32:0", "uint32:0"});
    return true;
  }

 private:
  static constexpr int kPatienceMs = 15000;
  QString dir_;
  QProcessEnvironment env_;
  QProcess xvfb_, bus_, notifications_, watcher_;
  bool ok_ = false;
  QString error_;
};

}  // namespace q63::gui::testing
