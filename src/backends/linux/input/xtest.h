// Input through the X server's XTest extension, for X11 sessions where neither uinput
// nor a Wayland compositor's virtual devices can be used. The server's key codes are
// the kernel's + 8.
#pragma once

#include <cstddef>
#include <map>
#include <memory>

#include "backends/linux/input/input_output.h"
#include "backends/linux/input/key_places.h"
#include "backends/linux/x11_display.h"
#include "platform/log.h"

namespace q63::linux_backend {

class XTestOutput final : public InputOutput {
 public:
  explicit XTestOutput(X11Display& display) : display_(display) {}
  ~XTestOutput() override;

  std::string Name() const override { return "X11 XTest"; }
  // The server drops a press of a key that is already down, and would repeat a held
  // key at its own rate: while the service holds a key, the server's auto-repeat of
  // that one key is off, and each of the service's repeats is a release and a press.
  // The keys whose repeat is off are recorded on the display meanwhile, so that a
  // service that ends without its shutdown leaves what the next start makes good
  // (RestoreKeyRepeat).
  void Key(uint16_t code, bool down) override;
  void Button(uint16_t code, bool down) override;
  void Wheel(bool horizontal, int32_t delta) override;
  void Motion(int32_t dx, int32_t dy) override;

 private:
  void Record();
  X11Display& display_;
  // Keys whose auto-repeat this path turned off, to be turned back on at their release.
  std::map<unsigned, bool> repeatTurnedOff_;
};

// Turns the server's auto-repeat back on for the keys that a service left off when it
// ended without its shutdown (as recorded on the display), unless the process that
// recorded them is a service still running; logs it and returns how many keys. Called
// once at start, before any key is sent.
size_t RestoreKeyRepeat(X11Display& display, platform::Log& log);

// Where the X server's keyboard map puts the letters.
KeyPlaces PlacesFromDisplay(X11Display& display);

}  // namespace q63::linux_backend
