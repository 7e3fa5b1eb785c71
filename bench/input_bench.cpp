// The Linux service's timing on the real clock, as a user's machine sees it: the mouse
// is q63-mouse in its own process, presses come 60 ms apart (long enough for both
// processors to fall idle between them), and every figure stands beside its floor
// measured in the same run.
//
//   press -> input call: the back button clicks the left button; each press is timed
//     from the moment q63-mouse signals the driver (its --times answer) to the
//     service's MouseEvent call, the service running in this process on the real
//     backend with an Input that timestamps every call.
//   press -> key at an X client: q63hid in its own process on an Xvfb display, the
//     back button a macro that types A once; each press is timed from q63-mouse's
//     signal to the KeyPress read by a client window of this process.
//   the floor of both, measured between the presses (20 ms after the release, as each
//     press comes 20 ms after the floor before it): the same two wake-ups across
//     processes with nothing else done. A child process, woken by a byte on a pipe as
//     q63-mouse is woken by a command, reads the clock and sends it in a datagram; a
//     thread here asleep in poll on the socket receives it and queues it under a lock,
//     and a second thread asleep as the message loop sleeps (Wakeup) takes it and
//     reads the clock. That is how the service's reader thread and main thread meet.
//   start-up to the first key: from starting q63hid (the mouse plugged) to the key at
//     the X client of one press made as soon as the driver is open; the start-up's
//     fixed waits (the presence set-up's 2000 + 200 + 50 ms and the DPI stage's 50 +
//     200 ms) are 2500 ms of it.
//   resident memory of the idle q63hid: after its start, and after the presses and a
//     pause with nothing to do.
//   idle wake-ups of q63hid: over that pause, the times each of its threads was put
//     to sleep and woken again (voluntary and involuntary context switches from
//     /proc/PID/task/*/status), per 2 s tick of the application watch: the main thread
//     (the tick itself is one) and all the others together. A request to the X server
//     while the window in front stays the same shows as two more: the main thread's
//     wait for the reply and the reactor's wake-up on the connection.
//   q63ctl status against the running service: wall and processor time per run.
//   key repeat at the X client: a button set to a key, held for 2 s; the time from the
//     first down the client reads to the first repeat, and between later repeats.
//   key repeat at the input call: the same hold with the mouse in this process; each
//     repeat's lateness is its time against the time it is due (the millisecond of the
//     first down + 400 ms + 40 ms each), idle and with the other core kept busy by a
//     spinning thread. After each hold, as many bare sleeps to deadlines 40 ms apart
//     show what lateness the machine gives any waiting thread at that moment.
//
// Run: build/bench/bench/input_bench [--presses N] [--holds N] [--idle S] (with the
// `bench` preset; Xvfb for the X client rows). It prints the figures against the
// goals; nothing here is asserted.
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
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
#include <fstream>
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

// After everything else: Xlib's macros (None, Bool, Status, ...) would break the rest.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

extern char** environ;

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

// A program in its own process, its standard input and output on pipes and its
// standard error in `errorFile`, with `environment` added to this one's (without the
// DISPLAY, Q63_HOME, Wayland display or session bus of whoever runs the benchmark);
// told to end (SIGTERM, then SIGKILL) at the end.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
        const std::string& errorFile) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string_view v(*e);
      if (!v.starts_with("DISPLAY=") && !v.starts_with("Q63_HOME=") &&
          !v.starts_with("WAYLAND_DISPLAY=") && !v.starts_with("DBUS_SESSION_BUS_ADDRESS=")) {
        env.emplace_back(v);
      }
    }
    env.insert(env.end(), environment.begin(), environment.end());
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorFile.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    std::vector<char*> args, envp;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    started_ = NowNs();
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Child() {
    if (in_ >= 0) close(in_);
    Stop();
    if (out_ >= 0) close(out_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool ok() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  int64_t started() const { return started_; }

  bool Say(const std::string& line) {
    const std::string all = line + "\n";
    return write(in_, all.data(), all.size()) == static_cast<ssize_t>(all.size());
  }
  std::optional<std::string> ReadLine(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto deadline = Steady::now() + limit;
    for (;;) {
      if (const size_t cut = pending_.find('\n'); cut != std::string::npos) {
        std::string line = pending_.substr(0, cut);
        pending_.erase(0, cut + 1);
        return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[512];
      const ssize_t n = read(out_, buffer, sizeof buffer);
      if (n <= 0) return std::nullopt;
      pending_.append(buffer, static_cast<size_t>(n));
    }
  }
  // Asks the program to end and waits up to 5 s for it (then kills it).
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    for (int k = 0; k < 500; ++k) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int64_t started_ = 0;
  std::string pending_;
};

// q63-mouse in its own process, answering each press and release with the time just
// before it signaled the driver (--times).
class MouseProcess {
 public:
  explicit MouseProcess(const std::string& home)
      : child_({Q63_MOUSE_PROGRAM, "--times"}, {"Q63_HOME=" + home}, home + "/mouse.err") {
    const auto ready = child_.ReadLine();
    ok_ = child_.ok() && ready && ready->find("serving") != std::string::npos;
  }
  bool ok() const { return ok_; }

  // Sends a press or release; its time is read afterwards with Stamp(), so that
  // reading the answer does not wake this process while the press travels.
  bool Send(const std::string& command) { return child_.Say(command); }
  // The time in the answer to the oldest command not yet answered; -1 without one.
  int64_t Stamp() {
    const auto line = child_.ReadLine();
    const size_t at = line ? line->rfind(" at ") : std::string::npos;
    if (at == std::string::npos) return -1;
    const size_t dot = line->find('.', at);
    if (dot == std::string::npos) return -1;
    return std::atoll(line->c_str() + at + 4) * 1000000000 + std::atoll(line->c_str() + dot + 1);
  }
  // Whether the service has the driver open and listens for events.
  bool DriverOpen() {
    if (!child_.Say("show")) return false;
    bool open = false;
    while (const auto line = child_.ReadLine()) {
      open = open || line->find("driver: open, a service listens") != std::string::npos;
      if (*line == "end of state") break;
    }
    return open;
  }

 private:
  Child child_;
  bool ok_ = false;
};

// Runs a program to its end with its output thrown away: wall and processor time in
// milliseconds, or nothing when it failed.
struct RunTimes {
  double wallMs = 0;
  double cpuMs = 0;
};
std::optional<RunTimes> RunToEnd(const std::vector<std::string>& argv,
                                 const std::vector<std::string>& environment) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "Q63_HOME=", 9) != 0) env.emplace_back(*e);
  }
  env.insert(env.end(), environment.begin(), environment.end());
  std::vector<char*> args, envp;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  rusage before{}, after{};
  getrusage(RUSAGE_CHILDREN, &before);
  const int64_t start = NowNs();
  pid_t pid = -1;
  const bool spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data()) == 0;
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  if (!spawned || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    return std::nullopt;
  }
  const int64_t end = NowNs();
  getrusage(RUSAGE_CHILDREN, &after);
  auto ms = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
  };
  return RunTimes{
      static_cast<double>(end - start) / 1e6,
      ms(after.ru_utime) - ms(before.ru_utime) + ms(after.ru_stime) - ms(before.ru_stime)};
}

// Context switches (voluntary and involuntary) of each thread of a process, by thread id.
std::vector<std::pair<long, long>> ThreadSwitches(pid_t pid) {
  std::vector<std::pair<long, long>> threads;
  const std::string folder = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(folder.c_str());
  if (!dir) return threads;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    std::ifstream status(folder + "/" + entry->d_name + "/status");
    std::string line;
    long switches = 0;
    while (std::getline(status, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
          line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        switches += std::atol(line.c_str() + line.find(':') + 1);
      }
    }
    threads.emplace_back(std::atol(entry->d_name), switches);
  }
  closedir(dir);
  return threads;
}

// The resident memory of a process in kB (VmRSS), or -1.
long ResidentKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

linux_backend::LinuxOptions Options(const std::string& home) {
  linux_backend::LinuxOptions options;
  options.home = home;
  options.useDisplay = false;
  options.warnings = nullptr;
  return options;
}

// The service on the real backend with the back button set to `function`; the mouse
// served in this process, or q63-mouse in its own.
class Rig {
 public:
  explicit Rig(const char* function, bool mouseApart = false) {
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
    if (mouseApart) {
      mouse_ = std::make_unique<MouseProcess>(home_.path());
      if (!mouse_->ok()) {
        error_ = "q63-mouse did not start";
        return;
      }
    } else if (!server_.Start(backend_.paths().DeviceSocket("VELQ63"), &error)) {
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
  MouseProcess* mouse() { return mouse_.get(); }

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
      if (mouse_) {
        mouse_->Stamp();
        mouse_->Stamp();
      }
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
    if (mouse_) {
      mouse_->Send(press ? "press back" : "release back");
      return 0;
    }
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
  std::unique_ptr<MouseProcess> mouse_;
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

// The bare two wake-ups of the event path across processes: Signal() wakes a child
// process with a byte on a pipe, which reads the clock and sends it in a datagram; a
// thread here asleep in poll on the socket (and a stop descriptor) receives it and
// queues it under a lock; a second thread asleep as the service's message loop sleeps
// (Wakeup) takes it and stamps its arrival.
class TwoWakeups {
 public:
  TwoWakeups() {
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair_) != 0) return;
    int wake[2] = {-1, -1};
    if (pipe2(wake, O_CLOEXEC) != 0) return;
    child_ = fork();
    if (child_ == 0) {
      // The sender: system calls only from here on.
      close(wake[1]);
      char byte = 0;
      while (read(wake[0], &byte, 1) == 1) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const int64_t sent = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
        (void)!send(pair_[0], &sent, sizeof sent, MSG_NOSIGNAL);
      }
      _exit(0);
    }
    close(wake[0]);
    wake_ = wake[1];
    if (child_ < 0) return;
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
    for (int fd : {pair_[0], pair_[1], stopFd_, wake_}) {
      if (fd >= 0) close(fd);
    }
    if (child_ > 0) waitpid(child_, nullptr, 0);
  }
  bool ok() const { return stopFd_ >= 0; }

  // Microseconds from the child's send to the second thread's wake-up; negative when
  // lost.
  double Signal() {
    {
      std::lock_guard lock(arrivedMutex_);
      arrived_ = 0;
    }
    const char byte = 1;
    if (write(wake_, &byte, 1) != 1) return -1;
    std::unique_lock lock(arrivedMutex_);
    if (!arrivedChanged_.wait_for(lock, std::chrono::seconds(5), [&] { return arrived_ != 0; })) {
      return -1;
    }
    return static_cast<double>(arrived_ - arrivedSent_) / 1000.0;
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
      int64_t sent = 0;
      {
        std::unique_lock lock(mutex_);
        while (!stop_ && queue_.empty()) queued_.Wait(lock);
        if (stop_) return;
        sent = queue_.front();
        queue_.pop_front();
        now = NowNs();
      }
      // The sender waits under a lock of its own, which the two threads never take.
      {
        std::lock_guard lock(arrivedMutex_);
        arrived_ = now;
        arrivedSent_ = sent;
      }
      arrivedChanged_.notify_all();
    }
  }

  int pair_[2] = {-1, -1};
  int stopFd_ = -1;
  int wake_ = -1;  // the child's pipe
  pid_t child_ = -1;
  std::mutex mutex_;              // the queue and stop_
  linux_backend::Wakeup queued_;  // what the service's threads sleep on
  std::deque<int64_t> queue_;
  std::mutex arrivedMutex_;
  std::condition_variable arrivedChanged_;
  int64_t arrived_ = 0;
  int64_t arrivedSent_ = 0;
  bool stop_ = false;
  std::thread reader_, main_;
};

struct LatencyFigures {
  double p50 = 0, p99 = 0, max = 0;
  size_t samples = 0, lost = 0;
  double floorP50 = 0, floorP99 = 0, floorMax = 0;  // the bare two wake-ups, same run
};

// Presses the back button `presses` times 60 ms apart through q63-mouse: the press,
// its release 20 ms later, and the bare two wake-ups 20 ms after that. `mark` notes
// where the observer stands before a press and `arrived(mark, press)` waits for what
// the press or release gives there, returning its time for a press.
LatencyFigures PressesApart(int presses, MouseProcess& mouse, TwoWakeups& bare,
                            const std::function<size_t()>& mark,
                            const std::function<std::optional<int64_t>(size_t, bool)>& arrived) {
  LatencyFigures f;
  std::vector<double> us, floor;
  auto slot = Steady::now();
  for (int i = 0; i < presses; ++i) {
    slot += std::chrono::milliseconds(60);
    std::this_thread::sleep_until(slot);
    size_t before = mark();
    mouse.Send("press back");
    const std::optional<int64_t> at = arrived(before, true);
    const int64_t pressed = mouse.Stamp();
    if (at && pressed > 0) {
      us.push_back(static_cast<double>(*at - pressed) / 1000.0);
    } else {
      ++f.lost;
    }
    std::this_thread::sleep_until(slot + std::chrono::milliseconds(20));
    before = mark();
    mouse.Send("release back");
    arrived(before, false);
    mouse.Stamp();
    std::this_thread::sleep_until(slot + std::chrono::milliseconds(40));
    if (const double d = bare.Signal(); d >= 0) floor.push_back(d);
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

// Press to the service's input call, the service in this process and q63-mouse in its
// own.
LatencyFigures MeasureToInputCall(int presses) {
  Rig rig("click left", true);
  if (!rig.error().empty()) {
    std::fprintf(stderr, "input_bench: %s\n", rig.error().c_str());
    return {};
  }
  if (!rig.WaitReady(platform::MOUSEEVENTF_LEFTUP)) {
    std::fprintf(stderr, "input_bench: the service did not answer the mouse\n");
    return {};
  }
  TwoWakeups bare;
  if (!bare.ok()) {
    std::fprintf(stderr, "input_bench: cannot make the bare wake-up pair\n");
    return {};
  }
  return PressesApart(
      presses, *rig.mouse(), bare, [&] { return rig.input().Count(); },
      [&](size_t from, bool press) -> std::optional<int64_t> {
        const uint32_t flags =
            press ? platform::MOUSEEVENTF_LEFTDOWN : platform::MOUSEEVENTF_LEFTUP;
        const auto call = rig.input().WaitFor(
            from, [flags](const StampInput::Call& c) { return !c.key && c.what == flags; },
            std::chrono::seconds(2));
        if (!call) return std::nullopt;
        return call->ns;
      });
}

// A window on the X display that has the keyboard focus, with a thread of its own
// asleep in poll on the connection that notes when each key event is read.
class XClient {
 public:
  struct Key {
    int64_t ns = 0;
    KeySym sym = 0;
    bool press = false;
  };

  explicit XClient(const std::string& name) {
    display_ = XOpenDisplay(name.c_str());
    if (!display_) return;
    const int screen = DefaultScreen(display_);
    window_ = XCreateSimpleWindow(display_, RootWindow(display_, screen), 0, 0, 640, 480, 0, 0, 0);
    XSelectInput(display_, window_, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
    XMapWindow(display_, window_);
    XEvent event;
    do {
      XNextEvent(display_, &event);
    } while (event.type != MapNotify);
    XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
    XSync(display_, False);
    stopFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] { Read(); });
  }
  ~XClient() {
    if (thread_.joinable()) {
      const uint64_t one = 1;
      (void)!write(stopFd_, &one, sizeof one);
      thread_.join();
    }
    if (stopFd_ >= 0) close(stopFd_);
    if (display_) XCloseDisplay(display_);
  }
  bool ok() const { return thread_.joinable(); }

  size_t Count() {
    std::lock_guard lock(mutex_);
    return keys_.size();
  }
  std::optional<Key> WaitFor(size_t from, KeySym sym, bool press, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    std::optional<Key> found;
    changed_.wait_for(lock, limit, [&] {
      for (size_t i = from; i < keys_.size(); ++i) {
        if (keys_[i].sym == sym && keys_[i].press == press) {
          found = keys_[i];
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::vector<Key> Since(size_t from) {
    std::lock_guard lock(mutex_);
    return {keys_.begin() + static_cast<std::ptrdiff_t>(std::min(from, keys_.size())), keys_.end()};
  }

 private:
  void Read() {
    for (;;) {
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        const int64_t now = NowNs();
        if (event.type != KeyPress && event.type != KeyRelease) continue;
        {
          std::lock_guard lock(mutex_);
          keys_.push_back(Key{now, XLookupKeysym(&event.xkey, 0), event.type == KeyPress});
        }
        changed_.notify_all();
      }
      pollfd fds[2] = {{ConnectionNumber(display_), POLLIN, 0}, {stopFd_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents != 0) return;
    }
  }

  Display* display_ = nullptr;
  ::Window window_ = 0;
  int stopFd_ = -1;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Key> keys_;
};

std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string folders = path ? path : "/usr/bin:/bin";
  size_t at = 0;
  while (at <= folders.size()) {
    const size_t end = std::min(folders.find(':', at), folders.size());
    const std::string candidate = folders.substr(at, end - at) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    at = end + 1;
  }
  return {};
}

struct DisplayFigures {
  bool ran = false;
  LatencyFigures toClient;
  double startupMs = -1;
  long residentStartKb = -1, residentIdleKb = -1;
  double wakeMain = -1, wakeOthers = -1;  // per 2 s tick while idle
  size_t otherThreads = 0;
  double statusWallP50 = -1, statusWallMax = -1, statusCpuP50 = -1;
  std::vector<double> repeatFirst;  // ms from the first down to the first repeat
  std::vector<double> repeatGaps;   // ms between later repeats
};

// q63hid in its own process on an Xvfb display, q63-mouse in its own, and a client
// window here: start-up to the first key, presses to the key at the client, a held key
// seen by the client, resident memory, and q63ctl status against the service.
DisplayFigures MeasureAtXClient(int presses, int holds, int idleSeconds) {
  DisplayFigures f;
  const std::string xvfb = FindProgram("Xvfb");
  if (xvfb.empty()) {
    std::fprintf(stderr, "input_bench: no Xvfb: the X client rows are left out\n");
    return f;
  }
  TempHome home;
  {
    linux_backend::LinuxPlatform backend(Options(home.path()));
    std::string error;
    auto snapshot = profiles::SettingsSnapshot::Load(backend.platform().registry, &error);
    if (!snapshot) {
      std::fprintf(stderr, "input_bench: cannot read the settings: %s\n", error.c_str());
      return f;
    }
    profiles::EnsureSettings(*snapshot);
    const size_t profile = profiles::CurrentProfile(*snapshot).value_or(0);
    if (!profiles::SetButton(*snapshot, profile, "back", "macro once +A -A", &error) ||
        !profiles::SetButton(*snapshot, profile, "forward", "key B", &error) ||
        !snapshot->Store(backend.platform().registry, &error)) {
      std::fprintf(stderr, "input_bench: cannot set the buttons: %s\n", error.c_str());
      return f;
    }
  }
  Child server({xvfb, "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "640x480x24"}, {},
               home.path() + "/xvfb.err");
  const auto number = server.ReadLine(std::chrono::seconds(10));
  if (!number) {
    std::fprintf(stderr, "input_bench: Xvfb did not start\n");
    return f;
  }
  const std::string display = ":" + *number;
  XClient client(display);
  MouseProcess mouse(home.path());
  if (!client.ok() || !mouse.ok()) {
    std::fprintf(stderr, "input_bench: the X client or q63-mouse did not start\n");
    return f;
  }
  Child service({Q63_HID_PROGRAM, "--backend", "linux"},
                {"Q63_HOME=" + home.path(), "DISPLAY=" + display}, home.path() + "/hid.err");
  // One press as soon as the service has the driver open.
  const auto giveUp = Steady::now() + std::chrono::seconds(10);
  while (!mouse.DriverOpen() && Steady::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  size_t mark = client.Count();
  mouse.Send("press back");
  mouse.Send("release back");
  mouse.Stamp();
  mouse.Stamp();
  const auto first = client.WaitFor(mark, XK_a, true, std::chrono::seconds(15));
  if (!first) {
    std::fprintf(stderr, "input_bench: no key reached the X client (see %s/hid.err)\n",
                 home.path().c_str());
    return f;
  }
  f.ran = true;
  f.startupMs = static_cast<double>(first->ns - service.started()) / 1e6;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  f.residentStartKb = ResidentKb(service.pid());

  TwoWakeups bare;
  f.toClient = PressesApart(
      presses, mouse, bare, [&] { return client.Count(); },
      [&](size_t from, bool press) -> std::optional<int64_t> {
        if (!press) return std::nullopt;  // the macro plays on the press
        const auto key = client.WaitFor(from, XK_a, true, std::chrono::seconds(2));
        if (!key) return std::nullopt;
        return key->ns;
      });

  for (int h = 0; h < holds; ++h) {
    mark = client.Count();
    mouse.Send("press forward");
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    mouse.Send("release forward");
    mouse.Stamp();
    mouse.Stamp();
    client.WaitFor(mark, XK_b, false, std::chrono::seconds(2));
    std::vector<int64_t> downs;
    for (const auto& k : client.Since(mark)) {
      if (k.sym == XK_b && k.press) downs.push_back(k.ns);
    }
    for (size_t k = 1; k < downs.size(); ++k) {
      (k == 1 ? f.repeatFirst : f.repeatGaps)
          .push_back(static_cast<double>(downs[k] - downs[k - 1]) / 1e6);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }

  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto before = ThreadSwitches(service.pid());
  const auto idleFrom = Steady::now();
  std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
  const auto after = ThreadSwitches(service.pid());
  const double ticks = std::chrono::duration<double>(Steady::now() - idleFrom).count() / 2.0;
  f.residentIdleKb = ResidentKb(service.pid());
  long mainWakes = 0, otherWakes = 0;
  for (const auto& [thread, switches] : after) {
    long was = 0;  // a thread started during the pause counts from 0
    for (const auto& [t, n] : before) {
      if (t == thread) was = n;
    }
    (thread == service.pid() ? mainWakes : otherWakes) += switches - was;
    if (thread != service.pid()) ++f.otherThreads;
  }
  if (!after.empty() && ticks > 0) {
    f.wakeMain = static_cast<double>(mainWakes) / ticks;
    f.wakeOthers = static_cast<double>(otherWakes) / ticks;
  }

  std::vector<double> wall, cpu;
  for (int k = 0; k < 20; ++k) {
    if (const auto run = RunToEnd({Q63_CTL_PROGRAM, "status"}, {"Q63_HOME=" + home.path()})) {
      wall.push_back(run->wallMs);
      cpu.push_back(run->cpuMs);
    }
  }
  if (!wall.empty()) {
    f.statusWallP50 = Percentile(wall, 50);
    f.statusWallMax = *std::max_element(wall.begin(), wall.end());
    f.statusCpuP50 = Percentile(cpu, 50);
  }
  service.Stop();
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
  int presses = 500;
  int holds = 5;
  int idle = 10;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--presses") == 0 && i + 1 < argc) {
      presses = Number(argv[++i], "--presses");
    } else if (std::strcmp(argv[i], "--holds") == 0 && i + 1 < argc) {
      holds = Number(argv[++i], "--holds");
    } else if (std::strcmp(argv[i], "--idle") == 0 && i + 1 < argc) {
      idle = Number(argv[++i], "--idle");
    } else {
      std::fprintf(stderr, "usage: input_bench [--presses N] [--holds N] [--idle SECONDS]\n");
      return std::strcmp(argv[i], "--help") == 0 ? 0 : 2;
    }
  }
  signal(SIGPIPE, SIG_IGN);
  std::fprintf(stderr, "press -> input call: %d presses 60 ms apart...\n", presses);
  const LatencyFigures latency = MeasureToInputCall(presses);
  std::fprintf(stderr, "press -> key at an X client: start-up, %d presses 60 ms apart...\n",
               presses);
  const DisplayFigures x = MeasureAtXClient(presses, holds, idle);
  std::fprintf(stderr, "key repeat, idle: %d holds of 2 s...\n", holds);
  const RepeatFigures idleRepeat = MeasureRepeat(holds, false);
  std::fprintf(stderr, "key repeat, other core busy: %d holds of 2 s...\n", holds);
  const RepeatFigures busy = MeasureRepeat(holds, true);

  auto times = [](double value, double floor) { return floor > 0 ? value / floor : 0.0; };
  std::printf("%-44s %9s %9s %9s  %s\n", "measure", "p50", "p99", "max", "goal");
  std::printf("%-44s %9.1f %9.1f %9.1f  p50 <= 1.5x floor: %.2fx (%zu presses, %zu lost)\n",
              "press -> input call (us)", latency.p50, latency.p99, latency.max,
              times(latency.p50, latency.floorP50), latency.samples, latency.lost);
  std::printf("%-44s %9.1f %9.1f %9.1f  the floor: two wake-ups across processes\n",
              "  two wake-ups alone, same run (us)", latency.floorP50, latency.floorP99,
              latency.floorMax);
  if (x.ran) {
    const LatencyFigures& e = x.toClient;
    std::printf(
        "%-44s %9.1f %9.1f %9.1f  p50 <= 2x floor: %.2fx, p99 <= 1000 (%zu presses, %zu lost)\n",
        "press -> key at an X client (us)", e.p50, e.p99, e.max, times(e.p50, e.floorP50),
        e.samples, e.lost);
    std::printf("%-44s %9.1f %9.1f %9.1f  the floor: two wake-ups across processes\n",
                "  two wake-ups alone, same run (us)", e.floorP50, e.floorP99, e.floorMax);
    std::printf("%-44s %9.0f %9s %9s  2500 of fixed waits + <= 20: %+.0f\n",
                "start-up to the first key (ms)", x.startupMs, "", "", x.startupMs - 2500);
    std::printf("%-44s %9.1f %9s %9.1f  <= 8 (after the start; after %d s idle)\n",
                "idle q63hid resident memory (MB)", static_cast<double>(x.residentStartKb) / 1024,
                "", static_cast<double>(x.residentIdleKb) / 1024, idle);
    std::printf("%-44s %9.2f %9s %9s  <= 2 (over %d s idle)\n",
                "idle wake-ups per 2 s tick: main thread", x.wakeMain, "", "", idle);
    std::printf("%-44s %9.2f %9s %9s  0 (%zu threads together)\n", "  the other threads",
                x.wakeOthers, "", "", x.otherThreads);
    std::printf("%-44s %9.1f %9s %9.1f  <= 15 wall (processor p50 %.1f ms; 20 runs)\n",
                "q63ctl status (ms)", x.statusWallP50, "", x.statusWallMax, x.statusCpuP50);
    auto most = [](const std::vector<double>& v) {
      return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end());
    };
    std::printf("%-44s %9.1f %9s %9.1f  400 (%zu holds)\n",
                "key held at an X client: first repeat (ms)", Percentile(x.repeatFirst, 50), "",
                most(x.repeatFirst), x.repeatFirst.size());
    std::printf("%-44s %9.2f %9.2f %9.2f  40 (%zu gaps)\n", "  then between repeats (ms)",
                Percentile(x.repeatGaps, 50), Percentile(x.repeatGaps, 99), most(x.repeatGaps),
                x.repeatGaps.size());
  } else {
    std::printf("%-44s  (not run: see above)\n", "press -> key at an X client (us)");
  }
  for (const auto* r : {&idleRepeat, &busy}) {
    std::printf(
        "%-44s %9.3f %9.3f %9.3f  p99 <= 1 (%zu repeats)\n",
        r == &idleRepeat ? "key repeat lateness, idle (ms)" : "key repeat lateness, busy (ms)",
        r->p50, r->p99, r->max, r->samples);
    std::printf("%-44s %9.3f %9s %9.3f  no drift (mean / worst of %d holds)\n",
                r == &idleRepeat ? "  last repeat of a 2 s hold, idle (ms)"
                                 : "  last repeat of a 2 s hold, busy (ms)",
                r->lastMean, "", r->lastWorst, r->holds);
    std::printf("%-44s %9.3f %9.3f %9.3f  the floor: bare absolute sleeps, same loop\n",
                "  bare sleeps to a deadline (ms)", r->bareP50, r->bareP99, r->bareMax);
  }
  return 0;
}
