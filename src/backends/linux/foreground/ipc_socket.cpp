/*
 * Connects to Unix stream sockets and moves whole messages over them. The descriptor is a blocking
 * one, so each transfer passes MSG_DONTWAIT and, when the socket has nothing to give or no room,
 * waits in poll() for what is left of a deadline fixed at its start. Connect() hands the
 * descriptor to the caller, who must close it; the transfer functions leave it open even when they
 * fail.
 */
#include "backends/linux/foreground/ipc_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace q63::linux_backend::ipc {

namespace {

// Clamped at 0 because poll() takes a negative timeout as no limit; a passed deadline has to mean
// return at once.
int Remaining(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// The time left is computed anew after each signal, so interruptions do not stretch the wait.
// poll() also reports a hang-up or an error as ready; the caller's next send or recv then finds
// out which it was.
bool WaitFor(int fd, short what, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, what, 0};
    const int n = poll(&p, 1, Remaining(deadline));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

}  // namespace

int Connect(const std::string& path, std::string* reason) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path that fills sun_path exactly is refused too, which leaves room for the final zero that
  // the zeroed address supplies: with Linux's 108 bytes, 107 characters fit.
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    *reason = "the socket path \"" + path + "\" is empty or too long";
    return -1;
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *reason = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    *reason = "cannot connect to " + path + ": " + std::strerror(errno);
    // Closed after the reason is written, because close() may change errno.
    close(fd);
    return -1;
  }
  return fd;
}

bool WriteAll(int fd, std::string_view data, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error; without it SIGPIPE would by default
    // end the whole process. A short write is normal, and the loop sends the rest.
    const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && WaitFor(fd, POLLOUT, deadline)) {
      continue;
    }
    return false;
  }
  return true;
}

bool ReadExactly(int fd, size_t size, std::string* out, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  out->clear();
  char buffer[65536];
  while (out->size() < size) {
    // Never asks for more than is missing, so bytes of a following message stay in the socket. For
    // a size of 70000 the largest requests are 65536 and then 4464.
    const size_t want = std::min(sizeof buffer, size - out->size());
    const ssize_t n = recv(fd, buffer, want, MSG_DONTWAIT);
    if (n > 0) {
      out->append(buffer, static_cast<size_t>(n));
      continue;
    }
    // The peer closed too early. `out` keeps the part that did arrive, so it is complete only when
    // true is returned.
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && WaitFor(fd, POLLIN, deadline)) continue;
    return false;
  }
  return true;
}

bool ReadToEnd(int fd, size_t limit, std::string* out, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  out->clear();
  char buffer[65536];
  for (;;) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      out->append(buffer, static_cast<size_t>(n));
      // Tested after the append: exactly `limit` bytes pass, while on failure `out` may be longer
      // than `limit` by up to one buffer.
      if (out->size() > limit) return false;
      continue;
    }
    // Here the close is the end of the message and so the success case, unlike in ReadExactly().
    if (n == 0) return true;
    if (errno == EINTR) continue;
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && WaitFor(fd, POLLIN, deadline)) continue;
    return false;
  }
}

}  // namespace q63::linux_backend::ipc
