// q63-tray: the mouse's tray icon; the service starts it (as its tray program) when the
// mouse is present.
#include <QApplication>

#include <cstdio>
#include <exception>

#include "program.h"
#include "tray.h"

namespace {
constexpr char kUsage[] =
    "Usage: q63-tray [Qt options]\n"
    "The Q63 mouse's tray icon: whether the mouse is present, the active profile, and a\n"
    "menu to switch profiles, open the configuration window and quit the service. Ends at\n"
    "once when another tray icon of the mouse is running, and when the service is quit\n"
    "from its menu; while the service is not running otherwise, the icon is grey.\n";
}

int main(int argc, char** argv) try {
  if (auto status = q63::gui::CheckBeforeQt(argc, argv, kUsage)) return *status;
  QApplication app(argc, argv);
  app.setApplicationName("q63-tray");
  app.setQuitOnLastWindowClosed(false);
  if (auto status = q63::gui::CheckArguments(app.arguments(), kUsage)) return *status;
  auto program = q63::gui::StartProgram("q63-tray");
  if (!program) return 1;
  q63::platform::Platform& platform = program->backend->platform();
  // One tray per session, whatever the timing: the place is taken before the window
  // is looked for, and kept until this program ends.
  bool taken = false;
  platform.threads.CreateNamedMutex(q63::gui::Tray::kInstanceMutex, &taken);
  if (taken || q63::gui::Tray::AnotherRunning(platform.desktop)) return 0;
  q63::gui::Tray tray(program->backend->platform(), *program->client);
  if (!tray.ok()) {
    std::fprintf(stderr, "q63-tray: could not open its window on the service's message bus\n");
    return 1;
  }
  QObject::connect(&tray, &q63::gui::Tray::ended, &app, &QApplication::quit, Qt::QueuedConnection);
  if (!program->storeReport.empty()) {
    tray.ShowStoreReport(QString::fromStdString(program->storeReport));
  }
  return app.exec();
}
catch (const std::exception& e) {
  // Nothing may end the program unexplained.
  std::fprintf(stderr, "q63-tray: %s\n", e.what());
  return 1;
}
