// Helpers for the foreground sources' tests: an Xvfb server on a free display, and
// a Unix socket server that answers requests as a compositor does.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

extern char** environ;

namespace q63::linux_backend::testing {

// Xvfb on the display it picks itself (-displayfd); stopped and waited for at the end.
class XvfbServer {
 public:
  bool Start() {
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const char* argv[] = {"Xvfb",    "-displayfd", "3",          "-nolisten", "tcp",
                          "-screen", "0",          "320x240x24", nullptr};
    const int failed =
        posix_spawnp(&pid_, "Xvfb", &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[1]);
    if (failed != 0) {
      errors_ = "cannot start Xvfb (scripts/setup-debian.sh installs it)";
      pid_ = 0;
      close(pipeFds[0]);
      return false;
    }
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{pipeFds[0], POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char c;
      if (read(pipeFds[0], &c, 1) != 1) break;
      if (c == '\n') break;
      number += c;
    }
    close(pipeFds[0]);
    if (number.empty()) {
      errors_ = "Xvfb named no display";
      return false;
    }
    name_ = ":" + number;
    return true;
  }
  ~XvfbServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& name() const { return name_; }
  const std::string& errors() const { return errors_; }

 private:
  pid_t pid_ = 0;
  std::string name_;
  std::string errors_;
};

// A listening Unix stream socket at `path`.
inline int ListenAt(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, path.data(), path.size());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 8) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Accepts one connection within `ms`, -1 when none came.
inline int AcceptWithin(int listener, int ms) {
  pollfd p{listener, POLLIN, 0};
  if (poll(&p, 1, ms) <= 0) return -1;
  return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

}  // namespace q63::linux_backend::testing
