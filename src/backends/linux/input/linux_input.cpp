/*
 * Turns the platform's key and mouse calls into Linux key and button codes and hands them to one
 * output path. A mutex guards that path, the layout and the sets of codes held down, so calls from
 * several threads take turns. Use installs a path, the event methods feed it and then ask whether
 * it is gone; a lost path is dropped and its loss kept for TakeLoss.
 */
#include "backends/linux/input/linux_input.h"

#include <linux/input-event-codes.h>

#include <cstdlib>

#include "platform/keyboard_layouts.h"

namespace q63::linux_backend {

using namespace q63::platform;

void LinuxInput::Use(std::unique_ptr<InputOutput> output, const KeyPlaces& places) {
  std::lock_guard lock(mutex_);
  // The old path must get its releases before it is replaced, since keysDown_ holds codes picked
  // with the old places.
  ReleaseAllLocked();
  output_ = std::move(output);
  places_ = places;
  layout_ = places.DesktopLayout();
}

void LinuxInput::ReleaseAll() {
  std::lock_guard lock(mutex_);
  ReleaseAllLocked();
  CheckLostLocked();
}

void LinuxInput::Stop() {
  std::lock_guard lock(mutex_);
  ReleaseAllLocked();
  output_.reset();
}

// The caller holds mutex_. The sets are emptied even without a path, so no held code carries over
// to the next one.
void LinuxInput::ReleaseAllLocked() {
  if (output_) {
    for (uint16_t code : keysDown_) output_->Key(code, false);
    for (uint16_t code : buttonsDown_) output_->Button(code, false);
  }
  keysDown_.clear();
  buttonsDown_.clear();
}

void LinuxInput::SetLossHook(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  lossHook_ = std::move(hook);
}

std::optional<LinuxInput::Loss> LinuxInput::TakeLoss() {
  std::lock_guard lock(mutex_);
  std::optional<Loss> loss = std::move(loss_);
  // Moving out of an optional leaves it engaged, so without the reset the next call would report a
  // loss again.
  loss_.reset();
  return loss;
}

bool LinuxInput::ReadNews() {
  std::lock_guard lock(mutex_);
  if (!output_) return false;
  output_->ReadNews();
  CheckLostLocked();
  return output_ != nullptr;
}

void LinuxInput::CheckLostLocked() {
  if (!output_ || !output_->Lost()) return;
  // Name and reason are read before output_.reset() destroys the object that gives them. The hook
  // comes last, when the state is settled.
  loss_ = Loss{output_->Name(), output_->LostReason()};
  keysDown_.clear();
  buttonsDown_.clear();
  output_.reset();
  if (lossHook_) lossHook_();
}

std::string LinuxInput::OutputName() {
  std::lock_guard lock(mutex_);
  return output_ ? output_->Name() : "none";
}

void LinuxInput::KeybdEvent(uint8_t virtualKey, uint8_t scan, uint32_t flags, uint64_t) {
  std::lock_guard lock(mutex_);
  if (!output_) return;
  const uint16_t code =
      KernelKeyFor(virtualKey, scan, (flags & KEYEVENTF_EXTENDEDKEY) != 0, places_);
  if (code == 0) {
    if (unplacedKeys_.insert(virtualKey).second) {
      log_.Notice("the virtual key " + LogNumber(virtualKey, true) + " (scan code " +
                  LogNumber(scan, true) + ") has no key in the layout " + places_.layoutName +
                  ": it is not sent");
    }
    return;
  }
  // A release is sent even when the code was not held. On a press, a failed insert means the key
  // is already down: KEY_A (30) pressed twice gives Key(30, true), then RepeatKey(30).
  if ((flags & KEYEVENTF_KEYUP) != 0) {
    keysDown_.erase(code);
    output_->Key(code, false);
  } else if (!keysDown_.insert(code).second) {
    output_->RepeatKey(code);
  } else {
    output_->Key(code, true);
  }
  CheckLostLocked();
}

void LinuxInput::MouseEvent(uint32_t flags, int32_t dx, int32_t dy, int32_t data, uint64_t) {
  constexpr uint32_t kMove = 0x0001;
  constexpr uint32_t kAbsolute = 0x8000;
  constexpr uint32_t kHorizontalWheel = 0x1000;
  std::lock_guard lock(mutex_);
  if (!output_) return;
  if ((flags & kMove) != 0 && (flags & kAbsolute) == 0) output_->Motion(dx, dy);
  auto button = [&](uint16_t code, bool down) {
    if (down) {
      buttonsDown_.insert(code);
    } else {
      buttonsDown_.erase(code);
    }
    output_->Button(code, down);
  };
  struct {
    uint32_t flag;
    uint16_t code;
    bool down;
  } const buttons[] = {
      {MOUSEEVENTF_LEFTDOWN, BTN_LEFT, true},     {MOUSEEVENTF_LEFTUP, BTN_LEFT, false},
      {MOUSEEVENTF_RIGHTDOWN, BTN_RIGHT, true},   {MOUSEEVENTF_RIGHTUP, BTN_RIGHT, false},
      {MOUSEEVENTF_MIDDLEDOWN, BTN_MIDDLE, true}, {MOUSEEVENTF_MIDDLEUP, BTN_MIDDLE, false},
  };
  // One call may carry several flags. The table puts each down before its up, so both in one call
  // make a click.
  for (const auto& b : buttons) {
    if (flags & b.flag) button(b.code, b.down);
  }
  // The first extra button is the back (side) button, the second the forward one.
  for (uint32_t flag : {MOUSEEVENTF_XDOWN, MOUSEEVENTF_XUP}) {
    if ((flags & flag) == 0) continue;
    if (data & XBUTTON1) button(BTN_SIDE, flag == MOUSEEVENTF_XDOWN);
    if (data & XBUTTON2) button(BTN_EXTRA, flag == MOUSEEVENTF_XDOWN);
  }
  for (uint32_t flag : {MOUSEEVENTF_WHEEL, kHorizontalWheel}) {
    if ((flags & flag) == 0 || data == 0) continue;
    // At most 100 notches at once, whatever the caller asks.
    const int32_t limit = 100 * WHEEL_DELTA;
    // With 120 to a notch the limit is 12000, so 50000 becomes 12000 and -50000 becomes -12000.
    const int32_t delta = data > limit ? limit : data < -limit ? -limit : data;
    output_->Wheel(flag == kHorizontalWheel, delta);
  }
  CheckLostLocked();
}

uint32_t LinuxInput::MapVirtualKey(uint32_t code, uint32_t mapType) {
  std::lock_guard lock(mutex_);
  return layouts::MapVirtualKeyEx(code, mapType, layout_);
}

uint32_t LinuxInput::MapVirtualKeyEx(uint32_t code, uint32_t mapType, KeyboardLayout layout) {
  // No lock is needed: the layout comes from the caller and no member is read.
  return layouts::MapVirtualKeyEx(code, mapType, layout);
}

KeyboardLayout LinuxInput::GetKeyboardLayout(ThreadId) {
  std::lock_guard lock(mutex_);
  return layout_;
}

}  // namespace q63::linux_backend
