// The configuration window and the tray with the settings store: a value another
// program changed since the window read the settings is not overwritten (the window
// says so), and what the store reported when it was opened damaged is shown once, as
// q63ctl says it.
#include <QMessageBox>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <fstream>
#include <memory>

#include "backends/linux/linux_platform.h"
#include "config/service_client.h"
#include "main_window.h"
#include "profiles/profile_text.h"
#include "profiles/settings_edit.h"
#include "profiles/settings_snapshot.h"
#include "program.h"
#include "texts.h"
#include "tray.h"
#include "tray_host.h"

using namespace q63;
using namespace q63::gui;

namespace {

// The whole database file overwritten: not a database any more (whatever its WAL holds).
void Damage(const QString& database) {
  std::fstream file(database.toStdString(), std::ios::in | std::ios::out | std::ios::binary);
  file.seekg(0, std::ios::end);
  const auto size = static_cast<size_t>(file.tellg());
  const std::string junk(size, '\xA5');
  file.seekp(0);
  file.write(junk.data(), static_cast<std::streamsize>(junk.size()));
}

std::string Back(platform::Registry& registry) {
  std::string error;
  auto snapshot = profiles::SettingsSnapshot::Load(registry, &error);
  if (!snapshot) return error;
  return profiles::DescribeButtonFunction(
      *snapshot->Profile(profiles::ListProfiles(*snapshot)[0].valueName), 6);
}

}  // namespace

class StoreTest : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase() {
    QVERIFY(home_.isValid());
    qputenv("Q63_HOME", home_.path().toUtf8());
    qunsetenv("DISPLAY");
    options_.home = home_.path().toStdString();
    options_.useDisplay = false;
    options_.warnings = nullptr;
    backend_ = std::make_unique<linux_backend::LinuxPlatform>(options_);
    QVERIFY2(backend_->ok(), backend_->error().c_str());
    client_ = std::make_unique<config::ServiceClient>(backend_->platform());
    texts_ = std::make_shared<Texts>(backend_->platform().codePages,
                                     Q63_SOURCE_DIR "/resources/String.xml");
    Texts::SetCurrent(texts_);
  }

  void AChangeAnotherProgramMadeSinceTheLoadIsKept() {
    {
      MainWindow first(backend_->platform(), *client_);
      first.RenameProfile("Desk");
      first.Apply();  // stored; the service is not running to apply it
      QVERIFY(!first.unsaved());
    }
    MainWindow window(backend_->platform(), *client_);
    // Another program (its own connection) changes the back button of the profile.
    linux_backend::LinuxPlatform other(options_);
    QVERIFY(other.ok());
    std::string error;
    QVERIFY2(profiles::EditStoredSettings(
                 other.platform().registry,
                 [](profiles::SettingsSnapshot& s, std::string* e) {
                   return profiles::SetButton(s, 0, "back", "key F9", e);
                 },
                 &error),
             error.c_str());

    // A change of another value goes through and keeps the other program's.
    window.RenameProfile("Office");
    QSignalSpy applied(&window, &MainWindow::applied);
    window.Apply();
    QCOMPARE(applied.count(), 1);
    QVERIFY2(!applied.at(0).at(1).toString().contains("Another program"),
             qPrintable(applied.at(0).at(1).toString()));
    QCOMPARE(Back(backend_->platform().registry), std::string("key F9"));

    // The window read the profile before that change: its own change of the same
    // profile is not stored, and the window says why.
    MainWindow stale(backend_->platform(), *client_);
    QVERIFY2(profiles::EditStoredSettings(
                 other.platform().registry,
                 [](profiles::SettingsSnapshot& s, std::string* e) {
                   return profiles::SetButton(s, 0, "back", "key F10", e);
                 },
                 &error),
             error.c_str());
    QTest::mouseClick(stale.mouseView()->button(6), Qt::LeftButton);
    FunctionChooser* chooser = stale.chooser();
    chooser->kindBox()->setCurrentIndex(FunctionChooser::Key);
    QTest::mouseClick(chooser->keyButton(), Qt::LeftButton);
    QTest::keyClick(chooser->keyButton(), Qt::Key_F5);
    QVERIFY(stale.unsaved());
    QSignalSpy refused(&stale, &MainWindow::applied);
    stale.Apply();
    QCOMPARE(refused.count(), 1);
    QCOMPARE(refused.at(0).at(0).toBool(), false);
    const QString said = refused.at(0).at(1).toString();
    QVERIFY2(said.startsWith("Another program changed the settings since this window read them"),
             qPrintable(said));
    QVERIFY2(said.contains("profile \"Office\""), qPrintable(said));
    QCOMPARE(stale.statusLine()->text(), said);
    QCOMPARE(Back(backend_->platform().registry), std::string("key F10"));
    QVERIFY(stale.unsaved());  // the window's edit is still there
    QVERIFY2(texts_->missing().isEmpty(), qPrintable(texts_->missing().join(", ")));
  }

  // The report rate in Hz and the lighting as an effect and a colour; codes without
  // words are shown as their numbers and stay as they are through other edits.
  void LightingAndReportRateAreWordsAndUnknownCodesAreKept() {
    std::string error;
    auto stored = [&](std::u16string_view name) {
      auto snap = profiles::SettingsSnapshot::Load(backend_->platform().registry, &error);
      return snap ? snap->Dword(name) : std::nullopt;
    };
    QVERIFY2(profiles::EditStoredSettings(
                 backend_->platform().registry,
                 [](profiles::SettingsSnapshot& s, std::string*) {
                   profiles::EnsureSettings(s);
                   profiles::SetLighting(s, 0x4ABC);
                   profiles::SetPollingRate(s, 3);
                   return true;
                 },
                 &error),
             error.c_str());
    {
      MainWindow window(backend_->platform(), *client_);
      QCOMPARE(window.lightEffectBox()->currentText(), QString("code 19132"));
      QCOMPARE(window.pollingRateBox()->currentText(), QString("code 3"));
      QVERIFY(!window.lightColourButton()->isEnabled());
      // Another edit of the same group stores neither code anew.
      window.osdBox()->toggle();
      window.Apply();
      QVERIFY(!window.unsaved());
      QCOMPARE(stored(u"Light"), std::optional<uint32_t>(0x4ABC));
      QCOMPARE(stored(u"pollingrate"), std::optional<uint32_t>(3));
      // Chosen in words: breathing in orange at 500 Hz.
      window.lightEffectBox()->setCurrentIndex(2);
      window.SetLightColour(QColor(255, 136, 0));
      window.pollingRateBox()->setCurrentIndex(window.pollingRateBox()->findText("500 Hz"));
      window.Apply();
      QCOMPARE(stored(u"Light"), std::optional<uint32_t>(0x2F80));
      QCOMPARE(stored(u"pollingrate"), std::optional<uint32_t>(2));
    }
    MainWindow again(backend_->platform(), *client_);
    QCOMPARE(again.lightEffectBox()->currentText(), QString("Breathing"));
    QCOMPARE(again.lightColourButton()->text(), QString("#f80"));
    QVERIFY(again.lightColourButton()->isEnabled());
    QCOMPARE(again.pollingRateBox()->currentText(), QString("500 Hz"));
    QCOMPARE(again.pollingRateBox()->count(), 4);  // 125, 250, 500, 1000 Hz
    QCOMPARE(again.lightEffectBox()->count(), 4);  // off, static, breathing, colour cycle
    QVERIFY2(texts_->missing().isEmpty(), qPrintable(texts_->missing().join(", ")));
  }

  // Moving and deleting profiles in the window take the fallback profile with its
  // profile, as q63ctl does; an undone delete gives it back; it is stored with the
  // settings.
  void TheFallbackProfileFollowsItsProfile() {
    platform::Registry& registry = backend_->platform().registry;
    std::string error;
    QVERIFY2(profiles::EditStoredSettings(
                 registry,
                 [](profiles::SettingsSnapshot& s, std::string* e) {
                   profiles::EnsureSettings(s);
                   while (profiles::ListProfiles(s).size() > 1) {
                     if (!profiles::DeleteProfile(s, 1, e)) return false;
                   }
                   return profiles::RenameProfile(s, 0, "Desk", e) &&
                          profiles::AddProfile(s, "Game", std::nullopt, e) &&
                          profiles::AddProfile(s, "Film", std::nullopt, e);
                 },
                 &error),
             error.c_str());
    QVERIFY(profiles::StoreFallbackProfile(registry, 2));  // Film
    MainWindow window(backend_->platform(), *client_);
    QCOMPARE(window.fallbackProfile(), std::optional<uint32_t>(2));
    window.profileList()->setCurrentRow(2);
    window.MoveProfile(-1);  // Desk, Film, Game
    QCOMPARE(window.fallbackProfile(), std::optional<uint32_t>(1));
    QCOMPARE(profiles::ReadFallbackProfile(registry), std::optional<uint32_t>(2));  // not yet
    window.Apply();
    QVERIFY(!window.unsaved());
    QCOMPARE(profiles::ReadFallbackProfile(registry), std::optional<uint32_t>(1));
    window.profileList()->setCurrentRow(0);
    window.DeleteProfile();  // Film, Game
    QCOMPARE(window.fallbackProfile(), std::optional<uint32_t>(0));
    window.profileList()->setCurrentRow(0);
    window.DeleteProfile();  // Game: the fallback profile went
    QCOMPARE(window.fallbackProfile(), std::nullopt);
    window.UndoEdit();
    QCOMPARE(window.fallbackProfile(), std::optional<uint32_t>(0));
    window.Apply();
    QCOMPARE(profiles::ReadFallbackProfile(registry), std::optional<uint32_t>(0));
    window.profileList()->setCurrentRow(0);
    window.DeleteProfile();
    window.Apply();
    QCOMPARE(profiles::ReadFallbackProfile(registry), std::nullopt);
    auto names = profiles::SettingsSnapshot::Load(registry, &error);
    QVERIFY(names);
    QCOMPARE(profiles::ListProfiles(*names).size(), size_t{1});
    QCOMPARE(profiles::ListProfiles(*names)[0].name, std::string("Game"));
  }

  // The store found damaged: the program that opened it has the report (as q63ctl
  // says it, on its standard error too), the window shows it in its status line and a
  // message box, the tray as its icon's message; a program opened after that finds the
  // store sound and says nothing.
  void ADamagedStoreIsShownOnce() {
    const QString database = home_.path() + "/config/registry.sqlite";
    DamageTheStore();
    auto program = StartProgram("q63-config");
    QVERIFY(program);
    const QString report = QString::fromStdString(program->storeReport);
    QVERIFY2(report.startsWith("the settings database " + database + " is damaged ("),
             qPrintable(report));
    QVERIFY2(report.contains("the last good copy ("), qPrintable(report));
    {
      MainWindow window(program->backend->platform(), *program->client);
      window.show();
      window.ShowStoreReport(report);
      QCOMPARE(window.statusLine()->text(), report);
      auto* box = window.findChild<QMessageBox*>("storeReport");
      QVERIFY(box);
      QCOMPARE(box->text(), report);
      QCOMPARE(Back(program->backend->platform().registry), std::string("key F10"));
    }
    Tray tray(program->backend->platform(), *program->client);
    tray.ShowStoreReport(report);
    QCOMPARE(tray.lastMessage(), report);
    auto again = StartProgram("q63-tray");
    QVERIFY(again);
    QCOMPARE(QString::fromStdString(again->storeReport), QString());
  }

  // q63-config itself shows the report in a message box, once: on a virtual X screen
  // (Xvfb, started here) the box is a window of its own, listed by xwininfo. The next
  // start finds the store sound and shows none.
  void TheWindowShowsTheReportOnce() {
    QProcess xvfb;
    xvfb.start("Xvfb", {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1280x800x24"});
    QVERIFY2(xvfb.waitForStarted(15000), "this test needs Xvfb");
    QVERIFY(xvfb.waitForReadyRead(15000));
    const QString display = ":" + QString::fromUtf8(xvfb.readLine().trimmed());
    // The names of the windows on the screen, one a line.
    auto windows = [&] {
      QProcess list;
      list.start("xwininfo", {"-display", display, "-root", "-tree"});
      list.waitForFinished(5000);
      return QString::fromUtf8(list.readAllStandardOutput());
    };
    const QString main = "\"" + Tr("WINDOW", "Title", "Q63 Mouse Configuration") + "\"";
    const QString box =
        "\"" + Tr("MESSAGES", "StoreDamaged", "The settings store was damaged") + "\"";
    auto run = [&](bool damaged) {
      QProcess program;
      QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
      env.insert("Q63_HOME", home_.path());
      env.insert("DISPLAY", display);
      env.insert("QT_QPA_PLATFORM", "xcb");
      program.setProcessEnvironment(env);
      program.start(Q63_BIN_DIR "/q63-config", {});
      QVERIFY(program.waitForStarted(10000));
      // The box is opened right after the window is shown, before either is drawn.
      QString shown;
      QTRY_VERIFY_WITH_TIMEOUT(
          (shown = windows()).contains(main) && (!damaged || shown.contains(box)), 15000);
      QCOMPARE(shown.count(box), damaged ? 1 : 0);
      program.terminate();
      if (!program.waitForFinished(5000)) program.kill();
      program.waitForFinished(5000);
    };
    DamageTheStore();
    run(true);
    if (QTest::currentTestFailed()) return;
    run(false);
    xvfb.kill();
    xvfb.waitForFinished(5000);
  }

  // q63-tray itself shows the report as its icon's notification, once. The icon needs a
  // desktop that shows it: a tray host (tests/gui/status_notifier_watcher.py) and a
  // notification daemon (python3-dbusmock's) on a bus of the test's own, and a virtual X
  // screen (Xvfb). The next start finds the store sound and tells nothing.
  void TheTrayShowsTheReportOnce() {
    testing::TrayHost host(home_.path());
    QVERIFY2(host.ok(), qPrintable(host.error()));
    const QString title = Tr("MESSAGES", "StoreDamaged", "The settings store was damaged");
    const QString notified = host.notificationsLog();
    auto run = [&](bool damaged) {
      const int icons = host.IconsRegistered();
      QProcess tray;
      QProcessEnvironment env = host.environment();
      env.insert("Q63_HOME", home_.path());
      tray.setProcessEnvironment(env);
      tray.start(Q63_BIN_DIR "/q63-tray", {});
      QVERIFY(tray.waitForStarted(10000));
      QTRY_VERIFY_WITH_TIMEOUT(host.IconsRegistered() > icons, 15000);
      if (damaged) {
        QTRY_VERIFY_WITH_TIMEOUT(host.Count(notified, "Notify") == 1, 15000);
      } else {
        // The report would be told right after the icon is shown.
        QTest::qWait(1000);
      }
      tray.terminate();
      tray.waitForFinished(5000);
      QCOMPARE(host.Count(notified, "Notify"), 1);
      QCOMPARE(host.Count(notified, "\"" + title + "\" \"the settings database " + home_.path() +
                                        "/config/registry.sqlite is damaged ("),
               1);
    };
    DamageTheStore();
    run(true);
    if (QTest::currentTestFailed()) return;
    run(false);
  }

  // The programs themselves pass the report on, on their standard error.
  void TheProgramsSayItOnTheirStandardError() {
    for (const char* name : {"q63-config", "q63-tray"}) {
      DamageTheStore();
      QProcess program;
      QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
      env.insert("Q63_HOME", home_.path());
      env.insert("QT_QPA_PLATFORM", "offscreen");
      program.setProcessEnvironment(env);
      program.start(QString(Q63_BIN_DIR "/") + name, {});
      QVERIFY(program.waitForStarted(10000));
      QString said;
      QTRY_VERIFY_WITH_TIMEOUT(
          (said += QString::fromUtf8(program.readAllStandardError())).contains("is damaged (") ||
              program.state() == QProcess::NotRunning,
          15000);
      said += QString::fromUtf8(program.readAllStandardError());
      QVERIFY2(said.contains("q63: the settings database " + home_.path() +
                             "/config/registry.sqlite is damaged ("),
               qPrintable(name + (": " + said)));
      program.terminate();
      if (!program.waitForFinished(5000)) program.kill();
      program.waitForFinished(5000);
    }
  }

 private:
  // Settings stored (the last good copy made) and the store then damaged, while no
  // program has it open (one that has it keeps its latest pages in the WAL, where they
  // are not damaged).
  void DamageTheStore() {
    client_.reset();
    backend_.reset();
    {
      linux_backend::LinuxPlatform writer(options_);
      QVERIFY(writer.ok());
      std::string error;
      QVERIFY2(profiles::EditStoredSettings(
                   writer.platform().registry,
                   [](profiles::SettingsSnapshot& s, std::string* e) {
                     profiles::EnsureSettings(s);
                     return profiles::SetButton(s, 0, "back", "key F10", e);
                   },
                   &error),
               error.c_str());
    }
    Damage(home_.path() + "/config/registry.sqlite");
  }

  QTemporaryDir home_;
  linux_backend::LinuxOptions options_;
  std::unique_ptr<linux_backend::LinuxPlatform> backend_;
  std::unique_ptr<config::ServiceClient> client_;
  std::shared_ptr<Texts> texts_;
};

QTEST_MAIN(StoreTest)
#include "store_test.moc"
