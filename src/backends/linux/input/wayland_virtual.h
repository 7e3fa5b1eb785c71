// Input through a Wayland compositor's virtual keyboard (zwp_virtual_keyboard_v1) and
// virtual pointer (zwlr_virtual_pointer_v1), which the wlroots compositors and others
// (sway, Hyprland, river, labwc, Wayfire) offer their clients. Used when uinput is not
// open to the user. The virtual keyboard carries the session's own keymap, read from
// the seat's keyboard (wl_keyboard.keymap), so that a key means what it means on the
// user's keyboard.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "backends/linux/input/input_output.h"
#include "backends/linux/input/key_places.h"

namespace q63::linux_backend {

class WaylandVirtualOutput final : public InputOutput {
 public:
  // Connects to the compositor (`display` as WAYLAND_DISPLAY gives it: a name in
  // XDG_RUNTIME_DIR or an absolute path), reads the seat's keymap and creates the
  // virtual keyboard and, where offered, the virtual pointer. Null, with the reason,
  // when there is no compositor or it offers no virtual keyboard.
  static std::unique_ptr<WaylandVirtualOutput> Create(const std::string& display,
                                                      std::string* reason);
  ~WaylandVirtualOutput() override;

  // "Wayland virtual keyboard (sway)".
  std::string Name() const override;
  // The places of the keymap the virtual keyboard carries.
  const KeyPlaces& Places() const { return places_; }
  bool HasPointer() const;
  // Once the compositor has gone or ended the connection.
  bool Lost() const override;
  std::string LostReason() const override;
  // The compositor's connection.
  int NewsFd() const override;
  void ReadNews() override;

  // Clients repeat a held key by themselves, from the compositor's repeat settings, and
  // a virtual keyboard cannot stop that: a repeat is a release and a press, which
  // starts each client's own repeat delay again, so that with the usual delays (above
  // the service's 400 ms) the clients see only the service's presses.
  void Key(uint16_t code, bool down) override;
  void Button(uint16_t code, bool down) override;
  void Wheel(bool horizontal, int32_t delta) override;
  void Motion(int32_t dx, int32_t dy) override;

  struct Connection;

 private:
  explicit WaylandVirtualOutput(std::unique_ptr<Connection> connection, KeyPlaces places);
  std::unique_ptr<Connection> connection_;
  KeyPlaces places_;
};

// The keymap of the compositor's seat keyboard in text form; "" when there is no
// compositor or no keyboard in its seat.
std::string WaylandSeatKeymap(const std::string& display);

// The compositor's name for the log: the program at the other end of its socket
// ("sway"), "" when unknown.
std::string PeerProgramName(int socket);

}  // namespace q63::linux_backend
