// Input synthesis through the X display when there is one (nothing otherwise).
#pragma once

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

}  // namespace q63::linux_backend
