/*
 * Makes and uses Unix sockets of the sequenced-packet type, which keep message boundaries, so one
 * send arrives as one whole message. Listening and accepted sockets do not block, while ConnectTo
 * returns a blocking one whose waits are bounded by timeouts. Calls interrupted by a signal are
 * repeated. Descriptors made or received here are close-on-exec, so programs started by this
 * process do not inherit them.
 */
#include "backends/linux/sockets.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace q63::linux_backend {

namespace {

bool MakeAddress(const std::string& path, sockaddr_un* address) {
  std::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  // The path must leave room for the null that the zeroed buffer supplies: with Linux's 108-byte
  // field, 107 bytes fit.
  if (path.empty() || path.size() >= sizeof address->sun_path) return false;
  std::memcpy(address->sun_path, path.data(), path.size());
  return true;
}

}  // namespace

int ListenAt(const std::string& path, std::string* error) {
  sockaddr_un address;
  if (!MakeAddress(path, &address)) {
    *error = "the socket path " + path + " is too long";
    return -1;
  }
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    *error = std::string("cannot make a socket: ") + std::strerror(errno);
    return -1;
  }
  // bind creates the socket file and fails if the path already exists, so a leftover file must be
  // gone before this call.
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, 64) != 0) {
    *error = "cannot listen at " + path + ": " + std::strerror(errno);
    close(fd);
    return -1;
  }
  return fd;
}

int ConnectTo(const std::string& path, uint32_t timeoutMs) {
  sockaddr_un address;
  if (!MakeAddress(path, &address)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{};
  // 1500 ms becomes 1 s and 500000 µs; 0 means no time limit. The limits are set before connect
  // because the send timeout also bounds its wait for a full backlog.
  tv.tv_sec = timeoutMs / 1000;
  tv.tv_usec = static_cast<suseconds_t>((timeoutMs % 1000) * 1000);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  int rc;
  do {
    rc = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // close may change errno, so connect's error is kept across it.
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

bool PeerHasUid(int fd, uid_t uid) {
  ucred cred{};
  socklen_t length = sizeof cred;
  // The kernel records these credentials when the connection is made; failing to read them counts
  // as a mismatch.
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof cred) {
    return false;
  }
  return cred.uid == uid;
}

bool PeerIsSameUser(int fd) {
  return PeerHasUid(fd, getuid());
}

int AcceptFrom(int listenFd) {
  for (;;) {
    int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

bool SendDatagram(int fd, std::span<const uint8_t> bytes) {
  for (;;) {
    // Without MSG_NOSIGNAL a closed peer would raise SIGPIPE, which ends the process by default;
    // here it is an ordinary false.
    ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<size_t>(n) == bytes.size();
    if (errno != EINTR) return false;
  }
}

// The kernel gives the receiver a duplicate, so the caller still owns `passed` and has to close
// it.
bool SendDatagramWithDescriptor(int fd, std::span<const uint8_t> bytes, int passed) {
  iovec io{const_cast<uint8_t*>(bytes.data()), bytes.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr header{};
  header.msg_iov = &io;
  header.msg_iovlen = 1;
  header.msg_control = control;
  header.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&header);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &passed, sizeof passed);
  for (;;) {
    ssize_t n = sendmsg(fd, &header, MSG_NOSIGNAL);
    if (n >= 0) return static_cast<size_t>(n) == bytes.size();
    if (errno != EINTR) return false;
  }
}

Received ReceiveDatagram(int fd, size_t maxSize, bool dontWait, std::vector<uint8_t>* out) {
  return ReceiveDatagram(fd, maxSize, dontWait, out, nullptr);
}

Received ReceiveDatagram(int fd, size_t maxSize, bool dontWait, std::vector<uint8_t>* out,
                         int* passed) {
  if (passed) *passed = -1;
  // The spare byte exposes oversized messages: with a maximum of 100, a message of 101 bytes gives
  // n = 101, and longer ones also set MSG_TRUNC.
  out->resize(maxSize + 1);
  iovec io{out->data(), out->size()};
  alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
  msghdr header{};
  header.msg_iov = &io;
  header.msg_iovlen = 1;
  if (passed) {
    header.msg_control = control;
    header.msg_controllen = sizeof control;
  }
  ssize_t n;
  do {
    n = recvmsg(fd, &header, (dontWait ? MSG_DONTWAIT : 0) | MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (passed && n > 0) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      // The length includes the header: on a 64-bit system two descriptors give (24 - 16) / 4 = 2.
      // The first is kept and the others are closed, or they would leak.
      const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; ++i) {
        int d;
        std::memcpy(&d, CMSG_DATA(c) + i * sizeof(int), sizeof d);
        if (*passed < 0) {
          *passed = d;
        } else {
          close(d);
        }
      }
    }
  }
  if (n < 0) {
    out->clear();
    // A receive timeout set by ConnectTo also ends in EAGAIN, so it is reported as WouldBlock and
    // not as a closed connection.
    return errno == EAGAIN || errno == EWOULDBLOCK ? Received::WouldBlock : Received::Closed;
  }
  // An empty datagram looks just like the end of the connection, so senders must put at least one
  // byte in a message.
  if (n == 0) {
    out->clear();
    return Received::Closed;
  }
  if ((header.msg_flags & MSG_TRUNC) != 0 || static_cast<size_t>(n) > maxSize) {
    out->clear();
    // The message is refused, so the descriptor that came with it is closed here and the caller
    // gets -1.
    if (passed && *passed >= 0) {
      close(*passed);
      *passed = -1;
    }
    return Received::Oversized;
  }
  out->resize(static_cast<size_t>(n));
  return Received::Datagram;
}

}  // namespace q63::linux_backend
