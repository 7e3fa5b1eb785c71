/*
 * Runs real threads one at a time under a virtual clock. current_ names the holder of the baton;
 * HandOff passes it to the front of runQueue_, or to the controller when the queue is empty. World
 * threads give it up through Park, Yield or their end, and RunUntil moves now_ only when nobody is
 * runnable. Shared state changes under mutex_, and each thread waits on its own condition variable
 * until current_ carries its id.
 */
#include "backends/sim/scheduler.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace q63::sim {

namespace {
thread_local SimThread* tlsThread = nullptr;
thread_local const Scheduler* tlsScheduler = nullptr;
}  // namespace

Scheduler::Scheduler(Journal& journal) : journal_(journal) {
  if (const char* ms = std::getenv("Q63_SIM_WATCHDOG_MS")) {
    watchdogMs_ = static_cast<uint32_t>(std::strtoul(ms, nullptr, 10));
  }
}

Scheduler::~Scheduler() {
  Shutdown();
}

// A thread belonging to another Scheduler counts as foreign here, hence the check of tlsScheduler.
SimThread* Scheduler::Current() const {
  return tlsScheduler == this ? tlsThread : nullptr;
}

bool Scheduler::CallerHoldsBaton() const {
  // Only the caller itself can move the baton away from itself, so a relaxed read that
  // finds it there stays true until the caller blocks.
  const uint32_t holder = current_.load(std::memory_order_relaxed);
  if (const SimThread* self = Current()) return holder == self->id;
  return holder == kController && std::this_thread::get_id() == controller_;
}

SimThread* Scheduler::Find(uint32_t id) {
  auto it = threads_.find(id);
  return it == threads_.end() ? nullptr : it->second.get();
}

// Takes mutex_ itself, so the caller must not hold it. The new thread cannot get past its first
// lock in Entry until its record, queue place and os handle are all set.
uint32_t Scheduler::Spawn(std::string name, std::function<uint32_t()> body) {
  std::unique_lock lock(mutex_);
  auto thread = std::make_unique<SimThread>();
  SimThread* t = thread.get();
  t->id = nextId_++;
  t->name = name.empty() ? "t" + std::to_string(t->id) : std::move(name);
  t->state = SimThread::State::Runnable;
  threads_[t->id] = std::move(thread);
  runQueue_.push_back(t->id);
  t->os = std::thread([this, t, body = std::move(body)]() mutable { Entry(t, std::move(body)); });
  return t->id;
}

void Scheduler::Entry(SimThread* t, std::function<uint32_t()> body) {
  tlsThread = t;
  tlsScheduler = this;
  bool run = true;
  {
    std::unique_lock lock(mutex_);
    t->cv.wait(lock, [&] { return current_ == t->id; });
    run = !shutdown_;
  }
  uint32_t code = 0;
  // A thread first reached during shutdown skips its body and ends with code 0.
  if (run) {
    try {
      code = body();
    } catch (const SimThreadExit&) {
      // The world is shutting down.
    }
  }
  std::unique_lock lock(mutex_);
  t->exitCode = code;
  t->state = SimThread::State::Finished;
  t->wakeAt.reset();
  // Joiners enter the queue before HandOff; otherwise the baton could go to the controller while
  // they still looked parked.
  if (auto it = joinWaiters_.find(t->id); it != joinWaiters_.end()) {
    for (uint32_t waiter : it->second) Wake(waiter);
    joinWaiters_.erase(it);
  }
  HandOff();
}

void Scheduler::HandOff() {
  while (!runQueue_.empty()) {
    uint32_t id = runQueue_.front();
    runQueue_.pop_front();
    SimThread* t = Find(id);
    // Drops queue entries whose thread is no longer runnable.
    if (!t || t->state != SimThread::State::Runnable) continue;
    t->state = SimThread::State::Running;
    current_ = id;
    t->cv.notify_one();
    return;
  }
  current_ = kController;
  controllerCv_.notify_all();
}

// Returns the same way after Wake and after the deadline, so the caller has to check which it was.
// Without a deadline only Wake or shutdown ends the wait. The state must be Parked before HandOff,
// since Wake ignores other states.
void Scheduler::Park(std::unique_lock<std::mutex>& lock, std::optional<uint64_t> deadline) {
  SimThread* self = Current();
  if (!self) NotInWorld("a blocking call");
  if (shutdown_) throw SimThreadExit{};
  self->state = SimThread::State::Parked;
  self->wakeAt = deadline;
  self->parkSeq = ++parkSeq_;
  HandOff();
  self->cv.wait(lock, [&] { return current_ == self->id; });
  if (shutdown_) throw SimThreadExit{};
}

void Scheduler::Wake(uint32_t id) {
  SimThread* t = Find(id);
  // Keeps a thread from being queued twice: a second Wake finds it Runnable already.
  if (!t || t->state != SimThread::State::Parked) return;
  t->state = SimThread::State::Runnable;
  t->wakeAt.reset();
  runQueue_.push_back(id);
}

void Scheduler::Yield(std::unique_lock<std::mutex>& lock) {
  SimThread* self = Current();
  if (!self) NotInWorld("Sleep(0)");
  if (runQueue_.empty()) return;
  self->state = SimThread::State::Runnable;
  // With 2 and 3 queued and 1 calling, the queue becomes 2, 3, 1. Virtual time stands still
  // meanwhile, because a thread is runnable.
  runQueue_.push_back(self->id);
  HandOff();
  self->cv.wait(lock, [&] { return current_ == self->id; });
  if (shutdown_) throw SimThreadExit{};
}

void Scheduler::NotInWorld(const char* operation) const {
  std::fprintf(stderr,
               "sim: %s was made from a thread outside the simulated world; only threads "
               "started through the platform may block\n",
               operation);
  std::abort();
}

bool Scheduler::AnyRunnable() const {
  return !runQueue_.empty();
}

std::optional<uint64_t> Scheduler::NextWake() const {
  std::optional<uint64_t> next;
  for (const auto& [id, t] : threads_) {
    if (t->state == SimThread::State::Parked && t->wakeAt) {
      if (!next || *t->wakeAt < *next) next = t->wakeAt;
    }
  }
  return next;
}

void Scheduler::WaitForController(std::unique_lock<std::mutex>& lock) {
  // Real time, counted from the hand-over until the baton is back; it does not restart when one
  // world thread passes the baton to another.
  auto start = std::chrono::steady_clock::now();
  while (current_ != kController) {
    controllerCv_.wait_for(lock, std::chrono::milliseconds(100));
    auto held = std::chrono::steady_clock::now() - start;
    if (current_ != kController && held > std::chrono::milliseconds(watchdogMs_)) {
      SimThread* t = Find(current_.load());
      std::fprintf(stderr,
                   "sim: thread '%s' has run for %u ms of real time without calling into the "
                   "platform at virtual time %llu: it blocks outside the simulation (a real "
                   "sleep, lock or wait). Journal so far:\n%s",
                   t ? t->name.c_str() : "?", watchdogMs_, static_cast<unsigned long long>(now()),
                   journal_.Dump().c_str());
      std::abort();
    }
  }
}

// Each round first lets runnable threads finish, then asks `done`, then moves time to the next
// wake-up.
bool Scheduler::RunUntil(const std::function<bool()>& done, std::optional<uint64_t> deadline,
                         bool advanceToDeadline) {
  if (Current()) NotInWorld("running the world");
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!runQueue_.empty()) {
      HandOff();
      WaitForController(lock);
      continue;
    }
    if (done) {
      // `done` is called unlocked so that it can use functions that take mutex_ themselves.
      lock.unlock();
      bool finished = done();
      lock.lock();
      if (finished) return true;
      if (!runQueue_.empty()) continue;  // the check itself may have woken someone
    }
    std::optional<uint64_t> next = NextWake();
    if (!next || (deadline && *next > *deadline)) {
      bool idle = !next;
      // At 1000 with a deadline of 1500 and the next wake-up at 2000, time becomes 1500 and the
      // result is false. If no thread has a wake-up, time moves only with advanceToDeadline.
      if (deadline && *deadline > now() && (advanceToDeadline || !idle)) now_.store(*deadline);
      return false;
    }
    // A wake-up already in the past must not turn the clock back.
    if (*next > now()) now_.store(*next);
    // Wake everyone due now, in the order they parked.
    std::vector<SimThread*> due;
    for (auto& [id, t] : threads_) {
      if (t->state == SimThread::State::Parked && t->wakeAt && *t->wakeAt <= now()) {
        due.push_back(t.get());
      }
    }
    // The map is ordered by id. If thread 3 parked before thread 1 and both are due, 3 has to run
    // first.
    std::sort(due.begin(), due.end(),
              [](const SimThread* a, const SimThread* b) { return a->parkSeq < b->parkSeq; });
    for (SimThread* t : due) Wake(t->id);
  }
}

// Parked threads are resumed one by one and leave through the exception thrown in Park. A repeated
// call, as from the destructor, finds all finished and joined.
void Scheduler::Shutdown() {
  std::unique_lock lock(mutex_);
  if (Current()) NotInWorld("shutting the world down");
  shutdown_ = true;
  for (;;) {
    // Checked again on each round, because a thread that ends may wake others.
    if (!runQueue_.empty()) {
      HandOff();
      WaitForController(lock);
      continue;
    }
    SimThread* next = nullptr;
    for (auto& [id, t] : threads_) {
      if (t->state != SimThread::State::Finished) {
        next = t.get();
        break;
      }
    }
    if (!next) break;
    next->state = SimThread::State::Running;
    current_ = next->id;
    next->cv.notify_one();
    WaitForController(lock);
  }
  lock.unlock();
  for (auto& [id, t] : threads_) {
    if (t->os.joinable()) t->os.join();
  }
}

}  // namespace q63::sim
