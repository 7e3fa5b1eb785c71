// Key names as users know them ("A", "F5", "Ctrl", "LeftAlt", "PageUp", "Enter")
// for the virtual-key codes that the button records store, and the names of the
// mouse's built-in chords. Names compare ignoring case; every key has one name that
// the profile text writes and may have a few more it accepts ("Control", "Esc",
// "PgUp"). A code without a name is written and read as "0x" and two hex digits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace q63::profiles {

// The virtual key of a key name or of a "0xNN" form; nothing for an unknown name and
// for codes that are not keys in a macro step (0, the wait code 255, the chord and
// no-operation codes 193..212).
std::optional<uint8_t> KeyCodeByName(std::string_view name);
// The name the profile text writes for a key code ("0x07" for a code without one).
std::string KeyName(uint8_t virtualKey);
// True when the key sits in the mouse's key table, so that the mouse itself can
// play it when a profile is written into its memory.
bool MouseKnowsKey(uint8_t virtualKey);

// The built-in chords (step codes 193..200, 208..212) by name: "cut", "copy",
// "paste", "select-all", "find", "new", "print", "save", "close-window", "lock",
// "explorer", "run", "desktop".
std::optional<uint8_t> ChordCodeByName(std::string_view name);
// The chord's name; empty for a code that is no chord.
std::string_view ChordName(uint8_t code);

}  // namespace q63::profiles
