// What q63ctl needs of the system it runs on: the platform and the service client,
// made when a command first needs them; whether a stream is a terminal; Ctrl-C.
// One implementation per system: q63ctl_session_linux.cpp (the message bus and the
// settings database of the Linux service) and q63ctl_session_win32.cpp (Q63Hid.exe's
// window and the user's registry).
#pragma once

#include <memory>
#include <string_view>

#include "config/service_client.h"
#include "platform/platform.h"

#ifndef _WIN32
namespace q63::linux_backend {
class LinuxPlatform;
}  // namespace q63::linux_backend
#endif

namespace q63::ctl {

class Session {
 public:
  Session();
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Makes the backend and the client once; false (with the reason on standard error)
  // when the system cannot be reached.
  bool Open();
  platform::Platform& platform();
  config::ServiceClient& client() { return *client_; }
#ifndef _WIN32
  // The Linux backend, for the commands only Linux has (doctor).
  linux_backend::LinuxPlatform& backend();
#endif

 private:
  struct Backend;
  std::unique_ptr<Backend> backend_;
  std::unique_ptr<config::ServiceClient> client_;
};

// The service is not running, and how to start it on this system.
extern const char* const kNotRunningText;
// What to tell a person about a request's outcome (config::StatusText, with this
// system's way of starting the service).
std::string_view StatusText(config::RequestStatus status);

bool StdoutIsTerminal();
bool StdinIsTerminal();
// `stop` runs on Ctrl-C and when the system asks the program to end; it may only set a
// flag.
void OnInterrupt(void (*stop)());

}  // namespace q63::ctl
