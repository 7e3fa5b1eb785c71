/*
 * Turns Windows-style keyboard and mouse calls into key, button and motion calls on one X display,
 * and answers key-mapping questions from a keyboard layout. The event methods translate their
 * flags and act at once, keeping no record of what is held. ReadLayout sets the layout that
 * MapVirtualKey and GetKeyboardLayout then use; until it runs they work with the United States
 * one.
 */
#include "backends/linux/input_processes.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include "platform/keyboard_layouts.h"
#include "platform/text.h"

namespace q63::linux_backend {

using namespace q63::platform;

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
  // An absolute move is dropped, but button and wheel flags in the same call are still handled.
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
    // For the X buttons data is a bit mask, so one call can press or release both.
    if (data & XBUTTON1) display_.Button(8, flag == MOUSEEVENTF_XDOWN);
    if (data & XBUTTON2) display_.Button(9, flag == MOUSEEVENTF_XDOWN);
  }
  // A wheel notch is a click of button 4 (away from the user) or 5; sideways 6 and 7.
  for (uint32_t flag : {MOUSEEVENTF_WHEEL, kHorizontalWheel}) {
    if ((flags & flag) == 0 || data == 0) continue;
    const bool positive = data > 0;
    unsigned button = flag == MOUSEEVENTF_WHEEL ? (positive ? 4 : 5) : (positive ? 7 : 6);
    // Widening to 64 bits first gives even the lowest int32_t a magnitude. With WHEEL_DELTA at
    // 120, 240 gives two clicks, while -30 gives none and is raised to one so that a small turn is
    // not lost; the loop stops at 100.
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

}  // namespace q63::linux_backend
