// Input through the X server's XTest extension, for X11 sessions where neither uinput
// nor a Wayland compositor's virtual devices can be used. The server's key codes are
// the kernel's + 8.
#pragma once

#include <map>
#include <memory>

#include "backends/linux/input/input_output.h"
#include "backends/linux/input/key_places.h"
#include "backends/linux/x11_display.h"

namespace q63::linux_backend {

class XTestOutput final : public InputOutput {
 public:
  explicit XTestOutput(X11Display& display) : display_(display) {}
  ~XTestOutput() override;

  std::string Name() const override { return "X11 XTest"; }
  // The server drops a press of a key that is already down, and would repeat a held
  // key at its own rate: while the service holds a key, the server's auto-repeat of
  // that one key is off, and each of the service's repeats is a release and a press.
  void Key(uint16_t code, bool down) override;
  void Button(uint16_t code, bool down) override;
  void Wheel(bool horizontal, int32_t delta) override;
  void Motion(int32_t dx, int32_t dy) override;

 private:
  X11Display& display_;
  // Keys whose auto-repeat this path turned off, to be turned back on at their release.
  std::map<unsigned, bool> repeatTurnedOff_;
};

// Where the X server's keyboard map puts the letters.
KeyPlaces PlacesFromDisplay(X11Display& display);

}  // namespace q63::linux_backend
