// The Linux backend as one object: build it, check ok(), hand platform() to the
// service. It owns the message bus endpoints of this process, the settings database,
// the driver connections, the X display and the threads it started; destroying it
// wakes every wait, ends those threads and removes this process's windows from the bus.
#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "backends/linux/paths.h"
#include "platform/platform.h"

namespace q63::linux_backend {

class LinuxDesktop;
class StatusFile;
class UinputKernel;

struct LinuxOptions {
  // The folder everything lives under (as Q63_HOME); by default Q63_HOME when set,
  // else the XDG folders.
  std::optional<std::string> home;
  // Pick an output for synthesised input (uinput, the Wayland compositor's virtual
  // keyboard and pointer, X11 XTest) and connect to the X display for the foreground
  // window; say the choice in the log and the status file.
  bool useDisplay = true;
  // Where the one warning about a missing display goes (null: nowhere).
  std::FILE* warnings = stderr;
  // The service needs a way to synthesise input: without one the backend is not ok().
  // Where only an X display is left, one that does not answer is tried again for up
  // to `displayWaitMs`.
  bool requireDisplay = false;
  uint32_t displayWaitMs = 0;
  // The service's log (null: none).
  platform::Log* log = nullptr;
  // Follow the user's session through systemd-logind (lock, unlock, active).
  bool followLogindSession = false;
  // Follow the program in front with the best source the session offers, and say
  // which in the log and in the status file (the service alone does).
  bool followForeground = false;
  // The kernel's side of uinput (null: the real one); tests put a stand-in here.
  UinputKernel* uinputKernel = nullptr;
};

class LinuxPlatform {
 public:
  explicit LinuxPlatform(LinuxOptions options = {});
  ~LinuxPlatform();
  LinuxPlatform(const LinuxPlatform&) = delete;
  LinuxPlatform& operator=(const LinuxPlatform&) = delete;

  // False when the folders or the settings database could not be set up; error()
  // then says why, and platform() must not be used.
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  // What the settings database reported when it was opened: a damaged store set aside
  // and what took its place (also written to the log or to `warnings`); empty when
  // there was nothing to say.
  const std::string& storeReport() const { return storeReport_; }

  platform::Platform& platform();
  const Paths& paths() const { return paths_; }
  // The desktop, for what only this backend offers: session events sent to every
  // window of the user (BroadcastSessionEvent), as the session manager would.
  LinuxDesktop& desktop();

  // SIGINT, SIGTERM and SIGHUP (the end of the session) post WM_CLOSE to this
  // process's windows titled `title`; a second signal ends the process at once. So
  // does the X display going away (the session is over). Call it on the main thread
  // before starting threads of one's own.
  bool CloseWindowOnSignals(const std::u16string& title);

 private:
  struct Parts;
  void Watch();
  void FollowForeground(platform::Log& log);
  StatusFile& Status();  // the service's status file, made when first set
  // Picks the output of synthesised input and says which in the log and the status
  // file; false (with error_) when the service needs one and there is none.
  bool ChooseInput(Parts& parts, const LinuxOptions& options);
  bool OpenDisplayWithPatience(Parts& parts, const LinuxOptions& options, std::string* reason);
  std::string error_;
  std::string storeReport_;
  Paths paths_;
  std::unique_ptr<Parts> parts_;
};

}  // namespace q63::linux_backend
