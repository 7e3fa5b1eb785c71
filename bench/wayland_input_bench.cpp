// Press to key at a Wayland client beside press to key at an X client, in one run.
//
//   press -> key at a Wayland client: q63hid in its own process with WAYLAND_DISPLAY and
//     no DISPLAY, on Debian's sway running headless (its virtual keyboard path), the
//     back button the key A; each press is timed from the moment q63-mouse signals the
//     driver (its --times answer) to the line in which wev, the focused client, reports
//     the key (read from its line-buffered output by this process).
//   press -> key at an X client: the same service on an Xvfb display (XTest), timed to
//     the KeyPress read by a client window of this process.
// The Wayland row includes wev writing its line and this process reading it, which the
// X row does not: read it as an upper bound.
//
// Run: build/bench/bench/wayland_input_bench [--presses N] (with the `bench` preset;
// sway, wev and Xvfb installed; as root it runs sway as uid 65534). Prints the figures;
// nothing here is asserted.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backends/linux/linux_platform.h"
#include "backends/linux/linux_test_support.h"
#include "backends/linux/shell_libraries.h"
#include "profiles/settings_edit.h"
#include "profiles/settings_snapshot.h"

// After everything else: Xlib's macros would break the headers above.
#include <X11/Xlib.h>

extern char** environ;

namespace {

using namespace q63;
using Steady = std::chrono::steady_clock;
using linux_backend::FindProgram;
using linux_backend::testing::TempHome;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now().time_since_epoch())
      .count();
}

// A program with its standard input and output on pipes, ended at the end.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
        const std::string& errorFile) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string_view v(*e);
      if (!v.starts_with("DISPLAY=") && !v.starts_with("Q63_HOME=") &&
          !v.starts_with("WAYLAND_DISPLAY=") && !v.starts_with("SWAYSOCK=") &&
          !v.starts_with("Q63_UINPUT=")) {
        env.emplace_back(v);
      }
    }
    env.emplace_back("Q63_UINPUT=off");  // nothing reaches this machine's own session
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
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Child() {
    if (in_ >= 0) close(in_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      for (int i = 0; i < 50 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool ok() const { return pid_ > 0; }
  bool Say(const std::string& line) {
    const std::string text = line + "\n";
    return write(in_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }
  // The next line and the time it was read; nothing when none comes in time.
  std::optional<std::string> ReadLine(std::chrono::milliseconds limit = std::chrono::seconds(5),
                                      int64_t* at = nullptr) {
    const auto deadline = Steady::now() + limit;
    for (;;) {
      if (size_t cut = pending_.find('\n'); cut != std::string::npos) {
        std::string line = pending_.substr(0, cut);
        pending_.erase(0, cut + 1);
        if (at) *at = readAt_;
        return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      readAt_ = NowNs();
      pending_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int64_t readAt_ = 0;
  std::string pending_;
};

// The time in q63-mouse's --times answer ("... at SECONDS.NANOSECONDS"); -1 without one.
int64_t Stamp(Child& mouse) {
  const auto line = mouse.ReadLine();
  const size_t at = line ? line->rfind(" at ") : std::string::npos;
  if (at == std::string::npos) return -1;
  const size_t dot = line->find('.', at);
  if (dot == std::string::npos) return -1;
  return std::atoll(line->c_str() + at + 4) * 1000000000 + std::atoll(line->c_str() + dot + 1);
}

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(p * (values.size() - 1) + 0.5))];
}

struct Row {
  std::vector<double> us;
  int lost = 0;
  std::string error;
};

// Presses the back button (the key A) `presses` times 60 ms apart once the service
// answers; `keyAt` waits for the client to see the press and gives its time (-1: none).
template <typename KeyAt>
void Measure(Child& mouse, int presses, KeyAt keyAt, Row& row) {
  // The service's start-up (the mouse's set-up waits) comes first.
  bool ready = false;
  for (int i = 0; i < 60 && !ready; ++i) {
    mouse.Say("press back");
    Stamp(mouse);
    ready = keyAt(std::chrono::milliseconds(500)) >= 0;
    mouse.Say("release back");
    Stamp(mouse);
  }
  if (!ready) {
    row.error = "the service typed nothing";
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  keyAt(std::chrono::milliseconds(100));  // what is left of the start
  for (int i = 0; i < presses; ++i) {
    mouse.Say("press back");
    const int64_t pressed = Stamp(mouse);
    const int64_t seen = keyAt(std::chrono::milliseconds(1000));
    if (pressed < 0 || seen < 0) {
      ++row.lost;
    } else {
      row.us.push_back(static_cast<double>(seen - pressed) / 1000.0);
    }
    mouse.Say("release back");
    Stamp(mouse);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
  }
}

void StoreKeyA(const std::string& home, std::string* error) {
  linux_backend::LinuxPlatform backend(linux_backend::testing::TestOptions(home));
  auto snapshot = profiles::SettingsSnapshot::Load(backend.platform().registry, error);
  if (!snapshot) return;
  profiles::EnsureSettings(*snapshot);
  const size_t profile = profiles::CurrentProfile(*snapshot).value_or(0);
  if (profiles::SetButton(*snapshot, profile, "back", "key A", error)) {
    snapshot->Store(backend.platform().registry, error);
  }
}

Row MeasureWayland(int presses) {
  Row row;
  TempHome home;
  StoreKeyA(home.path(), &row.error);
  if (!row.error.empty()) return row;
  // sway's runtime folder, owned by the user it runs as.
  const bool root = geteuid() == 0;
  const std::string runtime = home.path() + "/sway";
  mkdir(runtime.c_str(), 0700);
  chmod(home.path().c_str(), 0755);
  if (root && chown(runtime.c_str(), 65534, 65534) != 0) {
    row.error = "cannot hand sway its runtime folder";
    return row;
  }
  {
    std::ofstream config(home.path() + "/sway.config");
    config << "output HEADLESS-1 resolution 640x480\n";
  }
  chmod((home.path() + "/sway.config").c_str(), 0644);
  auto asUser = [&](std::vector<std::string> argv) {
    if (!root) return argv;
    std::vector<std::string> command{FindProgram("setpriv"), "--reuid=65534", "--regid=65534",
                                     "--clear-groups", "--"};
    command.insert(command.end(), argv.begin(), argv.end());
    return command;
  };
  const std::vector<std::string> session{"XDG_RUNTIME_DIR=" + runtime, "WLR_BACKENDS=headless",
                                         "WLR_LIBINPUT_NO_DEVICES=1", "WLR_RENDERER=pixman"};
  Child sway(asUser({FindProgram("sway"), "-c", home.path() + "/sway.config"}), session,
             home.path() + "/sway.err");
  std::string display;
  for (int i = 0; i < 100 && display.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(runtime, ignored)) {
      const std::string name = entry.path().filename();
      if (name.starts_with("wayland-") && name.find('.') == std::string::npos) {
        display = entry.path();
      }
    }
  }
  if (display.empty()) {
    row.error = "sway did not start";
    return row;
  }
  Child wev(asUser({FindProgram("stdbuf"), "-oL", FindProgram("wev")}),
            {"XDG_RUNTIME_DIR=" + runtime, "WAYLAND_DISPLAY=" + display}, home.path() + "/wev.err");
  bool activated = false;
  while (auto line = wev.ReadLine()) {
    if (line->find("activated") != std::string::npos) {
      activated = true;
      break;
    }
  }
  if (!activated) {
    row.error = "wev was not put in front";
    return row;
  }
  Child mouse({Q63_MOUSE_PROGRAM, "--times"}, {"Q63_HOME=" + home.path()},
              home.path() + "/mouse.err");
  mouse.ReadLine();  // serving
  Child service({Q63_HID_PROGRAM, "--backend", "linux", "--display-wait", "0"},
                {"Q63_HOME=" + home.path(), "WAYLAND_DISPLAY=" + display},
                home.path() + "/hid.err");
  // wev may hold more than one keyboard of the seat: the first line of a press counts.
  auto keyAt = [&](std::chrono::milliseconds limit) -> int64_t {
    const auto deadline = Steady::now() + limit;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now());
      if (left.count() <= 0) return -1;
      int64_t at = 0;
      auto line = wev.ReadLine(left, &at);
      if (!line) return -1;
      if (line->find("wl_keyboard] key:") != std::string::npos &&
          line->find("(pressed)") != std::string::npos) {
        // Its twin from the other keyboard object follows in the same read.
        while (wev.ReadLine(std::chrono::milliseconds(5))) {
        }
        return at;
      }
    }
  };
  Measure(mouse, presses, keyAt, row);
  return row;
}

Row MeasureX11(int presses) {
  Row row;
  TempHome home;
  StoreKeyA(home.path(), &row.error);
  if (!row.error.empty()) return row;
  Child xvfb(
      {FindProgram("Xvfb"), "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "640x480x24"},
      {}, home.path() + "/xvfb.err");
  const auto number = xvfb.ReadLine();
  if (!number) {
    row.error = "Xvfb did not start";
    return row;
  }
  const std::string name = ":" + *number;
  Display* display = XOpenDisplay(name.c_str());
  if (!display) {
    row.error = "cannot open " + name;
    return row;
  }
  ::Window window =
      XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 640, 480, 0, 0, 0);
  XSelectInput(display, window, KeyPressMask | StructureNotifyMask);
  XMapWindow(display, window);
  XEvent event;
  do {
    XNextEvent(display, &event);
  } while (event.type != MapNotify);
  XSetInputFocus(display, window, RevertToParent, CurrentTime);
  XSync(display, False);
  {
    Child mouse({Q63_MOUSE_PROGRAM, "--times"}, {"Q63_HOME=" + home.path()},
                home.path() + "/mouse.err");
    mouse.ReadLine();
    Child service({Q63_HID_PROGRAM, "--backend", "linux"},
                  {"Q63_HOME=" + home.path(), "DISPLAY=" + name}, home.path() + "/hid.err");
    auto keyAt = [&](std::chrono::milliseconds limit) -> int64_t {
      const auto deadline = Steady::now() + limit;
      for (;;) {
        while (XPending(display) > 0) {
          XNextEvent(display, &event);
          if (event.type == KeyPress) return NowNs();
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now());
        if (left.count() <= 0) return -1;
        pollfd p{ConnectionNumber(display), POLLIN, 0};
        poll(&p, 1, static_cast<int>(left.count()));
      }
    };
    Measure(mouse, presses, keyAt, row);
  }
  XCloseDisplay(display);
  return row;
}

}  // namespace

int main(int argc, char** argv) {
  int presses = 200;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--presses") == 0 && i + 1 < argc) {
      presses = std::atoi(argv[++i]);
      if (presses < 1 || presses > 100000) {
        std::fprintf(stderr, "wayland_input_bench: --presses takes 1 to 100000\n");
        return 2;
      }
    } else {
      std::fprintf(stderr, "usage: wayland_input_bench [--presses N]\n");
      return 2;
    }
  }
  std::fprintf(stderr, "press -> key at a Wayland client: %d presses...\n", presses);
  const Row wayland = MeasureWayland(presses);
  std::fprintf(stderr, "press -> key at an X client: %d presses...\n", presses);
  const Row x11 = MeasureX11(presses);
  std::printf("%-48s %9s %9s %8s %5s\n", "measure", "p50 us", "p99 us", "samples", "lost");
  for (const auto& [label, row] :
       {std::pair<const char*, const Row&>{"press -> key at a Wayland client (sway, wev)", wayland},
        std::pair<const char*, const Row&>{"press -> key at an X client (Xvfb, XTest)", x11}}) {
    if (!row.error.empty()) {
      std::printf("%-48s %s\n", label, row.error.c_str());
      continue;
    }
    std::printf("%-48s %9.0f %9.0f %8zu %5d\n", label, Percentile(row.us, 0.5),
                Percentile(row.us, 0.99), row.us.size(), row.lost);
  }
  return 0;
}
