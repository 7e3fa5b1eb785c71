#include "backends/linux/threads.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "platform/text.h"

namespace q63::linux_backend {

using namespace q63::platform;

uint32_t CurrentTid() {
  return static_cast<uint32_t>(syscall(SYS_gettid));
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
  for (auto& [handle, semaphore] : semaphores_) semaphore->changed.notify_all();
  threadsChanged_.notify_all();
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
  return true;
}

uint32_t LinuxThreads::WaitForSingleObject(SemaphoreHandle handle, uint32_t timeoutMs) {
  std::unique_lock lock(mutex_);
  auto it = semaphores_.find(handle.value);
  if (it == semaphores_.end() || it->second->closed) return WAIT_FAILED;
  // A thread already waiting keeps waiting on the object when its handle is closed.
  std::shared_ptr<Semaphore> s = it->second;
  auto ready = [&] { return s->count > 0 || stopping_; };
  if (timeoutMs == INFINITE) {
    s->changed.wait(lock, ready);
  } else if (!s->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready)) {
    return WAIT_TIMEOUT;
  }
  if (s->count == 0) return WAIT_FAILED;  // shutting down
  --s->count;
  return WAIT_OBJECT_0;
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
