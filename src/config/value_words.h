// Settings as people type them on a command line or in a form: DPI levels by code or
// resolution, on/off, plain numbers with a range. Each parser gives nothing for a word
// it does not take, with *error saying what it wants. (Profiles by name or number:
// profiles::FindProfile.)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace q63::config {

// A number 0..max in decimal (or 0x hex); `what` names it in the error.
std::optional<uint32_t> ParseNumber(std::string_view word, uint32_t max, std::string_view what,
                                    std::string* error);
// The mouse's highest DPI level code (4800 DPI).
inline constexpr unsigned kHighestDpiLevel = 6;
// A DPI level code the mouse has: the code itself (1..6), or the resolution it gives
// ("1600", "1600dpi": 800, 1600, 3200, 4000, 4800).
std::optional<uint8_t> ParseDpiLevel(std::string_view word, std::string* error);
// on/off, yes/no, true/false, 1/0.
std::optional<bool> ParseOnOff(std::string_view word, std::string_view what, std::string* error);

}  // namespace q63::config
