// q63-mouse: the virtual Q63 mouse and its driver, served on the driver socket that the
// service's Linux backend opens as "\\.\VELQ63". Commands come one a line on standard
// input: the mouse can be plugged and unplugged, its buttons pressed and released,
// its wheel turned, and what the service wrote into it shown, decoded.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <sstream>
#include <string>
#include <vector>

#include "mouse/virtual_mouse.h"
#include "backends/linux/mouse_server.h"
#include "backends/linux/paths.h"

namespace {

using q63::linux_backend::MouseServer;
using q63::mouse::VirtualMouse;

constexpr int kOk = 0;
constexpr int kFailure = 1;
constexpr int kUsage = 2;

constexpr const char* kUsageText =
    "Usage: q63-mouse [--device NAME] [--verbose] [--times]\n"
    "\n"
    "Serves a virtual Q63 mouse and its driver as the device \\\\.\\NAME (default\n"
    "VELQ63) on the socket NAME in the devices folder: $Q63_HOME/run/devices when\n"
    "Q63_HOME is set, else $XDG_RUNTIME_DIR/q63/devices. The service (q63hid --backend\n"
    "linux) opens it there. Commands are read one a line from standard input:\n"
    "\n"
    "  plug                 the mouse arrives (the service hears it)\n"
    "  unplug               the mouse is removed\n"
    "  press BUTTON         presses a button: 0..8 or its name (left, right, middle,\n"
    "                       dpi-up, dpi-down, forward, back, wheel-up, wheel-down)\n"
    "  release BUTTON       releases it\n"
    "  click BUTTON         presses and releases it\n"
    "  wheel up|down        turns the wheel one notch\n"
    "  show                 prints what the mouse holds, decoded\n"
    "  help                 this list\n"
    "  quit                 ends the program (as does the end of the input)\n"
    "\n"
    "Options:\n"
    "  --device NAME   the device's name (letters, digits, '_', '-', '.')\n"
    "  --verbose       print every control code the service sends to standard error\n"
    "  --times         end the answer to press, release, click and wheel with \" at T\",\n"
    "                  T the monotonic clock's seconds just before the driver signaled\n"
    "                  the service (to time what follows, as the benchmarks do)\n"
    "  --help          print this help and exit\n"
    "\n"
    "Exit status: 0 after quit or the end of the input, 1 when the device cannot be\n"
    "served, 2 bad usage.\n";

// A name's place in this table is the button number handed to the mouse, so the order must not
// change: "dpi-up" stands at 3 and is button 3.
constexpr const char* kButtonNames[9] = {"left",    "right", "middle",   "dpi-up",    "dpi-down",
                                         "forward", "back",  "wheel-up", "wheel-down"};

// A button index from "0".."8" or a name; -1 otherwise.
int ParseButton(const std::string& word) {
  // The distance from '0' is the number: "7" gives 7, the same as "wheel-up". "9" and "07" fail
  // this test, match no name and give -1.
  if (word.size() == 1 && word[0] >= '0' && word[0] <= '8') return word[0] - '0';
  for (int i = 0; i < 9; ++i) {
    if (word == kButtonNames[i]) return i;
  }
  return -1;
}

// Writes two upper-case digits a byte with spaces between: 0, 10, 255 become "00 0A FF". After
// `limit` bytes " ..." stands for the rest, and an empty vector gives "-", so that a printed field
// is never blank.
std::string Hex(const std::vector<uint8_t>& bytes, size_t limit = 32) {
  std::string out;
  char b[4];
  for (size_t i = 0; i < bytes.size() && i < limit; ++i) {
    std::snprintf(b, sizeof b, "%02X", bytes[i]);
    out += (i ? " " : "") + std::string(b);
  }
  if (bytes.size() > limit) out += " ...";
  return out.empty() ? "-" : out;
}

// The first and last lines frame a block whose length depends on the stored profile, so a program
// reading the output can tell where it ends.
void Show(VirtualMouse& m, std::FILE* out) {
  char line[160];
  std::fprintf(out, "state of the mouse:\n");
  std::fprintf(out, "  plugged: %s\n", m.plugged() ? "yes" : "no");
  std::fprintf(
      out, "  driver: %s, %s, %zu events pending, %u releases\n", m.open() ? "open" : "closed",
      m.registered() ? "a service listens" : "nobody listens", m.pendingEvents(), m.releaseCount());
  // Read once, so that the word and the number printed below come from the same value.
  const uint16_t mode = m.mode();
  std::fprintf(out, "  mode: %s (%u)\n",
               mode == q63::driver::DEVICE_MODE_ONBOARD ? "on-board"
               : mode == q63::driver::DEVICE_MODE_HOST  ? "host"
                                                        : "unknown",
               mode);
  if (m.filterActive()) {
    std::snprintf(line, sizeof line, "active, button mask 0x%04X", m.buttonMask());
  } else {
    std::snprintf(line, sizeof line, "inactive");
  }
  std::fprintf(out, "  filter: %s\n", line);
  const auto& dpi = m.dpiState();
  std::fprintf(out, "  dpi: stage %u, state %s\n", m.dpiStage(),
               Hex(std::vector<uint8_t>(dpi.begin(), dpi.end())).c_str());
  std::fprintf(out, "  dpi levels: %s\n", Hex(m.dpiLevels()).c_str());
  std::fprintf(out, "  lighting: %u, polling rate: %u, value 13: %u, last store: %u\n",
               m.lighting(), m.pollingRate(), m.value13(), m.lastStore());
  std::fprintf(out, "  reports received: %zu\n", m.reports().size());
  for (const std::string& l : m.DecodeStoredProfile().Lines()) {
    std::fprintf(out, "  %s\n", l.c_str());
  }
  std::fprintf(out, "end of state\n");
}

// Set in main before the first command runs; StampWords only reads it.
bool times = false;  // --times

// " at T" (the monotonic clock's seconds) with --times; empty otherwise.
std::string StampWords(const timespec& at) {
  if (!times) return {};
  char words[48];
  // The nanoseconds are padded to nine digits to make a true fraction: 12 s and 5000000 ns give "
  // at 12.005000000". Without the zeros it would read as 12.5.
  std::snprintf(words, sizeof words, " at %lld.%09ld", static_cast<long long>(at.tv_sec),
                at.tv_nsec);
  return words;
}

// Runs one command line; false when the program is to end.
bool Execute(MouseServer& server, const std::string& input, std::FILE* out, std::FILE* err) {
  std::istringstream words(input);
  std::string command, argument, extra;
  // Words that are not there leave their strings empty. A third word is enough to refuse the line,
  // so whatever follows it is not read.
  words >> command >> argument >> extra;
  // Blank lines and lines starting with '#' give no answer at all, which allows comments in a
  // script of commands.
  if (command.empty() || command[0] == '#') return true;
  if (!extra.empty()) {
    std::fprintf(err, "q63-mouse: too many words in '%s'\n", input.c_str());
    return true;
  }
  // Prints the complaint itself, so callers only have to skip the command when it gives false.
  auto needsNoArgument = [&] {
    if (argument.empty()) return true;
    std::fprintf(err, "q63-mouse: '%s' takes no argument\n", command.c_str());
    return false;
  };
  if (command == "quit" || command == "exit") {
    // The result is turned round: a plain "quit" returns false and ends the program, while "quit
    // now" is complained about and returns true to go on.
    return !needsNoArgument();
  } else if (command == "help") {
    if (needsNoArgument()) std::fputs(kUsageText, out);
  } else if (command == "plug" || command == "unplug") {
    if (!needsNoArgument()) return true;
    bool plug = command == "plug";
    // The server holds the mouse, and the reference is good for use inside the function only; do
    // not keep it.
    server.WithMouse([&](VirtualMouse& m) { plug ? m.Plug() : m.Unplug(); });
    std::fprintf(out, "%s\n", plug ? "plugged in" : "unplugged");
  } else if (command == "press" || command == "release" || command == "click") {
    int button = ParseButton(argument);
    if (button < 0) {
      std::fprintf(err,
                   "q63-mouse: '%s' is not a button (0..8, or left, right, middle, dpi-up, "
                   "dpi-down, forward, back, wheel-up, wheel-down)\n",
                   argument.c_str());
      return true;
    }
    // These carry the findings out of the function, so that the answer is printed after WithMouse
    // has returned.
    bool plugged = true;
    timespec at{};
    server.WithMouse([&](VirtualMouse& m) {
      plugged = m.plugged();
      // Taken inside the function, right before the mouse is touched, so that time spent getting
      // there is not counted. A click has one stamp, from before its press.
      clock_gettime(CLOCK_MONOTONIC, &at);
      // Two tests serve three commands: "press" skips the second, "release" skips the first, and
      // "click" passes both, in the order press, then release.
      if (command != "release") m.PressButton(button);
      if (command != "press") m.ReleaseButton(button);
    });
    // Uses the state read before the button was touched. The complaint goes to `err`, and no
    // "pressed" line follows on `out`.
    if (!plugged) {
      std::fprintf(err, "q63-mouse: the mouse is unplugged; 'plug' it first\n");
      return true;
    }
    std::fprintf(out, "%s %s (button %d)%s\n",
                 command == "press"     ? "pressed"
                 : command == "release" ? "released"
                                        : "clicked",
                 kButtonNames[button], button, StampWords(at).c_str());
  } else if (command == "wheel") {
    // This also catches a missing argument, which arrives as an empty word.
    if (argument != "up" && argument != "down") {
      std::fprintf(err, "q63-mouse: wheel takes 'up' or 'down', not '%s'\n", argument.c_str());
      return true;
    }
    bool plugged = true;
    timespec at{};
    server.WithMouse([&](VirtualMouse& m) {
      plugged = m.plugged();
      clock_gettime(CLOCK_MONOTONIC, &at);
      // Anything but "up" means down here, as the argument was checked above.
      m.WheelNotch(argument == "up");
    });
    if (!plugged) {
      std::fprintf(err, "q63-mouse: the mouse is unplugged; 'plug' it first\n");
      return true;
    }
    std::fprintf(out, "wheel %s%s\n", argument.c_str(), StampWords(at).c_str());
  } else if (command == "show") {
    // The whole report is printed inside one WithMouse call, so its lines are not spread over
    // several visits to the mouse.
    if (needsNoArgument()) server.WithMouse([&](VirtualMouse& m) { Show(m, out); });
  } else {
    std::fprintf(err, "q63-mouse: unknown command '%s' (try 'help')\n", command.c_str());
  }
  // Output to a pipe is buffered, and a program driving this one would wait for its answer without
  // the flush. The early returns above have written nothing to `out`.
  std::fflush(out);
  return true;
}

}  // namespace

int main(int argc, char** argv) try {
  std::string device = "VELQ63";
  bool verbose = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsageText, stdout);
      return kOk;
    } else if (arg == "--device" && i + 1 < argc) {
      // Takes the next argument as well. A "--device" at the very end has none, misses this branch
      // and is reported as unknown.
      device = argv[++i];
    } else if (arg.rfind("--device=", 0) == 0) {
      // "--device=" is nine characters long, so "--device=MICE" leaves "MICE".
      device = arg.substr(9);
    } else if (arg == "--verbose") {
      verbose = true;
    } else if (arg == "--times") {
      times = true;
    } else {
      std::fprintf(stderr, "q63-mouse: unknown argument '%s'\n\n%s", arg.c_str(), kUsageText);
      return kUsage;
    }
  }
  // Checked before the name goes into the socket's path.
  if (!q63::linux_backend::IsValidDeviceName(device)) {
    std::fprintf(stderr,
                 "q63-mouse: '%s' is not a device name (letters, digits, '_', '-', '.', at most "
                 "64, not starting with '.')\n",
                 device.c_str());
    return kUsage;
  }

  std::string error;
  q63::linux_backend::Paths paths;
  // Prepare runs only when Resolve has filled `paths`; whichever fails leaves its reason in
  // `error`.
  if (!q63::linux_backend::Paths::Resolve(std::nullopt, &paths, &error) || !paths.Prepare(&error)) {
    std::fprintf(stderr, "q63-mouse: %s\n", error.c_str());
    return kFailure;
  }

  // SIGINT and SIGTERM end the program cleanly, with the socket removed.
  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&signals, s);
  // Blocked before the server starts, because threads started later inherit the mask. The signals
  // then wait to be seen through signalFd instead of ending the program at once.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  int signalFd = signalfd(-1, &signals, SFD_CLOEXEC);
  // Writing to a peer that has gone then fails with an error instead of killing the process.
  signal(SIGPIPE, SIG_IGN);

  MouseServer server;
  // Set before Start, so that the trace covers the service's first control codes.
  if (verbose) {
    server.SetTrace(
        [](const std::string& line) { std::fprintf(stderr, "mouse: %s\n", line.c_str()); });
  }
  const std::string socketPath = paths.DeviceSocket(device);
  if (!server.Start(socketPath, &error)) {
    std::fprintf(stderr, "q63-mouse: cannot serve \\\\.\\%s: %s\n", device.c_str(), error.c_str());
    return kFailure;
  }
  std::printf("q63-mouse: serving \\\\.\\%s at %s (type 'help' for the commands)\n", device.c_str(),
              socketPath.c_str());
  std::fflush(stdout);

  // Bytes read but not yet ended by a newline; one read may bring half a line or several lines.
  std::string pending;
  bool running = true;
  while (running) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {signalFd, POLLIN, 0}};
    // Waits without a time limit. When signalFd could not be made, the count of 1 leaves it out
    // and only the input is watched.
    if (poll(fds, signalFd >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Tested before the input, so a signal ends the program even when commands are waiting.
    if (signalFd >= 0 && fds[1].revents) break;
    // Any event counts, not just POLLIN: a closed pipe may report only a hang-up, and the read
    // below then finds the end.
    if (fds[0].revents == 0) continue;
    char buffer[1024];
    ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // A last line without its newline is not run.
    if (n <= 0) break;  // the end of the input
    pending.append(buffer, static_cast<size_t>(n));
    // Runs each complete line and keeps the remainder: "plug\nsho" runs "plug" and leaves "sho"
    // for the next read. After a quit, the lines behind it are not run.
    for (size_t cut; running && (cut = pending.find('\n')) != std::string::npos;) {
      std::string line = pending.substr(0, cut);
      pending.erase(0, cut + 1);
      // Accepts lines that end in CR LF.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      running = Execute(server, line, stdout, stderr);
    }
    // Tested after the complete lines are taken out, so it measures one unfinished line. With
    // reads of 1024 bytes, `pending` stays within 4096 + 1024 = 5120.
    if (pending.size() > 4096) {
      std::fprintf(stderr, "q63-mouse: a command line longer than 4096 characters was dropped\n");
      pending.clear();
    }
  }
  // Quit, the end of the input, a signal and a failed poll all leave the loop to here.
  server.Stop();
  if (signalFd >= 0) close(signalFd);
  return kOk;
}
catch (const std::exception& e) {
  // Nothing may end the program unexplained.
  std::fprintf(stderr, "q63-mouse: %s\n", e.what());
  return 1;
}
