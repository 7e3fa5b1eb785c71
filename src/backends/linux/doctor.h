// What the service needs of this machine and session, checked one by one for
// `q63ctl doctor` and the configuration program's diagnostics: the session and its
// display, the input path and the source of the program in front the service chose
// (from its status file) and why not a better one, /dev/uinput, the GNOME Shell
// extension or KWin script, the user unit and its last start's errors, the settings
// store and its last good copy, the logind session.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "backends/linux/foreground/foreground.h"
#include "backends/linux/paths.h"

namespace q63::linux_backend {

struct DoctorCheck {
  std::string topic;  // "session", "/dev/uinput", ...
  bool ok = true;
  std::string text;  // what was found
  std::string fix;   // for a failure: the command or file that fixes it
};

// Runs a program (argv[0] looked up in PATH) with a bounded wait; its exit status and
// standard output, nothing when it could not be run or did not end in time.
struct CommandResult {
  int status = -1;
  std::string output;
};
using CommandRunner =
    std::function<std::optional<CommandResult>(const std::vector<std::string>& argv)>;

struct DoctorInput {
  SessionEnvironment session;
  Paths paths;
  bool serviceRunning = false;
  std::string uinputPath = "/dev/uinput";
  // Opens a device for writing and closes it again: 0 when it opened, else the errno.
  // Null: open(2) as this user.
  std::function<int(const std::string& path)> openDevice;
  // Where udev rules may be installed.
  std::vector<std::string> ruleFolders = {"/etc/udev/rules.d", "/usr/lib/udev/rules.d",
                                          "/lib/udev/rules.d", "/usr/local/lib/udev/rules.d"};
  CommandRunner run;  // null: RunCommand
  // Whether a D-Bus name has an owner on the session bus; null: asked of the bus.
  std::function<std::optional<bool>(const std::string& name)> busNameOwned;
};

// The real runner: posix_spawnp, standard output captured (64 KB at most), 3 s.
std::optional<CommandResult> RunCommand(const std::vector<std::string>& argv);

std::vector<DoctorCheck> RunDoctor(const DoctorInput& input);

// The name the service file of the user unit has.
inline constexpr const char* kServiceUnit = "q63hid.service";
// The udev rule that lets the user at the seat open /dev/uinput.
inline constexpr const char* kUinputRule = "70-q63-uinput.rules";

}  // namespace q63::linux_backend
