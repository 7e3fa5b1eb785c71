// The platform's input operations on Linux: keybd_event and mouse_event become the
// kernel's key and button codes for the output path picked at start, with what is held
// down kept track of, so that a key pressed again while down reaches programs as the
// service's own repeat and everything held is let go when the path goes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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

  // A path found gone (InputOutput::Lost) after it was given something, or when its
  // news were read: it is ended at once, and what it held is forgotten, not released
  // elsewhere, since it went with the path (a compositor lets go of a gone client's
  // keys, the kernel of a removed device's). Input then goes nowhere until Use gives
  // another path. `hook` hears of each loss on the thread that found it, with the
  // input's lock held: it must only hand the news on.
  struct Loss {
    std::string name;    // "Wayland virtual keyboard (sway)"
    std::string reason;  // "the Wayland compositor sway closed the connection"
  };
  void SetLossHook(std::function<void()> hook);
  // The loss found since the last call, if any.
  std::optional<Loss> TakeLoss();
  // Takes in the news of the path in use (its NewsFd turned readable); false when
  // there is no path in use any more.
  bool ReadNews();

  void KeybdEvent(uint8_t virtualKey, uint8_t scan, uint32_t flags, uint64_t extra) override;
  void MouseEvent(uint32_t flags, int32_t dx, int32_t dy, int32_t data, uint64_t extra) override;
  uint64_t GetMessageExtraInfo() override { return 0; }
  uint32_t MapVirtualKey(uint32_t code, uint32_t mapType) override;
  uint32_t MapVirtualKeyEx(uint32_t code, uint32_t mapType,
                           platform::KeyboardLayout layout) override;
  platform::KeyboardLayout GetKeyboardLayout(platform::ThreadId thread) override;

 private:
  void ReleaseAllLocked();
  void CheckLostLocked();
  platform::Log& log_;
  std::mutex mutex_;
  std::unique_ptr<InputOutput> output_;
  KeyPlaces places_ = KeyPlaces::UnitedStates();
  platform::KeyboardLayout layout_ = platform::layouts::kUnitedStates;
  std::set<uint16_t> keysDown_;
  std::set<uint16_t> buttonsDown_;
  std::set<uint8_t> unplacedKeys_;  // virtual keys without a key, logged once each
  std::function<void()> lossHook_;
  std::optional<Loss> loss_;
};

}  // namespace q63::linux_backend
