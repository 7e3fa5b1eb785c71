// Unix SOCK_SEQPACKET sockets: the message bus and the driver socket both use them.
// Every descriptor is close-on-exec; sending never raises SIGPIPE.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace q63::linux_backend {

// A listening, non-blocking socket bound at `path` (which must not exist). -1, with
// the reason, on failure (a path longer than a socket address holds, among others).
int ListenAt(const std::string& path, std::string* error);

// A connected, blocking socket; connecting, sending and receiving each give up after
// `timeoutMs`. -1 with errno set on failure.
int ConnectTo(const std::string& path, uint32_t timeoutMs);

// True when the process at the other end runs as `uid` (SO_PEERCRED).
bool PeerHasUid(int fd, uid_t uid);
bool PeerIsSameUser(int fd);

// Accepts one connection, non-blocking; -1 when none is waiting.
int AcceptFrom(int listenFd);

// Sends one datagram whole.
bool SendDatagram(int fd, std::span<const uint8_t> bytes);
// Sends one datagram whole with a descriptor for the receiver (SCM_RIGHTS).
bool SendDatagramWithDescriptor(int fd, std::span<const uint8_t> bytes, int passed);

enum class Received {
  Datagram,    // *out holds one whole datagram
  WouldBlock,  // nothing to read now (or the receive time-out passed)
  Closed,      // the peer closed, or the socket failed
  Oversized,   // a datagram longer than `maxSize` arrived and was dropped
};
// Receives one datagram of at most `maxSize` bytes.
Received ReceiveDatagram(int fd, size_t maxSize, bool dontWait, std::vector<uint8_t>* out);
// The same, taking the first descriptor that came with the datagram into *passed (-1
// when none came; any further ones are closed).
Received ReceiveDatagram(int fd, size_t maxSize, bool dontWait, std::vector<uint8_t>* out,
                         int* passed);

}  // namespace q63::linux_backend
