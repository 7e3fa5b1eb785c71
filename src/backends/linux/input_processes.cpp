#include "backends/linux/input_processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include "platform/keyboard_layouts.h"
#include "backends/linux/tables.h"
#include "platform/text.h"

namespace q63::linux_backend {

using namespace q63::platform;

namespace {

std::string ReadSmallFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string contents;
  char buffer[4096];
  while (contents.size() < 65536) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    contents.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return contents;
}

std::string_view BaseName(std::string_view path, std::string_view separators) {
  size_t cut = path.find_last_of(separators);
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

bool SameAsciiIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 0x20) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool EndsWithIgnoringCase(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         SameAsciiIgnoringCase(text.substr(text.size() - suffix.size()), suffix);
}

// A file replaced or removed while in use keeps its old path with this mark.
std::string_view WithoutDeletedMark(std::string_view path) {
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.size() > kDeleted.size() && path.substr(path.size() - kDeleted.size()) == kDeleted) {
    path.remove_suffix(kDeleted.size());
  }
  return path;
}

// The file of one line of /proc/PID/maps: what follows its five fields (addresses,
// permissions, offset, device, inode); "" for an anonymous mapping.
std::string_view MappedPath(std::string_view line) {
  size_t at = 0;
  for (int field = 0; field < 5; ++field) {
    at = line.find_first_not_of(' ', at);
    if (at == std::string_view::npos) return {};
    at = line.find(' ', at);
    if (at == std::string_view::npos) return {};
  }
  at = line.find_first_not_of(' ', at);
  return at == std::string_view::npos ? std::string_view{} : line.substr(at);
}

// The first file named *.exe among the whole lines of `maps`, "" when there is none.
// The loader maps the program's image before any library it loads.
std::string_view MappedImage(std::string_view maps) {
  while (!maps.empty()) {
    const size_t end = maps.find('\n');
    if (end == std::string_view::npos) break;  // a cut-off line says nothing
    const std::string_view path = WithoutDeletedMark(MappedPath(maps.substr(0, end)));
    if (path.size() > 5 && path.front() == '/' && EndsWithIgnoringCase(path, ".exe")) return path;
    maps.remove_prefix(end + 1);
  }
  return {};
}

// /proc/PID/maps up to the line of the first *.exe file, or whole: the image comes
// early, and a big program's later mappings run to megabytes.
std::string ReadMapsToImage(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  constexpr size_t kLimit = 4 << 20;
  std::string contents;
  size_t scanned = 0;  // whole lines looked at so far
  char buffer[16384];
  while (contents.size() < kLimit) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    contents.append(buffer, static_cast<size_t>(n));
    const size_t lineEnd = contents.rfind('\n');
    if (lineEnd == std::string::npos || lineEnd < scanned) continue;
    const bool found =
        !MappedImage(std::string_view(contents).substr(scanned, lineEnd + 1 - scanned)).empty();
    scanned = lineEnd + 1;
    if (found) break;
  }
  close(fd);
  contents.resize(scanned);
  return contents;
}

// The words a launcher puts in front of the program it runs, when the loader runs the
// launcher's command line itself: "start [/unix|/wait|...] PROGRAM" and
// "proton run|waitforexitandrun PROGRAM".
size_t LauncherWords(const std::vector<std::string_view>& words, size_t at) {
  const std::string_view first = BaseName(words[at], "\\/");
  size_t next = at + 1;
  if (SameAsciiIgnoringCase(first, "start") || SameAsciiIgnoringCase(first, "start.exe")) {
    static constexpr std::string_view kSwitches[] = {
        "/unix",        "/wait",        "/w",      "/min",     "/max",  "/b",
        "/l",           "/exec",        "/low",    "/normal",  "/high", "/realtime",
        "/abovenormal", "/belownormal", "/shared", "/separate"};
    static constexpr std::string_view kSwitchesWithValue[] = {"/d", "/node", "/affinity"};
    while (next < words.size()) {
      auto is = [&](std::string_view s) { return SameAsciiIgnoringCase(words[next], s); };
      if (std::any_of(std::begin(kSwitches), std::end(kSwitches), is)) {
        next += 1;
      } else if (std::any_of(std::begin(kSwitchesWithValue), std::end(kSwitchesWithValue), is)) {
        next += 2;
      } else {
        break;
      }
    }
    return next - at;
  }
  if (first == "proton" && next < words.size()) {
    for (std::string_view verb : {"run", "waitforexitandrun", "runinprefix", "waitforexit"}) {
      if (words[next] == verb) return 2;
    }
  }
  return 0;
}

}  // namespace

bool IsWindowsLoader(std::string_view executable) {
  const std::string_view name = BaseName(WithoutDeletedMark(executable), "/");
  return name == "wine" || name == "wine64" || name == "wine-preloader" ||
         name == "wine64-preloader";
}

std::string ProcessFileName(std::string_view executable, std::string_view commandLine,
                            std::string_view maps) {
  const std::string_view name = BaseName(WithoutDeletedMark(executable), "/");
  if (!IsWindowsLoader(executable)) return std::string(name);
  if (std::string_view image = MappedImage(maps); !image.empty()) {
    return std::string(BaseName(image, "/"));
  }
  // The command line's words, without the empty ones the loader leaves behind.
  std::vector<std::string_view> words;
  for (size_t at = 0; at < commandLine.size();) {
    size_t end = commandLine.find('\0', at);
    if (end == std::string_view::npos) end = commandLine.size();
    if (end > at) words.push_back(commandLine.substr(at, end - at));
    at = end + 1;
  }
  size_t at = 0;
  while (at < words.size()) {
    const size_t skip = LauncherWords(words, at);
    if (skip == 0 || at + skip >= words.size()) break;  // a launcher alone is itself
    at += skip;
  }
  if (at >= words.size()) return std::string(name);
  std::string program(BaseName(words[at], "\\/"));
  if (program.empty()) return std::string(name);
  // As the system starts "game" as game.exe.
  if (program.find('.') == std::string::npos) program += ".exe";
  return program;
}

// ------------------------------------------------------------------ input

void LinuxInput::ReadLayout() {
  layout_ = display_.LayoutName() == "de" ? layouts::kGerman : layouts::kUnitedStates;
}

void LinuxInput::KeybdEvent(uint8_t virtualKey, uint8_t scan, uint32_t flags, uint64_t) {
  display_.Key(virtualKey, scan, (flags & KEYEVENTF_EXTENDEDKEY) != 0,
               (flags & KEYEVENTF_KEYUP) == 0);
}

void LinuxInput::MouseEvent(uint32_t flags, int32_t dx, int32_t dy, int32_t data, uint64_t) {
  constexpr uint32_t kMove = 0x0001;
  constexpr uint32_t kAbsolute = 0x8000;
  constexpr uint32_t kHorizontalWheel = 0x1000;
  if ((flags & kMove) != 0 && (flags & kAbsolute) == 0) display_.Motion(dx, dy);
  struct {
    uint32_t flag;
    unsigned button;
    bool down;
  } const buttons[] = {
      {MOUSEEVENTF_LEFTDOWN, 1, true},   {MOUSEEVENTF_LEFTUP, 1, false},
      {MOUSEEVENTF_RIGHTDOWN, 3, true},  {MOUSEEVENTF_RIGHTUP, 3, false},
      {MOUSEEVENTF_MIDDLEDOWN, 2, true}, {MOUSEEVENTF_MIDDLEUP, 2, false},
  };
  for (const auto& b : buttons) {
    if (flags & b.flag) display_.Button(b.button, b.down);
  }
  // The X buttons are 8 (back) and 9 (forward).
  for (uint32_t flag : {MOUSEEVENTF_XDOWN, MOUSEEVENTF_XUP}) {
    if ((flags & flag) == 0) continue;
    if (data & XBUTTON1) display_.Button(8, flag == MOUSEEVENTF_XDOWN);
    if (data & XBUTTON2) display_.Button(9, flag == MOUSEEVENTF_XDOWN);
  }
  // A wheel notch is a click of button 4 (away from the user) or 5; sideways 6 and 7.
  for (uint32_t flag : {MOUSEEVENTF_WHEEL, kHorizontalWheel}) {
    if ((flags & flag) == 0 || data == 0) continue;
    const bool positive = data > 0;
    unsigned button = flag == MOUSEEVENTF_WHEEL ? (positive ? 4 : 5) : (positive ? 7 : 6);
    int64_t notches = std::llabs(static_cast<int64_t>(data)) / WHEEL_DELTA;
    if (notches == 0) notches = 1;
    for (int64_t i = 0; i < notches && i < 100; ++i) {
      display_.Button(button, true);
      display_.Button(button, false);
    }
  }
}

uint32_t LinuxInput::MapVirtualKey(uint32_t code, uint32_t mapType) {
  return layouts::MapVirtualKeyEx(code, mapType, layout_);
}

uint32_t LinuxInput::MapVirtualKeyEx(uint32_t code, uint32_t mapType, KeyboardLayout layout) {
  return layouts::MapVirtualKeyEx(code, mapType, layout);
}

KeyboardLayout LinuxInput::GetKeyboardLayout(ThreadId) {
  return layout_;
}

// ------------------------------------------------------------------ processes

WindowId LinuxProcesses::GetForegroundWindow() {
  return WindowId{display_.ActiveWindow()};
}

namespace {

// The file name a snapshot gives for /proc/PID (`base`); "" for a process that has
// ended or has no name.
std::string ProcessNameAt(const std::string& base) {
  char target[4096];
  ssize_t n = readlink((base + "/exe").c_str(), target, sizeof target - 1);
  std::string name;
  if (n > 0) {
    const std::string_view executable(target, static_cast<size_t>(n));
    // Only a Windows program's name needs more than the link.
    if (IsWindowsLoader(executable)) {
      name = ProcessFileName(executable, ReadSmallFile(base + "/cmdline"),
                             ReadMapsToImage(base + "/maps"));
    } else {
      name = ProcessFileName(executable, {});
    }
  } else {
    // Kernel threads and other users' processes: the short name the kernel keeps.
    name = ReadSmallFile(base + "/comm");
    while (!name.empty() && name.back() == '\n') name.pop_back();
  }
  return name;
}

}  // namespace

bool LinuxProcesses::SnapshotProcesses(std::vector<ProcessEntry>* processes) {
  processes->clear();
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return false;
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    unsigned long pid = std::strtoul(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || pid == 0 || pid > 0x7FFFFFFF) continue;
    std::string name = ProcessNameAt(std::string("/proc/") + entry->d_name);
    if (name.empty()) continue;
    processes->push_back(ProcessEntry{static_cast<uint32_t>(pid), text::FromUtf8(name)});
  }
  closedir(proc);
  return true;
}

bool LinuxProcesses::FindProcess(uint32_t processId, ProcessEntry* entry) {
  // The snapshot lists no process 0 and none without a name.
  if (processId == 0 || processId > 0x7FFFFFFF) return false;
  std::string name = ProcessNameAt("/proc/" + std::to_string(processId));
  if (name.empty()) return false;
  *entry = ProcessEntry{processId, text::FromUtf8(name)};
  return true;
}

bool LinuxProcesses::AttachThreadInput(ThreadId attach, ThreadId attachTo, bool) {
  // The display keeps no per-thread input state to share; there is nothing to join.
  return attach && attachTo && attach != attachTo;
}

bool LinuxProcesses::SetForegroundWindow(WindowId window) {
  // The bus's windows have no surface on the display.
  if (!window || IsBusWindow(window.value)) return false;
  return display_.Activate(window.value);
}

}  // namespace q63::linux_backend
