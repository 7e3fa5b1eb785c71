#include "backends/linux/driver_link.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "platform/bytes.h"
#include "platform/driver_protocol.h"
#include "backends/linux/paths.h"
#include "backends/linux/sockets.h"
#include "backends/linux/wire.h"
#include "platform/text.h"

namespace q63::linux_backend {

using namespace q63::platform;
using wire::DriverDatagram;
using wire::DriverKind;

struct SocketDriverLink::Connection {
  int fd = -1;  // for sending; the reactor reads a duplicate
  uint64_t token = 0;
  std::mutex call;  // one control code at a time
  // The rest is guarded by the link's mutex.
  std::condition_variable changed;
  bool dead = false;
  bool hello = false;
  bool opened = false;
  long openError = 0;
  uint32_t nextSequence = 1;
  uint32_t waitingSequence = 0;
  uint32_t waitingCode = 0;
  uint32_t waitingSemaphore = 0;
  std::optional<DriverDatagram> answer;
  uint32_t semaphore = 0;    // the value registered with IOCTL_REGISTER_EVENT
  uint32_t owedWakeups = 0;  // signals that found the semaphore full

  ~Connection() {
    if (fd >= 0) close(fd);
  }
};

SocketDriverLink::SocketDriverLink(std::string devicesDir, Reactor& reactor, LinuxThreads& threads)
    : devicesDir_(std::move(devicesDir)), reactor_(reactor), threads_(threads) {}

SocketDriverLink::~SocketDriverLink() = default;

void SocketDriverLink::BeginShutdown() {
  std::lock_guard lock(mutex_);
  stopping_ = true;
  for (auto& [handle, connection] : handles_) connection->changed.notify_all();
}

std::string SocketDriverLink::SocketFor(const std::u16string& path) const {
  const std::u16string prefix = u"\\\\.\\";
  if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0) return {};
  const std::string name = text::ToUtf8(path.substr(prefix.size()));
  if (!IsValidDeviceName(name)) return {};
  return devicesDir_ + "/" + name;
}

DriverHandle SocketDriverLink::CreateFile(const std::u16string& path, uint32_t, uint32_t, uint32_t,
                                          long* lastError) {
  long error = ERROR_SUCCESS;
  auto fail = [&](long code) {
    if (lastError) *lastError = code;
    return DriverHandle{};
  };
  const std::string socketPath = SocketFor(path);
  if (socketPath.empty()) return fail(ERROR_FILE_NOT_FOUND);
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return fail(ERROR_GEN_FAILURE);
  }
  int fd = ConnectTo(socketPath, kAnswerTimeoutMs);
  if (fd < 0) {
    // No socket, or one nobody serves any more: no such device.
    if (errno == ENOENT || errno == ECONNREFUSED || errno == ENOTDIR) {
      return fail(ERROR_FILE_NOT_FOUND);
    }
    return fail(errno == EACCES || errno == EPERM ? ERROR_ACCESS_DENIED : ERROR_GEN_FAILURE);
  }
  if (!PeerIsSameUser(fd)) {
    close(fd);
    return fail(ERROR_ACCESS_DENIED);
  }
  auto connection = std::make_shared<Connection>();
  connection->fd = fd;
  int readFd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (readFd < 0) return fail(ERROR_NOT_ENOUGH_MEMORY);
  connection->token = reactor_.Add(readFd, [this, connection](int rfd, short, uint64_t token) {
    OnDatagram(connection, rfd, token);
  });
  if (connection->token == 0) return fail(ERROR_GEN_FAILURE);

  std::unique_lock lock(mutex_);
  connection->changed.wait_for(lock, std::chrono::milliseconds(kAnswerTimeoutMs),
                               [&] { return connection->hello || connection->dead || stopping_; });
  if (!connection->hello || !connection->opened) {
    error = connection->hello ? connection->openError : ERROR_GEN_FAILURE;
    if (error == ERROR_SUCCESS) error = ERROR_GEN_FAILURE;
    lock.unlock();
    reactor_.Remove(connection->token);
    return fail(error);
  }
  const uint32_t handle = nextHandle_++;
  handles_[handle] = connection;
  if (lastError) *lastError = ERROR_SUCCESS;
  return DriverHandle{handle};
}

void SocketDriverLink::OnDatagram(const std::shared_ptr<Connection>& c, int fd, uint64_t token) {
  for (;;) {
    std::vector<uint8_t> bytes;
    Received r = ReceiveDatagram(fd, wire::kMaxDriverDatagram, true, &bytes);
    if (r == Received::WouldBlock) return;
    std::optional<DriverDatagram> d;
    if (r == Received::Datagram) d = wire::DecodeDriver(bytes);
    std::lock_guard lock(mutex_);
    if (!d || d->kind == DriverKind::Request) {
      // Gone, or speaking something else: the device is no longer usable.
      c->dead = true;
      c->changed.notify_all();
      reactor_.Remove(token);
      return;
    }
    switch (d->kind) {
      case DriverKind::Hello:
        c->hello = true;
        c->opened = d->value == 1;
        c->openError = static_cast<long>(d->count);
        break;
      case DriverKind::Answer:
        if (c->waitingSequence == 0 || d->sequence != c->waitingSequence) break;  // too late
        if (c->waitingCode == driver::IOCTL_REGISTER_EVENT && d->value == 1) {
          c->semaphore = c->waitingSemaphore;
        }
        c->answer = std::move(*d);
        break;
      case DriverKind::Signal:
        // Only the semaphore this connection registered is ever released.
        if (d->value != 0 && d->value == c->semaphore &&
            !threads_.ReleaseSemaphore(SemaphoreHandle{d->value}, 1)) {
          ++c->owedWakeups;
        }
        break;
      default:
        break;
    }
    c->changed.notify_all();
  }
}

bool SocketDriverLink::DeviceIoControl(DriverHandle handle, uint32_t code,
                                       std::span<const uint8_t> in, std::span<uint8_t> out,
                                       uint32_t* bytesReturned) {
  if (bytesReturned) *bytesReturned = 0;
  std::shared_ptr<Connection> c;
  {
    std::lock_guard lock(mutex_);
    auto it = handles_.find(handle.value);
    if (it == handles_.end()) return false;
    c = it->second;
  }
  if (in.size() > wire::kMaxControlBuffer || out.size() > wire::kMaxControlBuffer) return false;
  std::lock_guard call(c->call);
  DriverDatagram request;
  request.kind = DriverKind::Request;
  request.value = code;
  request.count = static_cast<uint32_t>(in.size());
  request.outLength = static_cast<uint32_t>(out.size());
  request.bytes.assign(in.begin(), in.end());
  {
    std::lock_guard lock(mutex_);
    if (c->dead || stopping_) return false;
    request.sequence = c->nextSequence++;
    if (c->nextSequence == 0) c->nextSequence = 1;
    c->waitingSequence = request.sequence;
    c->waitingCode = code;
    c->waitingSemaphore = code == driver::IOCTL_REGISTER_EVENT ? bytes::GetU32LE(in, 0) : 0;
    c->answer.reset();
  }
  const bool sent = SendDatagram(c->fd, wire::EncodeDriver(request));
  std::unique_lock lock(mutex_);
  if (sent) {
    c->changed.wait_for(lock, std::chrono::milliseconds(kAnswerTimeoutMs),
                        [&] { return c->answer.has_value() || c->dead || stopping_; });
  }
  c->waitingSequence = 0;
  if (!c->answer || c->answer->bytes.size() != out.size()) return false;
  std::copy(c->answer->bytes.begin(), c->answer->bytes.end(), out.begin());
  if (bytesReturned) *bytesReturned = c->answer->count;
  const bool ok = c->answer->value == 1;
  c->answer.reset();
  // A wake-up that found the semaphore full is given once an event has been read.
  if (ok && code == driver::IOCTL_READ_EVENT && c->owedWakeups > 0 &&
      threads_.ReleaseSemaphore(SemaphoreHandle{c->semaphore}, 1)) {
    --c->owedWakeups;
  }
  return ok;
}

bool SocketDriverLink::CloseHandle(DriverHandle handle) {
  std::shared_ptr<Connection> c;
  {
    std::lock_guard lock(mutex_);
    auto it = handles_.find(handle.value);
    if (it == handles_.end()) return false;
    c = it->second;
    handles_.erase(it);
    c->dead = true;
    c->changed.notify_all();
  }
  reactor_.Remove(c->token);
  std::lock_guard call(c->call);  // a call still in progress has returned
  close(c->fd);
  c->fd = -1;
  return true;
}

}  // namespace q63::linux_backend
