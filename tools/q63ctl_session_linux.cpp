// q63ctl on Linux: the service's message bus and settings database (the Linux backend,
// without the display), POSIX terminals and signals.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "backends/linux/linux_platform.h"
#include "q63ctl_session.h"

namespace q63::ctl {

struct Session::Backend {
  std::unique_ptr<linux_backend::LinuxPlatform> platform;
};

Session::Session() = default;
// Defined here, not in the header, because unique_ptr needs the complete Backend to delete it.
Session::~Session() = default;

bool Session::Open() {
  // Later calls find the backend made and change nothing.
  if (backend_) return true;
  linux_backend::LinuxOptions options;
  options.useDisplay = false;
  auto made = std::make_unique<linux_backend::LinuxPlatform>(options);
  if (!made->ok()) {
    std::fprintf(stderr, "q63ctl: %s\n", made->error().c_str());
    // Nothing has been kept yet, so a later Open tries again from the start.
    return false;
  }
  // Set only after the platform proved good; platform() and backend() dereference it unchecked and
  // need a successful Open first.
  backend_ = std::make_unique<Backend>();
  backend_->platform = std::move(made);
  client_ = std::make_unique<config::ServiceClient>(backend_->platform->platform());
  return true;
}

platform::Platform& Session::platform() {
  return backend_->platform->platform();
}

linux_backend::LinuxPlatform& Session::backend() {
  return *backend_->platform;
}

const char* const kNotRunningText = "not running (start it with: systemctl --user start q63hid)";

std::string_view StatusText(config::RequestStatus status) {
  // Static, because the returned view points into it and must outlast the call.
  static const std::string notRunning = std::string("service ") + kNotRunningText;
  if (status == config::RequestStatus::NotRunning) return notRunning;
  return config::StatusText(status);
}

bool StdoutIsTerminal() {
  return isatty(STDOUT_FILENO) != 0;
}

bool StdinIsTerminal() {
  return isatty(STDIN_FILENO) != 0;
}

namespace {
void (*interruptHandler)() = nullptr;
}  // namespace

void OnInterrupt(void (*stop)()) {
  // Set before the handlers are installed, so a signal that comes at once finds it.
  interruptHandler = stop;
  struct sigaction action {};
  // A signal handler is a plain function pointer and can capture nothing, so `stop` is reached
  // through the global.
  action.sa_handler = [](int) {
    if (interruptHandler != nullptr) interruptHandler();
  };
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

}  // namespace q63::ctl
