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
  bool AttachThreadInput(platform::ThreadId attach, platform::ThreadId attachTo,
                         bool attachNow) override;
  bool SetForegroundWindow(platform::WindowId window) override;

 private:
  X11Display& display_;
};

// The executable's file name a process snapshot gives: the file name of the
// executable, or, for a Windows program run under a compatibility layer (wine), the
// file name of the Windows executable, its command line's first word.
std::string ProcessFileName(std::string_view executable, std::string_view commandLine);

}  // namespace q63::linux_backend
