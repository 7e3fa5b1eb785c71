/*
 * Gives the threads of this process Win32-style windows, messages, timers and blocking sends on
 * Linux. One mutex guards the window, timer and thread maps; a message is queued on the state of
 * the thread that owns its window, that thread is woken, and it runs the window procedure itself
 * with the mutex free. Windows are also listed in a table shared between processes, and each
 * listens on its own socket, where the reactor takes requests from other processes and queues them
 * the same way. A thread waiting for an answer keeps answering what is sent to it.
 */
#include "backends/linux/desktop.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <set>

#include "backends/linux/sockets.h"
#include "backends/linux/threads.h"
#include "backends/linux/wire.h"
#include "platform/text.h"
#include "platform/window.h"

namespace q63::linux_backend {

using namespace q63::platform;
using wire::BusDatagram;
using wire::BusKind;
using SteadyClock = std::chrono::steady_clock;

namespace {
// How many sent messages the calling thread is answering, one inside another.
thread_local int inSend = 0;
}  // namespace

// One thread's queues, guarded by the desktop's mutex. Held by shared pointer, because a poster or
// a waiting sender may still use it after ThreadEnded has taken it out of the map.
struct LinuxDesktop::ThreadState {
  uint32_t tid = 0;
  Wakeup wake;
  std::deque<Message> posted;
  std::deque<std::shared_ptr<SentItem>> sent;
  // Kept apart from `posted`, so that GetMessage reports the quit only once the posted messages
  // are used up.
  bool quit = false;
  int quitCode = 0;
};

// A sent message waiting for its window's thread. The sender is a thread of this
// process (`waiter`) or another process (`replyFd`, its connection), or nobody (a
// broadcast).
struct LinuxDesktop::SentItem {
  uint32_t window = 0;
  uint32_t message = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
  bool hasCopyData = false;
  uint64_t copyDataTag = 0;
  std::vector<uint8_t> copyData;
  std::shared_ptr<ThreadState> waiter;
  // Owned by this item from the moment OnIncoming takes it out of the reactor; closed after the
  // reply, or by the destructor when no reply was sent.
  int replyFd = -1;
  // `done` ends the sender's wait, `answered` says whether a window really handled the message.
  // When the receiving thread ends first, `done` is true and `answered` false, and the send
  // reports failure.
  bool done = false;
  bool answered = false;
  LRESULT result = 0;

  SentItem() = default;
  SentItem(const SentItem&) = delete;
  SentItem& operator=(const SentItem&) = delete;
  ~SentItem() {
    if (replyFd >= 0) close(replyFd);  // the sender learns that nobody answers
  }

  // WM_COPYDATA's bytes are copied, so that they stay valid however long the window
  // takes and whichever process it lives in. False when they are too many.
  bool TakeCopyData() {
    if (message != WM_COPYDATA || lParam == 0) return true;
    const auto* cds = reinterpret_cast<const CopyDataStruct*>(lParam);
    if (cds->cbData > wire::kMaxCopyData) return false;
    hasCopyData = true;
    copyDataTag = cds->dwData;
    const auto* bytes = static_cast<const uint8_t*>(cds->lpData);
    if (bytes != nullptr) copyData.assign(bytes, bytes + cds->cbData);
    // A null pointer is accepted only with a length of 0; a null pointer with a length of 12 is
    // refused.
    return bytes != nullptr || cds->cbData == 0;
  }

  // Calls the procedure on the window's thread. For WM_COPYDATA the structure is rebuilt on this
  // stack around the item's own copy of the bytes, so the pointer the window sees is good only
  // until its procedure returns.
  LRESULT Deliver(Window& object) {
    if (message == WM_COPYDATA) {
      if (!hasCopyData) return object.WindowProc(message, wParam, 0);
      CopyDataStruct cds;
      cds.dwData = copyDataTag;
      cds.cbData = static_cast<uint32_t>(copyData.size());
      cds.lpData = copyData.empty() ? nullptr : copyData.data();
      return object.WindowProc(message, wParam, reinterpret_cast<LPARAM>(&cds));
    }
    return object.WindowProc(message, wParam, lParam);
  }
};

// The outcome of a send to another process. The reactor's callback fills it and the sending thread
// waits on it, both under the mutex; shared ownership keeps it valid for a callback that runs
// after the sender has given up.
struct LinuxDesktop::PendingReply {
  std::shared_ptr<ThreadState> waiter;
  bool done = false;
  bool answered = false;
  LRESULT result = 0;
};

LinuxDesktop::LinuxDesktop(const Paths& paths, Reactor& reactor)
    : paths_(paths),
      reactor_(reactor),
      table_(paths.WindowTable()),
      messages_(paths.MessageTable()) {}

LinuxDesktop::~LinuxDesktop() {
  ForgetAllWindows();
}

// Window 0x1a gives the file name "w0000001a": nine characters, the shape SweepStaleSockets looks
// for.
std::string LinuxDesktop::SocketPath(uint32_t window) const {
  char name[16];
  std::snprintf(name, sizeof name, "w%08x", window);
  return paths_.busDir + "/" + name;
}

// The caller holds the mutex. The state is made on first use, so a thread that was never announced
// through ThreadStarted can still own windows and wait for answers.
std::shared_ptr<LinuxDesktop::ThreadState> LinuxDesktop::OwnState() {
  const uint32_t tid = CurrentTid();
  auto& state = threads_[tid];
  if (!state) {
    state = std::make_shared<ThreadState>();
    state->tid = tid;
  }
  return state;
}

// Wakes every known thread after setting the flag: GetMessage then returns WM_QUIT, and a WaitFor
// gives up unless its answer is already there. Without the wake-up a thread asleep with no timer
// would not notice.
void LinuxDesktop::BeginShutdown() {
  std::lock_guard lock(mutex_);
  stopping_ = true;
  for (auto& [tid, state] : threads_) state->wake.NotifyAll();
}

// The ids are copied first, because ForgetWindow takes the mutex itself and erases from the map
// being walked. The windows get no WM_DESTROY on this path.
void LinuxDesktop::ForgetAllWindows() {
  std::vector<uint32_t> ids;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, win] : windows_) ids.push_back(id);
  }
  for (uint32_t id : ids) ForgetWindow(id);
}

void LinuxDesktop::SweepStaleSockets() {
  // A window's entry is written before its socket is made and removed after its
  // socket is gone, so a socket without the entry of a running process is stale.
  std::set<std::string> alive;
  for (const WindowEntry& e : table_.Read()) alive.insert(SocketPath(e.id));
  DIR* dir = opendir(paths_.busDir.c_str());
  if (dir == nullptr) return;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    // Files of another shape in the directory are left alone.
    if (name.size() != 9 || name[0] != 'w') continue;
    const std::string path = paths_.busDir + "/" + name;
    if (!alive.count(path)) unlink(path.c_str());
  }
  closedir(dir);
}

// Makes the queue exist before the thread's first own call here, so that PostThreadMessage can
// already reach it. A state that is there already is kept with whatever it holds.
void LinuxDesktop::ThreadStarted(uint32_t tid) {
  std::lock_guard lock(mutex_);
  auto& state = threads_[tid];
  if (!state) {
    state = std::make_shared<ThreadState>();
    state->tid = tid;
  }
}

void LinuxDesktop::ThreadEnded(uint32_t tid) {
  std::vector<uint32_t> orphans;
  std::shared_ptr<ThreadState> state;
  {
    std::lock_guard lock(mutex_);
    auto it = threads_.find(tid);
    if (it != threads_.end()) {
      // Keeps the queue alive past the erase: it is walked below, and the items dropped with it
      // close the connections of senders in other processes.
      state = it->second;
      threads_.erase(it);
      // Senders still waiting learn that nobody answers.
      for (auto& item : state->sent) {
        item->done = true;
        if (item->waiter) item->waiter->wake.NotifyAll();
      }
    }
    for (auto& [id, win] : windows_) {
      // Only collected here, since ForgetWindow takes the mutex. Their procedures are not called:
      // they would have to run on the thread that has just ended.
      if (win.owner == tid) orphans.push_back(id);
    }
  }
  // The windows of a thread end with it.
  for (uint32_t id : orphans) ForgetWindow(id);
}

// Takes a window out step by step: first the map entry and its timers, so nothing more is queued
// for it here, then the listener, the socket, and last the table entry, the order
// SweepStaleSockets counts on. A second call for the same id finds no entry and does nothing. The
// reactor is called with the mutex free, as its callbacks take it.
void LinuxDesktop::ForgetWindow(uint32_t window) {
  uint64_t token = 0;
  {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(window);
    if (it == windows_.end()) return;
    token = it->second.listenToken;
    windows_.erase(it);
    for (auto t = timers_.begin(); t != timers_.end();) {
      t = t->first.first == window ? timers_.erase(t) : std::next(t);
    }
  }
  if (token) reactor_.Remove(token);
  unlink(SocketPath(window).c_str());
  table_.Remove(window);
}

// ------------------------------------------------------------------ windows

WindowId LinuxDesktop::CreateWindow(Window* owner, const std::u16string& className,
                                    const std::u16string& title) {
  if (owner == nullptr) return {};
  const uint32_t tid = CurrentTid();
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return {};
    OwnState();
  }
  // The table gives the id, which the socket's name is made from, so each failure after this point
  // has to take the entry out again.
  const uint32_t id = table_.Add(static_cast<uint32_t>(getpid()), tid, className, title);
  if (id == 0) return {};
  const std::string path = SocketPath(id);
  unlink(path.c_str());  // a leftover of a process that ended without cleaning up
  std::string error;
  int fd = ListenAt(path, &error);
  if (fd < 0) {
    table_.Remove(id);
    return {};
  }
  {
    std::lock_guard lock(mutex_);
    // Entered before the listener starts, because a request may arrive at once and must find the
    // window. The token is still 0, which ForgetWindow reads as no listener to remove.
    windows_[id] = Win{tid, owner, title, false, false, 0};
  }
  uint64_t token = reactor_.Add(fd, [this](int listenFd, short, uint64_t) { OnAccept(listenFd); });
  {
    std::lock_guard lock(mutex_);
    if (auto it = windows_.find(id); it != windows_.end()) it->second.listenToken = token;
  }
  // The id is attached before WM_CREATE, so the handler can already use its own window, for
  // example to set a timer. A result of -1 undoes the creation, without a WM_DESTROY.
  owner->AttachId(WindowId{id});
  if (token == 0 || owner->WindowProc(WM_CREATE, 0, 0) == -1) {
    ForgetWindow(id);
    owner->DetachId();
    return {};
  }
  return WindowId{id};
}

// Works only on the owning thread and once per window: `destroying` turns away a second call made
// from inside the WM_DESTROY handler. The window stays registered while that handler runs, so it
// can still use its handle. PostNcDestroy comes last and the object is not touched after it.
bool LinuxDesktop::DestroyWindow(WindowId window) {
  Window* object = nullptr;
  {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(window.value);
    if (it == windows_.end() || it->second.owner != CurrentTid() || it->second.destroying) {
      return false;
    }
    it->second.destroying = true;
    object = it->second.object;
  }
  object->WindowProc(WM_DESTROY, 0, 0);
  ForgetWindow(window.value);
  object->DetachId();
  object->PostNcDestroy();
  return true;
}

bool LinuxDesktop::IsWindow(WindowId window) {
  {
    std::lock_guard lock(mutex_);
    if (windows_.count(window.value)) return true;
  }
  // Not one of ours: a window of another process counts as long as its table entry stands.
  return IsBusWindow(window.value) && table_.Find(window.value).has_value();
}

// A null class or title matches anything; when both are given, both must match, ignoring case. The
// search covers the shared table, so it finds windows of other processes too.
WindowId LinuxDesktop::FindWindow(const std::u16string* className, const std::u16string* title) {
  auto found = table_.FindFirst([&](const WindowEntry& e) {
    return (!className || text::EqualsIgnoreCase(*className, e.className)) &&
           (!title || text::EqualsIgnoreCase(*title, e.title));
  });
  return found ? WindowId{found->id} : WindowId{};
}

ThreadId LinuxDesktop::GetWindowThreadProcessId(WindowId window, uint32_t* processId) {
  // Cleared first, so that each failing return leaves 0 behind.
  if (processId) *processId = 0;
  if (!window) return {};
  {
    std::lock_guard lock(mutex_);
    if (auto it = windows_.find(window.value); it != windows_.end()) {
      if (processId) *processId = static_cast<uint32_t>(getpid());
      return ThreadId{it->second.owner};
    }
  }
  if (IsBusWindow(window.value)) {
    auto entry = table_.Find(window.value);
    if (!entry) return {};
    if (processId) *processId = entry->processId;
    return ThreadId{entry->threadId};
  }
  // A window of the display: its process's main thread has the process's id.
  uint32_t pid = foreignWindowProcess_ ? foreignWindowProcess_(window.value) : 0;
  if (pid == 0) return {};
  if (processId) *processId = pid;
  return ThreadId{pid};
}

// ------------------------------------------------------------------ messages

bool LinuxDesktop::PostLocal(uint32_t window, uint32_t message, WPARAM wParam, LPARAM lParam) {
  // The caller holds the mutex. Reaches windows of this process only; false when the window or its
  // thread is gone.
  auto it = windows_.find(window);
  if (it == windows_.end()) return false;
  auto state = threads_.find(it->second.owner);
  if (state == threads_.end()) return false;
  state->second->posted.push_back(Message{WindowId{window}, message, wParam, lParam});
  state->second->wake.NotifyAll();
  return true;
}

bool LinuxDesktop::PostMessage(WindowId window, uint32_t message, WPARAM wParam, LPARAM lParam) {
  // WM_COPYDATA carries a pointer: it can only be sent.
  if (message == WM_COPYDATA || !window) return false;
  {
    std::unique_lock lock(mutex_);
    if (stopping_) return false;
    if (auto it = windows_.find(window.value); it != windows_.end()) {
      auto state = threads_.find(it->second.owner);
      if (state == threads_.end()) return false;
      // A reference of its own: once the lock is released the thread may end and its map entry go,
      // and the wake-up below still needs the state.
      std::shared_ptr<ThreadState> owner = state->second;
      owner->posted.push_back(Message{window, message, wParam, lParam});
      // Woken once the lock is free, so that the owner does not wake only to wait for it.
      lock.unlock();
      owner->wake.NotifyAll();
      return true;
    }
  }
  if (!IsBusWindow(window.value)) return false;
  BusDatagram d;
  d.kind = BusKind::Post;
  d.window = window.value;
  d.message = message;
  d.wParam = wParam;
  d.lParam = lParam;
  // True means that the other process has queued the message, not that its window has handled it.
  return RequestAcknowledged(window.value, wire::EncodeBus(d));
}

bool LinuxDesktop::PostThreadMessage(ThreadId thread, uint32_t message, WPARAM wParam,
                                     LPARAM lParam) {
  std::lock_guard lock(mutex_);
  if (stopping_ || message == WM_COPYDATA) return false;
  auto it = threads_.find(thread.value);
  if (it == threads_.end()) return false;
  // Posted with no window, so DispatchMessage ignores it: the thread's own loop has to act on what
  // GetMessage returns.
  it->second->posted.push_back(Message{WindowId{}, message, wParam, lParam});
  it->second->wake.NotifyAll();
  return true;
}

// Waits without a time limit. A failed send also gives 0, so a caller that must tell the two apart
// needs SendMessageTimeout.
LRESULT LinuxDesktop::SendMessage(WindowId window, uint32_t message, WPARAM wParam, LPARAM lParam) {
  LRESULT result = 0;
  SendInternal(window, message, wParam, lParam, std::nullopt, &result);
  return result;
}

bool LinuxDesktop::SendMessageTimeout(WindowId window, uint32_t message, WPARAM wParam,
                                      LPARAM lParam, uint32_t timeoutMs, LRESULT* result) {
  return SendInternal(window, message, wParam, lParam, timeoutMs, result);
}

// Sleeps until `done` holds, answering sent messages in between; otherwise two threads sending to
// each other would both wait for ever. The lock is held on entry and on return but released during
// handlers and sleep, so map iterators must not be kept across the call. An answer that is in wins
// over shutdown and deadline. The deadline is tested only between handlers, so a slow one can
// overrun it.
bool LinuxDesktop::WaitFor(std::unique_lock<std::mutex>& lock, ThreadState& self,
                           const std::function<bool()>& done, std::optional<TimePoint> deadline) {
  for (;;) {
    AnswerSent(lock, self);
    if (done()) return true;
    if (stopping_) return false;
    if (deadline) {
      if (SteadyClock::now() >= *deadline) return false;
      self.wake.WaitUntil(lock, *deadline);
    } else {
      self.wake.Wait(lock);
    }
  }
}

// Takes one of three ways: a window of another process goes to SendRemote, one of the calling
// thread is called directly, and one of another thread gets a queued item that this thread waits
// for. The time limit has no effect on the direct call.
bool LinuxDesktop::SendInternal(WindowId window, uint32_t message, WPARAM wParam, LPARAM lParam,
                                std::optional<uint32_t> timeoutMs, LRESULT* result) {
  if (result) *result = 0;
  if (!window) return false;
  auto item = std::make_shared<SentItem>();
  item->window = window.value;
  item->message = message;
  item->wParam = wParam;
  item->lParam = lParam;
  std::optional<TimePoint> deadline;
  if (timeoutMs) deadline = SteadyClock::now() + std::chrono::milliseconds(*timeoutMs);

  std::unique_lock lock(mutex_);
  if (stopping_) return false;
  auto it = windows_.find(window.value);
  if (it == windows_.end()) {
    // SendRemote takes the mutex itself, so it has to be free here.
    lock.unlock();
    if (!IsBusWindow(window.value) || !item->TakeCopyData()) return false;
    return SendRemote(window.value, item, timeoutMs, result);
  }
  if (it->second.owner == CurrentTid()) {
    // The window's own thread calls its procedure directly.
    Window* object = it->second.object;
    // Released because the procedure may call back into the desktop. The sender's lParam is passed
    // as it is, even for WM_COPYDATA: the sender is on this same stack, so its data outlives the
    // call.
    lock.unlock();
    BeforeHandler(message, wParam);
    LRESULT r = object->WindowProc(message, wParam, lParam);
    if (result) *result = r;
    return true;
  }
  auto owner = threads_.find(it->second.owner);
  if (owner == threads_.end() || !item->TakeCopyData()) return false;
  auto self = OwnState();
  item->waiter = self;
  owner->second->sent.push_back(item);
  owner->second->wake.NotifyAll();
  if (!WaitFor(
          lock, *self, [&] { return item->done; }, deadline)) {
    item->waiter = nullptr;  // abandoned: the window still handles it, nobody waits
    return false;
  }
  if (result) *result = item->result;
  // False although the wait has ended when the window or its thread went away before the message
  // was handled.
  return item->answered;
}

// Returns a connection on which the request has been sent and which the caller must close or hand
// on, or -1. The process at the other end is checked to be the same user's before any data goes
// out.
int LinuxDesktop::Request(uint32_t window, const std::vector<uint8_t>& datagram) {
  if (datagram.empty()) return -1;
  int fd = ConnectTo(SocketPath(window), kPostTimeoutMs);
  if (fd < 0) return -1;
  if (!PeerIsSameUser(fd) || !SendDatagram(fd, datagram)) {
    close(fd);
    return -1;
  }
  return fd;
}

// A lost connection, an unreadable answer or a status other than 1 all count as refused. Call it
// with the mutex free: it waits for another process, and the reactor's callbacks need the lock
// meanwhile.
bool LinuxDesktop::RequestAcknowledged(uint32_t window, const std::vector<uint8_t>& datagram) {
  int fd = Request(window, datagram);
  if (fd < 0) return false;
  std::vector<uint8_t> answer;
  bool ok = false;
  if (ReceiveDatagram(fd, wire::kMaxBusDatagram, false, &answer) == Received::Datagram) {
    auto d = wire::DecodeBus(answer);
    ok = d && d->kind == BusKind::Ack && d->status == 1;
  }
  close(fd);
  return ok;
}

bool LinuxDesktop::SendRemote(uint32_t window, const std::shared_ptr<SentItem>& item,
                              std::optional<uint32_t> timeoutMs, LRESULT* result) {
  BusDatagram d;
  d.kind = BusKind::Send;
  d.window = window;
  d.message = item->message;
  d.wParam = item->wParam;
  // An address means nothing in the other process; the bytes travel in `copyData` instead.
  d.lParam = item->message == WM_COPYDATA ? 0 : item->lParam;
  d.hasCopyData = item->hasCopyData;
  d.copyDataTag = item->copyDataTag;
  d.copyData = item->copyData;
  std::optional<TimePoint> deadline;
  if (timeoutMs) deadline = SteadyClock::now() + std::chrono::milliseconds(*timeoutMs);
  int fd = Request(window, wire::EncodeBus(d));
  if (fd < 0) return false;

  auto pending = std::make_shared<PendingReply>();
  {
    std::lock_guard lock(mutex_);
    pending->waiter = OwnState();
  }
  // The reactor reads the answer; this thread meanwhile answers what is sent to it.
  uint64_t token = reactor_.Add(fd, [this, pending](int replyFd, short, uint64_t watch) {
    std::vector<uint8_t> bytes;
    Received r = ReceiveDatagram(replyFd, wire::kMaxBusDatagram, true, &bytes);
    if (r == Received::WouldBlock) return;
    std::optional<BusDatagram> reply;
    if (r == Received::Datagram) reply = wire::DecodeBus(bytes);
    {
      std::lock_guard lock(mutex_);
      pending->done = true;
      if (reply && reply->kind == BusKind::Reply && reply->status == 1) {
        pending->answered = true;
        pending->result = reply->lParam;
      }
      if (pending->waiter) pending->waiter->wake.NotifyAll();
    }
    reactor_.Remove(watch);
  });
  if (token == 0) return false;
  std::unique_lock lock(mutex_);
  bool done = WaitFor(
      lock, *pending->waiter, [&] { return pending->done; }, deadline);
  // Cleared under the lock, so that an answer arriving late wakes nobody.
  pending->waiter = nullptr;
  lock.unlock();
  if (!done) {
    // After an answer the callback has removed the watch itself; after a timeout or at shutdown
    // that falls to this thread.
    reactor_.Remove(token);
    return false;
  }
  if (result) *result = pending->result;
  return pending->answered;
}

// Runs the queued sent messages on the calling thread in order of arrival. Each item leaves the
// queue before the lock is released, so a handler that sends something itself, and so comes back
// here through WaitFor, does not run it a second time.
void LinuxDesktop::AnswerSent(std::unique_lock<std::mutex>& lock, ThreadState& self) {
  while (!self.sent.empty()) {
    std::shared_ptr<SentItem> item = self.sent.front();
    self.sent.pop_front();
    Window* object = nullptr;
    // Looked up again, as the window may have gone since the message was queued. Then nothing is
    // called and the sender gets a failure with result 0.
    if (auto it = windows_.find(item->window);
        it != windows_.end() && it->second.owner == self.tid) {
      object = it->second.object;
    }
    lock.unlock();
    ++inSend;
    if (object) BeforeHandler(item->message, item->wParam);
    LRESULT result = object ? item->Deliver(*object) : 0;
    --inSend;
    // A sender in another process is answered over its connection, before the lock is taken again
    // so that the write holds up no other thread.
    if (item->replyFd >= 0) {
      BusDatagram reply;
      reply.kind = BusKind::Reply;
      reply.window = item->window;
      reply.message = item->message;
      reply.status = object ? 1 : 0;
      reply.lParam = result;
      SendDatagram(item->replyFd, wire::EncodeBus(reply));
      close(item->replyFd);
      item->replyFd = -1;
    }
    lock.lock();
    item->done = true;
    item->answered = object != nullptr;
    item->result = result;
    if (item->waiter) item->waiter->wake.NotifyAll();
  }
}

// Serves in a fixed order: sent messages, shutdown, posted messages, the quit flag, a due timer,
// and only then sleep. Sent messages are handled inside and not returned. The result is 0 for
// WM_QUIT and 1 for anything else. Every wake-up starts over from the top, so an early one does no
// harm.
int LinuxDesktop::GetMessage(Message* out) {
  std::unique_lock lock(mutex_);
  auto self = OwnState();
  for (;;) {
    AnswerSent(lock, *self);
    if (stopping_) {
      *out = Message{WindowId{}, WM_QUIT, 0, 0};
      return 0;
    }
    while (!self->posted.empty()) {
      Message m = self->posted.front();
      self->posted.pop_front();
      if (m.window && !windows_.count(m.window.value)) continue;  // its window is gone
      *out = m;
      return m.message == WM_QUIT ? 0 : 1;  // however WM_QUIT was posted
    }
    if (self->quit) {
      // Reported once: the flag is cleared, so a later message loop on this thread does not end at
      // once.
      self->quit = false;
      *out = Message{WindowId{}, WM_QUIT, static_cast<WPARAM>(self->quitCode), 0};
      return 0;
    }
    // The earliest timer of this thread; it is due or tells how long to wait.
    auto best = timers_.end();
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
      if (it->second.owner != self->tid) continue;
      // The earliest due time wins, and between equal ones the timer that was set first.
      if (best == timers_.end() || it->second.due < best->second.due ||
          (it->second.due == best->second.due && it->second.sequence < best->second.sequence)) {
        best = it;
      }
    }
    const TimePoint now = SteadyClock::now();
    if (best != timers_.end() && best->second.due <= now) {
      // Counted from now, not from the missed due time, so late ticks do not pile up: a 1000 ms
      // timer noticed 2500 ms late gives one message and is next due 1000 ms from now.
      best->second.due = now + std::chrono::milliseconds(best->second.periodMs);
      *out = Message{WindowId{best->first.first}, WM_TIMER, best->first.second, 0};
      return 1;
    }
    if (best != timers_.end()) {
      const TimePoint due = best->second.due;  // a copy: the timer may be killed meanwhile
      self->wake.WaitUntil(lock, due);
    } else {
      self->wake.Wait(lock);
    }
  }
}

// The window is looked up again because it may have been destroyed between GetMessage and this
// call; the message is then dropped with result 0.
LRESULT LinuxDesktop::DispatchMessage(const Message& message) {
  Window* object = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (!message.window) return 0;
    auto it = windows_.find(message.window.value);
    if (it == windows_.end()) return 0;
    object = it->second.object;
  }
  BeforeHandler(message.message, message.wParam);
  return object->WindowProc(message.message, message.wParam, message.lParam);
}

// Called with the mutex free ahead of the procedure on all three delivery paths: the direct call,
// the queued send and the dispatch.
void LinuxDesktop::BeforeHandler(uint32_t message, WPARAM wParam) {
  // Nothing the service holds down may reach a locked or disconnected session: what
  // is held is let go before the window's own handling, whatever told of the lock.
  if (message == WM_WTSSESSION_CHANGE &&
      (wParam == WTS_SESSION_LOCK || wParam == WTS_CONSOLE_DISCONNECT) && sessionAwayHook_) {
    sessionAwayHook_();
  }
}

// Needs no wake-up: the flag belongs to the calling thread, which reads it in its next GetMessage.
void LinuxDesktop::PostQuitMessage(int exitCode) {
  std::lock_guard lock(mutex_);
  auto self = OwnState();
  self->quit = true;
  self->quitCode = exitCode;
}

LRESULT LinuxDesktop::DefWindowProc(WindowId window, uint32_t message, WPARAM, LPARAM) {
  if (message == WM_CLOSE) {
    // Takes effect only on the window's own thread, since DestroyWindow refuses any other.
    DestroyWindow(window);
    return 0;
  }
  if (message == WM_DEVICECHANGE) return 1;
  return 0;
}

uint64_t LinuxDesktop::SetTimer(WindowId window, uint64_t id, uint32_t periodMs) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(window.value);
  if (it == windows_.end()) return 0;
  // Setting the same window and id again restarts the existing timer with the new period and does
  // not add a second one.
  Timer& t = timers_[{window.value, id}];
  t.owner = it->second.owner;
  // With a period of 0 the timer would be due again at every look, and GetMessage would never get
  // to sleep.
  t.periodMs = periodMs == 0 ? 1 : periodMs;
  t.due = SteadyClock::now() + std::chrono::milliseconds(t.periodMs);
  t.sequence = ++timerSequence_;
  // The owner may be asleep until a later timer, or without any limit, and has to work out its
  // wait again.
  if (auto owner = threads_.find(t.owner); owner != threads_.end()) owner->second->wake.NotifyAll();
  return id;
}

bool LinuxDesktop::KillTimer(WindowId window, uint64_t id) {
  std::lock_guard lock(mutex_);
  return timers_.erase({window.value, id}) > 0;
}

bool LinuxDesktop::InSendMessage() {
  return inSend > 0;
}

uint32_t LinuxDesktop::RegisterWindowMessage(const std::u16string& name) {
  return messages_.Register(name);
}

bool LinuxDesktop::RegisterSessionNotification(WindowId window) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(window.value);
  if (it == windows_.end()) return false;
  // Session events go only to windows with this mark, whether they come from this process or over
  // the bus.
  it->second.session = true;
  return true;
}

bool LinuxDesktop::UnregisterSessionNotification(WindowId window) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(window.value);
  if (it == windows_.end() || !it->second.session) return false;
  it->second.session = false;
  return true;
}

bool LinuxDesktop::GetVersionEx(OsVersionInfo* info) {
  // The service's session handling follows the desktop generation it finds; this one
  // has per-session lock and unlock notifications, as the current desktops have.
  *info = OsVersionInfo{10, 0, 19045, VER_PLATFORM_WIN32_NT};
  return true;
}

// ------------------------------------------------------------------ broadcasts

void LinuxDesktop::BroadcastDeviceChange() {
  std::lock_guard lock(mutex_);
  if (stopping_) return;
  for (auto& [id, win] : windows_) {
    auto owner = threads_.find(win.owner);
    if (owner == threads_.end()) continue;
    // Queued as a send with neither waiter nor connection: the caller does not wait, yet the
    // windows see the change ahead of their posted messages.
    auto item = std::make_shared<SentItem>();
    item->window = id;
    item->message = WM_DEVICECHANGE;
    item->wParam = kDevicesChanged;
    owner->second->sent.push_back(item);
    owner->second->wake.NotifyAll();
  }
}

// Returns how many windows took the event, over all processes in the table. Windows of this
// process are served directly and skip the socket; for the others the receiving process checks the
// session mark. The lock is limited to the inner block, so that it is free during the exchange
// with another process.
int LinuxDesktop::BroadcastSessionEvent(uint32_t event) {
  int count = 0;
  for (const WindowEntry& e : table_.Read()) {
    {
      std::lock_guard lock(mutex_);
      if (auto it = windows_.find(e.id); it != windows_.end()) {
        if (it->second.session && PostLocal(e.id, WM_WTSSESSION_CHANGE, event, 1)) ++count;
        continue;
      }
    }
    BusDatagram d;
    d.kind = BusKind::Session;
    d.window = e.id;
    d.message = event;
    if (RequestAcknowledged(e.id, wire::EncodeBus(d))) ++count;
  }
  return count;
}

// Like BroadcastSessionEvent, but for the windows of this process only.
int LinuxDesktop::PostSessionEvent(uint32_t event) {
  std::lock_guard lock(mutex_);
  std::vector<uint32_t> targets;
  for (auto& [id, win] : windows_) {
    if (win.session) targets.push_back(id);
  }
  int count = 0;
  for (uint32_t id : targets) count += PostLocal(id, WM_WTSSESSION_CHANGE, event, 1) ? 1 : 0;
  return count;
}

bool LinuxDesktop::PostCloseByTitle(const std::u16string& title) {
  std::lock_guard lock(mutex_);
  bool any = false;
  std::vector<uint32_t> targets;
  for (auto& [id, win] : windows_) {
    if (text::EqualsIgnoreCase(win.title, title)) targets.push_back(id);
  }
  // PostLocal stands first in the expression, so it still runs for the remaining windows once
  // `any` is true.
  for (uint32_t id : targets) any = PostLocal(id, WM_CLOSE, 0, 0) || any;
  return any;
}

// ------------------------------------------------------------------ the bus side

namespace {

constexpr uint32_t kWmNcCreate = 0x0081;
constexpr uint32_t kWmNcDestroy = 0x0082;

// Messages that only the window system sends, as a window is made or ended: from
// another process they would run a window's start-up or shutdown a second time, or
// half of it, so they are refused.
bool OnlyTheWindowSystemSends(uint32_t message) {
  return message == WM_CREATE || message == WM_DESTROY || message == kWmNcCreate ||
         message == kWmNcDestroy;
}

}  // namespace

void LinuxDesktop::OnAccept(int listenFd) {
  // One wake-up may stand for several waiting connections, so it accepts until none is left.
  for (;;) {
    int fd = AcceptFrom(listenFd);
    if (fd < 0) return;
    if (!PeerIsSameUser(fd)) {
      close(fd);  // another user's process gets nothing
      continue;
    }
    reactor_.Add(fd,
                 [this](int connection, short, uint64_t token) { OnIncoming(connection, token); });
  }
}

// Serves one request per connection. A post or session event is acknowledged here as soon as it is
// queued; a send passes its connection to the item, and the window's thread replies from
// AnswerSent. A connection that closes or brings something unreadable is dropped without an
// answer.
void LinuxDesktop::OnIncoming(int fd, uint64_t token) {
  std::vector<uint8_t> bytes;
  Received r = ReceiveDatagram(fd, wire::kMaxBusDatagram, true, &bytes);
  if (r == Received::WouldBlock) return;
  std::optional<BusDatagram> request;
  if (r == Received::Datagram) request = wire::DecodeBus(bytes);
  if (!request) {
    reactor_.Remove(token);
    return;
  }
  auto answer = [&](BusKind kind, bool ok) {
    BusDatagram a;
    a.kind = kind;
    a.window = request->window;
    a.message = request->message;
    a.status = ok ? 1 : 0;
    SendDatagram(fd, wire::EncodeBus(a));
    reactor_.Remove(token);
  };
  switch (request->kind) {
    case BusKind::Post: {
      bool ok;
      {
        std::lock_guard lock(mutex_);
        ok = !stopping_ && request->message != WM_COPYDATA &&
             !OnlyTheWindowSystemSends(request->message) &&
             PostLocal(request->window, request->message, request->wParam, request->lParam);
      }
      answer(BusKind::Ack, ok);
      return;
    }
    case BusKind::Session: {
      bool ok = false;
      {
        std::lock_guard lock(mutex_);
        auto it = windows_.find(request->window);
        ok = !stopping_ && it != windows_.end() && it->second.session &&
             PostLocal(request->window, WM_WTSSESSION_CHANGE, request->message, 1);
      }
      answer(BusKind::Ack, ok);
      return;
    }
    case BusKind::Send: {
      std::unique_lock lock(mutex_);
      auto it = windows_.find(request->window);
      auto owner = it == windows_.end() ? threads_.end() : threads_.find(it->second.owner);
      if (stopping_ || owner == threads_.end() || OnlyTheWindowSystemSends(request->message)) {
        // Released before answering, so that the write to the other process does not hold up
        // threads of this one.
        lock.unlock();
        answer(BusKind::Reply, false);
        return;
      }
      auto item = std::make_shared<SentItem>();
      item->window = request->window;
      item->message = request->message;
      item->wParam = request->wParam;
      // A number from another process is never taken for an address.
      item->lParam = request->message == WM_COPYDATA ? 0 : request->lParam;
      item->hasCopyData = request->message == WM_COPYDATA && request->hasCopyData;
      item->copyDataTag = request->copyDataTag;
      item->copyData = std::move(request->copyData);
      // From here the connection belongs to the item and the reactor no longer watches it; if the
      // window's thread ends first, the item's destructor closes it and the sender's wait ends.
      item->replyFd = reactor_.Release(token);
      owner->second->sent.push_back(item);
      owner->second->wake.NotifyAll();
      return;
    }
    default:
      reactor_.Remove(token);
      return;
  }
}

}  // namespace q63::linux_backend
