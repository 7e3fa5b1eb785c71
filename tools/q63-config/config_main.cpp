// q63-config: the mouse's configuration window.
#include <QApplication>

#include <cstdio>
#include <exception>

#include "main_window.h"
#include "program.h"

namespace {
constexpr char kUsage[] =
    "Usage: q63-config [Qt options]\n"
    "The Q63 mouse's configuration window: buttons, macros, profiles, DPI, lighting and\n"
    "polling rate. Q63_HOME=DIR keeps the settings and the service's sockets under DIR.\n";
}

int main(int argc, char** argv) try {
  if (auto status = q63::gui::CheckBeforeQt(argc, argv, kUsage)) return *status;
  QApplication app(argc, argv);
  app.setApplicationName("q63-config");
  if (auto status = q63::gui::CheckArguments(app.arguments(), kUsage)) return *status;
  auto program = q63::gui::StartProgram("q63-config");
  if (!program) return 1;
  q63::gui::MainWindow window(program->backend->platform(), *program->client);
  window.resize(1280, 800);
  window.show();
  if (!program->storeReport.empty()) {
    window.ShowStoreReport(QString::fromStdString(program->storeReport));
  }
  return app.exec();
}
catch (const std::exception& e) {
  // Nothing may end the program unexplained.
  std::fprintf(stderr, "q63-config: %s\n", e.what());
  return 1;
}
