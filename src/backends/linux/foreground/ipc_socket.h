// Small helpers for the compositors' Unix sockets: connect, write whole, read with a
// deadline. Every wait is bounded, so a compositor that stops answering never holds
// the service.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace q63::linux_backend::ipc {

// A connected stream socket (close-on-exec), -1 with the reason when it cannot be had.
int Connect(const std::string& path, std::string* reason);
// Writes all of `data` within `timeoutMs`.
bool WriteAll(int fd, std::string_view data, int timeoutMs);
// Reads exactly `size` bytes within `timeoutMs`.
bool ReadExactly(int fd, size_t size, std::string* out, int timeoutMs);
// Reads until the peer closes, at most `limit` bytes, within `timeoutMs`.
bool ReadToEnd(int fd, size_t limit, std::string* out, int timeoutMs);

}  // namespace q63::linux_backend::ipc
