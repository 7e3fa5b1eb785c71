// How long the configuration window takes to appear, beside a bare Qt window started
// the same way in the same run: on an Xvfb display, each program is started by turns
// (q63-config with a fresh settings store in a private Q63_HOME, then bare_qt_window),
// timed from the start of its process to the MapNotify of its first top-level window
// on the root window, and ended. The table gives p50 and the worst of each and the
// ratio of the p50s (goal: q63-config <= 1.5x the bare window). Both have a session
// bus of their own, as every desktop session has (a private dbus-daemon): without one,
// the first use of the bus by Qt starts a bus daemon at each start.
//
// Run: build/bench/bench/start_bench [--runs N] (with the `bench` preset).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <X11/Xlib.h>

extern char** environ;

namespace {

using Steady = std::chrono::steady_clock;

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t at = static_cast<size_t>(p / 100.0 * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

// Starts `argv` with `environment` added to this one's (without DISPLAY, Q63_HOME, the
// Wayland display and the session bus) and its output in `logFile`; `out` gets a pipe
// of its standard output when given.
pid_t Start(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
            const std::string& logFile, int* out = nullptr) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "DISPLAY=", 8) != 0 && std::strncmp(*e, "Q63_HOME=", 9) != 0 &&
        std::strncmp(*e, "WAYLAND_DISPLAY=", 16) != 0 &&
        std::strncmp(*e, "DBUS_SESSION_BUS_ADDRESS=", 25) != 0) {
      env.emplace_back(*e);
    }
  }
  env.insert(env.end(), environment.begin(), environment.end());
  std::vector<char*> args, envp;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  int pipe[2] = {-1, -1};
  if (out != nullptr && pipe2(pipe, O_CLOEXEC) == 0) {
    posix_spawn_file_actions_adddup2(&actions, pipe[1], STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logFile.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
  }
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, logFile.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0600);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  if (pipe[1] >= 0) close(pipe[1]);
  if (out != nullptr) *out = pipe[0];
  return pid;
}

void End(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  for (int k = 0; k < 300; ++k) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    poll(nullptr, 0, 10);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// Milliseconds from starting `argv` to the first MapNotify of a top-level window;
// nothing when none came within 20 s.
std::optional<double> TimeToWindow(Display* display, const std::vector<std::string>& argv,
                                   const std::vector<std::string>& environment,
                                   const std::string& logFile) {
  XSync(display, True);  // drops what came before
  const auto started = Steady::now();
  const pid_t pid = Start(argv, environment, logFile);
  if (pid <= 0) return std::nullopt;
  std::optional<double> ms;
  const auto deadline = started + std::chrono::seconds(20);
  while (!ms && Steady::now() < deadline) {
    while (!ms && XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == MapNotify && event.xmap.event == DefaultRootWindow(display) &&
          !event.xmap.override_redirect) {
        ms = std::chrono::duration<double, std::milli>(Steady::now() - started).count();
      }
    }
    if (ms) break;
    pollfd p{ConnectionNumber(display), POLLIN, 0};
    poll(&p, 1, 50);
  }
  End(pid);
  return ms;
}

std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  const std::string folders = path ? path : "/usr/bin:/bin";
  size_t at = 0;
  while (at <= folders.size()) {
    const size_t end = std::min(folders.find(':', at), folders.size());
    const std::string candidate = folders.substr(at, end - at) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    at = end + 1;
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 10;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: start_bench [--runs N]\n");
      return std::strcmp(argv[i], "--help") == 0 ? 0 : 2;
    }
  }
  const std::string xvfb = FindProgram("Xvfb");
  if (xvfb.empty()) {
    std::fprintf(stderr, "start_bench: needs Xvfb\n");
    return 1;
  }
  char pattern[] = "/tmp/q63-start-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const std::string home = pattern;
  int out = -1;
  const pid_t server =
      Start({xvfb, "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1280x1024x24"}, {},
            home + "/xvfb.err", &out);
  char number[32] = {};
  pollfd p{out, POLLIN, 0};
  if (server <= 0 || poll(&p, 1, 10000) <= 0 || read(out, number, sizeof number - 1) <= 0) {
    std::fprintf(stderr, "start_bench: Xvfb did not start\n");
    End(server);
    return 1;
  }
  const std::string name = ":" + std::string(number, strcspn(number, "\n"));
  Display* display = XOpenDisplay(name.c_str());
  if (display == nullptr) {
    std::fprintf(stderr, "start_bench: cannot open %s\n", name.c_str());
    End(server);
    return 1;
  }
  XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
  std::vector<std::string> env = {"DISPLAY=" + name, "Q63_HOME=" + home, "QT_QPA_PLATFORM=xcb"};
  pid_t bus = -1;
  if (const std::string daemon = FindProgram("dbus-daemon"); !daemon.empty()) {
    int busOut = -1;
    bus = Start({daemon, "--session", "--nofork", "--print-address=1",
                 "--address=unix:path=" + home + "/session-bus"},
                {}, home + "/bus.err", &busOut);
    char address[512] = {};
    pollfd b{busOut, POLLIN, 0};
    if (bus > 0 && poll(&b, 1, 10000) > 0 && read(busOut, address, sizeof address - 1) > 0) {
      env.push_back("DBUS_SESSION_BUS_ADDRESS=" + std::string(address, strcspn(address, "\n")));
    } else {
      std::fprintf(stderr, "start_bench: no session bus: the programs start without one\n");
    }
    if (busOut >= 0) close(busOut);
  }
  std::vector<double> config, bare;
  std::fprintf(stderr, "start_bench: %d starts of each...\n", runs);
  for (int k = 0; k < runs + 1; ++k) {
    const auto c = TimeToWindow(display, {Q63_CONFIG_PROGRAM}, env, home + "/config.err");
    const auto b = TimeToWindow(display, {Q63_BARE_WINDOW_PROGRAM}, env, home + "/bare.err");
    if (k == 0) continue;  // the first start of each fills the page cache
    if (c) config.push_back(*c);
    if (b) bare.push_back(*b);
  }
  XCloseDisplay(display);
  if (bus > 0) End(bus);
  End(server);
  std::error_code ignored;
  std::filesystem::remove_all(home, ignored);
  auto worst = [](const std::vector<double>& v) {
    return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end());
  };
  std::printf("%-44s %9s %9s %9s  %s\n", "measure", "p50", "", "max", "goal");
  std::printf("%-44s %9.1f %9s %9.1f  <= 1.5x bare: %.2fx (%zu of %d starts)\n",
              "q63-config start to first window (ms)", Percentile(config, 50), "", worst(config),
              Percentile(bare, 50) > 0 ? Percentile(config, 50) / Percentile(bare, 50) : 0.0,
              config.size(), runs);
  std::printf("%-44s %9.1f %9s %9.1f  the floor: a bare Qt window, same run\n",
              "  bare Qt window (ms)", Percentile(bare, 50), "", worst(bare));
  return config.size() == static_cast<size_t>(runs) ? 0 : 1;
}
