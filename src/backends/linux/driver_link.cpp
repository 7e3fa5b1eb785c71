/*
 * Carries Windows-style device calls to a driver process over a Unix socket, one request and one
 * answer at a time. CreateFile connects and files the connection under a handle; DeviceIoControl
 * serves events already queued here and otherwise goes through Call, which sleeps until
 * OnDatagram, run by the reactor, stores the answer. Signals come by a second path, an event
 * socket emptied by PumpLocked. When a driver goes, OnLost marks its handles and a separate thread
 * reconnects them through Revive. The shared state is guarded by mutex_; a thread that needs a
 * connection's call mutex as well takes that one first.
 */
#include "backends/linux/driver_link.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>

#include "backends/linux/paths.h"
#include "backends/linux/sockets.h"
#include "backends/linux/wire.h"
#include "platform/bytes.h"
#include "platform/driver_protocol.h"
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
  // Set once and not cleared: a returning driver gets a new Connection. Both Connect and Call stop
  // waiting when they see it.
  bool dead = false;
  bool hello = false;
  bool opened = false;
  long openError = 0;
  // Runs from 1 and skips 0, because a waitingSequence of 0 means that no call is waiting.
  uint32_t nextSequence = 1;
  uint32_t waitingSequence = 0;
  uint32_t waitingCode = 0;
  uint32_t waitingSemaphore = 0;
  std::optional<DriverDatagram> answer;
  uint32_t semaphore = 0;    // the value registered with IOCTL_REGISTER_EVENT
  uint32_t owedWakeups = 0;  // signals that found the semaphore full
  std::shared_ptr<EventFeed> feed;  // the event socket given with the registration
  std::deque<uint32_t> codes;       // event codes the driver handed over, oldest first

  // Closes the sending descriptor on the paths that did not go through CloseHandle, which closes
  // it itself and leaves -1 here.
  ~Connection() {
    if (fd >= 0) close(fd);
  }
};

// The link's end of an event socket, watched by the threads that wait on its semaphore.
struct SocketDriverLink::EventFeed final : SemaphoreFeed {
  // Takes over the descriptor, which stays open until the last reference to the feed is gone, even
  // after EndFeed.
  EventFeed(SocketDriverLink& link, std::weak_ptr<Connection> connection, int fd,
            uint32_t semaphore)
      : link(link), connection(std::move(connection)), socket(fd), semaphore(semaphore) {}
  ~EventFeed() override { close(socket); }
  int fd() const override { return socket; }
  void Pump() override { link.Pump(*this); }

  SocketDriverLink& link;
  // Weak because the connection holds the feed; a strong pointer back would keep both alive for
  // good.
  const std::weak_ptr<Connection> connection;
  const int socket;
  const uint32_t semaphore;
  bool ended = false;  // guarded by the link's mutex
};

SocketDriverLink::SocketDriverLink(std::string devicesDir, Reactor& reactor, LinuxThreads& threads)
    : devicesDir_(std::move(devicesDir)), reactor_(reactor), threads_(threads) {}

SocketDriverLink::~SocketDriverLink() {
  BeginShutdown();
}

// May run more than once, as the destructor calls it again: the reviver thread is moved out the
// first time, so a later call finds nothing to join.
void SocketDriverLink::BeginShutdown() {
  std::thread reviver;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (auto& [handle, h] : handles_) {
      h->connection->changed.notify_all();
      if (h->connection->feed) EndFeed(*h->connection->feed);
    }
    reviveWanted_.notify_all();
    reviver = std::move(reviver_);
  }
  // Joined without mutex_, which the reviver needs in order to see stopping_ and return.
  if (reviver.joinable()) reviver.join();
}

// With the devices folder "/d", the path \\.\NAME gives "/d/NAME". The bare prefix, another prefix
// or a name that IsValidDeviceName refuses gives "".
std::string SocketDriverLink::SocketFor(const std::u16string& path) const {
  const std::u16string prefix = u"\\\\.\\";
  if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0) return {};
  const std::string name = text::ToUtf8(path.substr(prefix.size()));
  if (!IsValidDeviceName(name)) return {};
  return devicesDir_ + "/" + name;
}

// Must not run on the reactor's thread: the hello it waits for is read there, so the wait could
// only time out. The returned connection belongs to no handle yet; the caller files it.
std::shared_ptr<SocketDriverLink::Connection> SocketDriverLink::Connect(
    const std::string& socketPath, long* error) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) {
      *error = ERROR_GEN_FAILURE;
      return nullptr;
    }
  }
  int fd = ConnectTo(socketPath, kAnswerTimeoutMs);
  if (fd < 0) {
    // No socket, or one nobody serves any more: no such device.
    if (errno == ENOENT || errno == ECONNREFUSED || errno == ENOTDIR) {
      *error = ERROR_FILE_NOT_FOUND;
    } else {
      *error = errno == EACCES || errno == EPERM ? ERROR_ACCESS_DENIED : ERROR_GEN_FAILURE;
    }
    return nullptr;
  }
  if (!PeerIsSameUser(fd)) {
    close(fd);
    *error = ERROR_ACCESS_DENIED;
    return nullptr;
  }
  auto connection = std::make_shared<Connection>();
  connection->fd = fd;
  int readFd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (readFd < 0) {
    *error = ERROR_NOT_ENOUGH_MEMORY;
    return nullptr;
  }
  // The callback holds a reference, so the connection lives as long as the reactor keeps the
  // callback. The token comes as an argument because a datagram may arrive before this assignment
  // is done.
  connection->token = reactor_.Add(readFd, [this, connection](int rfd, short, uint64_t token) {
    OnDatagram(connection, rfd, token);
  });
  if (connection->token == 0) {
    *error = ERROR_GEN_FAILURE;
    return nullptr;
  }
  std::unique_lock lock(mutex_);
  // The condition is tested before sleeping, so a hello that came before the lock was taken is not
  // missed.
  connection->changed.wait_for(lock, std::chrono::milliseconds(kAnswerTimeoutMs),
                               [&] { return connection->hello || connection->dead || stopping_; });
  if (!connection->hello || !connection->opened) {
    // A driver that refuses gives its own error code. If that code is ERROR_SUCCESS, it is
    // replaced below, so that a failed open does not report success.
    long failure = connection->hello ? connection->openError : ERROR_GEN_FAILURE;
    *error = failure == ERROR_SUCCESS ? ERROR_GEN_FAILURE : failure;
    connection->dead = true;
    lock.unlock();
    reactor_.Remove(connection->token);
    return nullptr;
  }
  *error = ERROR_SUCCESS;
  return connection;
}

// Access, share mode and disposition are ignored. Handles count up from 0x90 and are not reused on
// closing, and lastError may be null.
DriverHandle SocketDriverLink::CreateFile(const std::u16string& path, uint32_t, uint32_t, uint32_t,
                                          long* lastError) {
  long error = ERROR_SUCCESS;
  auto fail = [&](long code) {
    if (lastError) *lastError = code;
    return DriverHandle{};
  };
  const std::string socketPath = SocketFor(path);
  if (socketPath.empty()) return fail(ERROR_FILE_NOT_FOUND);
  auto connection = Connect(socketPath, &error);
  if (!connection) return fail(error);
  auto h = std::make_shared<Handle>();
  h->connection = std::move(connection);
  h->socketPath = socketPath;
  std::lock_guard lock(mutex_);
  const uint32_t handle = nextHandle_++;
  handles_[handle] = std::move(h);
  if (lastError) *lastError = ERROR_SUCCESS;
  return DriverHandle{handle};
}

// Reads until the socket is empty, taking mutex_ afresh for each datagram and only after it has
// been received.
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
      // A connection still being opened is in no handle, so this queues no removal for it; Connect
      // sees dead and fails instead.
      OnLost(c);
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
        // If request 7 timed out and 8 is now waiting, the answer to 7 is dropped here and cannot
        // be taken for that of 8.
        if (c->waitingSequence == 0 || d->sequence != c->waitingSequence) break;  // too late
        if (c->waitingCode == driver::IOCTL_REGISTER_EVENT && d->value == 1) {
          // Stored here and not when Call wakes up, because the very next datagram may already be
          // a signal for this semaphore.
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

// An event read looks first at the link's own events, then at codes from the event socket, and
// asks the driver last. The first step comes before the test for a lost handle, so that a removal
// can still be read; after that, calls fail until Revive succeeds.
bool SocketDriverLink::DeviceIoControl(DriverHandle handle, uint32_t code,
                                       std::span<const uint8_t> in, std::span<uint8_t> out,
                                       uint32_t* bytesReturned) {
  if (bytesReturned) *bytesReturned = 0;
  std::shared_ptr<Connection> c;
  {
    std::lock_guard lock(mutex_);
    auto it = handles_.find(handle.value);
    if (it == handles_.end()) return false;
    Handle& h = *it->second;
    if (code == driver::IOCTL_READ_EVENT && !h.events.empty()) {
      // A buffer of the wrong size fails before the event is taken off, so the event remains for
      // the next read.
      if (out.size() != 4) return false;
      bytes::PutU32LE(out, 0, h.events.front());
      h.events.pop_front();
      if (bytesReturned) *bytesReturned = 4;
      return true;
    }
    if (h.lost) return false;
    c = h.connection;
    if (code == driver::IOCTL_READ_EVENT && c->feed) {
      // A code the driver handed over is read here, without asking the driver.
      if (c->codes.empty()) PumpLocked(*c->feed);
      // Still empty after the pump, as when a signal came without a code: the request goes on to
      // the driver through Call.
      if (!c->codes.empty()) {
        if (in.size() != 4 || out.size() != 4) return false;
        bytes::PutU32LE(out, 0, c->codes.front());
        c->codes.pop_front();
        if (bytesReturned) *bytesReturned = 4;
        // A wake-up that found the semaphore full is given once a code has been read.
        if (c->owedWakeups > 0 &&
            threads_.ReleaseSemaphore(SemaphoreHandle{c->feed->semaphore}, 1)) {
          --c->owedWakeups;
        }
        return true;
      }
    }
  }
  // Called with mutex_ released, since Call locks it again and may sleep for the whole answer
  // timeout.
  return Call(c, code, in, out, bytesReturned);
}

// Succeeds only when the answer has value 1 and exactly as many bytes as the out buffer. An answer
// of the right length with another value still fills the buffer and bytesReturned, but returns
// false.
bool SocketDriverLink::Call(const std::shared_ptr<Connection>& c, uint32_t code,
                            std::span<const uint8_t> in, std::span<uint8_t> out,
                            uint32_t* bytesReturned) {
  if (bytesReturned) *bytesReturned = 0;
  if (in.size() > wire::kMaxControlBuffer || out.size() > wire::kMaxControlBuffer) return false;
  // Held for the whole exchange, because a connection has room for one waiting sequence and one
  // answer. It also keeps CloseHandle from closing the descriptor during a send.
  std::lock_guard call(c->call);
  // The registration brings the driver an event socket (see the header).
  std::shared_ptr<EventFeed> feed;
  int driverEnd = -1;
  if (code == driver::IOCTL_REGISTER_EVENT && in.size() == 4) {
    const uint32_t semaphore = bytes::GetU32LE(in, 0);
    int pair[2];
    if (semaphore != 0 && socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) == 0) {
      feed = std::make_shared<EventFeed>(*this, c, pair[0], semaphore);
      driverEnd = pair[1];
      // Attached before the request is sent, so waiters already watch the socket when the driver
      // first signals on it.
      if (!threads_.AttachFeed(SemaphoreHandle{semaphore}, feed)) {
        // Not a semaphore of ours: the driver's signals come bare.
        feed.reset();
        close(driverEnd);
        driverEnd = -1;
      }
    }
  }
  DriverDatagram request;
  request.kind = DriverKind::Request;
  request.value = code;
  request.count = static_cast<uint32_t>(in.size());
  request.outLength = static_cast<uint32_t>(out.size());
  request.bytes.assign(in.begin(), in.end());
  {
    std::lock_guard lock(mutex_);
    if (c->dead || stopping_) {
      if (feed) EndFeed(*feed);
      if (driverEnd >= 0) close(driverEnd);
      return false;
    }
    if (feed) {
      // A new registration replaces the former feed, and codes left from that one are dropped with
      // it.
      if (c->feed) EndFeed(*c->feed);
      c->feed = feed;
      c->codes.clear();
    }
    request.sequence = c->nextSequence++;
    // After 0xFFFFFFFF the counter wraps to 0 and is moved on to 1.
    if (c->nextSequence == 0) c->nextSequence = 1;
    c->waitingSequence = request.sequence;
    c->waitingCode = code;
    c->waitingSemaphore = code == driver::IOCTL_REGISTER_EVENT ? bytes::GetU32LE(in, 0) : 0;
    // An answer of the wrong length is left behind by the call that got it; without this, the wait
    // below would end at once with that old answer.
    c->answer.reset();
  }
  const std::vector<uint8_t> encoded = wire::EncodeDriver(request);
  const bool sent = driverEnd >= 0 ? SendDatagramWithDescriptor(c->fd, encoded, driverEnd)
                                   : SendDatagram(c->fd, encoded);
  // A copy kept open here would also hide the driver's closing of its end, which PumpLocked takes
  // as the end of the feed.
  if (driverEnd >= 0) close(driverEnd);  // the driver holds its own copy now
  std::unique_lock lock(mutex_);
  if (sent) {
    c->changed.wait_for(lock, std::chrono::milliseconds(kAnswerTimeoutMs),
                        [&] { return c->answer.has_value() || c->dead || stopping_; });
  }
  // From here on, a late answer to this request is ignored by OnDatagram.
  c->waitingSequence = 0;
  const bool ok = c->answer && c->answer->bytes.size() == out.size() && c->answer->value == 1;
  if (feed && !ok && c->feed == feed) {
    // Refused: the driver does not signal there.
    EndFeed(*feed);
    c->feed.reset();
  }
  if (!c->answer || c->answer->bytes.size() != out.size()) return false;
  std::copy(c->answer->bytes.begin(), c->answer->bytes.end(), out.begin());
  if (bytesReturned) *bytesReturned = c->answer->count;
  c->answer.reset();
  // A wake-up that found the semaphore full is given once an event has been read.
  if (ok && code == driver::IOCTL_READ_EVENT && c->owedWakeups > 0 &&
      threads_.ReleaseSemaphore(SemaphoreHandle{c->semaphore}, 1)) {
    --c->owedWakeups;
  }
  return ok;
}

// The order matters: dead is set and waiters are woken first, so a call in progress returns and
// gives up the call mutex; only then is the descriptor closed. A call that gets the mutex later
// finds dead set and does not touch the descriptor.
bool SocketDriverLink::CloseHandle(DriverHandle handle) {
  std::shared_ptr<Connection> c;
  {
    std::lock_guard lock(mutex_);
    auto it = handles_.find(handle.value);
    if (it == handles_.end()) return false;
    c = it->second->connection;
    handles_.erase(it);
    c->dead = true;
    c->changed.notify_all();
    if (c->feed) EndFeed(*c->feed);
  }
  reactor_.Remove(c->token);
  std::lock_guard call(c->call);  // a call still in progress has returned
  close(c->fd);
  c->fd = -1;
  return true;
}

void SocketDriverLink::Pump(EventFeed& feed) {
  std::lock_guard lock(mutex_);
  PumpLocked(feed);
}

// Empties the event socket without blocking, as mutex_ is held throughout. Signals for another
// semaphore, or for a connection that is dead or gone, are read and thrown away.
void SocketDriverLink::PumpLocked(EventFeed& feed) {
  if (feed.ended) return;
  std::shared_ptr<Connection> c = feed.connection.lock();
  // A signal is the header and at most a code; anything longer is not one. Up to
  // kBatch signals come in one call, which returns as soon as no more are waiting.
  constexpr unsigned kBatch = 8;
  std::array<std::array<uint8_t, wire::kDriverHeaderSize + 8>, kBatch> buffers;
  std::array<iovec, kBatch> parts;
  std::array<mmsghdr, kBatch> messages{};
  for (;;) {
    for (unsigned i = 0; i < kBatch; ++i) {
      parts[i] = iovec{buffers[i].data(), buffers[i].size()};
      // Cleared on every round, because recvmmsg writes its results into these headers.
      messages[i] = mmsghdr{};
      messages[i].msg_hdr.msg_iov = &parts[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    const int n = recvmmsg(feed.socket, messages.data(), kBatch, MSG_DONTWAIT, nullptr);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      EndFeed(feed);
      return;
    }
    for (int i = 0; i < n; ++i) {
      if (messages[i].msg_len == 0) {
        // The driver closed its end (it went away, or never took the socket).
        EndFeed(feed);
        return;
      }
      auto d = wire::DecodeDriver(std::span<const uint8_t>(buffers[i].data(), messages[i].msg_len));
      if (!d || d->kind != DriverKind::Signal || d->value != feed.semaphore || !c || c->dead) {
        continue;
      }
      // Queued under the same lock as the release below, so a reader woken by it finds the code.
      // Two codes that meet a full semaphore owe two wake-ups, and each successful read can pay
      // back one.
      if (d->bytes.size() == 4) c->codes.push_back(bytes::GetU32LE(d->bytes, 0));
      if (!threads_.ReleaseSemaphore(SemaphoreHandle{feed.semaphore}, 1)) ++c->owedWakeups;
    }
    // Fewer than asked: none were waiting any more. The watch finds any that come later.
    if (static_cast<unsigned>(n) < kBatch) return;
  }
}

// May be called again on an ended feed. It only stops the watching; the socket is closed by the
// feed's destructor.
void SocketDriverLink::EndFeed(EventFeed& feed) {
  if (feed.ended) return;
  feed.ended = true;
  threads_.DetachFeed(SemaphoreHandle{feed.semaphore}, &feed);
}

void SocketDriverLink::OnLost(const std::shared_ptr<Connection>& c) {
  // Codes the lost driver handed over go with it, as its own queue does.
  if (c->feed) EndFeed(*c->feed);
  c->codes.clear();
  for (auto& [handle, h] : handles_) {
    // The test of lost keeps one loss from queueing a second removal event.
    if (h->connection != c || h->lost) continue;
    // The driver went away: to the service, the mouse was removed.
    h->lost = true;
    h->events.push_back(driver::EVENT_DEVICE_REMOVED);
    if (c->semaphore != 0) threads_.ReleaseSemaphore(SemaphoreHandle{c->semaphore}, 1);
    // The hook runs with mutex_ held, so it must not call back into the link's locking methods.
    // With the folder "/d", "/d/NAME" is cut at position 3 and gives "NAME".
    if (presenceHook_) presenceHook_(h->socketPath.substr(devicesDir_.size() + 1), false);
    // Counts as a change, so one attempt follows at once, in case the driver is already back.
    ++reviveGeneration_;
    if (!stopping_ && !reviver_.joinable()) reviver_ = std::thread([this] { ReviveLoop(); });
    reviveWanted_.notify_all();
  }
}

void SocketDriverLink::DevicesChanged() {
  std::lock_guard lock(mutex_);
  ++reviveGeneration_;
  reviveWanted_.notify_all();
}

// Compares a counter instead of clearing a flag, so changes during Revive are not lost: if it was
// at 3 when the pass began and is now at 5, one more pass covers both.
void SocketDriverLink::ReviveLoop() {
  // Signals go to the threads that ask for them, never here.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  uint64_t seen = 0;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      reviveWanted_.wait(lock, [&] { return stopping_ || reviveGeneration_ != seen; });
      if (stopping_) return;
      seen = reviveGeneration_;
    }
    Revive();
  }
}

// Works from a copied list, because Connect and Call take mutex_ themselves and may wait for
// seconds. Each handle is therefore looked up again before it is changed.
void SocketDriverLink::Revive() {
  std::vector<std::pair<uint32_t, std::string>> lost;
  {
    std::lock_guard lock(mutex_);
    for (auto& [handle, h] : handles_) {
      if (h->lost) lost.emplace_back(handle, h->socketPath);
    }
  }
  for (const auto& [handle, socketPath] : lost) {
    long error = ERROR_SUCCESS;
    auto c = Connect(socketPath, &error);
    if (!c) continue;  // not back yet: the next change tries again
    uint32_t semaphore = 0;
    {
      std::lock_guard lock(mutex_);
      auto it = handles_.find(handle);
      // The lost connection still holds the semaphore the service registered, which the new driver
      // has to be told.
      if (it != handles_.end()) semaphore = it->second->connection->semaphore;
    }
    std::array<uint8_t, 4> value{};
    bytes::PutU32LE(value, 0, semaphore);
    std::array<uint8_t, 4> plug{};
    uint32_t returned = 0;
    // A handle that had registered no semaphore has nothing to repeat and counts as registered.
    const bool registered =
        semaphore == 0 || Call(c, driver::IOCTL_REGISTER_EVENT, value, {}, &returned);
    const bool present = registered && Call(c, driver::IOCTL_QUERY_PLUG, {}, plug, &returned) &&
                         bytes::GetU32LE(plug, 0) == 1;
    std::shared_ptr<Connection> old;
    {
      std::lock_guard lock(mutex_);
      auto it = handles_.find(handle);
      // While the lock was free, the new driver may have gone or the handle been closed. The new
      // connection is then dropped, and a handle that still exists stays lost until the next
      // change.
      if (!registered || c->dead || it == handles_.end() || !it->second->lost) {
        c->dead = true;
        if (c->feed) EndFeed(*c->feed);
      } else {
        Handle& h = *it->second;
        // Moved to a variable outside the locked block, so that if this is the last reference, its
        // descriptors are closed after mutex_ is released.
        old = std::move(h.connection);
        h.connection = c;
        h.lost = false;
        if (present) {
          // Queued behind a removal not yet read, so the service sees the two in order. If the
          // mouse is not present, the handle is usable again but no arrival is reported.
          h.events.push_back(driver::EVENT_DEVICE_PRESENT);
          if (semaphore != 0) threads_.ReleaseSemaphore(SemaphoreHandle{semaphore}, 1);
        }
        if (presenceHook_) presenceHook_(socketPath.substr(devicesDir_.size() + 1), true);
        continue;
      }
    }
    // Reached only by a connection that was not adopted; the adopted one must stay with the
    // reactor, hence the continue above.
    reactor_.Remove(c->token);
  }
}

}  // namespace q63::linux_backend
