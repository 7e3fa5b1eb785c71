/*
 * Simulates the operating system for the service inside one process, on virtual time. The Impl
 * object answers the platform calls from its own maps, guarded by the scheduler's mutex. A call
 * that has to wait parks the calling world thread with an optional deadline, then tests its
 * condition again after each wake. Window procedures are called with the mutex released, because
 * they call back into the same methods. The SimWorld methods are the test's side: they run the
 * scheduler, inject messages, events and failures, and add companions, which stand for other
 * programs and answer through a handler instead of a thread.
 */
#include "backends/sim/sim_world.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "platform/bytes.h"
#include "platform/code_pages.h"
#include "platform/driver_protocol.h"
#include "platform/keyboard_layouts.h"
#include "platform/text.h"
#include "platform/window.h"

namespace q63::sim {

using namespace q63::platform;
using text::ToUtf8;

namespace {
// How many sent messages the calling thread is answering, one inside another.
thread_local int inSend_ = 0;
}  // namespace

namespace {

std::string Hex(uint64_t v) {
  // Room for "0x", sixteen digits and the terminator, which is 19 characters for the largest
  // value.
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llX", static_cast<unsigned long long>(v));
  return buf;
}

// The lock for a query that only reads the world's state: not taken when the caller
// holds the baton (Scheduler::CallerHoldsBaton). The queries every key translation
// makes go this way.
std::unique_lock<std::mutex> ReadLock(Scheduler& s) {
  // The empty lock owns no mutex and its destructor does nothing, so callers are written the same
  // way in both cases.
  return s.CallerHoldsBaton() ? std::unique_lock<std::mutex>() : std::unique_lock(s.mutex());
}

std::u16string FileNameOf(const std::u16string& path) {
  // Either slash separates: "C:\dir/app.exe" gives "app.exe". A path without one is returned
  // whole, and one that ends in a separator gives an empty name.
  size_t cut = path.find_last_of(u"\\/");
  return cut == std::u16string::npos ? path : path.substr(cut + 1);
}

}  // namespace

std::vector<ReceivedMessage> Companion::Received(uint32_t message) const {
  std::vector<ReceivedMessage> out;
  // Posted and sent messages are both matched, in order of arrival; the `sent` field tells them
  // apart.
  for (const auto& m : received) {
    if (m.message == message) out.push_back(m);
  }
  return out;
}

// A message sent across threads, waiting for its answer.
struct SentItem {
  // The item is shared between sender and receiver through a shared_ptr, because a sender that
  // times out returns while the receiver still has it queued.
  WindowId window;
  uint32_t message = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
  // The controller value means that nobody is parked on the answer, so AnswerSent wakes no thread.
  uint32_t sender = Scheduler::kController;
  bool done = false;
  LRESULT result = 0;
};

// One object stands behind eight interfaces, so that a call on one sees the state of the others: a
// timer set through the desktop part, for example, ends a wait that the scheduler is timing.
struct SimWorld::Impl : Clock,
                        Threads,
                        Desktop,
                        DriverLink,
                        Input,
                        Processes,
                        Shell,
                        Libraries {
  explicit Impl(SimWorld& world) : w(world), s(world.scheduler_) {}

  SimWorld& w;
  Scheduler& s;

  // ---------------------------------------------------------------- threads
  struct Semaphore {
    int32_t count = 0;
    int32_t maximum = 0;
    // Closing sets this flag and keeps the entry, so a thread already in WaitForSingleObject still
    // finds the semaphore when it runs again.
    bool closed = false;
    // Thread ids to wake at the next release. A wait that timed out leaves its id behind; the
    // extra wake only makes that thread's current loop test its condition again.
    std::vector<uint32_t> waiters;
  };
  std::map<uint32_t, Semaphore> semaphores;
  uint32_t nextSemaphore = 0x500;
  // Open holders by name. The entry goes when the count reaches 0, so the name then counts as new
  // again.
  std::map<std::u16string, int> mutexes;
  std::map<uint32_t, std::u16string> mutexHandles;
  uint32_t nextMutex = 0x700;

  // A recursive lock built on the scheduler: an owner id and a depth, with blocked threads parked
  // rather than blocked in the host system. That lets the scheduler run another world thread,
  // which can then leave the section.
  class SimCriticalSection final : public CriticalSection {
   public:
    explicit SimCriticalSection(Scheduler& scheduler) : s_(scheduler) {}
    ~SimCriticalSection() override {
      // Whoever holds it would leave a section that no longer exists.
      if (depth_ != 0) {
        std::fprintf(stderr, "sim: a critical section was deleted while held\n");
        std::abort();
      }
    }
    void Enter() override {
      std::unique_lock lock(s_.mutex());
      uint32_t self = Self();
      // Leave wakes all waiters and hands the section to none of them. The first to run takes it,
      // and the others find an owner and must queue again.
      while (owner_ != 0 && owner_ != self) {
        // The controller has no world thread to park, so it can only enter a section that is free
        // or already its own.
        if (!s_.Current()) s_.NotInWorld("entering a held critical section");
        waiters_.push_back(self);
        s_.Park(lock, std::nullopt);
      }
      owner_ = self;
      ++depth_;
    }
    void Leave() override {
      std::unique_lock lock(s_.mutex());
      if (owner_ != Self() || depth_ == 0) {
        std::fprintf(stderr, "sim: a critical section was left by a thread that does not hold it\n");
        std::abort();
      }
      // Only the outermost Leave frees the section. After two Enters, the first Leave takes the
      // depth from 2 to 1 and wakes nobody.
      if (--depth_ == 0) {
        owner_ = 0;
        for (uint32_t id : waiters_) s_.Wake(id);
        waiters_.clear();
      }
    }

   private:
    uint32_t Self() const {
      SimThread* t = s_.Current();
      // The controller needs a number of its own because 0 in owner_ means free.
      return t ? t->id : 0xFFFFFFFFu;  // the controller may take a free section
    }
    Scheduler& s_;
    uint32_t owner_ = 0;
    int depth_ = 0;
    std::vector<uint32_t> waiters_;
  };

  // Clock
  void Sleep(uint32_t ms) override {
    std::unique_lock lock(s.mutex());
    if (!s.Current()) s.NotInWorld("Sleep");
    // A zero sleep gives other threads a turn without setting a wake time.
    if (ms == 0) {
      s.Yield(lock);
      return;
    }
    // The end is fixed once, before the loop. A wake for another reason, such as a posted message,
    // then leads to parking for the remainder and not for the full time again.
    uint64_t until = s.now() + ms;
    while (s.now() < until) s.Park(lock, until);
  }
  uint64_t NowMs() override { return s.now(); }
  void SleepUntil(uint64_t deadlineMs) override {
    std::unique_lock lock(s.mutex());
    if (!s.Current()) s.NotInWorld("SleepUntil");
    while (s.now() < deadlineMs) s.Park(lock, deadlineMs);
  }

  // Threads
  ThreadHandle CreateThread(std::function<uint32_t()> body, ThreadId* id) override {
    // Thread handle and thread id are the same number, so the handle can go straight to the
    // scheduler's Find.
    uint32_t tid = s.Spawn("", std::move(body));
    if (id) *id = ThreadId{tid};
    w.journal_.Add("thread", "create t" + std::to_string(tid));
    return ThreadHandle{tid};
  }
  // Nothing is released here: the scheduler's record of the thread is not touched, and the result
  // only says whether the handle was non-null.
  bool CloseThread(ThreadHandle thread) override { return static_cast<bool>(thread); }
  uint32_t WaitForThread(ThreadHandle thread, uint32_t timeoutMs) override {
    std::unique_lock lock(s.mutex());
    std::optional<uint64_t> deadline;
    // The deadline is in virtual milliseconds. With INFINITE it stays empty, and Park gets no time
    // limit.
    if (timeoutMs != INFINITE) deadline = s.now() + timeoutMs;
    for (;;) {
      SimThread* t = s.Find(thread.value);
      if (!t) return WAIT_FAILED;
      // Tested before the deadline, so a timeout of 0 works as a poll and still reports a thread
      // that has already finished.
      if (t->state == SimThread::State::Finished) return WAIT_OBJECT_0;
      if (deadline && s.now() >= *deadline) return WAIT_TIMEOUT;
      SimThread* self = s.Current();
      if (!self) s.NotInWorld("WaitForThread");
      // Registered under the same hold of the lock that Park is entered with, so the thread cannot
      // finish unnoticed in between. It is repeated each round because a wake may have had another
      // cause.
      s.WakeWhenFinished(thread.value, self->id);
      s.Park(lock, deadline);
    }
  }
  ThreadId CurrentThreadId() override {
    SimThread* t = s.Current();
    return t ? ThreadId{t->id} : ThreadId{};
  }
  SemaphoreHandle CreateSemaphore(int32_t initialCount, int32_t maximumCount) override {
    std::lock_guard lock(s.mutex());
    if (initialCount < 0 || maximumCount <= 0 || initialCount > maximumCount) return {};
    uint32_t h = nextSemaphore++;
    semaphores[h] = Semaphore{initialCount, maximumCount, false, {}};
    return SemaphoreHandle{h};
  }
  // The caller must hold the scheduler's mutex; ReleaseSemaphore and SignalEvent both take it
  // first.
  bool ReleaseLocked(uint32_t h, int32_t count) {
    auto it = semaphores.find(h);
    if (it == semaphores.end() || it->second.closed || count <= 0) return false;
    Semaphore& sem = it->second;
    // Written as a subtraction so that the sum cannot overflow. With a maximum of 10 and a count
    // of 8, releasing 3 compares 8 with 7 and fails, and the count stays at 8.
    if (sem.count > sem.maximum - count) return false;
    sem.count += count;
    // All waiters are woken, even for a single unit. Those that find the count back at 0 add
    // themselves again and park.
    for (uint32_t id : sem.waiters) s.Wake(id);
    sem.waiters.clear();
    return true;
  }
  bool ReleaseSemaphore(SemaphoreHandle semaphore, int32_t count) override {
    std::lock_guard lock(s.mutex());
    return ReleaseLocked(semaphore.value, count);
  }
  uint32_t WaitForSingleObject(SemaphoreHandle semaphore, uint32_t timeoutMs) override {
    std::unique_lock lock(s.mutex());
    SimThread* self = s.Current();
    std::optional<uint64_t> deadline;
    if (timeoutMs != INFINITE) deadline = s.now() + timeoutMs;
    for (bool first = true;; first = false) {
      // Looked up anew each round, since other threads can change the map and the semaphore while
      // this one is parked.
      auto it = semaphores.find(semaphore.value);
      if (it == semaphores.end()) return WAIT_FAILED;
      Semaphore& sem = it->second;
      if (first && sem.closed) return WAIT_FAILED;  // a closed handle cannot be waited on
      // The count is tested before the deadline and before the check for a world thread. A timeout
      // of 0 can therefore take a free unit, and so can the controller, which must not park.
      if (sem.count > 0) {
        --sem.count;
        return WAIT_OBJECT_0;
      }
      if (deadline && s.now() >= *deadline) return WAIT_TIMEOUT;
      if (!self) s.NotInWorld("WaitForSingleObject");
      sem.waiters.push_back(self->id);
      s.Park(lock, deadline);
    }
  }
  bool CloseSemaphore(SemaphoreHandle semaphore) override {
    std::lock_guard lock(s.mutex());
    auto it = semaphores.find(semaphore.value);
    // A closed semaphore refuses releases too, so a thread still waiting on it with a count of 0
    // can only leave by its timeout.
    if (it == semaphores.end() || it->second.closed) return false;
    // A thread already waiting keeps waiting on the object; the handle is gone.
    it->second.closed = true;
    return true;
  }
  std::unique_ptr<CriticalSection> CreateCriticalSection() override {
    return std::make_unique<SimCriticalSection>(s);
  }
  MutexHandle CreateNamedMutex(const std::u16string& name, bool* alreadyExisted) override {
    std::lock_guard lock(s.mutex());
    // Indexing makes a new name with 0 holders, which reads as not existing before. After
    // HoldMutex the count is already 1, so the caller is told that the mutex existed, and the
    // count becomes 2.
    int& holders = mutexes[name];
    if (alreadyExisted) *alreadyExisted = holders > 0;
    ++holders;
    uint32_t h = nextMutex++;
    mutexHandles[h] = name;
    return MutexHandle{h};
  }
  bool CloseMutex(MutexHandle mutex) override {
    std::lock_guard lock(s.mutex());
    auto it = mutexHandles.find(mutex.value);
    if (it == mutexHandles.end()) return false;
    // Only this handle's share is taken off. While another holder remains, the name stays and the
    // next CreateNamedMutex still reports it as existing.
    if (--mutexes[it->second] <= 0) mutexes.erase(it->second);
    mutexHandles.erase(it);
    return true;
  }

  // ---------------------------------------------------------------- desktop
  struct Win {
    uint32_t owner = 0;  // world thread, or the companion's fake thread
    // Set for windows of world threads and null for companions, where the next field is set
    // instead. The delivery code picks its path by these two.
    Window* object = nullptr;
    Companion* companion = nullptr;
    std::u16string className;
    std::u16string title;
    // DestroyWindow and CloseCompanion clear this instead of erasing the entry; FindWin then
    // treats the window as missing.
    bool alive = true;
  };
  std::map<uint32_t, Win> windows;
  uint32_t nextWindow = 0x10010;
  struct Timer {
    uint32_t owner = 0;
    uint32_t period = 0;
    uint64_t due = 0;
    // Order of setting, used to choose between timers that are due at the same millisecond.
    uint64_t seq = 0;
  };
  // Keyed by window id and timer id, so two windows can use the same timer id independently.
  std::map<std::pair<uint32_t, uint64_t>, Timer> timers;
  uint64_t timerSeq = 0;
  std::map<std::u16string, uint32_t> registeredMessages;
  // Windows gives registered messages numbers from 0xC000 up, clear of the WM_USER and WM_APP
  // ranges.
  uint32_t nextRegistered = 0xC000;
  std::set<uint32_t> sessionWindows;
  OsVersionInfo version{10, 0, 19045, VER_PLATFORM_WIN32_NT};
  std::vector<std::unique_ptr<Companion>> companions;
  // Companion thread ids have no scheduler thread behind them; they only fill the owner field and
  // the answer of GetWindowThreadProcessId.
  uint32_t nextFakeThread = 0x7000;
  WindowId foreground;
  std::map<uint32_t, std::u16string> processes;  // pid -> exe
  std::map<uint32_t, std::vector<std::u16string>> otherNames;  // pid -> other names
  // Layouts for ids that are not world threads. SetKeyboardLayout and LayoutOf divide the ids
  // between this map and the thread records in the same way.
  std::map<uint32_t, KeyboardLayout> foreignLayouts;

  Win* FindWin(WindowId id) {
    if (!id) return nullptr;  // window ids start at 0x10010: the null handle names none
    auto it = windows.find(id.value);
    return it == windows.end() || !it->second.alive ? nullptr : &it->second;
  }
  std::string Label(WindowId id) {
    Win* win = FindWin(id);
    // A window that is gone can only be named by its number, so lines about it must be written
    // before it is marked dead if they are to show the title.
    if (!win) return Hex(id.value);
    if (!win->title.empty()) return ToUtf8(win->title);
    return ToUtf8(win->className);
  }
  std::string ThreadLabel(uint32_t id) {
    SimThread* t = s.Find(id);
    return t ? t->name : "t" + std::to_string(id);
  }

  WindowId CreateWindow(Window* owner, const std::u16string& className,
                        const std::u16string& title) override {
    WindowId id;
    {
      std::lock_guard lock(s.mutex());
      SimThread* self = s.Current();
      if (!self || !owner) return {};
      id = WindowId{nextWindow++};
      // Entered in the map before WM_CREATE is handled, so the procedure can already use its own
      // id, for instance to set a timer.
      windows[id.value] = Win{self->id, owner, nullptr, className, title, true};
    }
    w.journal_.Add("window", "create class=\"" + ToUtf8(className) + "\" title=\"" +
                                 ToUtf8(title) + "\"");
    owner->AttachId(id);
    // An answer of -1 to WM_CREATE refuses the window. Its entry is erased outright, the object
    // loses its id, and neither WM_DESTROY nor PostNcDestroy follows.
    if (owner->WindowProc(WM_CREATE, 0, 0) == -1) {
      std::lock_guard lock(s.mutex());
      windows.erase(id.value);
      owner->DetachId();
      return {};
    }
    return id;
  }

  bool DestroyWindow(WindowId id) override {
    Window* object = nullptr;
    {
      std::lock_guard lock(s.mutex());
      Win* win = FindWin(id);
      SimThread* self = s.Current();
      // Only the thread that made a window can destroy it. Companion windows have no object and
      // are refused as well; CloseCompanion ends those.
      if (!win || !win->object || !self || win->owner != self->id) return false;
      object = win->object;
    }
    w.journal_.Add("window", "destroy \"" + Label(id) + "\"");
    // The window still counts as alive here, so the procedure can kill its timers and unregister
    // its notifications by id.
    object->WindowProc(WM_DESTROY, 0, 0);
    {
      std::lock_guard lock(s.mutex());
      // Looked up again because the lock was released during WM_DESTROY and the earlier pointer
      // may no longer describe a live window.
      if (Win* win = FindWin(id)) win->alive = false;
      // A timer left behind would keep giving GetMessage a wake time and WM_TIMER messages for a
      // window that is gone.
      for (auto it = timers.begin(); it != timers.end();) {
        it = it->first.first == id.value ? timers.erase(it) : std::next(it);
      }
      sessionWindows.erase(id.value);
    }
    object->DetachId();
    // This must stay the last use of the object: its id is detached by now, and nothing here
    // touches it afterwards, so it may delete itself in this call.
    object->PostNcDestroy();
    return true;
  }

  bool IsWindow(WindowId id) override {
    std::lock_guard lock(s.mutex());
    return FindWin(id) != nullptr;
  }

  WindowId FindWindow(const std::u16string* className, const std::u16string* title) override {
    std::lock_guard lock(s.mutex());
    // Ids are handed out in rising order and the map is sorted by id, so the oldest live match
    // wins. A null class name or title matches anything.
    for (auto& [id, win] : windows) {
      if (!win.alive) continue;
      if (className && !text::EqualsIgnoreCase(*className, win.className)) continue;
      if (title && !text::EqualsIgnoreCase(*title, win.title)) continue;
      return WindowId{id};
    }
    return {};
  }

  ThreadId GetWindowThreadProcessId(WindowId id, uint32_t* processId) override {
    const auto lock = ReadLock(s);
    Win* win = FindWin(id);
    if (!win) {
      if (processId) *processId = 0;
      return {};
    }
    // World windows report the service's own process id, whichever thread owns them.
    if (processId) *processId = win->companion ? win->companion->processId : kServiceProcessId;
    return ThreadId{win->owner};
  }

  // Delivers to a companion: recorded, journaled, handled on the caller's thread.
  LRESULT ToCompanion(Companion* c, bool sent, uint32_t message, WPARAM wParam, LPARAM lParam) {
    ReceivedMessage m;
    m.time = s.now();
    m.sent = sent;
    m.message = message;
    m.wParam = wParam;
    m.lParam = lParam;
    std::string line = std::string(sent ? "send " : "post ") + std::to_string(message);
    if (message == WM_COPYDATA && lParam != 0) {
      const auto* cds = reinterpret_cast<const CopyDataStruct*>(lParam);
      const auto* data = static_cast<const uint8_t*>(cds->lpData);
      // The bytes are copied because the sender's WM_COPYDATA block is only valid during the call,
      // while the record is read much later.
      if (data) m.copyData.assign(data, data + cds->cbData);
      m.copyDataTag = cds->dwData;
      line = "send WM_COPYDATA dwData=" + std::to_string(cds->dwData) +
             " bytes=" + std::to_string(cds->cbData);
    } else {
      line += " w=" + std::to_string(wParam) + " l=" + std::to_string(lParam);
    }
    // Recorded before the handler runs, so a handler that looks at the list finds the current
    // message there. It works on the separate `m`, which stays valid if the list grows.
    c->received.push_back(m);
    LRESULT result = c->handler ? c->handler(m) : 0;
    if (sent && message != WM_COPYDATA) line += " -> " + std::to_string(result);
    // Added after the handler returns, so journal lines written by the handler come before the
    // line for the message that caused them.
    w.journal_.Add(c->name, line);
    return result;
  }

  bool PostMessage(WindowId id, uint32_t message, WPARAM wParam, LPARAM lParam) override {
    Companion* companion = nullptr;
    {
      std::lock_guard lock(s.mutex());
      Win* win = FindWin(id);
      if (!win) return false;
      if (win->companion) {
        companion = win->companion;
      } else {
        SimThread* owner = s.Find(win->owner);
        // A finished thread never reads its queue again, so the post fails as it does for a
        // missing window.
        if (!owner || owner->state == SimThread::State::Finished) return false;
        owner->posted.push_back(Message{id, message, wParam, lParam});
        s.Wake(owner->id);
      }
    }
    // The companion is called only after the lock is released, because its handler may call back
    // into the world; the one in StartOsd closes its companion, which takes the same mutex.
    if (companion) {
      ToCompanion(companion, false, message, wParam, lParam);
    } else {
      w.journal_.Add("post", "\"" + Label(id) + "\" " + std::to_string(message) + " w=" +
                                 Hex(wParam) + " l=" + Hex(static_cast<uint64_t>(lParam)));
    }
    return true;
  }

  bool PostThreadMessage(ThreadId thread, uint32_t message, WPARAM wParam,
                         LPARAM lParam) override {
    {
      std::lock_guard lock(s.mutex());
      SimThread* t = s.Find(thread.value);
      if (!t || t->state == SimThread::State::Finished) return false;
      // The null window id makes this a thread message: GetMessage returns it without a window
      // check, and DispatchMessage answers it with 0 and calls no procedure.
      t->posted.push_back(Message{WindowId{}, message, wParam, lParam});
      s.Wake(t->id);
    }
    w.journal_.Add("post", "thread " + ThreadLabel(thread.value) + " " + std::to_string(message) +
                               " w=" + Hex(wParam) + " l=" + Hex(static_cast<uint64_t>(lParam)));
    return true;
  }

  // Answers the sent messages waiting for the calling thread. Lock held on entry
  // and exit; released around each window procedure.
  void AnswerSent(std::unique_lock<std::mutex>& lock, SimThread* self) {
    // Takes the oldest message first and reads the queue afresh each round, since more can arrive
    // while a procedure runs with the lock released.
    while (!self->sent.empty()) {
      std::shared_ptr<SentItem> item = self->sent.front();
      self->sent.pop_front();
      Win* win = FindWin(item->window);
      // If the window was destroyed after the message was queued, the answer is 0 and the item is
      // still marked done; otherwise its sender would wait on.
      Window* object = win ? win->object : nullptr;
      lock.unlock();
      // A counter and not a flag: a procedure may itself send and, while it waits, answer another
      // message. The depth is then 2, and InSendMessage must stay true when the inner one ends.
      ++inSend_;
      LRESULT result = object ? object->WindowProc(item->message, item->wParam, item->lParam) : 0;
      --inSend_;
      lock.lock();
      item->result = result;
      item->done = true;
      if (item->sender != Scheduler::kController) s.Wake(item->sender);
    }
  }

  // Takes one of three paths: a companion's handler or a window of the calling thread is called
  // directly, and a window of another thread gets a queued item that the sender waits for. Only
  // the third can time out. False means that no answer came, and `result` is then untouched.
  bool SendInternal(WindowId id, uint32_t message, WPARAM wParam, LPARAM lParam,
                    std::optional<uint32_t> timeoutMs, LRESULT* result) {
    std::unique_lock lock(s.mutex());
    Win* win = FindWin(id);
    if (!win) return false;
    if (win->companion) {
      Companion* c = win->companion;
      lock.unlock();
      LRESULT r = ToCompanion(c, true, message, wParam, lParam);
      if (result) *result = r;
      return true;
    }
    SimThread* self = s.Current();
    if (!self) s.NotInWorld("SendMessage");
    // A thread sending to its own window must not queue, as it would wait for itself. The direct
    // call does not raise inSend_, so InSendMessage does not count it.
    if (win->owner == self->id) {
      Window* object = win->object;
      lock.unlock();
      LRESULT r = object->WindowProc(message, wParam, lParam);
      if (result) *result = r;
      return true;
    }
    SimThread* owner = s.Find(win->owner);
    if (!owner || owner->state == SimThread::State::Finished) return false;
    auto item = std::make_shared<SentItem>();
    item->window = id;
    item->message = message;
    item->wParam = wParam;
    item->lParam = lParam;
    item->sender = self->id;
    owner->sent.push_back(item);
    s.Wake(owner->id);
    std::optional<uint64_t> deadline;
    if (timeoutMs) deadline = s.now() + *timeoutMs;
    for (;;) {
      // A waiting sender keeps answering what is sent to it. Without this, two threads sending to
      // each other would both stay parked.
      AnswerSent(lock, self);
      // Tested before the deadline, so an answer that arrives exactly at the time limit still
      // counts.
      if (item->done) break;
      if (deadline && s.now() >= *deadline) {
        // Abandoned: the receiver still answers it later, nobody waits.
        item->sender = Scheduler::kController;
        return false;
      }
      s.Park(lock, deadline);
    }
    if (result) *result = item->result;
    return true;
  }

  LRESULT SendMessage(WindowId id, uint32_t message, WPARAM wParam, LPARAM lParam) override {
    LRESULT result = 0;
    // A failed send leaves the initial 0, so the caller cannot tell a missing window from an
    // answer of 0; SendMessageTimeout reports the difference.
    SendInternal(id, message, wParam, lParam, std::nullopt, &result);
    return result;
  }

  bool SendMessageTimeout(WindowId id, uint32_t message, WPARAM wParam, LPARAM lParam,
                          uint32_t timeoutMs, LRESULT* result) override {
    return SendInternal(id, message, wParam, lParam, timeoutMs, result);
  }

  // Serves one source at a time, in a fixed order: sent messages are answered first, then come
  // posted ones, then the quit flag, then a due timer. If there is none, the thread parks until
  // its nearest timer or a wake, and starts again from the top.
  int GetMessage(Message* out) override {
    std::unique_lock lock(s.mutex());
    SimThread* self = s.Current();
    if (!self) s.NotInWorld("GetMessage");
    for (;;) {
      AnswerSent(lock, self);
      while (!self->posted.empty()) {
        Message m = self->posted.front();
        self->posted.pop_front();
        if (m.window && !FindWin(m.window)) continue;  // its window is gone
        *out = m;
        return m.message == WM_QUIT ? 0 : 1;  // however WM_QUIT was posted
      }
      // The quit flag is read only once the posted queue is empty, so messages posted before or
      // even after PostQuitMessage are still delivered first. It is cleared here and so reported
      // once.
      if (self->quitPosted) {
        self->quitPosted = false;
        *out = Message{WindowId{}, WM_QUIT, static_cast<WPARAM>(self->quitCode), 0};
        return 0;
      }
      // The earliest timer of this thread that is due.
      std::optional<uint64_t> nextDue;
      decltype(timers)::iterator best = timers.end();
      for (auto it = timers.begin(); it != timers.end(); ++it) {
        if (it->second.owner != self->id) continue;
        // `best` is read only when nextDue is set, and by then it points at a real timer. Of two
        // timers both due at 100, the one set first is taken.
        if (!nextDue || it->second.due < *nextDue ||
            (it->second.due == *nextDue && it->second.seq < best->second.seq)) {
          nextDue = it->second.due;
          best = it;
        }
      }
      if (best != timers.end() && best->second.due <= s.now()) {
        // The next tick counts from the moment of delivery. A timer with period 50 that was due at
        // 100 but is read at 130 fires next at 180; missed ticks are not made up.
        best->second.due = s.now() + best->second.period;
        *out = Message{WindowId{best->first.first}, WM_TIMER, best->first.second, 0};
        return 1;
      }
      self->waitingForMessage = true;
      // With no timer on this thread nextDue is empty, and only a wake from a post, a send or a
      // new timer ends the wait.
      s.Park(lock, nextDue);
      self->waitingForMessage = false;
    }
  }

  LRESULT DispatchMessage(const Message& message) override {
    Window* object = nullptr;
    {
      std::lock_guard lock(s.mutex());
      if (!message.window) return 0;
      Win* win = FindWin(message.window);
      if (!win || !win->object) return 0;
      // The object pointer is taken out under the lock and called after its release, since the
      // procedure will lock again for its own calls.
      object = win->object;
    }
    return object->WindowProc(message.message, message.wParam, message.lParam);
  }

  void PostQuitMessage(int exitCode) override {
    std::lock_guard lock(s.mutex());
    SimThread* self = s.Current();
    if (!self) return;
    // Sets a flag instead of queueing a message, which is how GetMessage can hold it back until
    // the posted queue is empty.
    self->quitPosted = true;
    self->quitCode = exitCode;
  }

  LRESULT DefWindowProc(WindowId id, uint32_t message, WPARAM, LPARAM) override {
    if (message == WM_CLOSE) {
      DestroyWindow(id);
      return 0;
    }
    // For WM_DEVICECHANGE, TRUE grants the request, so a window that does not handle the message
    // does not veto a device removal.
    if (message == WM_DEVICECHANGE) return 1;
    return 0;
  }

  uint64_t SetTimer(WindowId id, uint64_t timerId, uint32_t periodMs) override {
    {
      std::lock_guard lock(s.mutex());
      Win* win = FindWin(id);
      if (!win || win->companion) return 0;
      // Setting an id that the window already uses restarts that timer with the new period and
      // gives it a new place in the tie order.
      Timer& t = timers[{id.value, timerId}];
      t.owner = win->owner;
      // A period of 0 becomes 1 ms. Otherwise the timer would be due again the moment it was
      // delivered, and its thread would never park to let the clock move on. The journal line
      // shows the period as requested.
      t.period = periodMs == 0 ? 1 : periodMs;
      t.due = s.now() + t.period;
      t.seq = ++timerSeq;
      SimThread* self = s.Current();
      // The owner may be parked with a later wake time, or none, worked out before this timer
      // existed. Waking it makes GetMessage compute the time again. When the owner itself sets the
      // timer, its next GetMessage does so anyway.
      if (!self || self->id != win->owner) s.Wake(win->owner);
    }
    w.journal_.Add("timer", "set \"" + Label(id) + "\" id=" + std::to_string(timerId) +
                                " period=" + std::to_string(periodMs));
    return timerId;
  }

  bool KillTimer(WindowId id, uint64_t timerId) override {
    bool existed;
    {
      std::lock_guard lock(s.mutex());
      // Erasing the entry is enough: WM_TIMER is made when GetMessage finds a timer due and never
      // waits in the posted queue.
      existed = timers.erase({id.value, timerId}) > 0;
    }
    w.journal_.Add("timer", "kill \"" + Label(id) + "\" id=" + std::to_string(timerId) +
                                (existed ? "" : " (not set)"));
    return existed;
  }

  bool InSendMessage() override { return inSend_ > 0; }

  uint32_t RegisterWindowMessage(const std::u16string& name) override {
    std::lock_guard lock(s.mutex());
    auto it = registeredMessages.find(name);
    // A name keeps its first number for the life of the world, so all who register the same text
    // share one message. The comparison is exact, including case.
    if (it != registeredMessages.end()) return it->second;
    uint32_t number = nextRegistered++;
    registeredMessages[name] = number;
    return number;
  }

  bool RegisterSessionNotification(WindowId id) override {
    bool registered = false;
    {
      std::lock_guard lock(s.mutex());
      if (!FindWin(id)) return false;
      // Counts down to success: with 2 set, the first two registrations of a live window fail and
      // the third works, which lets a test follow the retry path. A missing window does not use
      // one up.
      if (w.failSessionRegistrations_ > 0) {
        --w.failSessionRegistrations_;
      } else {
        sessionWindows.insert(id.value);
        registered = true;
      }
    }
    w.journal_.Add("session", "register \"" + Label(id) + "\"" + (registered ? "" : " failed"));
    return registered;
  }

  bool UnregisterSessionNotification(WindowId id) override {
    bool was;
    {
      std::lock_guard lock(s.mutex());
      was = sessionWindows.erase(id.value) > 0;
    }
    w.journal_.Add("session", "unregister \"" + Label(id) + "\"");
    return was;
  }

  bool GetVersionEx(OsVersionInfo* info) override {
    std::lock_guard lock(s.mutex());
    *info = version;
    return true;
  }

  // ---------------------------------------------------------------- driver
  struct Open {
    // Closed handles stay in the map so that their later use can be told apart from a number that
    // was never issued.
    bool closed = false;
  };
  std::map<uint32_t, Open> driverHandles;
  uint32_t nextDriverHandle = 0x90;
  // Misuse of driver handles and library entry points collects here for the test to read through
  // violations().
  std::vector<std::string> violations;

  DriverHandle CreateFile(const std::u16string& path, uint32_t, uint32_t, uint32_t,
                          long* lastError) override {
    long error = ERROR_SUCCESS;
    bool ok = false;
    // The virtual mouse is the only device: any other path fails with ERROR_FILE_NOT_FOUND before
    // the mouse is asked.
    if (path == driver::kDevicePath) {
      ok = w.mouse_->Open(&error);
    } else {
      error = ERROR_FILE_NOT_FOUND;
    }
    if (lastError) *lastError = ok ? ERROR_SUCCESS : error;
    if (!ok) {
      w.journal_.Add("driver", "open " + ToUtf8(path) + " failed error=" + std::to_string(error));
      return {};
    }
    uint32_t h;
    {
      std::lock_guard lock(s.mutex());
      h = nextDriverHandle++;
      driverHandles[h] = Open{};
    }
    w.journal_.Add("driver", "open " + ToUtf8(path) + " handle=" + Hex(h));
    return DriverHandle{h};
  }

  static const char* IoctlName(uint32_t code) {
    switch (code) {
      case driver::IOCTL_REGISTER_EVENT: return "IOCTL_REGISTER_EVENT";
      case driver::IOCTL_RELEASE: return "IOCTL_RELEASE";
      case driver::IOCTL_READ_EVENT: return "IOCTL_READ_EVENT";
      case driver::IOCTL_SET_FILTER: return "IOCTL_SET_FILTER";
      case driver::IOCTL_SEND_REPORT: return "IOCTL_SEND_REPORT";
      case driver::IOCTL_QUERY_REPORT: return "IOCTL_QUERY_REPORT";
      case driver::IOCTL_SET_AUX_BLOCK: return "IOCTL_SET_AUX_BLOCK";
      case driver::IOCTL_QUERY_PLUG: return "IOCTL_QUERY_PLUG";
      default: return nullptr;
    }
  }

  bool DeviceIoControl(DriverHandle handle, uint32_t code, std::span<const uint8_t> in,
                       std::span<uint8_t> out, uint32_t* bytesReturned) override {
    const char* name = IoctlName(code);
    // An unlisted code is still passed to the mouse; only its name in the journal falls back to
    // the hex number.
    std::string codeName = name ? name : Hex(code);
    std::string bug;
    {
      std::lock_guard lock(s.mutex());
      auto it = driverHandles.find(handle.value);
      // A bad handle never reaches the mouse. It is kept as a violation and also journaled under
      // "BUG", so it shows up in sequence with the calls around it.
      if (it == driverHandles.end() || it->second.closed) {
        bug = codeName + " on " + (it == driverHandles.end() ? "an unknown" : "a closed") +
              " handle " + Hex(handle.value);
        violations.push_back(bug);
      }
    }
    if (!bug.empty()) {
      if (bytesReturned) *bytesReturned = 0;
      w.journal_.Add("BUG", bug);
      return false;
    }
    bool ok = w.mouse_->Control(code, in, out, bytesReturned);
    std::string line;
    if (code == driver::IOCTL_SEND_REPORT || code == driver::IOCTL_QUERY_REPORT) {
      mouse::ReceivedReport r;
      if (mouse::VirtualMouse::ParseReport(in, &r)) {
        line = std::string(mouse::VirtualMouse::CommandName(r.command)) +
               " value=" + std::to_string(r.value) + " store=" + std::to_string(r.store);
        // A query's line leaves out the payload length, as does a report without a payload; only a
        // report that carries one states it.
        bool valueOnly = r.payloadLength == 0 ||
                         code == driver::IOCTL_QUERY_REPORT;
        if (!valueOnly) line += " length=" + std::to_string(r.payloadLength);
        // The size check covers the read of payload[1]; a shorter payload simply gets no stage in
        // the line.
        if (r.command == driver::CMD_WRITE_DPI_STATE && r.payload.size() > 1) {
          line += " stage=" + std::to_string(r.payload[1]);
        }
        if (code == driver::IOCTL_QUERY_REPORT && ok && out.size() >= 2) {
          line += " -> " + std::to_string(out[0]) + "," + std::to_string(out[1]);
        }
      } else {
        line = "malformed size=" + std::to_string(in.size());
      }
      if (!ok) line += " failed";
      w.journal_.Add(code == driver::IOCTL_SEND_REPORT ? "report" : "query", line);
      return ok;
    }
    line = codeName;
    if (code == driver::IOCTL_SET_FILTER && in.size() == driver::kFilterBlockSize) {
      bool active = in[0] != 0;
      line += active ? " active mask=" + Hex(bytes::GetU32LE(in, driver::filter::kButtonMask))
                     : " inactive";
    } else if (code == driver::IOCTL_QUERY_PLUG && ok && out.size() == 4) {
      line += " -> " + std::to_string(bytes::GetU32LE(out, 0));
    } else if (code == driver::IOCTL_READ_EVENT) {
      // Having no event to read is an ordinary outcome, so it is written as "-> none", and the
      // check below leaves this code out of the " failed" suffix.
      line += ok && out.size() == 4 ? " -> " + Hex(bytes::GetU32LE(out, 0)) : " -> none";
    }
    if (!ok && code != driver::IOCTL_READ_EVENT) line += " failed";
    w.journal_.Add("ioctl", line);
    return ok;
  }

  bool CloseHandle(DriverHandle handle) override {
    {
      std::lock_guard lock(s.mutex());
      auto it = driverHandles.find(handle.value);
      // A second close, or one of an unknown number, is a violation and returns before the mouse
      // is told, so one open handle leads to at most one Close.
      if (it == driverHandles.end() || it->second.closed) {
        violations.push_back("CloseHandle of a closed handle " + Hex(handle.value));
        return false;
      }
      it->second.closed = true;
    }
    w.mouse_->Close();
    w.journal_.Add("driver", "close handle=" + Hex(handle.value));
    return true;
  }

  // ---------------------------------------------------------------- input
  void KeybdEvent(uint8_t virtualKey, uint8_t scan, uint32_t flags, uint64_t extra) override {
    // Injected keys are only written down. No key state changes and no window receives a message,
    // so tests check the journal.
    w.journal_.Add("key", "vk=" + Hex(virtualKey) + " scan=" + Hex(scan) + " flags=" +
                              std::to_string(flags) + (extra ? " extra=" + Hex(extra) : ""));
  }
  void MouseEvent(uint32_t flags, int32_t dx, int32_t dy, int32_t data, uint64_t extra) override {
    std::string line = "flags=" + Hex(flags) + " data=" + std::to_string(data);
    if (dx || dy) line += " dx=" + std::to_string(dx) + " dy=" + std::to_string(dy);
    if (extra) line += " extra=" + Hex(extra);
    w.journal_.Add("mouse-input", line);
  }
  uint64_t GetMessageExtraInfo() override { return w.extraInfo_; }
  KeyboardLayout LayoutOf(uint32_t thread) {
    const auto lock = ReadLock(s);
    // The controller (0) is no world thread; it may still have been given a layout.
    if (thread != Scheduler::kController) {
      // A world thread ends the search here, with the United States layout if none was set; only
      // other ids go on to foreignLayouts.
      if (SimThread* t = s.Find(thread)) return t->layout ? t->layout : layouts::kUnitedStates;
    }
    if (foreignLayouts.empty()) return layouts::kUnitedStates;
    auto it = foreignLayouts.find(thread);
    return it == foreignLayouts.end() ? layouts::kUnitedStates : it->second;
  }
  uint32_t MapVirtualKey(uint32_t code, uint32_t mapType) override {
    SimThread* self = s.Current();
    // Uses the layout of the calling thread, or the one stored under 0 when the controller calls.
    return layouts::MapVirtualKeyEx(code, mapType, LayoutOf(self ? self->id : 0));
  }
  uint32_t MapVirtualKeyEx(uint32_t code, uint32_t mapType, KeyboardLayout layout) override {
    return layouts::MapVirtualKeyEx(code, mapType, layout);
  }
  KeyboardLayout GetKeyboardLayout(ThreadId thread) override {
    if (!thread) {
      SimThread* self = s.Current();
      return LayoutOf(self ? self->id : 0);
    }
    return LayoutOf(thread.value);
  }

  // ---------------------------------------------------------------- processes
  WindowId GetForegroundWindow() override {
    const auto lock = ReadLock(s);
    // The stored window may have been destroyed since it was set, and is then reported as no
    // foreground window.
    return FindWin(foreground) ? foreground : WindowId{};
  }
  bool SnapshotProcesses(std::vector<ProcessEntry>* out) override {
    out->clear();
    // The failure switch is tested after the list is emptied, so a failed snapshot leaves no stale
    // entries with the caller.
    if (w.failSnapshots_) return false;
    std::lock_guard lock(s.mutex());
    out->push_back(ProcessEntry{kServiceProcessId, FileNameOf(w.modulePath_)});
    for (auto& [pid, exe] : processes) out->push_back(ProcessEntry{pid, exe});
    return true;
  }
  bool FindProcess(uint32_t processId, ProcessEntry* entry) override {
    if (w.failSnapshots_) return false;
    std::lock_guard lock(s.mutex());
    // The same entry the snapshot's walk meets first.
    if (processId == kServiceProcessId) {
      *entry = ProcessEntry{kServiceProcessId, FileNameOf(w.modulePath_)};
      return true;
    }
    auto it = processes.find(processId);
    if (it == processes.end()) return false;
    *entry = ProcessEntry{it->first, it->second};
    // The other names are filled in only here; entries from SnapshotProcesses carry just the id
    // and the file name.
    if (auto others = otherNames.find(processId); others != otherNames.end()) {
      entry->otherNames = others->second;
    }
    return true;
  }
  bool AttachThreadInput(ThreadId attach, ThreadId attachTo, bool attachNow) override {
    // Only the ids are checked: both must be non-null and different. No input state is joined, so
    // the journal line is the whole effect.
    bool ok = attach && attachTo && attach != attachTo;
    w.journal_.Add("foreground", std::string(attachNow ? "attach" : "detach") + " t" +
                                     std::to_string(attach.value) + " to t" +
                                     std::to_string(attachTo.value) + (ok ? "" : " failed"));
    return ok;
  }
  bool SetForegroundWindow(WindowId id) override {
    bool ok;
    {
      std::lock_guard lock(s.mutex());
      ok = FindWin(id) != nullptr;
      if (ok) foreground = id;
    }
    w.journal_.Add("foreground", "set \"" + Label(id) + "\"" + (ok ? "" : " failed"));
    return ok;
  }

  // ---------------------------------------------------------------- shell
  std::vector<std::pair<std::u16string, std::function<void()>>> startActions;

  int64_t ShellExecute(WindowId, const std::u16string& verb, const std::u16string& file,
                       const std::u16string& parameters, const std::u16string&,
                       int showCommand) override {
    std::string line = ToUtf8(verb) + " \"" + ToUtf8(file) + "\"";
    if (!parameters.empty()) line += " params=\"" + ToUtf8(parameters) + "\"";
    line += " show=" + std::to_string(showCommand);
    w.journal_.Add("shell", line);
    std::u16string name = FileNameOf(file);
    // Each action registered for this file name runs, in order of registration, on the caller's
    // thread and without the lock, so it can add a companion. It must not call OnProgramStart,
    // which could move the vector under this loop.
    for (auto& [program, action] : startActions) {
      if (text::EqualsIgnoreCase(program, name)) action();
    }
    // ShellExecute reports success by a value above 32, so the launch succeeds even when no action
    // was registered for the file.
    return 42;
  }
  uint32_t WinExec(const std::u16string& commandLine, int showCommand) override {
    w.journal_.Add("shell", "winexec \"" + ToUtf8(commandLine) + "\" show=" +
                                std::to_string(showCommand));
    // WinExec reports success by a value above 31.
    return 33;
  }
  bool LockWorkstation() override {
    w.journal_.Add("shell", "lock-workstation");
    return true;
  }
  std::u16string GetModuleFileName() override { return w.modulePath_; }

  // ---------------------------------------------------------------- libraries
  struct Library {
    std::u16string path;
    std::vector<std::string> exports;
    bool loaded = false;
  };
  std::vector<Library> libraries;

  LibraryHandle LoadLibrary(const std::u16string& path) override {
    for (size_t i = 0; i < libraries.size(); ++i) {
      if (text::EqualsIgnoreCase(libraries[i].path, path)) {
        libraries[i].loaded = true;
        w.journal_.Add("library", "load \"" + ToUtf8(path) + "\"");
        // The handle is the index plus one, which keeps 0 for the null handle. Libraries are only
        // ever appended, so a handle keeps naming the same entry.
        return LibraryHandle{static_cast<uint32_t>(i + 1)};
      }
    }
    w.journal_.Add("library", "load \"" + ToUtf8(path) + "\" failed");
    return {};
  }
  ProcAddress GetProcAddress(LibraryHandle library, std::string_view name) override {
    if (!library || library.value > libraries.size()) return {};
    const Library& lib = libraries[library.value - 1];
    for (size_t i = 0; i < lib.exports.size(); ++i) {
      // Packs the library handle above the low 16 bits and the export's position plus one below
      // them: the first export of library 2 is 0x20001. CallProc takes the two halves apart again.
      if (lib.exports[i] == name) return ProcAddress{(uint64_t{library.value} << 16) | (i + 1)};
    }
    return {};
  }
  int64_t CallProc(ProcAddress proc, std::span<const int64_t> arguments) override {
    uint64_t lib = proc.value >> 16;
    uint64_t index = proc.value & 0xFFFF;
    // Both halves start at 1, so 0 in either is invalid. The loaded flag catches an address that
    // was fetched before FreeLibrary and called after it.
    if (lib == 0 || lib > libraries.size() || index == 0 ||
        index > libraries[lib - 1].exports.size() || !libraries[lib - 1].loaded) {
      violations.push_back("call through an invalid or unloaded entry point");
      return 0;
    }
    std::string line = libraries[lib - 1].exports[index - 1] + "(";
    for (size_t i = 0; i < arguments.size(); ++i) {
      line += (i ? ", " : "") + Hex(static_cast<uint64_t>(arguments[i]));
    }
    w.journal_.Add("library", "call " + line + ")");
    return 0;
  }
  bool FreeLibrary(LibraryHandle library) override {
    if (!library || library.value > libraries.size() || !libraries[library.value - 1].loaded) {
      return false;
    }
    libraries[library.value - 1].loaded = false;
    w.journal_.Add("library", "free \"" + ToUtf8(libraries[library.value - 1].path) + "\"");
    return true;
  }

  std::unique_ptr<CodePages> codePages = MakeSystemCodePages(1252);
};

// -------------------------------------------------------------------- the world

SimWorld::SimWorld()
    : scheduler_(journal_),
      registry_(std::make_unique<SimRegistry>(journal_)),
      mouse_(std::make_unique<mouse::VirtualMouse>(*this)),
      impl_(std::make_unique<Impl>(*this)) {
  // Gives each journal line its virtual time and the name of the running world thread, or "test"
  // when the controller writes it. The lambda captures the world by address, so the world must
  // stay where it was built.
  journal_.SetStamp([this](uint64_t* time, std::string* thread) {
    *time = scheduler_.now();
    SimThread* t = scheduler_.Current();
    *thread = t ? t->name : "test";
  });
  Impl& i = *impl_;
  // The eight uses of `i` are the eight interfaces of Impl; the registry, code pages and log are
  // separate objects.
  platform_ =
      std::make_unique<Platform>(Platform{i, i, i, *registry_, i, i, i, i, i, *i.codePages, log_});
}

void SimWorld::MemoryLog::Write(LogLevel level, std::string_view line) {
  // Filtered before anything is stored, so lines below the enabled level are missing from lines()
  // too.
  if (!Enabled(level)) return;
  const char* word = level == LogLevel::Error     ? "error: "
                     : level == LogLevel::Warning ? "warning: "
                     : level == LogLevel::Notice  ? "notice: "
                                                  : "info: ";
  std::lock_guard lock(mutex_);
  lines_.push_back(word + std::string(line));
}

std::vector<std::string> SimWorld::MemoryLog::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::vector<std::string> SimWorld::logLines() const {
  return log_.lines();
}

SimWorld::~SimWorld() {
  // Must run before the members are destroyed, because thread bodies still use the journal, the
  // registry and Impl. After an explicit Shutdown the scheduler gets this call a second time.
  scheduler_.Shutdown();
}

void SimWorld::Shutdown() { scheduler_.Shutdown(); }

uint32_t SimWorld::Spawn(std::string name, std::function<uint32_t()> body) {
  return scheduler_.Spawn(std::move(name), std::move(body));
}

bool SimWorld::RunUntilIdle(uint64_t limitMs) {
  uint64_t deadline = Now() + limitMs;
  // The clock is not pushed on to the deadline once nothing is left to do, so the limit is an
  // upper bound and not a time that always passes.
  scheduler_.RunUntil({}, deadline, /*advanceToDeadline=*/false);
  std::lock_guard lock(scheduler_.mutex());
  // Idle means nothing can run and nothing has a wake time. Threads parked without a deadline
  // count as idle, while a thread waiting on a periodic timer makes this false.
  return !scheduler_.AnyRunnable() && !scheduler_.NextWake();
}

void SimWorld::RunFor(uint64_t ms) { scheduler_.RunUntil({}, Now() + ms); }

bool SimWorld::RunUntil(const std::function<bool()>& done, uint64_t limitMs) {
  return scheduler_.RunUntil(done, Now() + limitMs);
}

// The deadline is the present moment, so this runs what is ready now without letting virtual time
// pass.
void SimWorld::Settle() { scheduler_.RunUntil({}, Now()); }

bool SimWorld::ThreadFinished(uint32_t id) {
  std::lock_guard lock(scheduler_.mutex());
  SimThread* t = scheduler_.Find(id);
  return t && t->state == SimThread::State::Finished;
}

uint32_t SimWorld::ThreadExitCode(uint32_t id) {
  std::lock_guard lock(scheduler_.mutex());
  SimThread* t = scheduler_.Find(id);
  // An unknown id gives 0, the same as a thread that returned 0; ThreadFinished tells the two
  // apart.
  return t ? t->exitCode : 0;
}

bool SimWorld::PostFromOutside(WindowId window, uint32_t message, WPARAM wParam, LPARAM lParam) {
  return impl_->PostMessage(window, message, wParam, lParam);
}

// Queues an item as SendInternal does, but the controller cannot park, so it runs the world until
// the item is done. The sender field keeps its controller default, and AnswerSent wakes nobody. An
// empty result means that the window is missing, its thread has finished, or the limit passed.
std::optional<LRESULT> SimWorld::SendFromOutside(WindowId window, uint32_t message,
                                                 WPARAM wParam, LPARAM lParam,
                                                 uint64_t limitMs) {
  auto item = std::make_shared<SentItem>();
  {
    std::lock_guard lock(scheduler_.mutex());
    Impl::Win* win = impl_->FindWin(window);
    if (!win) return std::nullopt;
    if (win->companion) {
      return impl_->ToCompanion(win->companion, true, message, wParam, lParam);
    }
    SimThread* owner = scheduler_.Find(win->owner);
    if (!owner || owner->state == SimThread::State::Finished) return std::nullopt;
    item->window = window;
    item->message = message;
    item->wParam = wParam;
    item->lParam = lParam;
    owner->sent.push_back(item);
    scheduler_.Wake(owner->id);
  }
  journal_.Add("send", "\"" + impl_->Label(window) + "\" " + std::to_string(message) + " w=" +
                           Hex(wParam) + " l=" + Hex(static_cast<uint64_t>(lParam)));
  // Entered without the mutex, since the predicate takes it on each test. After a timeout the item
  // stays in the queue and may still be answered later; the shared pointer keeps it valid for
  // that.
  bool done = RunUntil(
      [&] {
        std::lock_guard lock(scheduler_.mutex());
        return item->done;
      },
      limitMs);
  if (!done) return std::nullopt;
  return item->result;
}

WindowId SimWorld::FindWindowByTitle(const std::u16string& title) {
  return impl_->FindWindow(nullptr, &title);
}

void SimWorld::SessionChange(uint32_t event) {
  std::vector<uint32_t> targets;
  {
    std::lock_guard lock(scheduler_.mutex());
    // The ids are copied because PostMessage takes the same mutex. A window destroyed before its
    // turn just makes that post fail.
    targets.assign(impl_->sessionWindows.begin(), impl_->sessionWindows.end());
  }
  journal_.Add("session", "event " + std::to_string(event));
  for (uint32_t id : targets) impl_->PostMessage(WindowId{id}, WM_WTSSESSION_CHANGE, event, 1);
}

void SimWorld::DeviceChangeBroadcast(WPARAM event) {
  std::vector<uint32_t> targets;
  {
    std::lock_guard lock(scheduler_.mutex());
    for (auto& [id, win] : impl_->windows) {
      // Companions have no object and are left out, so the broadcast reaches only the service's
      // own windows.
      if (win.alive && win.object) targets.push_back(id);
    }
  }
  journal_.Add("device", "change " + std::to_string(event));
  // These are sent and not posted: each window answers, or runs into the limit, before the next
  // one is asked.
  for (uint32_t id : targets) SendFromOutside(WindowId{id}, WM_DEVICECHANGE, event, 0);
}

void SimWorld::SetVersion(OsVersionInfo info) {
  std::lock_guard lock(scheduler_.mutex());
  impl_->version = info;
}

void SimWorld::HoldMutex(const std::u16string& name) {
  std::lock_guard lock(scheduler_.mutex());
  // Plays another process that holds the name. There is no handle for it, so no CloseMutex takes
  // this count away, and the name exists from now on.
  ++impl_->mutexes[name];
}

Companion& SimWorld::AddCompanion(std::string name, std::u16string className,
                                  std::u16string title, Companion::Handler handler) {
  std::lock_guard lock(scheduler_.mutex());
  auto c = std::make_unique<Companion>();
  c->name = std::move(name);
  c->className = std::move(className);
  c->title = std::move(title);
  c->handler = std::move(handler);
  c->threadId = impl_->nextFakeThread++;
  // Numbered by position: the first companion gets 2000, the second 2001. AddApplication replaces
  // the number with the caller's.
  c->processId = 2000 + static_cast<uint32_t>(impl_->companions.size());
  c->window = WindowId{impl_->nextWindow++};
  impl_->windows[c->window.value] =
      Impl::Win{c->threadId, nullptr, c.get(), c->className, c->title, true};
  impl_->companions.push_back(std::move(c));
  // The reference stays valid as more companions are added, because the vector holds pointers and
  // the Companion objects do not move.
  return *impl_->companions.back();
}

Companion& SimWorld::StartConfigProgram(LRESULT probeAnswer) {
  return AddCompanion("config", u"VelmoraMainframeClassName", u"Q63 Configuration",
                      [probeAnswer](const ReceivedMessage& m) -> LRESULT {
                        // Only message 1801 gets the configured answer; anything else is recorded
                        // and answered with 0.
                        return m.message == 1801 ? probeAnswer : 0;
                      });
}

Companion& SimWorld::StartOsd() {
  Companion* self = nullptr;
  Companion& c = AddCompanion("osd", u"PellinWindow", u"VelmoraOSDMain");
  self = &c;
  // Set after AddCompanion because the handler needs the companion's own address, which does not
  // exist before. The world is captured too, for its journal and for CloseCompanion.
  c.handler = [this, self](const ReceivedMessage& m) -> LRESULT {
    // A shorter block is not read and gets 0, which the sender sees as not accepted.
    if (m.message == WM_COPYDATA && m.copyData.size() >= 512) {
      journal_.Add("osd", "shows \"" + ToUtf8(bytes::GetString16(m.copyData, 0, 256)) + "\"");
      return 1;
    }
    if (m.message == WM_CLOSE) CloseCompanion(*self);
    return 0;
  };
  return c;
}

Companion& SimWorld::StartTray() { return AddCompanion("tray", u"VelmTraWindow", u"VelmoraTrayIcon"); }

void SimWorld::CloseCompanion(Companion& companion) {
  std::lock_guard lock(scheduler_.mutex());
  // Only the window ends. The Companion object and its received messages stay, so a test can still
  // examine them.
  if (Impl::Win* win = impl_->FindWin(companion.window)) win->alive = false;
}

Companion* SimWorld::FindCompanion(const std::string& name) {
  std::lock_guard lock(scheduler_.mutex());
  // Searched from the newest back and only among live windows, so after a restart under the same
  // name the running one is found.
  for (auto it = impl_->companions.rbegin(); it != impl_->companions.rend(); ++it) {
    if ((*it)->name == name && impl_->FindWin((*it)->window)) return it->get();
  }
  return nullptr;
}

WindowId SimWorld::AddApplication(uint32_t processId, std::u16string exeFile,
                                  std::u16string title) {
  AddProcess(processId, exeFile);
  // Takes the mutex itself, so the lock below can only be taken afterwards. An empty title is
  // replaced by the file name, which lets FindWindow and the journal name the window.
  Companion& c = AddCompanion("app", u"AppWindow", title.empty() ? exeFile : title);
  std::lock_guard lock(scheduler_.mutex());
  c.processId = processId;
  return c.window;
}

void SimWorld::AddProcess(uint32_t processId, std::u16string exeFile) {
  std::lock_guard lock(scheduler_.mutex());
  // Adding an id again replaces its file name, as when a process id is reused.
  impl_->processes[processId] = std::move(exeFile);
}

void SimWorld::SetProcessOtherNames(uint32_t processId, std::vector<std::u16string> names) {
  std::lock_guard lock(scheduler_.mutex());
  impl_->otherNames[processId] = std::move(names);
}

void SimWorld::SetForeground(WindowId window) {
  std::lock_guard lock(scheduler_.mutex());
  // Stored without a check; GetForegroundWindow tests at each query whether the window is alive. A
  // null id means that no window is in front.
  impl_->foreground = window;
}

void SimWorld::SetKeyboardLayout(uint32_t threadId, KeyboardLayout layout) {
  std::lock_guard lock(scheduler_.mutex());
  // World threads carry the layout in their own record. Other ids, including 0 for the controller,
  // go to the map that LayoutOf reads for them.
  if (SimThread* t = scheduler_.Find(threadId)) {
    t->layout = layout;
  } else {
    impl_->foreignLayouts[threadId] = layout;
  }
}

void SimWorld::OnProgramStart(std::u16string fileName, std::function<void()> action) {
  impl_->startActions.emplace_back(std::move(fileName), std::move(action));
}

void SimWorld::AddLibrary(std::u16string path, std::vector<std::string> exports) {
  // Registers the library as present but not loaded; a path that was not added here makes
  // LoadLibrary fail.
  impl_->libraries.push_back(Impl::Library{std::move(path), std::move(exports), false});
}

std::vector<std::string> SimWorld::violations() const {
  // The cast is needed because this method is const and locking changes the mutex; the scheduler
  // is not otherwise altered.
  std::lock_guard lock(const_cast<Scheduler&>(scheduler_).mutex());
  return impl_->violations;
}

bool SimWorld::SignalEvent(uint32_t semaphoreValue) {
  std::lock_guard lock(scheduler_.mutex());
  // Adds one unit from outside the world. False means that the handle is unknown or closed, or
  // that the count is already at its maximum, in which case the signal adds nothing.
  return impl_->ReleaseLocked(semaphoreValue, 1);
}

}  // namespace q63::sim
