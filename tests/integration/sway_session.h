// A Wayland session for tests: Debian's sway on its headless backend, with no input
// devices and the software renderer. sway refuses to run as root, so a test run as root
// starts it (and the Wayland clients it wants, such as wev or foot) as the unprivileged
// uid 65534 with a runtime folder owned by that user; root still connects to its sockets
// by their absolute paths. Run as another user, everything runs as that user.
//
//   SwaySession sway({"input type:keyboard xkb_layout de"});
//   ASSERT_TRUE(sway.ok()) << sway.error();
//   auto wev = sway.StartClient({"/usr/bin/wev"}, "wev");   // in focus once mapped
//   ... a service with "WAYLAND_DISPLAY=" + sway.WaylandDisplay() ...
//
// Everything it started ends (SIGTERM, then SIGKILL) and its folder is removed when it
// goes out of scope, also when a test fails half-way.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backends/linux/shell_libraries.h"
#include "integration/integration_support.h"

namespace q63::linux_backend::testing {

class SwaySession {
 public:
  // The uid the session runs as when the tests run as root.
  static constexpr uid_t kUser = 65534;

  // Starts sway with `config` as its configuration's lines (an output of 640x480 comes
  // first) and waits up to `limit` for its Wayland and IPC sockets.
  explicit SwaySession(const std::vector<std::string>& config = {},
                       std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const std::string sway = FindProgram("sway");
    if (sway.empty()) {
      error_ = "these tests need sway (scripts/setup-debian.sh installs it)";
      return;
    }
    char pattern[] = "/tmp/q63-sway-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
      error_ = "cannot make a folder for sway";
      return;
    }
    dir_ = pattern;
    runtime_ = dir_ + "/run";
    // The session's user must reach the configuration and its runtime folder.
    chmod(dir_.c_str(), 0755);
    if (mkdir(runtime_.c_str(), 0700) != 0 ||
        (asRoot() && chown(runtime_.c_str(), kUser, kUser) != 0)) {
      error_ = "cannot make sway's runtime folder " + runtime_;
      return;
    }
    {
      std::ofstream out(dir_ + "/config");
      out << "output HEADLESS-1 resolution 640x480\n";
      for (const std::string& line : config) out << line << "\n";
    }
    chmod((dir_ + "/config").c_str(), 0644);
    Launch(limit);
  }

  // Ends sway at once (SIGKILL), as a crash would, with its clients.
  void Kill() {
    clients_.clear();
    if (sway_ && sway_->running()) {
      kill(sway_->pid(), SIGKILL);
      sway_->Wait();
    }
    sway_.reset();
  }
  // Starts sway again in the same runtime folder, where it takes the same socket.
  bool Restart(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    Kill();
    const std::string before = waylandDisplay_;
    // The killed sway's IPC socket stays behind; its Wayland socket is taken over.
    if (!swaySock_.empty()) unlink(swaySock_.c_str());
    waylandDisplay_.clear();
    swaySock_.clear();
    Launch(limit);
    if (ok() && waylandDisplay_ != before) {
      error_ = "sway came back on " + waylandDisplay_ + ", not " + before;
    }
    return ok();
  }

  ~SwaySession() {
    clients_.clear();
    sway_.reset();
    if (!dir_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(dir_, ignored);
    }
  }
  SwaySession(const SwaySession&) = delete;
  SwaySession& operator=(const SwaySession&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  // The compositor's socket as an absolute path: a WAYLAND_DISPLAY for any user.
  const std::string& WaylandDisplay() const { return waylandDisplay_; }
  // sway's IPC socket, for SWAYSOCK (swaymsg).
  const std::string& SwaySock() const { return swaySock_; }
  const std::string& RuntimeDir() const { return runtime_; }
  // The environment a program of root's needs to reach the session.
  std::vector<std::string> Environment() const {
    return {"WAYLAND_DISPLAY=" + waylandDisplay_, "SWAYSOCK=" + swaySock_};
  }
  // What sway wrote so far.
  std::string Log() const { return ReadWholeFile(dir_ + "/sway.log"); }

  // Starts a client of the session as its user, its standard output on a pipe
  // (`program` run through `stdbuf -oL`, so that each line comes when written). The
  // session keeps it and ends it at its own end; `name` names its error file.
  Program& StartClient(const std::vector<std::string>& argv, const std::string& name) {
    std::vector<std::string> command{FindProgram("stdbuf"), "-oL"};
    command.insert(command.end(), argv.begin(), argv.end());
    clients_.push_back(std::make_unique<Program>(
        dir_, AsSessionUser(command), dir_ + "/" + name + ".err", true,
        std::vector<std::string>{"XDG_RUNTIME_DIR=" + runtime_,
                                 "WAYLAND_DISPLAY=" + waylandDisplay_, "SWAYSOCK=" + swaySock_}));
    return *clients_.back();
  }
  std::string ClientErrors(const std::string& name) const {
    return ReadWholeFile(dir_ + "/" + name + ".err");
  }

  // Runs `swaymsg` with `arguments` and waits for it; its exit status.
  std::optional<int> Command(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{FindProgram("swaymsg"), "-s", swaySock_};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    Program swaymsg(dir_, argv, dir_ + "/swaymsg.err", false);
    return swaymsg.Wait(std::chrono::seconds(5));
  }

 private:
  static bool asRoot() { return geteuid() == 0; }

  void Launch(std::chrono::milliseconds limit) {
    const std::string sway = FindProgram("sway");
    sway_ = std::make_unique<Program>(
        dir_, WithoutOuterSession(AsSessionUser({sway, "-c", dir_ + "/config"})),
        dir_ + "/sway.log", false,
        std::vector<std::string>{"XDG_RUNTIME_DIR=" + runtime_, "WLR_BACKENDS=headless",
                                 "WLR_LIBINPUT_NO_DEVICES=1", "WLR_RENDERER=pixman"});
    if (!sway_->running()) {
      error_ = "cannot start " + sway;
      return;
    }
    Eventually(
        [&] {
          FindSockets();
          return !waylandDisplay_.empty() && !swaySock_.empty();
        },
        limit);
    if (waylandDisplay_.empty() || swaySock_.empty()) {
      error_ = "sway did not open its sockets in time: " + Log();
    }
  }

  std::vector<std::string> AsSessionUser(std::vector<std::string> argv) const {
    if (!asRoot()) return argv;
    std::vector<std::string> command{FindProgram("setpriv"), "--reuid=" + std::to_string(kUser),
                                     "--regid=" + std::to_string(kUser), "--clear-groups", "--"};
    command.insert(command.end(), argv.begin(), argv.end());
    return command;
  }

  // The command run without the sockets of a session the tests may run in: sway
  // takes SWAYSOCK, even an empty one, as where to put its own.
  static std::vector<std::string> WithoutOuterSession(std::vector<std::string> argv) {
    std::vector<std::string> command{FindProgram("env"), "-u", "SWAYSOCK", "-u",
                                     "WAYLAND_DISPLAY",  "-u", "DISPLAY"};
    command.insert(command.end(), argv.begin(), argv.end());
    return command;
  }

  void FindSockets() {
    DIR* folder = opendir(runtime_.c_str());
    if (folder == nullptr) return;
    while (dirent* entry = readdir(folder)) {
      const std::string name = entry->d_name;
      if (name.rfind("wayland-", 0) == 0 && name.find('.') == std::string::npos) {
        waylandDisplay_ = runtime_ + "/" + name;
      } else if (name.rfind("sway-ipc.", 0) == 0 && name.size() > 5 &&
                 name.substr(name.size() - 5) == ".sock") {
        swaySock_ = runtime_ + "/" + name;
      }
    }
    closedir(folder);
  }

  std::string error_;
  std::string dir_;
  std::string runtime_;
  std::string waylandDisplay_;
  std::string swaySock_;
  std::unique_ptr<Program> sway_;
  std::vector<std::unique_ptr<Program>> clients_;
};

}  // namespace q63::linux_backend::testing
