// What the tray program (VelmTra.exe) shows, as plain functions: the profiles of the
// stored configuration record for its menu, and the tooltip for the mouse's presence.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace q63::companions {

struct TrayProfile {
  std::u16string label;  // the profile's name, or "Profile N" when it has none
  bool current = false;
};

// The used profiles of a stored "config" value, in table order; none when the value
// is not one whole configuration record. `current` is "currentprofile".
std::vector<TrayProfile> TrayProfiles(std::span<const uint8_t> config, uint32_t current);

// The tooltip and status text for the mouse's presence.
std::u16string PresenceText(bool present);

// Menu command ids: a profile's is kProfileCommand + its index.
inline constexpr unsigned kProfileCommand = 100;
inline constexpr unsigned kOpenConfigurationCommand = 10;
inline constexpr unsigned kQuitCommand = 11;

}  // namespace q63::companions
