// The Linux service's timing on the real clock, with the real backend: the virtual
// mouse served on the driver socket in this process (as q63-mouse serves it), the
// whole service on a thread of its own, and an Input that timestamps every call.
//
//   driver event -> input call: the back button clicks the left button; each press is
//     timed from the moment the driver signals it to the service's MouseEvent call.
//     Beside it, in the same loop, the floor of that path on this machine: the same two
//     wake-ups with nothing else done (a datagram on a socket wakes a thread sleeping in
//     poll, which queues it under a lock and wakes a second thread sleeping as the
//     message loop sleeps), which is how the reader thread and the main thread meet.
//   key repeat: the back button is the key A, held for 2 s; each repeat's lateness is
//     its time against the time it is due (the millisecond of the first down + 400 ms
//     + 40 ms each), idle and with the other core kept busy by a spinning thread.
//     After each hold, as many bare sleeps to deadlines 40 ms apart show what lateness
//     the machine gives any waiting thread at that moment.
//
// Run: build/bench/bench/input_bench [--presses N] [--holds N] (with the `bench` preset).
// It prints the figures against the goals; nothing here is asserted.
#include <ftw.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/orvane_hid.h"
#include "backends/linux/desktop.h"
#include "backends/linux/linux_platform.h"
#include "backends/linux/linux_test_support.h"
#include "backends/linux/mouse_server.h"
#include "backends/linux/threads.h"
#include "platform/platform.h"
#include "profiles/settings_edit.h"
#include "profiles/settings_snapshot.h"
#include "shared/messages.h"

namespace {

using namespace q63;
using Steady = std::chrono::steady_clock;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now().time_since_epoch())
      .count();
}

// Records the time of every synthesised key and mouse button; the layout questions go
// to the backend's own input.
class StampInput final : public platform::Input {
 public:
  struct Call {
    int64_t ns = 0;
    bool key = false;
    uint32_t what = 0;  // the virtual key, or the mouse flags
    uint32_t flags = 0;
  };

  explicit StampInput(platform::Input& inner) : inner_(inner) {}

  void KeybdEvent(uint8_t virtualKey, uint8_t, uint32_t flags, uint64_t) override {
    Add(Call{NowNs(), true, virtualKey, flags});
  }
  void MouseEvent(uint32_t flags, int32_t, int32_t, int32_t, uint64_t) override {
    Add(Call{NowNs(), false, flags, 0});
  }
  uint64_t GetMessageExtraInfo() override { return 0; }
  uint32_t MapVirtualKey(uint32_t code, uint32_t mapType) override {
    return inner_.MapVirtualKey(code, mapType);
  }
  uint32_t MapVirtualKeyEx(uint32_t code, uint32_t mapType,
                           platform::KeyboardLayout layout) override {
    return inner_.MapVirtualKeyEx(code, mapType, layout);
  }
  platform::KeyboardLayout GetKeyboardLayout(platform::ThreadId thread) override {
    return inner_.GetKeyboardLayout(thread);
  }

  size_t Count() {
    std::lock_guard lock(mutex_);
    return calls_.size();
  }
  // The first call from index `from` on that `match` accepts, waiting up to `limit`.
  std::optional<Call> WaitFor(size_t from, const std::function<bool(const Call&)>& match,
                              std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    std::optional<Call> found;
    changed_.wait_for(lock, limit, [&] {
      for (size_t i = from; i < calls_.size(); ++i) {
        if (match(calls_[i])) {
          found = calls_[i];
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::vector<Call> Since(size_t from) {
    std::lock_guard lock(mutex_);
    return {calls_.begin() + static_cast<std::ptrdiff_t>(std::min(from, calls_.size())),
            calls_.end()};
  }

 private:
  void Add(const Call& call) {
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(call);
    }
    changed_.notify_all();
  }

  platform::Input& inner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Call> calls_;
};

using linux_backend::testing::TempHome;

linux_backend::LinuxOptions Options(const std::string& home) {
  linux_backend::LinuxOptions options;
  options.home = home;
  options.useDisplay = false;
  options.warnings = nullptr;
  return options;
}

// The service on the real backend with the back button set to `function`.
class Rig {
 public:
  explicit Rig(const char* function) {
    if (!backend_.ok()) {
      error_ = backend_.error();
      return;
    }
    std::string error;
    auto snapshot = profiles::SettingsSnapshot::Load(backend_.platform().registry, &error);
    if (!snapshot) {
      error_ = "cannot read the settings: " + error;
      return;
    }
    profiles::EnsureSettings(*snapshot);
    const size_t profile = profiles::CurrentProfile(*snapshot).value_or(0);
    if (!profiles::SetButton(*snapshot, profile, "back", function, &error) ||
        !snapshot->Store(backend_.platform().registry, &error)) {
      error_ = "cannot set the back button: " + error;
      return;
    }
    if (!server_.Start(backend_.paths().DeviceSocket("VELQ63"), &error)) {
      error_ = "cannot serve the mouse: " + error;
      return;
    }
    service_ = std::thread([this] { app::RunService(platform_); });
  }

  ~Rig() {
    if (service_.joinable()) {
      backend_.desktop().PostCloseByTitle(shared::kMainWindowTitle);
      service_.join();
    }
    server_.Stop();
  }

  const std::string& error() const { return error_; }
  StampInput& input() { return input_; }

  // Presses the back button; the time just before the driver signals it.
  int64_t Press() { return Act(true); }
  int64_t Release() { return Act(false); }

  // Waits for the service to answer presses (its start-up takes a few seconds).
  bool WaitReady(uint32_t upFlags) {
    const auto deadline = Steady::now() + std::chrono::seconds(30);
    while (Steady::now() < deadline) {
      const size_t mark = input_.Count();
      Press();
      Release();
      if (input_.WaitFor(
              mark,
              [&](const StampInput::Call& c) { return c.key ? (c.flags & 2) : c.what == upFlags; },
              std::chrono::milliseconds(500))) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return true;
      }
    }
    return false;
  }

 private:
  int64_t Act(bool press) {
    int64_t at = 0;
    server_.WithMouse([&](mouse::VirtualMouse& m) {
      at = NowNs();
      if (press) {
        m.PressButton(6);
      } else {
        m.ReleaseButton(6);
      }
    });
    return at;
  }

  TempHome home_;
  linux_backend::LinuxPlatform backend_{Options(home_.path())};
  platform::Platform& base_ = backend_.platform();
  StampInput input_{base_.input};
  platform::Platform platform_{base_.clock,     base_.threads,   base_.desktop,   base_.registry,
                               base_.driver,    input_,          base_.processes, base_.shell,
                               base_.libraries, base_.codePages, base_.log};
  linux_backend::MouseServer server_;
  std::thread service_;
  std::string error_;
};

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t at = static_cast<size_t>(p / 100.0 * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

// Keeps one core busy while it lives.
class Spinner {
 public:
  explicit Spinner(bool on) {
    if (on)
      thread_ = std::thread([this] {
        volatile uint64_t n = 0;
        while (!stop_.load(std::memory_order_relaxed)) n = n + 1;
      });
  }
  ~Spinner() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The bare two wake-ups of the event path: Signal() sends a datagram; a thread asleep
// in poll on the socket (and a stop descriptor) receives it and queues its time under a
// lock; a second thread asleep as the service's message loop sleeps (Wakeup) takes it
// and stamps its arrival.
class TwoWakeups {
 public:
  TwoWakeups() {
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair_) != 0) return;
    stopFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    reader_ = std::thread([this] { Read(); });
    main_ = std::thread([this] { Take(); });
  }
  ~TwoWakeups() {
    uint64_t one = 1;
    if (stopFd_ >= 0) (void)!write(stopFd_, &one, sizeof one);
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    queued_.NotifyAll();
    if (reader_.joinable()) reader_.join();
    if (main_.joinable()) main_.join();
    for (int fd : {pair_[0], pair_[1], stopFd_}) {
      if (fd >= 0) close(fd);
    }
  }
  bool ok() const { return stopFd_ >= 0; }

  // Microseconds from the send to the second thread's wake-up; negative when lost.
  double Signal() {
    {
      std::lock_guard lock(arrivedMutex_);
      arrived_ = 0;
    }
    const int64_t sent = NowNs();
    if (send(pair_[0], &sent, sizeof sent, MSG_NOSIGNAL) != sizeof sent) return -1;
    std::unique_lock lock(arrivedMutex_);
    if (!arrivedChanged_.wait_for(lock, std::chrono::seconds(5), [&] { return arrived_ != 0; })) {
      return -1;
    }
    return static_cast<double>(arrived_ - sent) / 1000.0;
  }

 private:
  void Read() {
    for (;;) {
      pollfd fds[2] = {{stopFd_, POLLIN, 0}, {pair_[1], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) continue;
      if (fds[0].revents != 0) return;
      int64_t sent = 0;
      if (recv(pair_[1], &sent, sizeof sent, MSG_DONTWAIT) != sizeof sent) continue;
      {
        std::lock_guard lock(mutex_);
        queue_.push_back(sent);
      }
      queued_.NotifyAll();
    }
  }
  void Take() {
    for (;;) {
      int64_t now = 0;
      {
        std::unique_lock lock(mutex_);
        while (!stop_ && queue_.empty()) queued_.Wait(lock);
        if (stop_) return;
        queue_.pop_front();
        now = NowNs();
      }
      // The sender waits under a lock of its own, which the two threads never take.
      {
        std::lock_guard lock(arrivedMutex_);
        arrived_ = now;
      }
      arrivedChanged_.notify_all();
    }
  }

  int pair_[2] = {-1, -1};
  int stopFd_ = -1;
  std::mutex mutex_;              // the queue and stop_
  linux_backend::Wakeup queued_;  // what the service's threads sleep on
  std::deque<int64_t> queue_;
  std::mutex arrivedMutex_;
  std::condition_variable arrivedChanged_;
  int64_t arrived_ = 0;
  bool stop_ = false;
  std::thread reader_, main_;
};

struct LatencyFigures {
  double p50 = 0, p99 = 0, max = 0;
  size_t samples = 0, lost = 0;
  double floorP50 = 0, floorP99 = 0, floorMax = 0;  // the bare two wake-ups, same loop
};

LatencyFigures MeasureLatency(int presses) {
  LatencyFigures f;
  Rig rig("click left");
  if (!rig.error().empty()) {
    std::fprintf(stderr, "input_bench: %s\n", rig.error().c_str());
    return f;
  }
  if (!rig.WaitReady(platform::MOUSEEVENTF_LEFTUP)) {
    std::fprintf(stderr, "input_bench: the service did not answer the mouse\n");
    return f;
  }
  TwoWakeups bare;
  if (!bare.ok()) {
    std::fprintf(stderr, "input_bench: cannot make the bare wake-up pair\n");
    return f;
  }
  std::vector<double> us, floor;
  auto is = [](uint32_t flags) {
    return [flags](const StampInput::Call& c) { return !c.key && c.what == flags; };
  };
  for (int i = 0; i < presses; ++i) {
    size_t mark = rig.input().Count();
    const int64_t pressed = rig.Press();
    auto down =
        rig.input().WaitFor(mark, is(platform::MOUSEEVENTF_LEFTDOWN), std::chrono::seconds(5));
    if (down) {
      us.push_back(static_cast<double>(down->ns - pressed) / 1000.0);
    } else {
      ++f.lost;
    }
    mark = rig.input().Count();
    rig.Release();
    rig.input().WaitFor(mark, is(platform::MOUSEEVENTF_LEFTUP), std::chrono::seconds(5));
    std::this_thread::sleep_for(std::chrono::microseconds(1000 + (i * 6007) % 2000));
    if (const double d = bare.Signal(); d >= 0) floor.push_back(d);
    // A pause of 1..3 ms, so that presses do not fall in step with anything periodic.
    std::this_thread::sleep_for(std::chrono::microseconds(1000 + (i * 7919) % 2000));
  }
  f.samples = us.size();
  f.p50 = Percentile(us, 50);
  f.p99 = Percentile(us, 99);
  f.max = us.empty() ? 0 : *std::max_element(us.begin(), us.end());
  f.floorP50 = Percentile(floor, 50);
  f.floorP99 = Percentile(floor, 99);
  f.floorMax = floor.empty() ? 0 : *std::max_element(floor.begin(), floor.end());
  return f;
}

struct RepeatFigures {
  double p50 = 0, p99 = 0, max = 0, lastWorst = 0, lastMean = 0;
  size_t samples = 0;
  int holds = 0;
  double bareP50 = 0, bareP99 = 0, bareMax = 0;  // bare absolute sleeps, same loop
};

// Lateness in milliseconds of `count` bare sleeps to absolute deadlines 40 ms apart on
// the monotonic clock: what this machine gives any thread that waits for a time.
void BareSleeps(int count, std::vector<double>& late) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  int64_t due = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
  for (int k = 0; k < count; ++k) {
    due += 40 * 1000000;
    const timespec at{static_cast<time_t>(due / 1000000000), static_cast<long>(due % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
    clock_gettime(CLOCK_MONOTONIC, &now);
    late.push_back(
        static_cast<double>(static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec - due) /
        1e6);
  }
}

// Lateness of every repeat of `holds` holds of 2 s, in milliseconds.
RepeatFigures MeasureRepeat(int holds, bool busy) {
  RepeatFigures f;
  Rig rig("key A");
  if (!rig.error().empty()) {
    std::fprintf(stderr, "input_bench: %s\n", rig.error().c_str());
    return f;
  }
  if (!rig.WaitReady(0)) {
    std::fprintf(stderr, "input_bench: the service did not answer the mouse\n");
    return f;
  }
  Spinner spinner(busy);
  std::vector<double> late;
  std::vector<double> last;
  std::vector<double> bare;
  constexpr uint32_t kA = 65;
  for (int h = 0; h < holds; ++h) {
    const size_t mark = rig.input().Count();
    rig.Press();
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    rig.Release();
    rig.input().WaitFor(
        mark, [](const StampInput::Call& c) { return c.key && c.what == kA && (c.flags & 2); },
        std::chrono::seconds(5));
    std::vector<int64_t> downs;
    for (const auto& c : rig.input().Since(mark)) {
      if (c.key && c.what == kA && (c.flags & 2) == 0) downs.push_back(c.ns);
    }
    if (downs.size() < 2) continue;
    // The service counts in whole milliseconds of the same monotonic clock: its
    // schedule starts at the millisecond of the first down.
    const int64_t start = downs[0] / 1000000 * 1000000;
    double lateness = 0;
    for (size_t k = 1; k < downs.size(); ++k) {
      const int64_t due = start + (400 + 40 * static_cast<int64_t>(k)) * 1000000;
      lateness = static_cast<double>(downs[k] - due) / 1e6;
      late.push_back(lateness);
    }
    last.push_back(lateness);
    ++f.holds;
    BareSleeps(static_cast<int>(downs.size()), bare);
  }
  f.samples = late.size();
  f.p50 = Percentile(late, 50);
  f.p99 = Percentile(late, 99);
  f.max = late.empty() ? 0 : *std::max_element(late.begin(), late.end());
  f.bareP50 = Percentile(bare, 50);
  f.bareP99 = Percentile(bare, 99);
  f.bareMax = bare.empty() ? 0 : *std::max_element(bare.begin(), bare.end());
  for (double l : last) {
    f.lastWorst = std::max(f.lastWorst, l);
    f.lastMean += l / static_cast<double>(last.size());
  }
  return f;
}

int Number(const char* text, const char* option) {
  char* end = nullptr;
  const long n = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || n < 1 || n > 1000000) {
    std::fprintf(stderr, "input_bench: %s takes a count from 1 up, not '%s'\n", option, text);
    std::exit(2);
  }
  return static_cast<int>(n);
}

}  // namespace

int main(int argc, char** argv) {
  int presses = 2000;
  int holds = 5;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--presses") == 0 && i + 1 < argc) {
      presses = Number(argv[++i], "--presses");
    } else if (std::strcmp(argv[i], "--holds") == 0 && i + 1 < argc) {
      holds = Number(argv[++i], "--holds");
    } else {
      std::fprintf(stderr, "usage: input_bench [--presses N] [--holds N]\n");
      return std::strcmp(argv[i], "--help") == 0 ? 0 : 2;
    }
  }
  std::fprintf(stderr, "driver event -> input call: %d presses...\n", presses);
  const LatencyFigures latency = MeasureLatency(presses);
  std::fprintf(stderr, "key repeat, idle: %d holds of 2 s...\n", holds);
  const RepeatFigures idle = MeasureRepeat(holds, false);
  std::fprintf(stderr, "key repeat, other core busy: %d holds of 2 s...\n", holds);
  const RepeatFigures busy = MeasureRepeat(holds, true);

  std::printf("%-44s %9s %9s %9s  %s\n", "measure", "p50", "p99", "max", "goal");
  std::printf("%-44s %9.1f %9.1f %9.1f  p50 <= 20, p99 <= 100 (%zu presses, %zu lost)\n",
              "driver event -> input call (us)", latency.p50, latency.p99, latency.max,
              latency.samples, latency.lost);
  std::printf("%-44s %9.1f %9.1f %9.1f  the floor: two bare thread wake-ups, same loop\n",
              "  two wake-ups alone (us)", latency.floorP50, latency.floorP99, latency.floorMax);
  for (const auto* r : {&idle, &busy}) {
    std::printf("%-44s %9.3f %9.3f %9.3f  p99 <= 1 (%zu repeats)\n",
                r == &idle ? "key repeat lateness, idle (ms)" : "key repeat lateness, busy (ms)",
                r->p50, r->p99, r->max, r->samples);
    std::printf("%-44s %9.3f %9s %9.3f  no drift (mean / worst of %d holds)\n",
                r == &idle ? "  last repeat of a 2 s hold, idle (ms)"
                           : "  last repeat of a 2 s hold, busy (ms)",
                r->lastMean, "", r->lastWorst, r->holds);
    std::printf("%-44s %9.3f %9.3f %9.3f  the floor: bare absolute sleeps, same loop\n",
                "  bare sleeps to a deadline (ms)", r->bareP50, r->bareP99, r->bareMax);
  }
  return 0;
}
