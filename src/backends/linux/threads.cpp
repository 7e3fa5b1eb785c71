#include "backends/linux/threads.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>

#include "platform/text.h"

namespace q63::linux_backend {

using namespace q63::platform;

uint32_t CurrentTid() {
  return static_cast<uint32_t>(syscall(SYS_gettid));
}

void Wakeup::NotifyAll() {
  // The waker changed what the sleeper waits for under the sleeper's mutex, before this
  // call (which may come after its unlock). A sleeper takes the sequence and counts
  // itself asleep while it holds that mutex, so before the change: either its futex
  // call finds the sequence moved, or it sleeps already, counted, and is woken here.
  // The count only spares the system call when nobody sleeps; the sequence taken
  // under the mutex is what keeps a wake-up from being lost.
  sequence_.fetch_add(1);
  if (sleepers_.load() != 0) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&sequence_), FUTEX_WAKE_PRIVATE, INT_MAX,
            nullptr, nullptr, 0);
  }
}

void Wakeup::Wait(std::unique_lock<std::mutex>& lock) {
  Sleep(lock, nullptr);
}

void Wakeup::WaitUntil(std::unique_lock<std::mutex>& lock,
                       std::chrono::steady_clock::time_point due) {
  // The steady clock is CLOCK_MONOTONIC, the clock of an absolute futex wait.
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(due.time_since_epoch()).count();
  if (ns <= 0) return;
  const timespec at{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  Sleep(lock, &at);
}

void Wakeup::Sleep(std::unique_lock<std::mutex>& lock, const timespec* due) {
  sleepers_.fetch_add(1);
  const uint32_t seen = sequence_.load();
  lock.unlock();
  if (hooks_.afterUnlock) hooks_.afterUnlock();
  // Returns at a wake-up, when the sequence has moved already, at `due`, or at a signal;
  // the caller looks at its state again in every case.
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&sequence_), FUTEX_WAIT_BITSET_PRIVATE, seen, due,
          nullptr, FUTEX_BITSET_MATCH_ANY);
  sleepers_.fetch_sub(1);
  lock.lock();
}

namespace {

class RecursiveSection final : public CriticalSection {
 public:
  void Enter() override { mutex_.lock(); }
  void Leave() override { mutex_.unlock(); }

 private:
  std::recursive_mutex mutex_;
};

}  // namespace

LinuxThreads::LinuxThreads(std::string locksDir) : locksDir_(std::move(locksDir)) {}

LinuxThreads::~LinuxThreads() {
  for (auto& [handle, fd] : mutexes_) close(fd);
}

void LinuxThreads::SetThreadHooks(std::function<void(uint32_t)> started,
                                  std::function<void(uint32_t)> ended) {
  started_ = std::move(started);
  ended_ = std::move(ended);
}

void LinuxThreads::BeginShutdown() {
  std::lock_guard lock(mutex_);
  stopping_ = true;
  for (auto& [handle, semaphore] : semaphores_) {
    semaphore->changed.notify_all();
    WakePollers(*semaphore);
  }
  threadsChanged_.notify_all();
}

LinuxThreads::Semaphore::~Semaphore() {
  if (wakeFd >= 0) close(wakeFd);
}

void LinuxThreads::WakePollers(Semaphore& s) {
  if (s.polling == 0 || s.wakeFd < 0) return;
  uint64_t one = 1;
  ssize_t n = write(s.wakeFd, &one, sizeof one);
  (void)n;
}

bool LinuxThreads::AttachFeed(SemaphoreHandle handle, std::shared_ptr<SemaphoreFeed> feed) {
  std::lock_guard lock(mutex_);
  auto it = semaphores_.find(handle.value);
  if (it == semaphores_.end() || it->second->closed || !feed) return false;
  Semaphore& s = *it->second;
  if (s.wakeFd < 0) {
    s.wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (s.wakeFd < 0) return false;
  }
  s.feeds.push_back(std::move(feed));
  ++s.feedsVersion;
  // Waiters that sleep on the condition take up the feed, pollers the new descriptor.
  s.changed.notify_all();
  WakePollers(s);
  return true;
}

void LinuxThreads::DetachFeed(SemaphoreHandle handle, const SemaphoreFeed* feed) {
  std::lock_guard lock(mutex_);
  auto it = semaphores_.find(handle.value);
  if (it == semaphores_.end()) return;
  Semaphore& s = *it->second;
  const size_t before = s.feeds.size();
  std::erase_if(s.feeds, [feed](const auto& f) { return f.get() == feed; });
  if (s.feeds.size() == before) return;
  ++s.feedsVersion;
  s.changed.notify_all();
  WakePollers(s);
}

bool LinuxThreads::JoinThreads(uint32_t timeoutMs) {
  std::unique_lock lock(mutex_);
  auto allEnded = [this] {
    for (auto& t : threads_) {
      if (!t->ended) return false;
    }
    return true;
  };
  bool ended = threadsChanged_.wait_for(lock, std::chrono::milliseconds(timeoutMs), allEnded);
  std::vector<std::shared_ptr<ThreadRecord>> done;
  for (auto it = threads_.begin(); it != threads_.end();) {
    if ((*it)->ended) {
      done.push_back(*it);
      it = threads_.erase(it);
    } else {
      ++it;
    }
  }
  lock.unlock();
  for (auto& t : done) {
    if (t->thread.joinable()) t->thread.join();
  }
  return ended;
}

void LinuxThreads::Sleep(uint32_t ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

uint64_t LinuxThreads::NowMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

void LinuxThreads::SleepUntil(uint64_t deadlineMs) {
  // An absolute wake-up on the clock NowMs reads: however late this call comes, the
  // wake-up is not pushed back by it.
  timespec deadline{};
  deadline.tv_sec = static_cast<time_t>(deadlineMs / 1000);
  deadline.tv_nsec = static_cast<long>(deadlineMs % 1000) * 1000000;
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
  }
}

ThreadHandle LinuxThreads::CreateThread(std::function<uint32_t()> body, ThreadId* id) {
  auto record = std::make_shared<ThreadRecord>();
  uint32_t handle;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return {};
    handle = nextThreadHandle_++;
  }
  try {
    record->thread = std::thread([this, record, body = std::move(body)]() mutable {
      // The service's threads take no signals; whoever wants them asks for them.
      sigset_t all;
      sigfillset(&all);
      pthread_sigmask(SIG_BLOCK, &all, nullptr);
      const uint32_t tid = CurrentTid();
      if (started_) started_(tid);
      {
        std::lock_guard lock(mutex_);
        record->tid = tid;
        record->started = true;
        threadsChanged_.notify_all();
      }
      uint32_t code = body();
      body = nullptr;
      if (ended_) ended_(tid);
      std::lock_guard lock(mutex_);
      record->exitCode = code;
      record->ended = true;
      threadsChanged_.notify_all();
    });
  } catch (...) {
    return {};
  }
  std::unique_lock lock(mutex_);
  threadsChanged_.wait(lock, [&] { return record->started; });
  threads_.push_back(record);
  threadHandles_[handle] = record;
  if (id) *id = ThreadId{record->tid};
  return ThreadHandle{handle};
}

bool LinuxThreads::CloseThread(ThreadHandle thread) {
  std::lock_guard lock(mutex_);
  return threadHandles_.erase(thread.value) > 0;
}

uint32_t LinuxThreads::WaitForThread(ThreadHandle thread, uint32_t timeoutMs) {
  std::unique_lock lock(mutex_);
  auto it = threadHandles_.find(thread.value);
  if (it == threadHandles_.end()) return WAIT_FAILED;
  std::shared_ptr<ThreadRecord> record = it->second;
  auto done = [&] { return record->ended || stopping_; };
  if (timeoutMs == INFINITE) {
    threadsChanged_.wait(lock, done);
  } else if (!threadsChanged_.wait_for(lock, std::chrono::milliseconds(timeoutMs), done)) {
    return WAIT_TIMEOUT;
  }
  return record->ended ? WAIT_OBJECT_0 : WAIT_FAILED;
}

ThreadId LinuxThreads::CurrentThreadId() {
  return ThreadId{CurrentTid()};
}

SemaphoreHandle LinuxThreads::CreateSemaphore(int32_t initialCount, int32_t maximumCount) {
  if (initialCount < 0 || maximumCount <= 0 || initialCount > maximumCount) return {};
  std::lock_guard lock(mutex_);
  uint32_t h = nextSemaphore_++;
  auto semaphore = std::make_shared<Semaphore>();
  semaphore->count = initialCount;
  semaphore->maximum = maximumCount;
  semaphores_[h] = semaphore;
  return SemaphoreHandle{h};
}

bool LinuxThreads::ReleaseSemaphore(SemaphoreHandle handle, int32_t count) {
  std::lock_guard lock(mutex_);
  auto it = semaphores_.find(handle.value);
  if (it == semaphores_.end() || it->second->closed || count <= 0) return false;
  Semaphore& s = *it->second;
  if (s.count > s.maximum - count) return false;
  s.count += count;
  s.changed.notify_all();
  WakePollers(s);
  return true;
}

uint32_t LinuxThreads::WaitForSingleObject(SemaphoreHandle handle, uint32_t timeoutMs) {
  std::unique_lock lock(mutex_);
  auto it = semaphores_.find(handle.value);
  if (it == semaphores_.end() || it->second->closed) return WAIT_FAILED;
  // A thread already waiting keeps waiting on the object when its handle is closed.
  std::shared_ptr<Semaphore> s = it->second;
  const bool forever = timeoutMs == INFINITE;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(forever ? 0 : timeoutMs);
  for (;;) {
    if (s->count > 0) {
      --s->count;
      return WAIT_OBJECT_0;
    }
    if (stopping_) return WAIT_FAILED;
    if (!s->feeds.empty()) {
      const PollResult polled = PollFeeds(lock, s, forever, deadline);
      if (s->count > 0 || stopping_) continue;
      // A wait that cannot watch its descriptors has failed; only a timed one times out.
      if (polled == PollResult::Failed) return WAIT_FAILED;
      if (!forever &&
          (polled == PollResult::TimeUp || std::chrono::steady_clock::now() >= deadline)) {
        return WAIT_TIMEOUT;
      }
      continue;
    }
    const uint64_t version = s->feedsVersion;
    auto woken = [&] { return s->count > 0 || stopping_ || s->feedsVersion != version; };
    if (forever) {
      s->changed.wait(lock, woken);
    } else if (!s->changed.wait_until(lock, deadline, woken)) {
      return WAIT_TIMEOUT;
    }
  }
}

LinuxThreads::PollResult LinuxThreads::PollFeeds(std::unique_lock<std::mutex>& lock,
                                                 const std::shared_ptr<Semaphore>& s, bool forever,
                                                 std::chrono::steady_clock::time_point deadline) {
  // The descriptors stay open while this thread holds their feeds, even when they are
  // detached meanwhile.
  std::vector<std::shared_ptr<SemaphoreFeed>> feeds = s->feeds;
  std::vector<pollfd> fds;
  fds.reserve(feeds.size() + 1);
  fds.push_back(pollfd{s->wakeFd, POLLIN, 0});
  for (const auto& feed : feeds) fds.push_back(pollfd{feed->fd(), POLLIN, 0});
  int wait = -1;
  if (!forever) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    wait = left > 0 ? static_cast<int>(left) : 0;
  }
  ++s->polling;
  lock.unlock();
  const int n = poll(fds.data(), fds.size(), wait);
  lock.lock();
  --s->polling;
  if (n < 0) return errno == EINTR ? PollResult::Woken : PollResult::Failed;
  if (n == 0) return PollResult::TimeUp;
  lock.unlock();
  if (fds[0].revents != 0) {
    uint64_t count;
    ssize_t r = read(s->wakeFd, &count, sizeof count);
    (void)r;
  }
  for (size_t i = 1; i < fds.size(); ++i) {
    if (fds[i].revents != 0) feeds[i - 1]->Pump();
  }
  feeds.clear();
  lock.lock();
  return PollResult::Woken;
}

bool LinuxThreads::CloseSemaphore(SemaphoreHandle handle) {
  std::lock_guard lock(mutex_);
  auto it = semaphores_.find(handle.value);
  if (it == semaphores_.end() || it->second->closed) return false;
  // Kept (closed) so that a thread still waiting on it is woken at shutdown.
  it->second->closed = true;
  return true;
}

std::unique_ptr<CriticalSection> LinuxThreads::CreateCriticalSection() {
  return std::make_unique<RecursiveSection>();
}

std::string LinuxThreads::MutexPath(const std::u16string& name) const {
  // Letters, digits, '_' and '-' stand as they are; every other byte of the name's
  // UTF-8 becomes %XX, so no name can leave the locks folder.
  std::string file;
  for (unsigned char c : text::ToUtf8(name)) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
        c == '-') {
      file.push_back(static_cast<char>(c));
    } else {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", c);
      file += escaped;
    }
  }
  return locksDir_ + "/" + file + ".lock";
}

MutexHandle LinuxThreads::CreateNamedMutex(const std::u16string& name, bool* alreadyExisted) {
  if (alreadyExisted) *alreadyExisted = false;
  if (name.empty() || name.size() > 200) return {};
  int fd = open(MutexPath(name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return {};
  int rc;
  do {
    rc = flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno != EWOULDBLOCK) {
      close(fd);
      return {};
    }
    // Held by another: the mutex exists. The handle is still given, as CreateMutexW does.
    if (alreadyExisted) *alreadyExisted = true;
  }
  std::lock_guard lock(mutex_);
  uint32_t h = nextMutex_++;
  mutexes_[h] = fd;
  return MutexHandle{h};
}

bool LinuxThreads::CloseMutex(MutexHandle mutex) {
  std::lock_guard lock(mutex_);
  auto it = mutexes_.find(mutex.value);
  if (it == mutexes_.end()) return false;
  close(it->second);
  mutexes_.erase(it);
  return true;
}

}  // namespace q63::linux_backend
