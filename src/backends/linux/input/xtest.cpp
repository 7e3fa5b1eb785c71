#include "backends/linux/input/xtest.h"

#include <linux/input-event-codes.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "backends/linux/tables.h"

namespace q63::linux_backend {

namespace {
constexpr unsigned kServerOffset = 8;  // the server's key code of kernel key 0
}  // namespace

XTestOutput::~XTestOutput() {
  bool any = false;
  for (const auto& [keycode, off] : repeatTurnedOff_) {
    if (off) display_.SetKeyAutoRepeat(keycode, true);
    any = any || off;
  }
  if (any) display_.RecordRepeatOff({});
}

void XTestOutput::Record() {
  std::vector<unsigned> off;
  for (const auto& [keycode, wasOn] : repeatTurnedOff_) {
    if (wasOn) off.push_back(keycode);
  }
  display_.RecordRepeatOff(off);
}

void XTestOutput::Key(uint16_t code, bool down) {
  const unsigned keycode = code + kServerOffset;
  if (down) {
    if (repeatTurnedOff_.find(keycode) == repeatTurnedOff_.end()) {
      bool wasOn = false;
      if (display_.KeyDownRepeatOff(keycode, &wasOn)) {
        repeatTurnedOff_[keycode] = wasOn;
        if (wasOn) Record();
        return;
      }
    }
    display_.Key(keycode, true);
    return;
  }
  display_.Key(keycode, false);
  if (auto it = repeatTurnedOff_.find(keycode); it != repeatTurnedOff_.end()) {
    const bool wasOn = it->second;
    if (wasOn) display_.SetKeyAutoRepeat(keycode, true);
    repeatTurnedOff_.erase(it);
    if (wasOn) Record();
  }
}

void XTestOutput::Button(uint16_t code, bool down) {
  // The server's buttons: 1 left, 2 middle, 3 right, 8 back, 9 forward.
  unsigned button = 0;
  switch (code) {
    case BTN_LEFT:
      button = 1;
      break;
    case BTN_MIDDLE:
      button = 2;
      break;
    case BTN_RIGHT:
      button = 3;
      break;
    case BTN_SIDE:
      button = 8;
      break;
    case BTN_EXTRA:
      button = 9;
      break;
    default:
      return;
  }
  display_.Button(button, down);
}

void XTestOutput::Wheel(bool horizontal, int32_t delta) {
  // A notch is a click of button 4 (away from the user) or 5; sideways 7 (right) or 6.
  const bool positive = delta > 0;
  const unsigned button = horizontal ? (positive ? 7 : 6) : (positive ? 4 : 5);
  int32_t notches = std::abs(delta) / 120;
  if (notches == 0) notches = 1;
  for (int32_t i = 0; i < notches; ++i) {
    display_.Button(button, true);
    display_.Button(button, false);
  }
}

void XTestOutput::Motion(int32_t dx, int32_t dy) {
  display_.Motion(dx, dy);
}

namespace {

// The program a process runs, "" when it is not running (or not visible here).
std::string ProgramOf(uint32_t process) {
  std::string name = ReadWholeFile("/proc/" + std::to_string(process) + "/comm");
  while (!name.empty() && (name.back() == '\n' || name.back() == '\0')) name.pop_back();
  return name;
}

}  // namespace

size_t RestoreKeyRepeat(X11Display& display, platform::Log& log) {
  auto record = display.ReadRepeatRecord();
  if (!record) return 0;
  const uint32_t self = static_cast<uint32_t>(getpid());
  // A service still running holds those keys: they are its own to turn back on.
  if (record->process != self && !record->keycodes.empty() &&
      ProgramOf(record->process) == ProgramOf(self)) {
    return 0;
  }
  std::string codes;
  for (unsigned keycode : record->keycodes) {
    display.SetKeyAutoRepeat(keycode, true);
    codes += (codes.empty() ? "" : ", ") + std::to_string(keycode);
  }
  display.RecordRepeatOff({});
  if (!record->keycodes.empty()) {
    log.Notice("input: the X server's auto-repeat of the key codes " + codes +
               ", left off by a service that ended while holding them, is on again");
  }
  return record->keycodes.size();
}

KeyPlaces PlacesFromDisplay(X11Display& display) {
  KeyPlaces places = KeyPlaces::UnitedStates();
  const std::string name = display.LayoutName();
  if (!name.empty()) places.layoutName = name;
  for (uint32_t i = 0; i < 26; ++i) {
    // The key symbols of the small letters are their ASCII codes.
    const unsigned keycode = display.KeycodeFor('a' + i);
    places.letters[i] =
        keycode > kServerOffset ? static_cast<uint16_t>(keycode - kServerOffset) : 0;
  }
  return places;
}

}  // namespace q63::linux_backend
