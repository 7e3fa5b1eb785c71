#include "backends/linux/input_processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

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

}  // namespace

std::string ProcessFileName(std::string_view executable, std::string_view commandLine) {
  std::string_view exe = executable;
  constexpr std::string_view kDeleted = " (deleted)";
  if (exe.size() > kDeleted.size() && exe.substr(exe.size() - kDeleted.size()) == kDeleted) {
    exe.remove_suffix(kDeleted.size());
  }
  std::string_view name = BaseName(exe, "/");
  if (name == "wine" || name == "wine64" || name == "wine-preloader" ||
      name == "wine64-preloader") {
    std::string_view first = commandLine.substr(0, commandLine.find('\0'));
    std::string_view program = BaseName(first, "\\/");
    if (!program.empty()) return std::string(program);
  }
  return std::string(name);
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

bool LinuxProcesses::SnapshotProcesses(std::vector<ProcessEntry>* processes) {
  processes->clear();
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return false;
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    unsigned long pid = std::strtoul(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || pid == 0 || pid > 0x7FFFFFFF) continue;
    const std::string base = std::string("/proc/") + entry->d_name;
    char target[4096];
    ssize_t n = readlink((base + "/exe").c_str(), target, sizeof target - 1);
    std::string name;
    if (n > 0) {
      name = ProcessFileName(std::string_view(target, static_cast<size_t>(n)),
                             ReadSmallFile(base + "/cmdline"));
    } else {
      // Kernel threads and other users' processes: the short name the kernel keeps.
      name = ReadSmallFile(base + "/comm");
      while (!name.empty() && name.back() == '\n') name.pop_back();
    }
    if (name.empty()) continue;
    processes->push_back(ProcessEntry{static_cast<uint32_t>(pid), text::FromUtf8(name)});
  }
  closedir(proc);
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
