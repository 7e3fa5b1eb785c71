// Virtual time and the baton. The service's threads are real threads, but only one
// of them runs at a time: the one holding the baton. A thread gives the baton up only
// when it blocks in the platform (sleep, message wait, semaphore, lock, sent message)
// or ends; the next runnable thread then gets it in a fixed order. Time moves only
// when no thread is runnable: the controller (the test's thread) then jumps it to the
// earliest wake-up. A run is therefore deterministic to the millisecond.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "backends/sim/journal.h"

namespace q63::sim {

// Thrown out of a blocking call when the world shuts down, to end its threads.
struct SimThreadExit {};

struct SentItem;

struct SimThread {
  enum class State { Runnable, Running, Parked, Finished };
  uint32_t id = 0;
  std::string name;
  std::condition_variable cv;
  State state = State::Runnable;
  std::optional<uint64_t> wakeAt;
  uint64_t parkSeq = 0;
  std::thread os;
  uint32_t exitCode = 0;
  // The thread's message queue (managed by the desktop).
  std::deque<platform::Message> posted;
  std::deque<std::shared_ptr<SentItem>> sent;
  bool quitPosted = false;
  int quitCode = 0;
  bool waitingForMessage = false;
  platform::KeyboardLayout layout;
};

class Scheduler {
 public:
  static constexpr uint32_t kController = 0;

  explicit Scheduler(Journal& journal);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  std::mutex& mutex() { return mutex_; }
  uint64_t now() const { return now_.load(std::memory_order_relaxed); }

  // The calling world thread, or null on the controller (or a foreign thread).
  SimThread* Current() const;
  // True when the caller holds the baton: the world thread that runs, or the controller
  // (the thread that made the world) while no world thread runs. No other thread of the
  // world runs then, and every change to the world's state was made under the lock
  // before the baton reached the caller, so the caller may read that state without the
  // lock. Changes still take it. Any other caller gets false.
  bool CallerHoldsBaton() const;
  // A thread by id (lock held, or read by the baton's holder); null when unknown.
  SimThread* Find(uint32_t id);
  const std::map<uint32_t, std::unique_ptr<SimThread>>& threads() const { return threads_; }

  // Starts a world thread; it runs when the baton reaches it. Callable from a world
  // thread or the controller. Returns the thread's id.
  uint32_t Spawn(std::string name, std::function<uint32_t()> body);

  // ---- for world threads, with the lock held ----
  // Gives the baton up until Wake() or the deadline, then returns holding it again.
  void Park(std::unique_lock<std::mutex>& lock, std::optional<uint64_t> deadline);
  // Makes a parked thread runnable (no effect on a thread that is not parked).
  void Wake(uint32_t id);
  // Wakes `waiter` when thread `target` ends.
  void WakeWhenFinished(uint32_t target, uint32_t waiter) {
    joinWaiters_[target].push_back(waiter);
  }
  // Lets every other runnable thread run once before the caller continues.
  void Yield(std::unique_lock<std::mutex>& lock);
  // Aborts with a clear message: a blocking call from outside the world.
  [[noreturn]] void NotInWorld(const char* operation) const;

  // ---- for the controller ----
  // Runs the world until `done` holds at an instant where nothing is runnable, or
  // until time would pass `deadline`. Then time stands at the deadline when
  // `advanceToDeadline`, else at the last wake-up (the world fell idle earlier).
  bool RunUntil(const std::function<bool()>& done, std::optional<uint64_t> deadline,
                bool advanceToDeadline = true);
  bool AnyRunnable() const;
  std::optional<uint64_t> NextWake() const;

  // Ends every thread (they leave through SimThreadExit) and joins them.
  void Shutdown();

 private:
  void HandOff();
  void Entry(SimThread* thread, std::function<uint32_t()> body);
  void WaitForController(std::unique_lock<std::mutex>& lock);

  Journal& journal_;
  std::mutex mutex_;
  std::condition_variable controllerCv_;
  std::map<uint32_t, std::unique_ptr<SimThread>> threads_;
  std::deque<uint32_t> runQueue_;
  std::map<uint32_t, std::vector<uint32_t>> joinWaiters_;
  // Changed under the lock; read without it only by CallerHoldsBaton.
  std::atomic<uint32_t> current_{kController};
  const std::thread::id controller_ = std::this_thread::get_id();
  uint32_t nextId_ = 1;
  uint64_t parkSeq_ = 0;
  std::atomic<uint64_t> now_{0};
  bool shutdown_ = false;
  uint32_t watchdogMs_ = 30000;
};

}  // namespace q63::sim
