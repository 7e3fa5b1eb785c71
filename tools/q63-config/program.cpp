/*
 * Takes a program from its raw command line to a working backend. CheckBeforeQt looks only at argv
 * and the environment, so it can run before a QApplication exists; the functions that use the
 * program's folder or a message box come after it. From both checks a number means "end with this
 * status" and an empty optional means "go on". StartProgram makes the backend first, because the
 * texts and the client are built from its platform.
 */
#include "program.h"

#include <QFileInfo>
#include <QMessageBox>

#include <cstdio>
#include <cstdlib>

#include "texts.h"

namespace q63::gui {

std::optional<int> CheckBeforeQt(int argc, char** argv, const char* usage) {
  // A platform named by variable or option, such as offscreen, may need no display, so either one
  // skips the display test.
  bool platformGiven = std::getenv("QT_QPA_PLATFORM") != nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(usage, stdout);
      return 0;
    }
    if (a == "-platform" || a == "--platform") platformGiven = true;
  }
  if (!platformGiven && !std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) {
    std::fprintf(stderr, "%s: no display to show the window on (DISPLAY is not set)\n", argv[0]);
    return 1;
  }
  return std::nullopt;
}

std::optional<int> CheckArguments(const QStringList& arguments, const char* usage) {
  // Index 0 is the program's name. The first argument left over already decides the result, so a
  // second one is never looked at.
  for (int i = 1; i < arguments.size(); ++i) {
    const QString& a = arguments[i];
    if (a == "--help" || a == "-h") {
      std::fputs(usage, stdout);
      return 0;
    }
    // Qt's own options (-platform, -style, ...) were taken by QApplication already.
    std::fprintf(stderr, "%s: unknown argument '%s'\n%s", qPrintable(arguments[0]), qPrintable(a),
                 usage);
    return 2;
  }
  return std::nullopt;
}

QString StringFile() {
  // Beside the program (the build tree), else beside the installed service.
  const QString dir = QApplication::applicationDirPath();
  for (const QString& candidate : {dir + "/String.xml", dir + "/../libexec/q63/String.xml"}) {
    if (QFileInfo::exists(candidate)) return candidate;
  }
  // Neither file exists: the path is still returned, and lookups end in their English fallbacks.
  return dir + "/String.xml";
}

QString ConfigProgram() {
  const QString beside = QApplication::applicationDirPath() + "/q63-config";
  for (const QString& candidate :
       {beside, QApplication::applicationDirPath() + "/../../bin/q63-config"}) {
    if (QFileInfo(candidate).isExecutable()) return candidate;
  }
  return "q63-config";  // looked for in PATH
}

std::optional<Program> StartProgram(const QString& name) {
  Program program;
  linux_backend::LinuxOptions options;
  options.useDisplay = false;  // the window needs no input synthesis
  options.warnings = stderr;   // only the store's report: there is no display to miss
  program.backend = std::make_unique<linux_backend::LinuxPlatform>(options);
  program.storeReport = program.backend->storeReport();
  if (!program.backend->ok()) {
    const QString why = QString::fromStdString(program.backend->error());
    std::fprintf(stderr, "%s: %s\n", qPrintable(name), qPrintable(why));
    QMessageBox::critical(nullptr, name, why);
    return std::nullopt;
  }
  // Must come before the caller builds menus or windows: a text is looked up when Tr is called,
  // and strings already handed out do not change.
  Texts::SetCurrent(std::make_shared<Texts>(program.backend->platform().codePages, StringFile()));
  program.client = std::make_unique<config::ServiceClient>(program.backend->platform());
  return program;
}

}  // namespace q63::gui
