// q63ctl on Windows: Q63Hid.exe found by its hidden window, the settings in the user's
// registry (the win32 backend), the console and its Ctrl-C.
#include <io.h>

#include <cstdio>
#include <string>

#include "backends/win32/win32_platform.h"
#include "q63ctl_session.h"
// The system's headers come last (windows_api.h).
#include "backends/win32/windows_api.h"

namespace q63::ctl {

struct Session::Backend {
  win32::Win32Platform platform;
};

Session::Session() = default;
Session::~Session() = default;

bool Session::Open() {
  if (backend_) return true;
  backend_ = std::make_unique<Backend>();
  client_ = std::make_unique<config::ServiceClient>(backend_->platform.platform());
  return true;
}

platform::Platform& Session::platform() {
  return backend_->platform.platform();
}

const char* const kNotRunningText = "not running (start it with: Q63Hid.exe, or log on again)";

std::string_view StatusText(config::RequestStatus status) {
  static const std::string notRunning = std::string("service ") + kNotRunningText;
  if (status == config::RequestStatus::NotRunning) return notRunning;
  return config::StatusText(status);
}

bool StdoutIsTerminal() {
  return _isatty(_fileno(stdout)) != 0;
}

bool StdinIsTerminal() {
  return _isatty(_fileno(stdin)) != 0;
}

namespace {
void (*interruptHandler)() = nullptr;
}  // namespace

void OnInterrupt(void (*stop)()) {
  interruptHandler = stop;
  ::SetConsoleCtrlHandler(
      [](DWORD) -> BOOL {
        if (interruptHandler == nullptr) return FALSE;
        interruptHandler();
        return TRUE;
      },
      TRUE);
}

}  // namespace q63::ctl
