/*
 * Runs a series of checks on the desktop session, the service, the input device and the settings
 * store, and returns them as a list of results, each with a topic, a verdict, a text and advice.
 * RunDoctor goes through them in a fixed order and appends through one small helper, so a failed
 * check does not stop the later ones. Facts come from its input, from short-lived child processes,
 * from the session bus, from the service's status file and from the file system. The helpers
 * report "could not find out" as an empty optional, apart from a plain no, and RunDoctor words the
 * two differently.
 */
#include "backends/linux/doctor.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include "backends/linux/foreground/ipc_socket.h"
#include "backends/linux/sqlite_registry.h"
#include "backends/linux/status_file.h"

#if Q63_HAVE_SDBUS
#include "backends/linux/sd_bus_library.h"
#endif

// Handed to posix_spawnp so that children get this process's environment; systemctl --user relies
// on variables such as XDG_RUNTIME_DIR to find the user's service manager.
extern char** environ;

namespace q63::linux_backend {

// Runs a command, found through PATH, and collects its standard output. Empty when argv is empty,
// the pipe or the spawn fails, or the time runs out; a command that ran and failed still gives a
// result, with its non-zero status.
std::optional<CommandResult> RunCommand(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::nullopt;
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicate on standard output loses the close-on-exec flag, while both original pipe ends
  // keep it, so the child holds nothing of the pipe but its output.
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  // Error text is dropped, so a command that only complains yields empty output; the unit check in
  // RunDoctor relies on that.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int failed = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must give up its write end, or read would never see end of file after the child
  // exits.
  close(out[1]);
  if (failed != 0) {
    close(out[0]);
    return std::nullopt;
  }
  CommandResult result;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  bool timedOut = false;
  for (;;) {
    // Recomputed on each pass, so the three seconds cover the whole run and not each read. A poll
    // that is interrupted or times out comes back here too.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    const ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    // Past the cap the output is still read but thrown away, so a talkative child does not block
    // on a full pipe. The size is tested before appending, so the result can exceed 65536 by up to
    // one buffer less a byte.
    if (result.output.size() < 65536) result.output.append(buffer, static_cast<size_t>(n));
  }
  close(out[0]);
  if (timedOut) kill(pid, SIGKILL);
  int status = 0;
  // The wait also comes after a kill, so that the child does not stay behind as a zombie; its
  // partial output is then discarded.
  if (waitpid(pid, &status, 0) != pid || timedOut) return std::nullopt;
  // Follows the shell's convention: a child ended by signal 15 gives 143.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

namespace {

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Asks the bus daemon whether anyone owns the name. Empty means that the bus could not be opened,
// the call or its reply failed, or the build has no sd-bus; false means that the daemon answered
// no.
std::optional<bool> NameOwnedOnSessionBus(const std::string& name) {
#if Q63_HAVE_SDBUS
  sd_bus* bus = nullptr;
  if (SdBus().sd_bus_open_user(&bus) < 0) return std::nullopt;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  std::optional<bool> owned;
  if (SdBus().sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                 "org.freedesktop.DBus", "NameHasOwner", &error, &reply, "s",
                                 name.c_str()) >= 0) {
    // The "b" type is read into an int, as sd-bus requires; a C++ bool would be too small.
    int has = 0;
    if (SdBus().sd_bus_message_read(reply, "b", &has) >= 0) owned = has != 0;
  }
  SdBus().sd_bus_error_free(&error);
  SdBus().sd_bus_message_unref(reply);
  SdBus().sd_bus_flush_close_unref(bus);
  return owned;
#else
  (void)name;
  return std::nullopt;
#endif
}

// Each unit takes over at two, so the text never needs a singular: 119 gives "119 s", 120 gives "2
// min", 7200 gives "2 h" and 172800 gives "2 days". A time in the future counts as 0 s.
std::string Age(time_t then) {
  const long seconds = static_cast<long>(std::time(nullptr) - then);
  if (seconds < 120) return std::to_string(seconds < 0 ? 0 : seconds) + " s";
  if (seconds < 7200) return std::to_string(seconds / 60) + " min";
  if (seconds < 172800) return std::to_string(seconds / 3600) + " h";
  return std::to_string(seconds / 86400) + " days";
}

// "ok" or what PRAGMA quick_check found, without writing anything.
std::string StoreCheck(const std::string& path) {
  sqlite3* db = nullptr;
  std::string answer;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // A failed open usually still leaves a handle that carries the error text, which is why the
    // close below is reached on this path as well.
    answer = db ? sqlite3_errmsg(db) : "cannot be opened";
  } else {
    // Waits up to a second for a lock held by another connection, such as a running service,
    // before reporting the store as busy.
    sqlite3_busy_timeout(db, 1000);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      // Only the first row is read: a sound database gives the single row "ok", a damaged one
      // starts with its first problem. The text belongs to the statement, so it is copied before
      // the finalize.
      const unsigned char* text = sqlite3_column_text(statement, 0);
      answer = text ? reinterpret_cast<const char*>(text) : "";
    } else {
      answer = sqlite3_errmsg(db);
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return answer;
}

// Gives 0 or the errno of the open, which RunDoctor uses to tell a missing driver from a missing
// permission. Nothing is written to the device.
int OpenForWriting(const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno;
  close(fd);
  return 0;
}

}  // namespace

std::vector<DoctorCheck> RunDoctor(const DoctorInput& in) {
  std::vector<DoctorCheck> checks;
  const CommandRunner run = in.run ? in.run : CommandRunner(RunCommand);
  const auto owned = in.busNameOwned ? in.busNameOwned : NameOwnedOnSessionBus;
  const SessionEnvironment& s = in.session;
  // Read only while the service runs, so that what an ended service may have left in the file is
  // not presented as current.
  const std::map<std::string, std::string> status = in.serviceRunning
                                                        ? StatusFile::Read(in.paths.StatusFile())
                                                        : std::map<std::string, std::string>{};
  auto add = [&checks](std::string topic, bool ok, std::string text, std::string fix = {}) {
    checks.push_back(DoctorCheck{std::move(topic), ok, std::move(text), std::move(fix)});
  };

  // The session and its display.
  std::string compositor;
  // The compositors' own variables are tried before the desktop name, which is the more general
  // hint and serves as the last resort.
  if (!s.swaySocket.empty())
    compositor = "sway";
  else if (!s.hyprlandSignature.empty())
    compositor = "Hyprland";
  else if (s.DesktopIs("KDE"))
    compositor = "KDE Plasma";
  else if (s.DesktopIs("GNOME"))
    compositor = "GNOME";
  else if (!s.currentDesktop.empty())
    compositor = s.currentDesktop;
  const std::string kind = s.Wayland() ? "Wayland" : !s.display.empty() ? "X11" : "";
  if (kind.empty()) {
    add("session", false, "no desktop session (neither WAYLAND_DISPLAY nor DISPLAY is set)",
        "run it in a terminal of the desktop session");
  } else {
    add("session", true, kind + (compositor.empty() ? "" : " (" + compositor + ")"));
  }
  if (!s.waylandDisplay.empty()) {
    // A relative name is resolved against the runtime folder, as Wayland clients do: "wayland-0"
    // with "/run/user/1000" becomes "/run/user/1000/wayland-0". An absolute one is taken as it is.
    const std::string socket =
        s.waylandDisplay.front() == '/' ? s.waylandDisplay : s.runtimeDir + "/" + s.waylandDisplay;
    std::string reason;
    const int fd = ipc::Connect(socket, &reason);
    if (fd >= 0) close(fd);
    add("display", fd >= 0, fd >= 0 ? "Wayland display " + s.waylandDisplay + " answers" : reason,
        fd >= 0 ? "" : "check WAYLAND_DISPLAY and XDG_RUNTIME_DIR of this terminal");
  } else if (!s.display.empty()) {
    std::string reason;
    const bool reachable = MakeX11Foreground(s.display, nullptr, &reason) != nullptr;
    add("display", reachable, reachable ? "X display " + s.display + " answers" : reason,
        reachable ? "" : "check DISPLAY and XAUTHORITY of this terminal");
  } else {
    add("display", false, "no display to reach", "run it in a terminal of the desktop session");
  }

  // The service and its unit.
  add("service", in.serviceRunning, in.serviceRunning ? "running" : "not running",
      "systemctl --user start q63hid");
  if (auto enabled = run({"systemctl", "--user", "is-enabled", kServiceUnit})) {
    // is-enabled prints a state such as "disabled" even when it exits with a failure, so the
    // status decides the verdict and the text the wording. No text at all is taken as no manager
    // answering.
    const std::string state = Trimmed(enabled->output);
    add("unit", enabled->status == 0,
        state.empty() ? "no user service manager answers (systemctl --user)"
                      : kServiceUnit + std::string(" is ") + state,
        "systemctl --user enable --now q63hid");
  } else {
    add("unit", false, "systemctl --user did not answer (no user service manager?)",
        "log in to a systemd session, then: systemctl --user enable --now q63hid");
  }
  // The invocation id narrows the journal to the unit's latest run, so older warnings do not
  // count. Without an id there is nothing to look up and the check is left out of the list.
  if (auto id = run({"systemctl", "--user", "show", "-p", "InvocationID", "--value", kServiceUnit});
      id && id->status == 0 && !Trimmed(id->output).empty()) {
    auto journal = run({"journalctl", "--user", "_SYSTEMD_INVOCATION_ID=" + Trimmed(id->output),
                        "-p", "warning", "-o", "cat", "--no-pager", "-n", "5"});
    std::string lines = journal ? Trimmed(journal->output) : "";
    // journalctl prints this line in place of entries; kept, it would count as a warning.
    if (lines.rfind("-- No entries --", 0) == 0) lines.clear();
    for (char& c : lines) {
      if (c == '\n') c = ';';
    }
    add("last start", lines.empty(),
        lines.empty() ? "no warnings or errors" : "warnings or errors: " + lines,
        "journalctl --user -u q63hid -e");
  }

  // What the service chose.
  auto chosen = [&](const std::string& topic, const std::string& label, const std::string& fix) {
    // Without a running service the status map is empty, and this case must come first, or each
    // topic would pass as "not stated".
    if (!in.serviceRunning) {
      add(label, false, "not known while the service is not running",
          "systemctl --user start q63hid");
      return;
    }
    auto it = status.find(topic);
    if (it == status.end()) {
      add(label, true, "not stated by this service");
      return;
    }
    // A prefix test, so a value that gives a reason after "none" fails as well; the rest of the
    // value is shown to the user.
    const bool none = it->second.rfind("none", 0) == 0;
    add(label, !none, it->second, none ? fix : "");
  };
  chosen("input", "input",
         "see the /dev/uinput line below, or run the service in the desktop session");
  chosen("foreground", "foreground",
         s.DesktopIs("GNOME") && s.Wayland() ? GnomeEnableCommand()
                                             : "run the service in the desktop session");
  chosen("session", "logind session",
         "loginctl show-session $XDG_SESSION_ID (the service needs a logind session)");

  // /dev/uinput.
  const auto openDevice = in.openDevice ? in.openDevice : OpenForWriting;
  const char* const loadModule =
      "sudo modprobe uinput (the package loads it at boot through "
      "/usr/lib/modules-load.d/q63-uinput.conf)";
  // Existence is tested apart from opening, because a missing node calls for loading the module
  // and a refused open for a look at permissions.
  if (access(in.uinputPath.c_str(), F_OK) != 0) {
    add(in.uinputPath, false, "missing: the uinput module is not loaded", loadModule);
  } else if (const int error = openDevice(in.uinputPath); error == 0) {
    add(in.uinputPath, true, "this user may open it");
  } else if (error == ENODEV || error == ENXIO) {
    // A node left in /dev with no driver behind it.
    add(in.uinputPath, false,
        std::string("cannot be opened (") + std::strerror(error) +
            "): the uinput module is not loaded",
        loadModule);
  } else {
    // The remaining errors are treated as a matter of access. One folder holding the rule is
    // enough, and it changes the advice from installing the rule to logging in again.
    bool ruleFound = false;
    for (const std::string& folder : in.ruleFolders) {
      ruleFound = ruleFound || access((folder + "/" + kUinputRule).c_str(), F_OK) == 0;
    }
    if (!ruleFound) {
      add(in.uinputPath, false,
          std::string("cannot be opened (") + std::strerror(error) + ") and the udev rule " +
              kUinputRule + " is not installed",
          std::string("sudo install -m 644 packaging/udev/") + kUinputRule +
              " /etc/udev/rules.d/ && sudo udevadm trigger --sysname-match=uinput");
    } else {
      add(in.uinputPath, false,
          std::string("cannot be opened (") + std::strerror(error) + ") although the udev rule " +
              kUinputRule + " is installed: this user is not in the seat's access list",
          "log out and in again at the machine's own seat (getfacl " + in.uinputPath +
              " shows who may open it)");
    }
  }

  // The desktop's own part.
  if (s.DesktopIs("GNOME") && s.Wayland()) {
    // An unanswered question fails the check just like a no, but the text below keeps them apart.
    const std::optional<bool> running = owned(kGnomeExtensionBusName);
    add("GNOME Shell extension", running.value_or(false),
        running ? (*running ? "running" : "not running (not installed or not enabled)")
                : "the session bus did not answer",
        GnomeEnableCommand() + " (then log out and in)");
  }
  if (s.DesktopIs("KDE") && s.Wayland()) {
    const std::string script = KwinScriptFile();
    add("KWin script", !script.empty(),
        script.empty() ? "not installed" : script + " (the service loads it into KWin)",
        "install the q63hid package, which puts the script under /usr/share/q63hid/kwin");
  }

  // The settings store.
  const std::string store = in.paths.RegistryDatabase();
  struct stat st;
  // A store that does not exist yet passes, since the service creates it.
  if (stat(store.c_str(), &st) != 0) {
    add("settings store", true, "none yet (the service writes the defaults at its start)");
  } else {
    const std::string check = StoreCheck(store);
    std::string copy;
    struct stat lastGood;
    // The copy's modification time stands for its age; one written three hours ago adds "; last
    // good copy 3 h old". A missing copy is mentioned without affecting the verdict.
    if (stat(SqliteRegistry::LastGoodCopy(store).c_str(), &lastGood) == 0) {
      copy = "; last good copy " + Age(lastGood.st_mtime) + " old";
    } else {
      copy = "; no last good copy yet";
    }
    add("settings store", check == "ok",
        (check == "ok" ? store + " checks out" : store + " is damaged: " + check) + copy,
        "restart the service: it sets a damaged store aside and takes the last good copy");
  }
  return checks;
}

}  // namespace q63::linux_backend
