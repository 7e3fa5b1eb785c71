// Input synthesis and the foreground application: the X display when there is one
// (nothing otherwise), and the process table from /proc.
#pragma once

#include <string>
#include <string_view>

#include "platform/keyboard_layouts.h"
#include "backends/linux/x11_display.h"
#include "platform/platform.h"

namespace q63::linux_backend {

class LinuxInput final : public platform::Input {
 public:
  explicit LinuxInput(X11Display& display) : display_(display) {}
  // Takes the keyboard layout from the display (the United States layout without one).
  void ReadLayout();

  void KeybdEvent(uint8_t virtualKey, uint8_t scan, uint32_t flags, uint64_t extra) override;
  void MouseEvent(uint32_t flags, int32_t dx, int32_t dy, int32_t data, uint64_t extra) override;
  uint64_t GetMessageExtraInfo() override { return 0; }
  uint32_t MapVirtualKey(uint32_t code, uint32_t mapType) override;
  uint32_t MapVirtualKeyEx(uint32_t code, uint32_t mapType,
                           platform::KeyboardLayout layout) override;
  platform::KeyboardLayout GetKeyboardLayout(platform::ThreadId thread) override;

 private:
  X11Display& display_;
  platform::KeyboardLayout layout_ = platform::layouts::kUnitedStates;
};

class LinuxProcesses final : public platform::Processes {
 public:
  explicit LinuxProcesses(X11Display& display) : display_(display) {}

  platform::WindowId GetForegroundWindow() override;
  bool SnapshotProcesses(std::vector<platform::ProcessEntry>* processes) override;
  // Reads /proc/PID of that one process only: its executable's link, and for a
  // Windows program its command line and mappings.
  bool FindProcess(uint32_t processId, platform::ProcessEntry* entry) override;
  bool AttachThreadInput(platform::ThreadId attach, platform::ThreadId attachTo,
                         bool attachNow) override;
  bool SetForegroundWindow(platform::WindowId window) override;

 private:
  X11Display& display_;
};

// True when the executable is the compatibility layer's loader (wine, wine64 and their
// preloaders, whether installed or shipped inside a game launcher's runtime folder).
bool IsWindowsLoader(std::string_view executable);

// The executable's file name a process snapshot gives: the file name of the
// executable, or, for a Windows program run by the loader, the file name of the
// Windows executable. That is the first *.exe file the process maps (`maps` as
// /proc/PID/maps gives it), else the first word of its command line (`commandLine`,
// words separated by NULs) with a launcher's own words ("start /unix", "proton run")
// skipped and ".exe" added when the word has no extension.
std::string ProcessFileName(std::string_view executable, std::string_view commandLine,
                            std::string_view maps = {});

}  // namespace q63::linux_backend
