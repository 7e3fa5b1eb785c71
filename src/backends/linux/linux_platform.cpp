#include "backends/linux/linux_platform.h"

#include <signal.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

#include "platform/code_pages.h"
#include "backends/linux/desktop.h"
#include "backends/linux/driver_link.h"
#include "backends/linux/input_processes.h"
#include "backends/linux/reactor.h"
#include "backends/linux/shell_libraries.h"
#include "backends/linux/sqlite_registry.h"
#include "backends/linux/threads.h"
#include "backends/linux/x11_display.h"

namespace q63::linux_backend {

using namespace q63::platform;

struct LinuxPlatform::Parts {
  explicit Parts(const Paths& paths, std::unique_ptr<SqliteRegistry> store)
      : threads(paths.locksDir),
        desktop(paths, reactor),
        registry(std::move(store)),
        driver(paths.devicesDir, reactor, threads),
        input(x11),
        processes(x11),
        codePages(MakeSystemCodePages(AnsiCodePageSetting())),
        platform{threads, threads,   desktop, *registry, driver,
                 input,   processes, shell,   libraries, *codePages} {}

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
  Platform platform;
  int signalCount = 0;
};

LinuxPlatform::LinuxPlatform(LinuxOptions options) {
  if (!Paths::Resolve(options.home, &paths_, &error_)) return;
  if (!paths_.Prepare(&error_)) return;
  auto registry = SqliteRegistry::Open(paths_.RegistryDatabase(), &error_);
  if (!registry) return;
  std::string reason;
  auto parts = std::make_unique<Parts>(paths_, std::move(registry));
  if (options.useDisplay && !parts->x11.Open(&reason) && options.warnings) {
    std::fprintf(options.warnings,
                 "q63: no X display (%s): no keys or buttons will be synthesised and the "
                 "foreground application is unknown\n",
                 reason.c_str());
  }
  parts->input.ReadLayout();
  LinuxDesktop& desktop = parts->desktop;
  parts->threads.SetThreadHooks([&desktop](uint32_t tid) { desktop.ThreadStarted(tid); },
                                [&desktop](uint32_t tid) { desktop.ThreadEnded(tid); });
  X11Display& x11 = parts->x11;
  desktop.SetForeignWindowProcess([&x11](uint32_t window) { return x11.WindowProcess(window); });
  if (!parts->reactor.Start()) {
    error_ = "cannot start the message bus thread";
    return;
  }
  parts_ = std::move(parts);
  parts_->desktop.SweepStaleSockets();
  Watch();
}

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
  parts_->reactor.Add(fd, [&desktop](int inotifyFd, short, uint64_t) {
    alignas(inotify_event) char buffer[4096];
    bool changed = false;
    for (;;) {
      ssize_t n = read(inotifyFd, buffer, sizeof buffer);
      if (n <= 0) break;
      for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        // Names starting with '.' are sockets being set up, not devices.
        if (event->len > 0 && event->name[0] != '.') changed = true;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    if (changed) desktop.BroadcastDeviceChange();
  });
}

LinuxPlatform::~LinuxPlatform() {
  if (!parts_) return;
  parts_->desktop.BeginShutdown();
  parts_->threads.BeginShutdown();
  parts_->driver.BeginShutdown();
  // The threads the service started leave through their waits; one that does not
  // within two seconds keeps the parts it uses, which then end with the process.
  const bool ended = parts_->threads.JoinThreads(2000);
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
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return false;
  int fd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd < 0) return false;
  Parts& parts = *parts_;
  return parts.reactor.Add(fd, [&parts, title](int sfd, short, uint64_t) {
    signalfd_siginfo info;
    while (read(sfd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      if (++parts.signalCount > 1) _exit(128 + static_cast<int>(info.ssi_signo));
      parts.desktop.PostCloseByTitle(title);
    }
  }) != 0;
}

}  // namespace q63::linux_backend
