// The configuration window against the real service (q63hid --backend linux) and the
// virtual mouse (q63-mouse) in a fresh Q63_HOME: the window changes a button and
// records a macro, applies them, and the service plays the macro when the mouse's
// button is pressed; a profile written into the mouse's memory shows in the mouse's
// own decoding. The window at 1280x800 is saved as q63-config.png in the build tree.
#include <QLineEdit>
#include <QMenu>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <memory>

#include "backends/linux/linux_platform.h"
#include "config/service_client.h"
#include "main_window.h"
#include "profiles/settings_snapshot.h"
#include "settings/registry_values.h"
#include "texts.h"
#include "tray.h"
#include "tray_host.h"

using namespace q63;
using namespace q63::gui;
using config::Notification;

namespace {

constexpr int kPatienceMs = 15000;

// A program of the build in the test's Q63_HOME, without a display.
std::unique_ptr<QProcess> Start(const QString& home, const QString& program,
                                const QStringList& arguments) {
  auto process = std::make_unique<QProcess>();
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.remove("DISPLAY");
  env.remove("WAYLAND_DISPLAY");
  env.insert("Q63_HOME", home);
  process->setProcessEnvironment(env);
  process->setProcessChannelMode(QProcess::SeparateChannels);
  process->setStandardErrorFile(home + "/" + QFileInfo(program).fileName() + ".err");
  process->start(program, arguments);
  return process;
}

void Stop(QProcess* process) {
  if (!process || process->state() == QProcess::NotRunning) return;
  process->terminate();
  if (!process->waitForFinished(5000)) {
    process->kill();
    process->waitForFinished(5000);
  }
}

// The mouse's decoded state, "state of the mouse:" to "end of state".
QString Show(QProcess& mouse) {
  mouse.readAll();
  mouse.write("show\n");
  QString state;
  QElapsedTimer timer;
  timer.start();
  while (!state.contains("end of state") && timer.elapsed() < kPatienceMs) {
    if (mouse.waitForReadyRead(500)) state += QString::fromUtf8(mouse.readAll());
  }
  return state;
}

}  // namespace

class ServiceTest : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase() {
    QVERIFY(home_.isValid());
    linux_backend::LinuxOptions options;
    options.home = home_.path().toStdString();
    options.useDisplay = false;
    options.warnings = nullptr;
    backend_ = std::make_unique<linux_backend::LinuxPlatform>(options);
    QVERIFY2(backend_->ok(), backend_->error().c_str());
    config::ClientTimeouts timeouts;
    timeouts.progressMs = 10000;
    client_ = std::make_unique<config::ServiceClient>(backend_->platform(), timeouts);
    // The window's texts come from the shipped string file.
    texts_ = std::make_shared<Texts>(backend_->platform().codePages,
                                     Q63_SOURCE_DIR "/resources/String.xml");
    Texts::SetCurrent(texts_);
  }

  void cleanupTestCase() {
    window_.reset();
    if (mouse_) mouse_->write("quit\n");
    Stop(service_.get());
    Stop(mouse_.get());
  }

  // A tray program started while another holds the tray's place ends at once, even
  // before that one's window exists (two started at the same moment).
  void ASecondTrayEndsAtOnce() {
    bool taken = false;
    platform::Threads& threads = backend_->platform().threads;
    platform::MutexHandle place = threads.CreateNamedMutex(Tray::kInstanceMutex, &taken);
    QVERIFY(place);
    QVERIFY(!taken);
    auto tray = Start(home_.path(), Q63_BIN_DIR "/q63-tray", {});
    const bool ended = tray->waitForFinished(kPatienceMs);
    threads.CloseMutex(place);
    if (!ended) Stop(tray.get());
    QVERIFY2(ended, "the second tray program kept running");
    QCOMPARE(tray->exitCode(), 0);
  }

  // Before the service runs: the window says so, and Apply keeps the edits.
  void WithoutTheServiceTheWindowSaysSo() {
    window_ = std::make_unique<MainWindow>(backend_->platform(), *client_);
    window_->show();
    QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
    QVERIFY(window_->serviceBanner()->isVisible());
    // Every text of the window comes from String.xml.
    QVERIFY2(texts_->missing().isEmpty(), qPrintable(texts_->missing().join(", ")));
    // No settings stored yet: the window edits the defaults the service would write.
    QCOMPARE(window_->profileList()->count(), 1);
    window_->RenameProfile("Desk");
    QVERIFY(window_->unsaved());
    QSignalSpy applied(window_.get(), &MainWindow::applied);
    window_->Apply();
    QCOMPARE(applied.count(), 1);
    QCOMPARE(applied.at(0).at(0).toBool(), false);
    QVERIFY(!window_->unsaved());
    QCOMPARE(window_->profileList()->item(0)->text().section("  (", 0, 0), QString("Desk"));
    // Undo goes back through unsaved edits only.
    window_->AddProfile("Game");
    QCOMPARE(window_->profileList()->count(), 2);
    QVERIFY(window_->undoButton()->isEnabled());
    QTest::mouseClick(window_->undoButton(), Qt::LeftButton);
    QCOMPARE(window_->profileList()->count(), 1);
    QVERIFY(!window_->unsaved());
    QVERIFY(!window_->undoButton()->isEnabled());
    window_.reset();
  }

  // The "Running..." menu lists the programs that have windows (an X program under
  // Xvfb here) by the name to link, no kernel threads or services; the linked
  // program's field shows a whole name.
  void RunningProgramsAreThoseWithWindows() {
    QProcess xvfb;
    xvfb.start("Xvfb", {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "320x240x24"});
    QVERIFY2(xvfb.waitForStarted(kPatienceMs), "this test needs Xvfb");
    QVERIFY(xvfb.waitForReadyRead(kPatienceMs));
    const QByteArray display = ":" + xvfb.readLine().trimmed();
    const QByteArray outer = qgetenv("DISPLAY");
    qputenv("DISPLAY", display);
    QProcess xmessage;
    xmessage.start("xmessage", {"-name", "q63probe", "hello"});
    QVERIFY2(xmessage.waitForStarted(kPatienceMs), "this test needs xmessage");

    window_ = std::make_unique<MainWindow>(backend_->platform(), *client_);
    QToolButton* running = nullptr;
    for (QToolButton* b : window_->findChildren<QToolButton*>()) {
      if (b->text() == "Running...") running = b;
    }
    QVERIFY(running && running->menu());
    QMenu* menu = running->menu();
    QAction* found = nullptr;
    QStringList seen;
    for (int i = 0; i < 100 && !found; ++i) {
      emit menu->aboutToShow();
      seen.clear();
      for (QAction* a : menu->actions()) {
        seen << a->text();
        if (a->text().startsWith("xmessage")) found = a;
      }
      if (!found) QTest::qWait(50);
    }
    QVERIFY2(found, qPrintable(seen.join(" | ")));
    QCOMPARE(seen.size(), 1);  // the one program with a window: no threads, no services
    found->trigger();
    auto* application = window_->findChild<QLineEdit*>("application");
    QVERIFY(application);
    QCOMPARE(application->text(), QString("xmessage"));
    QVERIFY(application->minimumWidth() >=
            application->fontMetrics().horizontalAdvance("steam_app_1245620"));

    // The diagnostics are the doctor's checks, each failure with its fix.
    const QStringList diagnostics = window_->Diagnostics();
    QVERIFY2(diagnostics.contains(
                 QString("ok    display: X display %1 answers").arg(display.constData())),
             qPrintable(diagnostics.join('\n')));
    QVERIFY(diagnostics.contains("FAIL  service: not running"));
    const int failure = diagnostics.indexOf("FAIL  service: not running");
    QVERIFY(diagnostics.value(failure + 1).startsWith("      fix: systemctl --user start q63hid"));

    window_.reset();
    xmessage.kill();
    xmessage.waitForFinished(kPatienceMs);
    xvfb.kill();
    xvfb.waitForFinished(kPatienceMs);
    if (outer.isEmpty()) {
      qunsetenv("DISPLAY");
    } else {
      qputenv("DISPLAY", outer);
    }
  }

  void StartTheMouse() {
    mouse_ = Start(home_.path(), Q63_BIN_DIR "/q63-mouse", {});
    QVERIFY(mouse_->waitForStarted(kPatienceMs));
    QElapsedTimer timer;
    timer.start();
    while (!mouse_->canReadLine() && timer.elapsed() < kPatienceMs) mouse_->waitForReadyRead(200);
    QVERIFY(QString::fromUtf8(mouse_->readLine()).contains("serving"));
    // A service started here would start the tray program at the mouse's arrival; this
    // test runs its own tray in-process.
    {
      platform::Registry& r = backend_->platform().registry;
      platform::RegKey key;
      QCOMPARE(r.CreateKey(std::u16string(settings::kVendorKey), settings::kSettingsKeyAccess, &key,
                           nullptr),
               platform::ERROR_SUCCESS);
      QVERIFY(settings::SetDword(r, key, settings::kDisableTrayValue, 1));
      r.CloseKey(key);
    }
  }

  void StartTheService() {
    QVERIFY(mouse_);
    service_ = Start(home_.path(), Q63_BIN_DIR "/q63hid", {"--backend", "linux", "--no-display"});
    QVERIFY(service_->waitForStarted(kPatienceMs));
    QTRY_VERIFY_WITH_TIMEOUT(client_->ServiceRunning(), kPatienceMs);
    // The service found the mouse.
    QTRY_VERIFY_WITH_TIMEOUT(Show(*mouse_).contains("a service listens"), kPatienceMs);
  }

  void ChangeAButtonRecordAMacroApplyAndPressIt() {
    window_.reset();
    window_ = std::make_unique<MainWindow>(backend_->platform(), *client_);
    window_->resize(1280, 800);
    window_->show();
    QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
    QVERIFY(!window_->serviceBanner()->isVisible());
    QCOMPARE(window_->profileList()->item(0)->text().section("  (", 0, 0), QString("Desk"));

    // The forward button (index 5) becomes the key F5, captured by pressing it.
    QTest::mouseClick(window_->mouseView()->button(5), Qt::LeftButton);
    FunctionChooser* chooser = window_->chooser();
    chooser->kindBox()->setCurrentIndex(FunctionChooser::Key);
    QTest::mouseClick(chooser->keyButton(), Qt::LeftButton);
    QTest::keyClick(chooser->keyButton(), Qt::Key_F5);
    QVERIFY(window_->mouseView()->button(5)->text().contains("key F5"));

    // The back button (index 6) gets a recorded macro: Shift+H, played twice.
    QTest::mouseClick(window_->mouseView()->button(6), Qt::LeftButton);
    chooser->kindBox()->setCurrentIndex(FunctionChooser::Macro);
    MacroEditor* macro = chooser->macroEditor();
    macro->recordDelays()->setChecked(false);
    QTest::mouseClick(macro->recordButton(), Qt::LeftButton);
    QWidget* pad = macro->recordButton();
    // QTest presses Shift before H and releases it after.
    QTest::keyPress(pad, Qt::Key_H, Qt::ShiftModifier);
    QTest::keyRelease(pad, Qt::Key_H, Qt::ShiftModifier);
    QTest::keyClick(pad, Qt::Key_Escape);
    macro->repeatMode()->setCurrentIndex(MacroEditor::Count);
    macro->repeatCount()->setValue(2);
    QCOMPARE(chooser->words(), QString("macro count 2 +Shift +H -H -Shift"));
    QCOMPARE(window_->mouseView()->button(6)->toolTip(), QString("macro count 2 +Shift H -Shift"));
    QVERIFY(window_->unsaved());

    // The picture as a person sees it.
    window_->mouseView()->select(6);
    QVERIFY(window_->grab().save(Q63_BINARY_DIR "/q63-config.png"));

    QSignalSpy applied(window_.get(), &MainWindow::applied);
    QTest::mouseClick(window_->applyButton(), Qt::LeftButton);
    // While the service works, what cannot run now is disabled and the window says what
    // it waits for, with a moving bar.
    QVERIFY(window_->busy());
    QVERIFY(!window_->applyButton()->isEnabled());
    QVERIFY(!window_->uploadButton()->isEnabled());
    QVERIFY(window_->progressBar()->isVisible());
    QCOMPARE(window_->progressBar()->maximum(), 0);
    QVERIFY2(window_->statusLine()->text().contains("waits until the mouse is ready"),
             qPrintable(window_->statusLine()->text()));
    QTRY_COMPARE_WITH_TIMEOUT(applied.count(), 1, kPatienceMs);
    QVERIFY2(applied.at(0).at(0).toBool(), qPrintable(applied.at(0).at(1).toString()));
    QVERIFY(!window_->unsaved());
    QVERIFY(window_->applyButton()->isEnabled());
    QVERIFY(window_->uploadButton()->isEnabled());
    QVERIFY(!window_->progressBar()->isVisible());

    // The service plays the macro on the back button and tells the window, which lights it.
    QSignalSpy notified(window_.get(), &MainWindow::notified);
    auto playback = [&](qlonglong started) {
      for (const auto& n : notified) {
        if (n.at(0).toInt() == int(Notification::Kind::Playback) && n.at(1).toULongLong() == 6 &&
            n.at(2).toLongLong() == started) {
          return true;
        }
      }
      return false;
    };
    mouse_->write("press back\n");
    QTRY_VERIFY_WITH_TIMEOUT(playback(1), kPatienceMs);
    mouse_->write("release back\n");
    QTRY_VERIFY_WITH_TIMEOUT(playback(0), kPatienceMs);
    QVERIFY(!window_->mouseView()->lit(6));
    // The raw button events came too.
    bool sawEvent = false;
    for (const auto& n : notified)
      sawEvent |= n.at(0).toInt() == int(Notification::Kind::DeviceEvent);
    QVERIFY(sawEvent);
  }

  void SaveTheProfileIntoTheMouse() {
    QSignalSpy uploaded(window_.get(), &MainWindow::uploaded);
    QList<int> seen;
    connect(window_->progressBar(), &QProgressBar::valueChanged, this, [&](int v) { seen << v; });
    QTest::mouseClick(window_->uploadButton(), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(uploaded.count(), 1, kPatienceMs);
    QVERIFY2(uploaded.at(0).at(0).toBool(), qPrintable(uploaded.at(0).at(1).toString()));
    QCOMPARE(seen, (QList<int>{0, 10, 20, 40, 60, 100}));
    const QString state = Show(*mouse_);
    QVERIFY2(state.contains("slot 3 (button 6): macro"), qPrintable(state));
    QVERIFY2(state.contains("slot 4 (button 5): key"), qPrintable(state));
  }

  // The tray program's window gets the mouse's removal and arrival from the service.
  void TrayFollowsThePresence() {
    QVERIFY(!Tray::AnotherRunning(backend_->platform().desktop));
    Tray tray(backend_->platform(), *client_);
    QVERIFY(tray.ok());
    QVERIFY(Tray::AnotherRunning(backend_->platform().desktop));
    QVERIFY(tray.present());
    QVERIFY2(tray.toolTip().contains("Desk"), qPrintable(tray.toolTip()));
    mouse_->write("unplug\n");
    QTRY_VERIFY_WITH_TIMEOUT(!tray.present(), kPatienceMs);
    QTRY_VERIFY_WITH_TIMEOUT(
        window_->presenceLabel()->text() == Tr("MESSAGES", "Absent", "Mouse not connected"),
        kPatienceMs);
    mouse_->write("plug\n");
    QTRY_VERIFY_WITH_TIMEOUT(tray.present(), kPatienceMs);

    // The on-screen display is switched from the tray; the window shows the change.
    QVERIFY(!tray.osdAction()->isChecked());
    QVERIFY(!window_->osdBox()->isChecked());
    tray.osdAction()->trigger();
    QVERIFY(tray.osdAction()->isChecked());
    std::string error;
    auto stored = profiles::SettingsSnapshot::Load(backend_->platform().registry, &error);
    QVERIFY2(stored && stored->Configuration(), error.c_str());
    QCOMPARE(stored->Configuration()->osdEnabled(), 1u);
    window_->CheckStore();
    QVERIFY(window_->osdBox()->isChecked());
  }

  // A service that ended by itself (here it crashed) leaves the tray grey and saying
  // so, but running, until the service runs again; quitting the service from the
  // tray's own menu ends the service and the tray.
  void TrayShowsTheServiceStoppedAndEndsWhenQuitFromIt() {
    Tray tray(backend_->platform(), *client_);
    QVERIFY(tray.ok());
    QSignalSpy ended(&tray, &Tray::ended);
    // The colour inside the mouse's outline.
    auto body = [&] { return tray.icon().pixmap(32).toImage().pixelColor(16, 20); };
    auto grey = [](const QColor& c) { return c.red() == c.green() && c.green() == c.blue(); };
    QVERIFY(tray.serviceRunning());
    // Run on its own, this starts while the service is still taking up the mouse.
    QTRY_VERIFY_WITH_TIMEOUT(tray.present(), kPatienceMs);
    QVERIFY2(!grey(body()), qPrintable(body().name()));
    QVERIFY(!tray.serviceStateAction()->isVisible());
    QVERIFY(tray.quitServiceAction()->isEnabled());

    service_->kill();
    QVERIFY(service_->waitForFinished(kPatienceMs));
    QTRY_VERIFY_WITH_TIMEOUT(!tray.serviceRunning(), kPatienceMs);
    QVERIFY2(tray.toolTip().startsWith("Service not running"), qPrintable(tray.toolTip()));
    // Grey although the store still says the mouse is present.
    QVERIFY(tray.present());
    QVERIFY2(grey(body()), qPrintable(body().name()));
    QVERIFY(tray.serviceStateAction()->isVisible());
    QCOMPARE(tray.serviceStateAction()->text(), QString("Service not running"));
    QVERIFY(!tray.quitServiceAction()->isEnabled());
    QCOMPARE(ended.count(), 0);

    service_ = Start(home_.path(), Q63_BIN_DIR "/q63hid", {"--backend", "linux", "--no-display"});
    QVERIFY(service_->waitForStarted(kPatienceMs));
    QTRY_VERIFY_WITH_TIMEOUT(tray.serviceRunning(), kPatienceMs);
    QTRY_VERIFY_WITH_TIMEOUT(tray.toolTip().startsWith("Mouse connected"), kPatienceMs);
    QVERIFY2(!grey(body()), qPrintable(body().name()));
    QVERIFY(!tray.serviceStateAction()->isVisible());
    QVERIFY(tray.quitServiceAction()->isEnabled());
    QCOMPARE(ended.count(), 0);

    tray.quitServiceAction()->trigger();
    QCOMPARE(ended.count(), 1);
    QVERIFY2(service_->waitForFinished(kPatienceMs), "the service kept running");
    QCOMPARE(service_->exitStatus(), QProcess::NormalExit);
    QCOMPARE(service_->exitCode(), 0);
  }

  // The same as the tray program itself runs it, on a desktop that shows its icon: it
  // outlives a service that crashed, saying so, and ends when the service is quit from
  // its menu.
  void TheTrayProgramEndsWhenTheServiceIsQuitFromItsMenu() {
    testing::TrayHost host(home_.path());
    QVERIFY2(host.ok(), qPrintable(host.error()));
    service_ = Start(home_.path(), Q63_BIN_DIR "/q63hid", {"--backend", "linux", "--no-display"});
    QVERIFY(service_->waitForStarted(kPatienceMs));
    QTRY_VERIFY_WITH_TIMEOUT(client_->ServiceRunning(), kPatienceMs);
    QProcess tray;
    QProcessEnvironment env = host.environment();
    env.insert("Q63_HOME", home_.path());
    // An address-sanitized build checks for leaks at the end: Qt's own are not ours.
    env.insert("LSAN_OPTIONS", "suppressions=" Q63_SOURCE_DIR "/tests/gui/lsan_qt_dbus.supp");
    tray.setProcessEnvironment(env);
    const QString said = home_.path() + "/q63-tray.err";
    tray.setStandardErrorFile(said);
    tray.start(Q63_BIN_DIR "/q63-tray", {});
    QVERIFY(tray.waitForStarted(kPatienceMs));
    QTRY_VERIFY_WITH_TIMEOUT(host.IconsRegistered() >= 1, kPatienceMs);
    const QString icon = host.LastIcon();
    auto toolTip = [&] {
      return host.Call({"--dest=" + icon, "/StatusNotifierItem",
                        "org.freedesktop.DBus.Properties.Get", "string:org.kde.StatusNotifierItem",
                        "string:ToolTip"});
    };
    QTRY_VERIFY_WITH_TIMEOUT(toolTip().contains("Mouse connected"), kPatienceMs);

    service_->kill();
    QVERIFY(service_->waitForFinished(kPatienceMs));
    QTRY_VERIFY_WITH_TIMEOUT(toolTip().contains("Service not running"), kPatienceMs);
    QCOMPARE(tray.state(), QProcess::Running);

    service_ = Start(home_.path(), Q63_BIN_DIR "/q63hid", {"--backend", "linux", "--no-display"});
    QVERIFY(service_->waitForStarted(kPatienceMs));
    QTRY_VERIFY_WITH_TIMEOUT(toolTip().contains("Mouse connected"), kPatienceMs);
    const QString quit = "Quit the mouse's service";
    QTRY_VERIFY_WITH_TIMEOUT(host.MenuEntry(icon, quit), kPatienceMs);
    QVERIFY(host.ClickMenuEntry(icon, quit));
    QVERIFY2(tray.waitForFinished(kPatienceMs), "the tray program kept running");
    QCOMPARE(tray.exitStatus(), QProcess::NormalExit);
    QFile errors(said);
    QVERIFY2(tray.exitCode() == 0,
             errors.open(QIODevice::ReadOnly) ? errors.readAll().constData() : "");
    QVERIFY2(service_->waitForFinished(kPatienceMs), "the service kept running");
    QCOMPARE(service_->exitCode(), 0);
  }

 private:
  QTemporaryDir home_;
  std::unique_ptr<linux_backend::LinuxPlatform> backend_;
  std::unique_ptr<config::ServiceClient> client_;
  std::shared_ptr<Texts> texts_;
  std::unique_ptr<MainWindow> window_;
  std::unique_ptr<QProcess> mouse_;
  std::unique_ptr<QProcess> service_;
};

QTEST_MAIN(ServiceTest)
#include "service_test.moc"
