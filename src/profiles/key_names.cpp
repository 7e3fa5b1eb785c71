/*
 * Translates between names and the one-byte codes of keys and chords. Letters, digits and F1..F24
 * are computed and the other keys come from a table, with a two-digit hex form for codes that have
 * no name. Key lookup ends in a filter that refuses codes with another meaning in a macro step,
 * whichever form produced them. Chords have a table of their own, and one further function asks
 * the device's translation whether the mouse has a key.
 */
#include "profiles/key_names.h"

#include <array>
#include <cstdio>

#include "device/translation.h"
#include "platform/keyboard_layouts.h"

namespace q63::profiles {
namespace {

struct KeyNameEntry {
  uint8_t code;
  const char* name;  // the first entry of a code is the name the text writes
};

// Named keys besides A..Z, 0..9 and F1..F24, which are computed.
constexpr KeyNameEntry kKeyNames[] = {
    {0x03, "Cancel"},
    {0x08, "Backspace"},
    {0x09, "Tab"},
    {0x0C, "Clear"},
    {0x0D, "Enter"},
    {0x0D, "Return"},
    {0x10, "Shift"},
    {0x11, "Ctrl"},
    {0x11, "Control"},
    {0x12, "Alt"},
    {0x13, "Pause"},
    {0x14, "CapsLock"},
    {0x1B, "Escape"},
    {0x1B, "Esc"},
    {0x20, "Space"},
    {0x21, "PageUp"},
    {0x21, "PgUp"},
    {0x22, "PageDown"},
    {0x22, "PgDn"},
    {0x23, "End"},
    {0x24, "Home"},
    {0x25, "Left"},
    {0x26, "Up"},
    {0x27, "Right"},
    {0x28, "Down"},
    {0x2C, "PrintScreen"},
    {0x2C, "PrtSc"},
    {0x2D, "Insert"},
    {0x2D, "Ins"},
    {0x2E, "Delete"},
    {0x2E, "Del"},
    {0x2F, "Help"},
    {0x5B, "LeftWin"},
    {0x5B, "Win"},
    {0x5B, "Super"},
    {0x5B, "LeftSuper"},
    {0x5C, "RightWin"},
    {0x5C, "RightSuper"},
    {0x5D, "Menu"},
    {0x5D, "Application"},
    {0x5F, "Sleep"},
    {0x60, "Numpad0"},
    {0x61, "Numpad1"},
    {0x62, "Numpad2"},
    {0x63, "Numpad3"},
    {0x64, "Numpad4"},
    {0x65, "Numpad5"},
    {0x66, "Numpad6"},
    {0x67, "Numpad7"},
    {0x68, "Numpad8"},
    {0x69, "Numpad9"},
    {0x6A, "NumpadMultiply"},
    {0x6B, "NumpadAdd"},
    {0x6D, "NumpadSubtract"},
    {0x6E, "NumpadDecimal"},
    {0x6F, "NumpadDivide"},
    {0x90, "NumLock"},
    {0x91, "ScrollLock"},
    {0xA0, "LeftShift"},
    {0xA1, "RightShift"},
    {0xA2, "LeftCtrl"},
    {0xA2, "LeftControl"},
    {0xA3, "RightCtrl"},
    {0xA3, "RightControl"},
    {0xA4, "LeftAlt"},
    {0xA5, "RightAlt"},
    {0xA5, "AltGr"},
    {0xA6, "BrowserBack"},
    {0xA7, "BrowserForward"},
    {0xA8, "BrowserRefresh"},
    {0xA9, "BrowserStop"},
    {0xAA, "BrowserSearch"},
    {0xAB, "BrowserFavorites"},
    {0xAC, "BrowserHome"},
    {0xAD, "VolumeMute"},
    {0xAE, "VolumeDown"},
    {0xAF, "VolumeUp"},
    {0xB0, "MediaNext"},
    {0xB1, "MediaPrevious"},
    {0xB2, "MediaStop"},
    {0xB3, "MediaPlayPause"},
    {0xB4, "LaunchMail"},
    {0xBA, "Semicolon"},
    {0xBB, "Equal"},
    {0xBB, "Plus"},
    {0xBC, "Comma"},
    {0xBD, "Minus"},
    {0xBE, "Period"},
    {0xBF, "Slash"},
    {0xC0, "Grave"},
    {0xC0, "Backquote"},
    {0xDB, "LeftBracket"},
    {0xDC, "Backslash"},
    {0xDD, "RightBracket"},
    {0xDE, "Quote"},
    {0xE2, "NonUSBackslash"},
};

struct ChordEntry {
  uint8_t code;
  const char* name;
};
constexpr ChordEntry kChords[] = {
    {193, "cut"},      {194, "copy"},  {195, "paste"},   {196, "select-all"},   {197, "find"},
    {198, "new"},      {199, "print"}, {200, "save"},    {208, "close-window"}, {209, "lock"},
    {210, "explorer"}, {211, "run"},   {212, "desktop"},
};

char Lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Folds ASCII letters alone, so the result does not depend on the locale.
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// The whole range 193..212 is refused, including 201..207, which have no chord name. Grave, at
// 0xC0 = 192, lies just below it and passes.
bool IsStepKeyCode(unsigned code) {
  return code != 0 && code != device::kStepWait && !(code >= 193 && code <= 212);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = Lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

// The length and first characters choose a computed form; whatever yields no code there is looked
// up in the table, so a short name such as "Up" or "End" still gets its turn.
std::optional<uint8_t> KeyCodeByName(std::string_view name) {
  std::optional<unsigned> code;
  if (name.size() == 1) {
    char c = name[0];
    // The codes of letter keys are their capital ASCII letters.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) code = static_cast<unsigned>(c);
  } else if (name.size() == 4 && name[0] == '0' && Lower(name[1]) == 'x' &&
             HexDigit(name[2]) >= 0 && HexDigit(name[3]) >= 0) {
    code = static_cast<unsigned>(HexDigit(name[2]) * 16 + HexDigit(name[3]));
  } else if ((name.size() == 2 || name.size() == 3) && Lower(name[0]) == 'f') {
    unsigned n = 0;
    // No leading zero, so "F05" is not taken for F5.
    bool digits = name[1] != '0';
    for (size_t i = 1; i < name.size(); ++i) {
      digits = digits && name[i] >= '0' && name[i] <= '9';
      // A character that is no digit makes n meaningless, but digits is false by then and n goes
      // unused.
      n = n * 10 + static_cast<unsigned>(name[i] - '0');
    }
    // F5 gives 0x70 + 5 - 1 = 0x74, and F24 gives 0x87.
    if (digits && n >= 1 && n <= 24) code = 0x70 + n - 1;
  }
  if (!code) {
    for (const auto& entry : kKeyNames) {
      if (SameName(entry.name, name)) code = entry.code;
    }
  }
  // Applies to the hex form too: "0xC1" is 193, a chord code, and gives nothing.
  if (!code || !IsStepKeyCode(*code)) return std::nullopt;
  return static_cast<uint8_t>(*code);
}

// Follows the same computed ranges as KeyCodeByName, so a name written here reads back as the same
// code, except for codes that IsStepKeyCode refuses: 0 becomes "0x00", which is not accepted
// again.
std::string KeyName(uint8_t virtualKey) {
  if ((virtualKey >= 'A' && virtualKey <= 'Z') || (virtualKey >= '0' && virtualKey <= '9')) {
    return std::string(1, static_cast<char>(virtualKey));
  }
  if (virtualKey >= 0x70 && virtualKey <= 0x87) return "F" + std::to_string(virtualKey - 0x70 + 1);
  // Stops at the first match, so the order of entries matters: 0x0D is written "Enter" and
  // "Return" is just read. Putting an alias first would change the text written.
  for (const auto& entry : kKeyNames) {
    if (entry.code == virtualKey) return entry.name;
  }
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", virtualKey);
  return text;
}

// Maps through the United States layout whatever layout is in use, so the answer for a key code
// does not change with the user's keyboard setting. A usage of 0 means the key has no place in the
// table.
bool MouseKnowsKey(uint8_t virtualKey) {
  auto map = [](uint32_t code, uint32_t mapType) {
    return platform::layouts::MapVirtualKeyEx(code, mapType, platform::layouts::kUnitedStates);
  };
  return device::UsageOfKey(virtualKey, map) != 0;
}

std::optional<uint8_t> ChordCodeByName(std::string_view name) {
  for (const auto& chord : kChords) {
    if (SameName(chord.name, name)) return chord.code;
  }
  return std::nullopt;
}

// The view points at a string literal, so it stays valid after the call.
std::string_view ChordName(uint8_t code) {
  for (const auto& chord : kChords) {
    if (chord.code == code) return chord.name;
  }
  return {};
}

}  // namespace q63::profiles
