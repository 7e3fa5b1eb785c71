// The platform's input operations on Linux: keybd_event and mouse_event become the
// kernel's key and button codes for the output path picked at start, with what is held
// down kept track of, so that a key pressed again while down reaches programs as the
// service's own repeat and everything held is let go when the path goes.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "backends/linux/input/input_output.h"
#include "backends/linux/input/key_places.h"
#include "platform/keyboard_layouts.h"
#include "platform/log.h"
#include "platform/platform.h"

namespace q63::linux_backend {

class LinuxInput final : public platform::Input {
 public:
  explicit LinuxInput(platform::Log& log) : log_(log) {}

  // The path and the places of the session's layout (null: nothing is synthesised).
  // What the previous path held is released on it first.
  void Use(std::unique_ptr<InputOutput> output, const KeyPlaces& places);
  // Lets go of every key and button held down through the path (stop, lock, the mouse
  // gone); the path stays.
  void ReleaseAll();
  // Ends the path after releasing what it holds.
  void Stop();
  std::string OutputName();

  void KeybdEvent(uint8_t virtualKey, uint8_t scan, uint32_t flags, uint64_t extra) override;
  void MouseEvent(uint32_t flags, int32_t dx, int32_t dy, int32_t data, uint64_t extra) override;
  uint64_t GetMessageExtraInfo() override { return 0; }
  uint32_t MapVirtualKey(uint32_t code, uint32_t mapType) override;
  uint32_t MapVirtualKeyEx(uint32_t code, uint32_t mapType,
                           platform::KeyboardLayout layout) override;
  platform::KeyboardLayout GetKeyboardLayout(platform::ThreadId thread) override;

 private:
  void ReleaseAllLocked();
  platform::Log& log_;
  std::mutex mutex_;
  std::unique_ptr<InputOutput> output_;
  KeyPlaces places_ = KeyPlaces::UnitedStates();
  platform::KeyboardLayout layout_ = platform::layouts::kUnitedStates;
  std::set<uint16_t> keysDown_;
  std::set<uint16_t> buttonsDown_;
  std::set<uint8_t> unplacedKeys_;  // virtual keys without a key, logged once each
};

}  // namespace q63::linux_backend
