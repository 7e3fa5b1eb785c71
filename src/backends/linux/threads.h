// Clock and threads on the real system: std::thread, the steady clock, counting
// semaphores with a maximum, re-entrant critical sections, and named mutexes that are
// lock files under the runtime folder (held with flock, so a second holder in any
// process of the user sees that the mutex exists).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace q63::linux_backend {

// The kernel's id of the calling thread (what GetWindowThreadProcessId gives).
uint32_t CurrentTid();

// What a thread waiting under a std::mutex sleeps on until another wakes it, as a
// condition variable. The waiter takes its mutex back as any locker does, so its next
// unlock makes no system call, where a condition variable's waiter marks the mutex as
// contended; a wake-up with nobody asleep makes none either.
class Wakeup {
 public:
  void NotifyAll();
  // Sleeps until woken (or woken spuriously); `lock` is held on return.
  void Wait(std::unique_lock<std::mutex>& lock);
  // The same, up to `due` on the steady clock.
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point due);

  // For tests: a call made by a sleeper between giving up its mutex and its sleep, the
  // moment another thread's wake-up must not be lost in. Set before any thread waits.
  struct TestHooks {
    std::function<void()> afterUnlock;
  };
  void SetTestHooks(TestHooks hooks) { hooks_ = std::move(hooks); }

 private:
  void Sleep(std::unique_lock<std::mutex>& lock, const struct timespec* due);

  std::atomic<uint32_t> sequence_{0};  // raised by each wake-up; the futex word
  std::atomic<uint32_t> sleepers_{0};
  TestHooks hooks_;
};

// A descriptor that releases a semaphore: the driver's event socket. A thread that
// waits on the semaphore watches the descriptor itself and reads it (Pump) when it is
// readable, so that the driver's signal wakes the waiting thread and no other.
class SemaphoreFeed {
 public:
  virtual ~SemaphoreFeed() = default;
  virtual int fd() const = 0;
  // Reads what has come without blocking; may release semaphores. Called without
  // any lock of LinuxThreads held.
  virtual void Pump() = 0;
};

class LinuxThreads final : public platform::Clock, public platform::Threads {
 public:
  explicit LinuxThreads(std::string locksDir);
  ~LinuxThreads() override;

  // Run on each created thread as it starts (before CreateThread returns) and as it
  // ends, with the thread's id.
  void SetThreadHooks(std::function<void(uint32_t)> started, std::function<void(uint32_t)> ended);
  // Every wait of a semaphore or a thread returns (WAIT_FAILED) from now on.
  void BeginShutdown();
  // Waits up to `timeoutMs` for the created threads to end and joins those that did.
  // False when some are still running.
  bool JoinThreads(uint32_t timeoutMs);

  // Clock
  void Sleep(uint32_t ms) override;
  uint64_t NowMs() override;
  void SleepUntil(uint64_t deadlineMs) override;

  // Threads
  platform::ThreadHandle CreateThread(std::function<uint32_t()> body,
                                      platform::ThreadId* id) override;
  bool CloseThread(platform::ThreadHandle thread) override;
  uint32_t WaitForThread(platform::ThreadHandle thread, uint32_t timeoutMs) override;
  platform::ThreadId CurrentThreadId() override;
  platform::SemaphoreHandle CreateSemaphore(int32_t initialCount, int32_t maximumCount) override;
  bool ReleaseSemaphore(platform::SemaphoreHandle semaphore, int32_t count) override;
  uint32_t WaitForSingleObject(platform::SemaphoreHandle semaphore, uint32_t timeoutMs) override;
  bool CloseSemaphore(platform::SemaphoreHandle semaphore) override;
  std::unique_ptr<platform::CriticalSection> CreateCriticalSection() override;
  platform::MutexHandle CreateNamedMutex(const std::u16string& name, bool* alreadyExisted) override;
  bool CloseMutex(platform::MutexHandle mutex) override;

  // The lock file that stands for a mutex name.
  std::string MutexPath(const std::u16string& name) const;

  // Waits on the semaphore watch the feed's descriptor from now on (until detached);
  // false when there is no such semaphore.
  bool AttachFeed(platform::SemaphoreHandle semaphore, std::shared_ptr<SemaphoreFeed> feed);
  void DetachFeed(platform::SemaphoreHandle semaphore, const SemaphoreFeed* feed);

 private:
  struct ThreadRecord {
    std::thread thread;
    uint32_t tid = 0;
    bool started = false;
    bool ended = false;
    uint32_t exitCode = 0;
  };
  struct Semaphore {
    ~Semaphore();
    int32_t count = 0;
    int32_t maximum = 0;
    bool closed = false;
    std::condition_variable changed;
    // With feeds, waiters poll the feeds' descriptors and `wakeFd` (an eventfd that a
    // release writes while someone polls) instead of waiting on `changed`.
    std::vector<std::shared_ptr<SemaphoreFeed>> feeds;
    uint64_t feedsVersion = 0;
    int wakeFd = -1;
    int polling = 0;
  };
  // Wakes the threads polling for the semaphore. Lock held.
  static void WakePollers(Semaphore& s);
  // One poll of a semaphore's feeds and wake-up descriptor, then the feeds that came
  // are read: woken (or interrupted), the time up, or the poll failed. Lock held on
  // entry and on return.
  enum class PollResult { Woken, TimeUp, Failed };
  PollResult PollFeeds(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Semaphore>& s,
                       bool forever, std::chrono::steady_clock::time_point deadline);

  std::string locksDir_;
  std::function<void(uint32_t)> started_;
  std::function<void(uint32_t)> ended_;

  std::mutex mutex_;
  std::condition_variable threadsChanged_;
  bool stopping_ = false;
  std::vector<std::shared_ptr<ThreadRecord>> threads_;
  std::map<uint32_t, std::shared_ptr<ThreadRecord>> threadHandles_;
  uint32_t nextThreadHandle_ = 0x300;
  std::map<uint32_t, std::shared_ptr<Semaphore>> semaphores_;
  uint32_t nextSemaphore_ = 0x500;
  std::map<uint32_t, int> mutexes_;  // handle -> lock file descriptor
  uint32_t nextMutex_ = 0x700;
};

}  // namespace q63::linux_backend
