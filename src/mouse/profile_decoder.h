// How the mouse reads the profile data written into its memory: the button map
// (which slot does what, and where its key or macro lies), the key and macro data
// block (three-byte elements: key event, repeat count, wait), and the button modes
// (native function and repeat mode per slot). Decoding never reads past what was
// received; whatever does not add up is listed as a problem.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace q63::mouse {

inline constexpr size_t kSlotCount = 9;

struct MacroElement {
  enum class Kind { KeyEvent, Repeat, Wait, Unknown };
  Kind kind = Kind::Unknown;
  uint8_t usage = 0;    // KeyEvent: keyboard usage id
  uint8_t state = 0;    // KeyEvent: 1 press, 0 release
  uint16_t number = 0;  // Repeat: count; Wait: milliseconds
  std::array<uint8_t, 3> raw{};
};

struct DecodedSlot {
  uint8_t slot = 0;
  uint8_t button = 0;  // the button index the slot belongs to
  uint8_t type = 0;    // entry type: a function code, 16 key, 32 macro
  uint16_t offset = 0;
  uint16_t length = 0;
  std::vector<uint8_t> data;           // the slot's bytes that lie inside the block
  std::optional<uint8_t> keyUsage;     // type 16 with its byte present
  std::vector<MacroElement> elements;  // type 32
  bool hasMode = false;
  uint8_t nativeFunction = 0;  // from the button modes
  uint8_t modeCode = 0;        // 1 once/count, 2 while held, 3 toggle, 0 none
};

struct DecodedProfile {
  bool hasMap = false;
  bool hasModes = false;
  uint8_t slotCount = 0;
  uint16_t tableLength = 0;
  uint16_t dataTotal = 0;   // the total the map names
  size_t dataReceived = 0;  // bytes of the data block the mouse holds
  std::array<DecodedSlot, kSlotCount> slots{};
  std::vector<std::string> problems;

  // The slot of button index 0..8.
  const DecodedSlot& ForButton(size_t buttonIndex) const;
  // One line for the header, one per slot, then one per problem.
  std::vector<std::string> Lines() const;
};

DecodedProfile DecodeProfile(std::span<const uint8_t> buttonMap, std::span<const uint8_t> data,
                             std::span<const uint8_t> buttonModes);

// Elements of a macro's bytes; a trailing part shorter than an element is Unknown.
std::vector<MacroElement> DecodeMacro(std::span<const uint8_t> bytes);
// "A", "Enter", "LeftControl", ... or "0x74" for a usage without a name here.
std::string UsageName(uint8_t usage);
// "press A", "release LeftControl", "wait 100 ms", "repeat 5", "unknown 01 02 03".
std::string DescribeElement(const MacroElement& element);
// "Left", "DPI_Up", "Key", "Macro", ... or "function 99".
std::string EntryTypeName(uint8_t type);

}  // namespace q63::mouse
