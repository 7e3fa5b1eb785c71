// What q63-config and q63-tray share at start: the Qt application, the Linux backend
// (message bus and settings, Q63_HOME respected) and the texts from String.xml beside
// the program.
#pragma once

#include <QApplication>

#include <memory>
#include <optional>
#include <string>

#include "backends/linux/linux_platform.h"
#include "config/service_client.h"

namespace q63::gui {

struct Program {
  std::unique_ptr<linux_backend::LinuxPlatform> backend;
  std::unique_ptr<config::ServiceClient> client;
  // What the settings store reported when it was opened (damage found and what was
  // done), as q63ctl says it; empty when there was nothing to say.
  std::string storeReport;
};

// Before the Qt application exists: --help prints `usage` (status 0), and a missing
// display is said in words (status 1) rather than left to Qt's abort. Nothing: go on.
std::optional<int> CheckBeforeQt(int argc, char** argv, const char* usage);

// Handles --help (usage on stdout) and unknown arguments (usage on stderr); gives the
// exit status to end with, or nothing to go on. `usage` is the help text.
std::optional<int> CheckArguments(const QStringList& arguments, const char* usage);

// The string file: beside the program, else beside the installed service
// (libexec/q63/String.xml).
QString StringFile();
// The configuration window's program: beside this one, else the installed one.
QString ConfigProgram();

// Sets up the backend, the client and the texts; on failure says why on stderr and in
// a message box and gives nothing. A report of the settings store goes to stderr (as
// q63ctl's) and into `storeReport`, for the program to show once.
std::optional<Program> StartProgram(const QString& name);

}  // namespace q63::gui
