/*
 * Puts a VirtualMouse behind a Unix socket. One thread, in Run, polls the wake descriptor, the
 * listening socket and the connections: Accept opens the mouse for a newcomer and greets it, Serve
 * turns a request into a call of Control and sends the answer, and Drop undoes what a connection
 * had. The mouse calls back through SignalEvent and Record while mutex_ is already held, so those
 * must not lock it. Stop sets stopping_, wakes the thread and joins it before closing anything.
 */
#include "backends/linux/mouse_server.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "backends/linux/sockets.h"
#include "backends/linux/wire.h"
#include "platform/bytes.h"

namespace q63::linux_backend {

using wire::DriverDatagram;
using wire::DriverKind;

namespace {

const char* CodeName(uint32_t code) {
  switch (code) {
    case driver::IOCTL_REGISTER_EVENT:
      return "IOCTL_REGISTER_EVENT";
    case driver::IOCTL_RELEASE:
      return "IOCTL_RELEASE";
    case driver::IOCTL_READ_EVENT:
      return "IOCTL_READ_EVENT";
    case driver::IOCTL_SET_FILTER:
      return "IOCTL_SET_FILTER";
    case driver::IOCTL_SEND_REPORT:
      return "IOCTL_SEND_REPORT";
    case driver::IOCTL_QUERY_REPORT:
      return "IOCTL_QUERY_REPORT";
    case driver::IOCTL_SET_AUX_BLOCK:
      return "IOCTL_SET_AUX_BLOCK";
    case driver::IOCTL_QUERY_PLUG:
      return "IOCTL_QUERY_PLUG";
    default:
      return "unknown control code";
  }
}

uint64_t InodeOf(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_ino) : 0;
}

// Does not wait, since its callers hold mutex_: a peer whose queue is full makes it return false.
// A closed peer gives an error instead of SIGPIPE.
bool SendNow(int fd, const std::vector<uint8_t>& bytes) {
  return !bytes.empty() && send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
                               static_cast<ssize_t>(bytes.size());
}

}  // namespace

MouseServer::MouseServer() : mouse_(*this) {}

MouseServer::~MouseServer() {
  Stop();
}

bool MouseServer::Start(const std::string& socketPath, std::string* error) {
  if (listenFd_ >= 0) {
    *error = "already serving";
    return false;
  }
  // The probe tells three cases apart: an answer means a live server, ECONNREFUSED a socket file
  // nobody listens on, ENOENT a free name.
  if (int probe = ConnectTo(socketPath, 1000); probe >= 0) {
    close(probe);
    *error = "another driver already serves " + socketPath;
    return false;
  } else if (errno == ECONNREFUSED) {
    unlink(socketPath.c_str());  // left behind by one that ended
  } else if (errno != ENOENT) {
    *error = "cannot use " + socketPath + ": " + std::strerror(errno);
    return false;
  }
  // Set up under a hidden name, then put in place: whoever sees the socket can use it.
  const size_t cut = socketPath.find_last_of('/');
  const std::string dir = cut == std::string::npos ? "." : socketPath.substr(0, cut);
  const std::string name = cut == std::string::npos ? socketPath : socketPath.substr(cut + 1);
  // For /run/q63/devices/VELQ63 and process 123 this is /run/q63/devices/.VELQ63.123. It lies in
  // the same folder so that rename can put it in place in one step.
  const std::string hidden = dir + "/." + name + "." + std::to_string(getpid());
  unlink(hidden.c_str());
  int fd = ListenAt(hidden, error);
  if (fd < 0) return false;
  if (rename(hidden.c_str(), socketPath.c_str()) != 0) {
    *error = "cannot put the socket at " + socketPath + ": " + std::strerror(errno);
    close(fd);
    unlink(hidden.c_str());
    return false;
  }
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) {
    *error = std::string("cannot make an event descriptor: ") + std::strerror(errno);
    close(fd);
    unlink(socketPath.c_str());
    return false;
  }
  listenFd_ = fd;
  path_ = socketPath;
  // Kept so that Stop can tell its own socket from one that replaced it at the same path; 0 means
  // it could not be read.
  inode_ = InodeOf(socketPath);
  stopping_ = false;
  thread_ = std::thread([this] { Run(); });
  return true;
}

void MouseServer::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  if (wakeFd_ >= 0) {
    uint64_t one = 1;
    ssize_t n = write(wakeFd_, &one, sizeof one);
    (void)n;
  }
  // Joined without mutex_, which Run takes on its passes, and before the descriptors are closed,
  // so that Run cannot poll a number already reused.
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mutex_);
  while (!connections_.empty()) Drop(connections_.begin()->first);
  if (listenFd_ >= 0) {
    close(listenFd_);
    listenFd_ = -1;
    // Removed only while it is still ours: a newer server may have taken the name.
    if (inode_ != 0 && InodeOf(path_) == inode_) unlink(path_.c_str());
  }
  if (wakeFd_ >= 0) {
    close(wakeFd_);
    wakeFd_ = -1;
  }
}

void MouseServer::WithMouse(const std::function<void(mouse::VirtualMouse&)>& action) {
  std::lock_guard lock(mutex_);
  // The mutex is not recursive: an action that calls WithMouse, SetTrace or Stop on this server
  // would deadlock.
  action(mouse_);
}

void MouseServer::SetTrace(std::function<void(const std::string&)> trace) {
  std::lock_guard lock(mutex_);
  trace_ = std::move(trace);
}

uint64_t MouseServer::NowMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// Without an event socket a bare signal goes over the registering connection. With one, the signal
// carries the next event code as four little-endian bytes, or no bytes when nextEvent gives none.
bool MouseServer::SignalEvent(uint32_t semaphoreValue) {
  if (registered_ < 0) return false;
  DriverDatagram d;
  d.kind = DriverKind::Signal;
  d.value = semaphoreValue;
  auto events = eventSockets_.find(registered_);
  if (events == eventSockets_.end()) return SendNow(registered_, wire::EncodeDriver(d));
  // The service's own event socket: the code goes with its wake-up, read there by the
  // service's waiting thread without asking for it.
  const std::optional<uint32_t> code = mouse_.nextEvent();
  if (code) {
    d.count = 4;
    d.bytes.resize(4);
    bytes::PutU32LE(d.bytes, 0, *code);
  }
  if (!SendNow(events->second, wire::EncodeDriver(d))) return false;
  // Comes after the send, so a code whose datagram could not go out is not reported to the mouse
  // as handed over.
  if (code) mouse_.HandOverEvent();
  return true;
}

void MouseServer::Record(const std::string& line) {
  if (trace_) trace_(line);
}

void MouseServer::Run() {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  std::vector<pollfd> fds;
  for (;;) {
    fds.clear();
    fds.push_back(pollfd{wakeFd_, POLLIN, 0});
    fds.push_back(pollfd{listenFd_, POLLIN, 0});
    {
      // Held just to copy the descriptors; poll runs without it, so WithMouse callers are not kept
      // out while the server is idle.
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      for (auto& [fd, opened] : connections_) fds.push_back(pollfd{fd, POLLIN, 0});
    }
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents) {
      uint64_t count;
      // Resets the counter, or poll would keep returning at once.
      ssize_t n = read(wakeFd_, &count, sizeof count);
      (void)n;
    }
    if (fds[1].revents) Accept();
    std::lock_guard lock(mutex_);
    // Entries 0 and 1 are the wake and listening descriptors. Connections taken by Accept above
    // are not in fds yet and get their turn on the next pass.
    for (size_t i = 2; i < fds.size(); ++i) {
      if (fds[i].revents == 0 || !connections_.count(fds[i].fd)) continue;
      if (!Serve(fds[i].fd)) Drop(fds[i].fd);
    }
  }
}

void MouseServer::Accept() {
  for (;;) {
    int fd = AcceptFrom(listenFd_);
    if (fd < 0) return;
    if (!PeerIsSameUser(fd)) {
      close(fd);  // another user's process gets nothing
      continue;
    }
    std::lock_guard lock(mutex_);
    long error = 0;
    const bool opened = mouse_.Open(&error);
    DriverDatagram hello;
    hello.kind = DriverKind::Hello;
    // Opened gives value 1 and count 0; refused gives value 0 with the mouse's error code as
    // count, and the connection is closed.
    hello.value = opened ? 1 : 0;
    hello.count = opened ? 0 : static_cast<uint32_t>(error);
    SendNow(fd, wire::EncodeDriver(hello));
    if (!opened) {
      close(fd);
      continue;
    }
    connections_[fd] = true;
    if (trace_) trace_("opened by a new connection");
  }
}

// Handles the requests already waiting and returns true once a read would block. Any other receive
// result, a datagram that is no request, or an answer that cannot be sent returns false.
bool MouseServer::Serve(int fd) {
  for (;;) {
    std::vector<uint8_t> bytes;
    int passed = -1;
    Received r = ReceiveDatagram(fd, wire::kMaxDriverDatagram, true, &bytes, &passed);
    if (r == Received::WouldBlock) return true;
    if (r != Received::Datagram) return false;
    auto request = wire::DecodeDriver(bytes);
    if (!request || request->kind != DriverKind::Request) {
      if (passed >= 0) close(passed);
      return false;
    }
    std::vector<uint8_t> out(request->outLength);
    uint32_t returned = 0;
    const bool ok = mouse_.Control(request->value, request->bytes, out, &returned);
    if (ok && request->value == driver::IOCTL_REGISTER_EVENT) {
      registered_ = fd;
      // The event socket that came with the registration, or none: bare signals on
      // the connection.
      SetEventSocket(fd, passed);
      // eventSockets_ owns the descriptor now, and -1 keeps the close below off it. One that came
      // with another code or a failed registration is closed there.
      passed = -1;
    }
    if (passed >= 0) close(passed);
    if (trace_) {
      trace_(std::string(CodeName(request->value)) + " in=" + std::to_string(request->count) +
             " out=" + std::to_string(request->outLength) + (ok ? " -> ok" : " -> failed"));
    }
    DriverDatagram answer;
    answer.kind = DriverKind::Answer;
    answer.sequence = request->sequence;
    answer.value = ok ? 1 : 0;
    // The count stays within the length asked for: returned 12 with outLength 8 is sent as 8.
    answer.count = returned < request->outLength ? returned : request->outLength;
    answer.outLength = request->outLength;
    answer.bytes = std::move(out);
    if (!SendNow(fd, wire::EncodeDriver(answer))) return false;
  }
}

void MouseServer::SetEventSocket(int connection, int socket) {
  auto it = eventSockets_.find(connection);
  if (it != eventSockets_.end()) {
    close(it->second);
    eventSockets_.erase(it);
  }
  if (socket >= 0) eventSockets_[connection] = socket;
}

void MouseServer::Drop(int fd) {
  auto it = connections_.find(fd);
  if (it == connections_.end()) return;
  SetEventSocket(fd, -1);
  if (it->second) mouse_.Close();
  // Forgotten before the close, because the kernel may give the same number to the next
  // connection, which would then get signals it did not register for.
  if (registered_ == fd) registered_ = -1;
  close(fd);
  connections_.erase(it);
  if (trace_) trace_("closed by its connection");
}

}  // namespace q63::linux_backend
