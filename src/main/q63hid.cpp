// q63hid: the Q63 mouse's device service.
#if Q63_HAVE_LINUX_BACKEND
#include <malloc.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "main/demo.h"
#include "main/scenario.h"

#if Q63_HAVE_LINUX_BACKEND
#include "app/orvane_hid.h"
#include "backends/linux/linux_platform.h"
#include "backends/linux/stderr_log.h"
#include "shared/service_messages.h"
#endif

namespace {

// Goes to stdout for --help, which exits with 0, and to stderr after a bad argument, which exits
// with 2.
void Usage(std::FILE* out) {
  std::fputs(
      "Usage: q63hid [--no-display] [--display-wait SECONDS] [--verbose] [--strings DIR]\n"
      "  or:  q63hid --backend sim [--scenario FILE] [--verbose] [--strings DIR]\n"
      "\n"
      "Runs the Q63 device service; with no option, the real service on this desktop\n"
      "(--backend linux).\n"
      "  --backend sim   the simulated desktop with the virtual mouse plugged in: the\n"
      "                  service starts, the mouse arrives, a few buttons are pressed,\n"
      "                  the service is closed; every effect is printed with its time\n"
      "  --backend linux\n"
      "                  the real service on this desktop: the mouse's driver socket\n"
      "                  (q63-mouse), settings in SQLite, input through X11; it runs\n"
      "                  until its window is closed or it gets SIGINT/SIGTERM/SIGHUP\n"
      "                  (folders: Q63_HOME, else XDG_RUNTIME_DIR and XDG_CONFIG_HOME)\n"
      "  --scenario FILE\n"
      "                  with sim: runs the scenario file instead of the built-in demo\n"
      "                  (see scenarios/README.md); exit 2 for a bad line, 3 when the\n"
      "                  service is still running 60 s after the last command\n"
      "  --strings DIR   the folder holding String.xml (default: beside q63hid)\n"
      "  --verbose       sim: every line, with the thread that caused it; linux: every\n"
      "                  button event and action in the log too\n"
      "  --no-display    linux: run without the X display (no input is synthesised)\n"
      "  --display-wait SECONDS\n"
      "                  linux: how long a display that does not answer yet is tried\n"
      "                  before giving up (default 10)\n"
      "  --help          this text\n"
      "The linux service logs to standard error, one line per event, which the\n"
      "systemd journal keeps when it runs as a user service.\n",
      out);
}

// Cuts the program's path at its last slash: "/opt/q63/q63hid" gives "/opt/q63". A bare "q63hid"
// or a null pointer gives ".", the current folder.
std::string ProgramDirectory(const char* argv0) {
  std::string path = argv0 ? argv0 : "";
  size_t cut = path.find_last_of('/');
  return cut == std::string::npos ? "." : path.substr(0, cut);
}

#if Q63_HAVE_LINUX_BACKEND
// The command line's choices for the linux backend. The default wait has to agree with the 10
// seconds named in the usage text.
struct LinuxRun {
  bool display = true;
  uint32_t displayWaitSeconds = 10;
};

// Returns 1 when the backend cannot start, otherwise the service's exit code. The log is created
// before the backend because the options carry its address, and being destroyed in reverse order
// it outlives the backend.
int RunLinuxService(const LinuxRun& run, bool verbose) {
  // One heap for every thread: the service's few threads allocate little and seldom at
  // the same moment, and a heap of its own for each would hold its pages for good.
  mallopt(M_ARENA_MAX, 1);
  using q63::platform::LogLevel;
  q63::linux_backend::StderrLog log("q63hid", verbose ? LogLevel::Debug : LogLevel::Info);
  q63::linux_backend::LinuxOptions options;
  // A display is either used and required or, with --no-display, neither. There is no silent
  // fall-back to running without input.
  options.useDisplay = run.display;
  options.requireDisplay = run.display;
  // The argument check limits the seconds to 3600, so the product is at most 3,600,000 and fits 32
  // bits.
  options.displayWaitMs = run.displayWaitSeconds * 1000;
  options.log = &log;
  options.followLogindSession = true;
  options.followForeground = true;
  q63::linux_backend::LinuxPlatform backend(options);
  if (!backend.ok()) {
    log.Error("cannot start: " + backend.error());
    return 1;
  }
  // The end of the session closes the hidden main window, as WM_CLOSE does.
  if (!backend.CloseWindowOnSignals(q63::shared::kMainWindowTitle)) {
    log.Warning("cannot watch for signals: SIGTERM ends the service without its shutdown");
  }
  log.Info("starting (settings in " + backend.paths().configDir + ", sockets in " +
           backend.paths().runtimeDir + ")");
  // Defaults named from a string file that is not there are not stored.
  const int code = q63::app::RunService(backend.platform(), {.storeUnnamedDefaults = false});
  log.Info("stopped");
  return code;
}
#endif

}  // namespace

// The whole body is a try block, so an exception thrown while parsing or running ends in the
// handler below with exit code 1. Wrong usage gives 2 and --help gives 0.
int main(int argc, char** argv) try {
#if Q63_HAVE_LINUX_BACKEND
  std::string backend = "linux";
#else
  std::string backend = "sim";
#endif
  // Tells a backend the user chose from the build's default: --scenario may replace the default
  // with sim but not overrule a choice.
  bool backendGiven = false;
  std::string scenarioFile;
  q63::demo::Options options;
#if Q63_HAVE_LINUX_BACKEND
  LinuxRun linuxRun;
#endif
  // An argument count of 0 is legal, and then there is no program name to read.
  options.stringFileDirectory = ProgramDirectory(argc > 0 ? argv[0] : nullptr);
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      Usage(stdout);
      return 0;
    } else if (arg == "--backend" && i + 1 < argc) {
      // The condition has made sure that a value follows. The increment takes it, so the loop does
      // not read it as an option.
      backend = argv[++i];
      backendGiven = true;
    } else if (arg.rfind("--backend=", 0) == 0) {
      // 10 is the length of "--backend=", so "--backend=sim" gives "sim".
      backend = arg.substr(10);
      backendGiven = true;
    } else if (arg == "--strings" && i + 1 < argc) {
      options.stringFileDirectory = argv[++i];
    } else if (arg == "--scenario" && i + 1 < argc) {
      scenarioFile = argv[++i];
    } else if (arg == "--verbose") {
      options.verbose = true;
#if Q63_HAVE_LINUX_BACKEND
    } else if (arg == "--no-display") {
      linuxRun.display = false;
    } else if (arg == "--display-wait" && i + 1 < argc) {
      char* end = nullptr;
      const unsigned long seconds = std::strtoul(argv[++i], &end, 10);
      // Refuses an empty value, trailing characters such as "5s", and anything above 3600. "-1"
      // wraps to a huge number and an overflow gives the largest one, so both fail the upper
      // limit.
      if (end == argv[i] || *end != '\0' || seconds > 3600) {
        std::fprintf(stderr, "q63hid: --display-wait takes seconds from 0 to 3600, not '%s'\n",
                     argv[i]);
        return 2;
      }
      linuxRun.displayWaitSeconds = static_cast<uint32_t>(seconds);
#endif
    } else if (arg == "--backend" || arg == "--strings" || arg == "--scenario") {
      // Reached when one of these options is the last argument, as the branches above take it
      // whenever a value follows.
      std::fprintf(stderr, "q63hid: %s wants %s\n", arg.c_str(),
                   arg == "--backend"   ? "a backend: sim or linux"
                   : arg == "--strings" ? "the folder holding String.xml"
                                        : "a scenario file");
      Usage(stderr);
      return 2;
    } else {
      std::fprintf(stderr, "q63hid: unknown argument '%s'\n", arg.c_str());
      Usage(stderr);
      return 2;
    }
  }
  // A scenario runs on the simulated desktop.
  if (!scenarioFile.empty() && !backendGiven) backend = "sim";
  // After the line above, this can only be a backend named by the user.
  if (!scenarioFile.empty() && backend != "sim") {
    std::fprintf(stderr, "q63hid: --scenario runs on the sim backend only\n");
    return 2;
  }
  if (backend == "sim" && !scenarioFile.empty()) {
    q63::scenario::Options scenarioOptions{options.stringFileDirectory, options.verbose};
    // The scenario's status is passed on unchanged, so a caller can tell 2 for a bad line from 3
    // for a service that is still running.
    return q63::scenario::RunScenarioFile(scenarioFile, scenarioOptions, stdout, stderr);
  }
  // Every exit code of the demo other than 0 becomes 1, which keeps 2 free for wrong usage.
  if (backend == "sim") return q63::demo::RunSimDemo(options, stdout) == 0 ? 0 : 1;
#if Q63_HAVE_LINUX_BACKEND
  if (backend == "linux") return RunLinuxService(linuxRun, options.verbose);
  std::fprintf(stderr, "q63hid: --backend wants sim or linux, not '%s'\n", backend.c_str());
#else
  std::fprintf(stderr, "q63hid: --backend wants sim (the only one in this build), not '%s'\n",
               backend.c_str());
#endif
  // Shared by both builds: the backend's name matched none of those above.
  return 2;
} catch (const std::exception& e) {
  // Nothing may end the program unexplained.
  std::fprintf(stderr, "q63hid: %s\n", e.what());
  return 1;
}
