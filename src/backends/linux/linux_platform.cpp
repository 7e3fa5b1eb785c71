/*
 * Builds the backend in one constructor and takes it down in one destructor, with a reactor
 * running the handlers for signals, device folder changes and the loss of the X display. The
 * constructor assembles a local Parts, picks an input path, sets the hooks, starts the reactor and
 * only then hands the object to parts_, which the later steps go through. A failure before that
 * handover leaves parts_ null. After it, a step that fails leaves the backend running without that
 * feature.
 */
#include "backends/linux/linux_platform.h"

#include <signal.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "backends/linux/desktop.h"
#include "backends/linux/driver_link.h"
#include "backends/linux/foreground/processes.h"
#include "backends/linux/input/choose.h"
#include "backends/linux/input/input_keeper.h"
#include "backends/linux/input/linux_input.h"
#include "backends/linux/input/xtest.h"
#include "backends/linux/logind_session.h"
#include "backends/linux/reactor.h"
#include "backends/linux/shell_libraries.h"
#include "backends/linux/sqlite_registry.h"
#include "backends/linux/status_file.h"
#include "backends/linux/threads.h"
#include "backends/linux/x11_display.h"
#include "platform/code_pages.h"

namespace q63::linux_backend {

using namespace q63::platform;

// Members are built in the order declared and destroyed in reverse, so the order matters: threads
// and reactor come before the desktop and driver built on them, platform comes after everything it
// is built from, and keeper is destroyed before the input, status and x11 it was given references
// to. Hooks also hold references to members, so a Parts has to stay at one address.
struct LinuxPlatform::Parts {
  Parts(const Paths& paths, std::unique_ptr<SqliteRegistry> store, Log& serviceLog)
      : threads(paths.locksDir),
        desktop(paths, reactor),
        registry(std::move(store)),
        driver(paths.devicesDir, reactor, threads),
        input(serviceLog),
        codePages(MakeSystemCodePages(AnsiCodePageSetting())),
        platform{threads,   threads, desktop,   *registry,  driver,    input,
                 processes, shell,   libraries, *codePages, serviceLog} {}

  LinuxThreads threads;
  Reactor reactor;
  X11Display x11;
  LinuxDesktop desktop;
  std::unique_ptr<SqliteRegistry> registry;
  SocketDriverLink driver;
  LinuxInput input;
  LinuxProcesses processes;
  LinuxShell shell;
  LinuxLibraries libraries;
  std::unique_ptr<CodePages> codePages;
  LogindSession session;
  // What the service chose, for `q63ctl status`; only the service writes one.
  std::unique_ptr<StatusFile> status;
  // Keeps the output of synthesised input in use (only where one was picked).
  std::unique_ptr<InputKeeper> keeper;
  Platform platform;
  int signalCount = 0;
};

LinuxPlatform::LinuxPlatform(LinuxOptions options) {
  Log& log = options.log ? *options.log : NoLog();
  if (!Paths::Resolve(options.home, &paths_, &error_)) return;
  if (!paths_.Prepare(&error_)) return;
  std::string damage;
  auto registry = SqliteRegistry::Open(paths_.RegistryDatabase(), &error_, &damage);
  storeReport_ = damage;
  if (!damage.empty()) {
    if (options.log) {
      log.Error(damage);
    } else if (options.warnings) {
      std::fprintf(options.warnings, "q63: %s\n", damage.c_str());
    }
  }
  if (!registry) return;
  auto parts = std::make_unique<Parts>(paths_, std::move(registry), log);
  // On failure the local Parts is destroyed here and error_ is already set, so ok() turns false.
  if (options.useDisplay && !ChooseInput(*parts, options)) return;
  LinuxInput& input = parts->input;
  parts->driver.SetPresenceHook([&log, &input](const std::string& device, bool back) {
    if (back) {
      log.Info("the driver of " + device + " is back");
    } else {
      log.Warning("the driver of " + device + " went away: the mouse counts as removed");
      // Nothing the mouse's buttons hold stays down without the mouse.
      input.ReleaseAll();
    }
  });
  LinuxDesktop& desktop = parts->desktop;
  // A locked session gets no keys from a button held before the lock, whichever way
  // the lock came (logind, or another process over the message bus).
  desktop.SetSessionAwayHook([&input] { input.ReleaseAll(); });
  parts->threads.SetThreadHooks([&desktop](uint32_t tid) { desktop.ThreadStarted(tid); },
                                [&desktop](uint32_t tid) { desktop.ThreadEnded(tid); });
  LinuxProcesses& processes = parts->processes;
  desktop.SetForeignWindowProcess(
      [&processes](uint32_t window) { return processes.WindowProcess(window); });
  parts->reactor.SetLog(options.log);
  if (!parts->reactor.Start()) {
    error_ = "cannot start the message bus thread";
    return;
  }
  // Only the pointer moves, so the references captured by the hooks stay valid. Status(),
  // FollowForeground() and Watch() use parts_ and have to come after this.
  parts_ = std::move(parts);
  // Begin has already run with the picked path, so a failure here is a warning and not an error.
  if (parts_->keeper && !parts_->keeper->Start()) {
    log.Warning("input: cannot start the thread that replaces a lost path");
  }
  if (options.followForeground) FollowForeground(log);
  parts_->desktop.SweepStaleSockets();
  Watch();
  if (options.followLogindSession) {
    std::string reason;
    LinuxDesktop& sessionDesktop = parts_->desktop;
    if (parts_->session.Start(
            parts_->reactor,
            [&sessionDesktop](uint32_t event) { sessionDesktop.PostSessionEvent(event); }, log,
            &reason)) {
      log.Info("following the logind session " + parts_->session.path());
      Status().Set("session", "logind " + parts_->session.path());
    } else {
      log.Notice("not following a logind session (" + reason +
                 "): lock and unlock come only over the message bus");
      Status().Set("session", "none (" + reason + ")");
    }
  }
}

// Chooses once from what is there at the moment, and waits for the display only when the service
// needs an output, none was found and the X display did not open. It runs before parts_ is set, so
// it works on the parts argument and makes the status file itself instead of calling Status().
bool LinuxPlatform::ChooseInput(Parts& parts, const LinuxOptions& options) {
  InputSession session;
  if (options.uinputKernel) session.kernel = options.uinputKernel;
  if (const char* wayland = std::getenv("WAYLAND_DISPLAY")) session.waylandDisplay = wayland;
  if (const char* uinput = std::getenv("Q63_UINPUT")) {
    // An unset variable keeps the default of InputSession; "off" is a switch and is not passed on
    // as a path.
    session.uinputPath = std::string(uinput) == "off" ? "" : uinput;
  }
  // The X display also names the foreground window: open it whenever there is one.
  std::string displayReason;
  if (parts.x11.Open(&displayReason)) session.x11 = &parts.x11;
  InputChoice choice = ChooseInputOutput(session);
  if (!choice.output && options.requireDisplay && !session.x11 &&
      OpenDisplayWithPatience(parts, options, &displayReason)) {
    session.x11 = &parts.x11;
    choice = ChooseInputOutput(session);
  }
  if (!choice.output) {
    std::string others;
    for (const std::string& r : choice.reasons) others += "; " + r;
    if (options.requireDisplay) {
      error_ = displayReason + others +
               ": the service needs uinput, a Wayland compositor or the X display of the "
               "session to synthesise input";
      return false;
    }
    if (options.warnings) {
      std::fprintf(options.warnings,
                   "q63: no X display (%s%s): no keys or buttons will be synthesised and the "
                   "foreground application is unknown\n",
                   displayReason.c_str(), others.c_str());
    }
  }
  // Keys whose repeat a service left off when it ended while holding them repeat
  // again, on whichever path input now takes.
  if (session.x11) RestoreKeyRepeat(parts.x11, options.log ? *options.log : NoLog());
  if (!parts.status) parts.status = std::make_unique<StatusFile>(paths_.StatusFile());
  StatusFile& status = *parts.status;
  X11Display& x11 = parts.x11;
  // The callback copies session, which is a local, and so keeps the environment values read above
  // for later picks. It takes x11 and status by reference: both are members declared before the
  // keeper and outlive it.
  parts.keeper = std::make_unique<InputKeeper>(
      parts.input,
      [session, &x11](bool withXTest) {
        // The display of a session that has ended is no path.
        InputSession now = session;
        now.x11 = x11.available() && x11.StillConnected() ? &x11 : nullptr;
        now.xtest = withXTest;
        return ChooseInputOutput(now);
      },
      [&status](const std::string& text) { status.Set("input", text); },
      options.log ? *options.log : NoLog(), &parts.reactor);
  parts.keeper->Begin(std::move(choice));
  return true;
}

// Blocks the caller while it retries; a zero wait or an unset or empty DISPLAY returns at once.
// The pause comes before each try because the caller has just failed to open the display. With
// displayWaitMs at 1000 there are at most four tries, at least 250 ms apart, and the last can end
// after the deadline.
bool LinuxPlatform::OpenDisplayWithPatience(Parts& parts, const LinuxOptions& options,
                                            std::string* reason) {
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || name[0] == '\0' || options.displayWaitMs == 0) return false;
  // A session whose display is still starting: try again for a while.
  if (options.log) {
    options.log->Notice(*reason + "; trying again for " +
                        std::to_string(options.displayWaitMs / 1000) + " s");
  }
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(options.displayWaitMs);
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    if (parts.x11.Open(reason)) return true;
  }
  *reason += " (tried for " + std::to_string(options.displayWaitMs / 1000) + " s)";
  return false;
}

void LinuxPlatform::FollowForeground(Log& log) {
  ForegroundChoice choice =
      PickForegroundSource(SessionEnvironment::FromProcess(), &parts_->reactor, log);
  if (choice.source) {
    log.Info("following the program in front through " + choice.status);
  } else {
    log.Warning("no source of the program in front is usable: " + choice.status +
                "; profiles linked to programs do not switch");
  }
  if (!choice.advice.empty()) log.Notice(choice.advice);
  parts_->processes.SetSource(std::move(choice.source));
  Status().Set("foreground", choice.status);
}

// Reuses the file ChooseInput made, so both write through one StatusFile; when no input was chosen
// it is made here on first use. Needs parts_ to be set.
StatusFile& LinuxPlatform::Status() {
  if (!parts_->status) parts_->status = std::make_unique<StatusFile>(paths_.StatusFile());
  return *parts_->status;
}

// Optional: when the watch cannot be set up the method returns silently, and changes in the folder
// are not announced from here.
void LinuxPlatform::Watch() {
  // The devices folder: a device socket that appears or goes is a device change.
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return;
  if (inotify_add_watch(fd, paths_.devicesDir.c_str(),
                        IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM) < 0) {
    close(fd);
    return;
  }
  LinuxDesktop& desktop = parts_->desktop;
  SocketDriverLink& driver = parts_->driver;
  parts_->reactor.Add(fd, [&desktop, &driver](int inotifyFd, short, uint64_t) {
    alignas(inotify_event) char buffer[4096];
    bool changed = false;
    for (;;) {
      ssize_t n = read(inotifyFd, buffer, sizeof buffer);
      // The descriptor does not block, so an empty queue makes read fail and ends the loop.
      if (n <= 0) break;
      for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        // Names starting with '.' are sockets being set up, not devices.
        if (event->len > 0 && event->name[0] != '.') changed = true;
        // len counts the name with its padding: a 16-byte header with a len of 16 moves at by 32,
        // to the next record.
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    if (changed) {
      // One round, however many events were read. The driver link comes first, so it has been told
      // before windows react to the broadcast.
      driver.DevicesChanged();
      desktop.BroadcastDeviceChange();
    }
  });
}

LinuxPlatform::~LinuxPlatform() {
  if (!parts_) return;
  // Whatever the service still holds down is let go before its devices go; no path is
  // taken anew from here on.
  if (parts_->keeper) parts_->keeper->Stop();
  parts_->input.Stop();
  // These calls come before the join because the threads leave only once their waits end.
  parts_->desktop.BeginShutdown();
  parts_->threads.BeginShutdown();
  parts_->driver.BeginShutdown();
  // The threads the service started leave through their waits; one that does not
  // within two seconds keeps the parts it uses, which then end with the process.
  const bool ended = parts_->threads.JoinThreads(2000);
  // Kept running through the join, so that threads on their way out still have the reactor.
  parts_->reactor.Stop();
  parts_->desktop.ForgetAllWindows();
  if (!ended) {
    (void)parts_.release();
  }
}

Platform& LinuxPlatform::platform() {
  return parts_->platform;
}

LinuxDesktop& LinuxPlatform::desktop() {
  return parts_->desktop;
}

bool LinuxPlatform::CloseWindowOnSignals(const std::u16string& title) {
  if (!parts_) return false;
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, s);
  // A signal has to be blocked to be collected through a signalfd; otherwise its usual action
  // would still happen. Threads started later inherit this mask.
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return false;
  int fd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd < 0) return false;
  Parts& parts = *parts_;
  // The handler outlives this call, so it copies title.
  if (parts.reactor.Add(fd, [&parts, title](int sfd, short, uint64_t) {
        signalfd_siginfo info;
        while (read(sfd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
          // The count is shared by all three signals and is not reset: SIGINT followed by SIGTERM
          // ends the process with 128 + 15 = 143. _exit runs no destructors, so a shutdown that
          // hangs can still be ended.
          if (++parts.signalCount > 1) _exit(128 + static_cast<int>(info.ssi_signo));
          parts.desktop.PostCloseByTitle(title);
        }
      }) == 0) {
    return false;
  }
  // The display going away is the session ending. The reactor watches a duplicate of
  // the connection, which stays Xlib's.
  if (int xfd = parts.x11.ConnectionFd(); xfd >= 0) {
    int watched = fcntl(xfd, F_DUPFD_CLOEXEC, 0);
    if (watched >= 0) {
      parts.reactor.Add(watched, [&parts, title](int, short, uint64_t token) {
        // Ordinary X traffic can wake this handler as well, so being called does not by itself
        // mean the display is gone.
        if (parts.x11.StillConnected()) return;
        // A closed connection stays readable; without the removal the handler would be called
        // again and again and post a close each time.
        parts.reactor.Remove(token);
        parts.platform.log.Notice("the X display went away: the session is over, closing");
        parts.desktop.PostCloseByTitle(title);
      });
    }
  }
  return true;
}

}  // namespace q63::linux_backend
