// The configuration window as a new user meets it, on virtual X screens of the small
// laptop sizes 1280x720 and 1366x768 (Xvfb, started here, one run of the tests each):
// the window fits with its actions in sight (a picture of each screen is saved as
// q63-config-WIDTHxHEIGHT.png in the build tree); on the first screen, each DPI
// resolution is offered once, changes made elsewhere are shown without losing unsaved
// edits, and a second start of q63-config brings the first window to the front.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QComboBox>
#include <QFileInfo>
#include <QProcess>
#include <QScreen>
#include <QScrollArea>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <cstdio>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "backends/linux/linux_platform.h"
#include "config/service_client.h"
#include "main_window.h"
#include "profiles/settings_edit.h"
#include "profiles/settings_snapshot.h"
#include "single_instance.h"
#include "texts.h"

using namespace q63;
using namespace q63::gui;

namespace {

constexpr int kPatienceMs = 15000;

// The screens the window must fit; on the first all the tests run, on the others the
// fit alone.
struct Screen {
  int width, height;
};
constexpr Screen kScreens[] = {{1280, 720}, {1366, 768}};
// The screen of this run.
Screen screenOfRun = kScreens[0];

// The stored settings, changed by `change` as another program would change them.
bool ChangeStored(platform::Registry& registry,
                  const std::function<bool(profiles::SettingsSnapshot&, std::string*)>& change) {
  std::string error;
  auto snap = profiles::SettingsSnapshot::Load(registry, &error);
  if (!snap) return false;
  profiles::EnsureSettings(*snap);
  return change(*snap, &error) && snap->Store(registry, &error);
}

// Whether `widget` lies wholly inside the screen's free room, as the user sees it.
bool InSight(const QWidget* widget, const QRect& room) {
  if (!widget->isVisible()) return false;
  const QRect onScreen(widget->mapToGlobal(QPoint(0, 0)), widget->size());
  return room.contains(onScreen);
}

}  // namespace

class EverydayTest : public QObject {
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
    client_ = std::make_unique<config::ServiceClient>(backend_->platform());
    texts_ = std::make_shared<Texts>(backend_->platform().codePages,
                                     Q63_SOURCE_DIR "/resources/String.xml");
    Texts::SetCurrent(texts_);
    // Settings as a user has them: two profiles, the second with a level the lists
    // offer under another code (5, 4000 DPI like 4).
    QVERIFY(ChangeStored(registry(), [](profiles::SettingsSnapshot& s, std::string* e) {
      return profiles::AddProfile(s, "Game", std::nullopt, e) &&
             profiles::SetDpiLevels(s, 1, {1, 2, 3, 5}, e);
    }));
  }

  void cleanupTestCase() { window_.reset(); }

  void TheWindowFitsTheScreenWithItsActionsInSight() {
    QScreen* screen = QGuiApplication::primaryScreen();
    const QSize size(screenOfRun.width, screenOfRun.height);
    QCOMPARE(screen->size(), size);
    window_ = std::make_unique<MainWindow>(backend_->platform(), *client_);
    window_->FitScreen();
    window_->show();
    QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
    const QRect room = screen->availableGeometry();
    QVERIFY2(room.contains(window_->frameGeometry()),
             qPrintable(QStringLiteral("%1x%2")
                            .arg(window_->frameGeometry().width())
                            .arg(window_->frameGeometry().height())));
    for (const QWidget* action : {static_cast<const QWidget*>(window_->applyButton()),
                                  static_cast<const QWidget*>(window_->uploadButton()),
                                  static_cast<const QWidget*>(window_->undoButton()),
                                  static_cast<const QWidget*>(window_->statusBar())}) {
      QVERIFY2(InSight(action, room), qPrintable(action->metaObject()->className()));
    }
    // The settings scroll rather than push the actions off the screen.
    auto* area = window_->findChild<QScrollArea*>("settingsArea");
    QVERIFY(area);
    QVERIFY(InSight(area, room));
    QVERIFY(window_->minimumSizeHint().height() <= room.height());
    QVERIFY(screen->grabWindow(0).save(
        QStringLiteral(Q63_BINARY_DIR "/q63-config-%1x%2.png").arg(size.width()).arg(size.height())));
  }

  void EachResolutionIsOfferedOnce() {
    QVERIFY(window_);
    window_->profileList()->setCurrentRow(0);
    for (int stage = 0; stage < 4; ++stage) {
      QComboBox* box = window_->dpiLevelBox(stage);
      std::set<QString> texts;
      for (int i = 0; i < box->count(); ++i) {
        QVERIFY2(texts.insert(box->itemText(i)).second, qPrintable(box->itemText(i)));
      }
      QCOMPARE(box->count(), 5);  // 800, 1600, 3200, 4000, 4800
    }
    // The stored level 5 is shown as what it is.
    window_->profileList()->setCurrentRow(1);
    QCOMPARE(window_->dpiLevelBox(3)->currentText(), QString("4000 DPI (level 5)"));
    QCOMPARE(window_->dpiLevelBox(2)->currentText(), QString("3200 DPI"));
  }

  void ChangesMadeElsewhereAreShownAndUnsavedEditsAsked() {
    QVERIFY(window_);
    int asked = 0;
    bool drop = false;
    window_->setReloadQuestion([&] {
      ++asked;
      return drop;
    });
    // No edits: another program's change is simply shown, on the same profile.
    window_->profileList()->setCurrentRow(1);
    QVERIFY(ChangeStored(registry(), [](profiles::SettingsSnapshot& s, std::string* e) {
      return profiles::RenameProfile(s, 0, "Desk", e);
    }));
    window_->CheckStore();
    QCOMPARE(asked, 0);
    QCOMPARE(window_->profileList()->item(0)->text().section("  (", 0, 0), QString("Desk"));
    QCOMPARE(window_->currentProfile(), 1);
    window_->CheckStore();  // nothing new
    QCOMPARE(asked, 0);

    // With an unsaved edit the user is asked; keeping the edit keeps it.
    window_->AddProfile("Mine");
    QVERIFY(window_->unsaved());
    QVERIFY(ChangeStored(registry(), [](profiles::SettingsSnapshot& s, std::string*) {
      profiles::SetOsdEnabled(s, true);
      return true;
    }));
    window_->CheckStore();
    QCOMPARE(asked, 1);
    QVERIFY(window_->unsaved());
    QCOMPARE(window_->profileList()->count(), 3);
    window_->CheckStore();  // asked once per change
    QCOMPARE(asked, 1);
    // Another change, and this time the user takes it.
    drop = true;
    QVERIFY(ChangeStored(registry(), [](profiles::SettingsSnapshot& s, std::string* e) {
      return profiles::RenameProfile(s, 1, "Play", e);
    }));
    window_->CheckStore();
    QCOMPARE(asked, 2);
    QVERIFY(!window_->unsaved());
    QCOMPARE(window_->profileList()->count(), 2);
    QVERIFY(window_->osdBox()->isChecked());
    QCOMPARE(window_->profileList()->item(1)->text().section("  (", 0, 0), QString("Play"));
  }

  void ASecondStartRaisesTheFirstInstead() {
    // In-process: the request reaches the first window's watcher.
    const QString path = home_.path() + "/instance.socket";
    {
      SingleInstance first(path);
      QVERIFY(first.Serve());
      QSignalSpy raised(&first, &SingleInstance::raiseRequested);
      std::atomic<bool> done{false};
      bool answered = false;
      std::thread second([&] {
        answered = SingleInstance::AskRunningToRaise(path, kPatienceMs);
        done = true;
      });
      // Waiting here runs the first one's events, so it answers.
      QTRY_VERIFY_WITH_TIMEOUT(done.load(), kPatienceMs);
      second.join();
      QCOMPARE(raised.count(), 1);
      QVERIFY(answered);
    }
    // The first one gone: its socket is no answer, and a new window serves again.
    QVERIFY(!SingleInstance::AskRunningToRaise(path, 1000));
    SingleInstance again(path);
    QVERIFY(again.Serve());

    // The programs themselves: the second q63-config ends at once, saying why.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("Q63_HOME", home_.path());
    env.insert("QT_QPA_PLATFORM", "xcb");
    QProcess first;
    first.setProcessEnvironment(env);
    first.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    first.start(Q63_BIN_DIR "/q63-config", {});
    QVERIFY(first.waitForStarted(kPatienceMs));
    const QString socket = home_.path() + "/run/q63-config.socket";
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(socket), kPatienceMs);
    QProcess second;
    second.setProcessEnvironment(env);
    second.start(Q63_BIN_DIR "/q63-config", {});
    const bool ended = second.waitForFinished(kPatienceMs);
    const QString said = QString::fromUtf8(second.readAllStandardOutput());
    first.terminate();
    if (!first.waitForFinished(5000)) {
      first.kill();
      first.waitForFinished(5000);
    }
    if (!ended) {
      second.kill();
      second.waitForFinished(5000);
    }
    QVERIFY(ended);
    QCOMPARE(second.exitCode(), 0);
    QVERIFY2(said.contains("already open"), qPrintable(said));
  }

 private:
  platform::Registry& registry() { return backend_->platform().registry; }

  QTemporaryDir home_;
  std::unique_ptr<linux_backend::LinuxPlatform> backend_;
  std::unique_ptr<config::ServiceClient> client_;
  std::shared_ptr<Texts> texts_;
  std::unique_ptr<MainWindow> window_;
};

// The test brings its own X server, Xvfb at the size of the screen, on a display it
// picks; the tests run once for each screen, each run in a process of its own (one
// application and one X server each).
int RunOn(const Screen& screen, int argc, char** argv) {
  int ready[2];
  if (pipe(ready) != 0) return 1;
  const std::string geometry =
      std::to_string(screen.width) + "x" + std::to_string(screen.height) + "x24";
  const pid_t xvfb = fork();
  if (xvfb == 0) {
    close(ready[0]);
    const std::string fd = std::to_string(ready[1]);
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0",
           geometry.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(ready[1]);
  std::string number;
  pollfd p{ready[0], POLLIN, 0};
  char c = 0;
  while (poll(&p, 1, kPatienceMs) > 0 && read(ready[0], &c, 1) == 1 && c != '\n') number += c;
  close(ready[0]);
  if (number.empty()) {
    std::fprintf(stderr, "Xvfb did not start (scripts/setup-debian.sh installs it)\n");
    if (xvfb > 0) {
      kill(xvfb, SIGTERM);
      waitpid(xvfb, nullptr, 0);
    }
    return 1;
  }
  setenv("DISPLAY", (":" + number).c_str(), 1);
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  screenOfRun = screen;
  int status = 1;
  {
    QApplication app(argc, argv);
    EverydayTest test;
    status = QTest::qExec(&test, argc, argv);
  }
  kill(xvfb, SIGTERM);
  waitpid(xvfb, nullptr, 0);
  return status;
}

int main(int argc, char** argv) {
  int failed = 0;
  for (size_t i = 0; i < std::size(kScreens); ++i) {
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t run = fork();
    if (run < 0) return 1;
    if (run == 0) {
      // Beyond the first screen, the fit alone (unless the tests to run were named).
      std::vector<char*> args(argv, argv + argc);
      char fit[] = "TheWindowFitsTheScreenWithItsActionsInSight";
      if (i > 0 && argc == 1) args.push_back(fit);
      const int status = RunOn(kScreens[i], static_cast<int>(args.size()), args.data());
      std::fflush(stdout);
      std::fflush(stderr);
      _exit(status);
    }
    int status = 0;
    if (waitpid(run, &status, 0) != run || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "the tests on the %dx%d screen failed\n", kScreens[i].width,
                   kScreens[i].height);
      ++failed;
    }
  }
  return failed == 0 ? 0 : 1;
}

#include "everyday_test.moc"
