// q63-config: the mouse's configuration window.
#include <QApplication>
#include <QIcon>
#include <QTimer>
#include <cstdio>
#include <cstring>
#include <optional>

#include <cstdio>
#include <exception>

#include "main_window.h"
#include "program.h"
#include "single_instance.h"

namespace {
constexpr char kUsage[] =
    "Usage: q63-config [--screenshot FILE] [Qt options]\n"
    "The Q63 mouse's configuration window: buttons, macros, profiles, DPI, lighting and\n"
    "polling rate. Q63_HOME=DIR keeps the settings and the service's sockets under DIR.\n"
    "  --screenshot FILE  shows the window, saves a picture of it to FILE (PNG) and ends\n";

// Takes "--screenshot FILE" out of the arguments; nullopt when it is not there.
std::optional<QString> TakeScreenshotOption(int& argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--screenshot") != 0) continue;
    if (i + 1 >= argc) return QString();
    QString file = QString::fromLocal8Bit(argv[i + 1]);
    for (int j = i; j + 2 <= argc; ++j) argv[j] = argv[j + 2];
    argc -= 2;
    return file;
  }
  return std::nullopt;
}
}  // namespace

int main(int argc, char** argv) try {
  const std::optional<QString> screenshot = TakeScreenshotOption(argc, argv);
  if (screenshot && screenshot->isEmpty()) {
    std::fprintf(stderr, "q63-config: --screenshot needs a file name\n%s", kUsage);
    return 2;
  }
  if (auto status = q63::gui::CheckBeforeQt(argc, argv, kUsage)) return *status;
  QApplication app(argc, argv);
  app.setApplicationName("q63-config");
  // The menu entry q63-config.desktop: docks and window lists (the Wayland app id) show
  // its name and icon for the window.
  app.setDesktopFileName("q63-config");
  app.setWindowIcon(QIcon::fromTheme("q63-config"));
  if (auto status = q63::gui::CheckArguments(app.arguments(), kUsage)) return *status;
  auto program = q63::gui::StartProgram("q63-config");
  if (!program) return 1;
  // One window: a second start brings the first to the front.
  const QString instancePath =
      QString::fromStdString(program->backend->paths().runtimeDir + "/q63-config.socket");
  if (!screenshot && q63::gui::SingleInstance::AskRunningToRaise(instancePath)) {
    std::printf(
        "q63-config: the configuration window is already open; it was brought to the "
        "front\n");
    return 0;
  }
  q63::gui::MainWindow window(program->backend->platform(), *program->client);
  q63::gui::SingleInstance instance(instancePath);
  if (!screenshot) {
    QObject::connect(&instance, &q63::gui::SingleInstance::raiseRequested, &window, [&window] {
      if (window.isMinimized()) window.showNormal();
      window.show();
      window.raise();
      window.activateWindow();
    });
    if (!instance.Serve()) {
      std::fprintf(stderr, "q63-config: cannot watch for a second start at %s\n",
                   qPrintable(instancePath));
    }
  }
  // The picture is always taken at 1280x800.
  if (screenshot) {
    window.resize(1280, 800);
  } else {
    window.FitScreen();
  }
  window.show();
  if (!program->storeReport.empty()) {
    window.ShowStoreReport(QString::fromStdString(program->storeReport));
  }
  if (screenshot) {
    // Once the window has been laid out and painted.
    QTimer::singleShot(500, &window, [&] {
      if (window.grab().save(*screenshot, "PNG")) {
        app.exit(0);
      } else {
        std::fprintf(stderr, "q63-config: cannot write the screenshot to %s\n",
                     qPrintable(*screenshot));
        app.exit(1);
      }
    });
  }
  return app.exec();
}
catch (const std::exception& e) {
  // Nothing may end the program unexplained.
  std::fprintf(stderr, "q63-config: %s\n", e.what());
  return 1;
}
