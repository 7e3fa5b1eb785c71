// Which physical key the session's layout gives a virtual key, shared by every input
// path. As the desktop does it: a letter's virtual key is the key that types that
// letter in the current layout (on a German layout Y is the key a US keyboard marks Z),
// digits keep their row, and every other key has a fixed place (the navigation block,
// the keypad, modifiers, function, media and browser keys) or, for the keys whose
// place defines them (the OEM keys), the place its scan code names.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/types.h"

namespace q63::linux_backend {

struct KeyPlaces {
  // The kernel key code of the key typing 'a' + i at the first level, 0 when the
  // layout has no such key.
  std::array<uint16_t, 26> letters{};
  // The layout's name as the keymap gives it ("English (US)", "German", "de").
  std::string layoutName;

  // The places of a United States keyboard, where nothing better is known.
  static KeyPlaces UnitedStates();
  // The desktop layout the service's key translation should use: German for a German
  // layout, else the United States one.
  platform::KeyboardLayout DesktopLayout() const;
};

// The places of an XKB keymap in its text form (what a Wayland compositor hands its
// clients); nothing, with the reason, when xkbcommon cannot read it.
std::optional<KeyPlaces> PlacesFromKeymap(std::string_view keymap, std::string* error);

// An XKB keymap in text form, compiled from a layout and variant ("de", "");
// empty names take XKB_DEFAULT_LAYOUT and the other XKB_DEFAULT_ variables, else "us".
// "" when xkbcommon cannot compile it.
std::string CompileKeymap(const std::string& layout, const std::string& variant = "");

// The kernel key code for a virtual key (with its scan code and extended flag, which
// place the OEM keys); 0 when the key has none.
uint16_t KernelKeyFor(uint8_t virtualKey, uint8_t scan, bool extended, const KeyPlaces& places);

}  // namespace q63::linux_backend
