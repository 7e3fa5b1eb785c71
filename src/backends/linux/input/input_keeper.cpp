#include "backends/linux/input/input_keeper.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace q63::linux_backend {

uint64_t InputKeeper::SteadyMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

InputKeeper::InputKeeper(LinuxInput& input, Choose choose, Say say, platform::Log& log,
                         Reactor* reactor, Now now)
    : input_(input),
      choose_(std::move(choose)),
      say_(std::move(say)),
      log_(log),
      reactor_(reactor),
      now_(std::move(now)) {
  input_.SetLossHook([this] {
    std::lock_guard lock(mutex_);
    lossCame_ = true;
    wake_.notify_all();
  });
}

InputKeeper::~InputKeeper() {
  Stop();
  input_.SetLossHook(nullptr);
  if (reactor_ && watch_) reactor_->Remove(watch_);
}

void InputKeeper::Begin(InputChoice choice) {
  log_.Info("input: " + choice.status);
  Use(std::move(choice), now_());
}

bool InputKeeper::Start() {
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (...) {
    return false;
  }
  return true;
}

void InputKeeper::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

void InputKeeper::Run() {
  // Signals go to the threads that ask for them, never here.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  std::unique_lock lock(mutex_);
  uint32_t pause = 0;
  for (;;) {
    auto news = [&] { return stopping_ || lossCame_; };
    if (pause == 0) {
      wake_.wait(lock, news);
    } else {
      wake_.wait_for(lock, std::chrono::milliseconds(pause), news);
    }
    if (stopping_) return;
    lossCame_ = false;
    lock.unlock();
    pause = Step();
    lock.lock();
  }
}

uint32_t InputKeeper::Step() {
  const uint64_t now = now_();
  if (auto loss = input_.TakeLoss()) {
    const bool again = streak_ > 0 && now - takenAt_ < kSteadyMs;
    if (!again) {
      streak_ = 0;
      pause_ = kFirstRetryMs;
    }
    ++streak_;
    toldSeeking_ = streak_ > 1;
    lostKind_ = seeking_ ? std::min(lostKind_, kind_) : kind_;
    kind_ = InputKind::None;
    seeking_ = true;
    lost_ = loss->name + " lost: " + loss->reason;
    if (streak_ == 1) {
      log_.Warning("input: " + lost_ + "; what it held went with it");
    } else if (streak_ == 2) {
      log_.Notice("input: " + lost_ +
                  ", soon after it was taken; from now on sought again "
                  "after a pause, without a line for each loss");
    }
    // A path that did not last is not taken again at once.
    dueAt_ = again ? now + pause_ : now;
    if (again) {
      pause_ = std::min(pause_ * 2, kLongestRetryMs);
      SayOnce(WithReasons("none", {lost_, "trying again"}));
    }
  }
  if (!seeking_) return 0;
  if (now < dueAt_) return static_cast<uint32_t>(dueAt_ - now);

  // On XTest only a better path is looked for: the display stays in use meanwhile.
  InputChoice choice = choose_(kind_ == InputKind::None);
  if (choice.output && choice.kind < kind_) {
    if (streak_ <= 1) log_.Info("input: " + choice.status);
    name_ = choice.output->Name();
    reasons_ = choice.reasons;
    Use(std::move(choice), now);
    if (kind_ <= lostKind_) {
      seeking_ = false;
      return 0;
    }
  } else if (kind_ == InputKind::None) {
    reasons_ = choice.reasons;
  }
  // Still worse than the path lost: said with why, and sought again after a pause.
  std::vector<std::string> reasons{lost_};
  reasons.insert(reasons.end(), reasons_.begin(), reasons_.end());
  reasons.push_back("trying again");
  const std::string status = WithReasons(kind_ == InputKind::None ? "none" : name_, reasons);
  SayOnce(status);
  if (!toldSeeking_) {
    log_.Notice("input: " + status + " in " + std::to_string(pause_ / 1000) +
                " s, then at growing pauses up to " + std::to_string(kLongestRetryMs / 1000) +
                " s");
    toldSeeking_ = true;
  }
  dueAt_ = now + pause_;
  const uint32_t pause = pause_;
  pause_ = std::min(pause_ * 2, kLongestRetryMs);
  return pause;
}

void InputKeeper::Use(InputChoice choice, uint64_t now) {
  if (reactor_ && watch_) {
    reactor_->Remove(watch_);
    watch_ = 0;
  }
  kind_ = choice.output ? choice.kind : InputKind::None;
  takenAt_ = now;
  // The reactor watches a duplicate of the path's descriptor, which stays the path's;
  // the watch starts once the path is in use.
  const int news = choice.output ? choice.output->NewsFd() : -1;
  const int fd = reactor_ && news >= 0 ? fcntl(news, F_DUPFD_CLOEXEC, 0) : -1;
  input_.Use(std::move(choice.output), choice.places);
  if (fd >= 0) {
    LinuxInput& input = input_;
    Reactor& reactor = *reactor_;
    watch_ = reactor.Add(
        fd,
        [&input, &reactor](int, short, uint64_t token) {
          if (!input.ReadNews()) reactor.Remove(token);
        },
        "the input path");
  }
  SayOnce(choice.status);
}

void InputKeeper::SayOnce(const std::string& text) {
  if (text == said_) return;
  said_ = text;
  if (say_) say_(text);
}

}  // namespace q63::linux_backend
