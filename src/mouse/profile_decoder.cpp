/*
 * Turns the raw button map, data block and button modes into a DecodedProfile, and renders that as
 * readable lines. DecodeProfile first labels the slots, then fills them from the map, cutting each
 * slot's key or macro bytes out of the data block, and finally adds the modes. Inconsistent input
 * does not stop it: each mismatch it detects is appended to the problems list and decoding goes on
 * with what is there. Lines works only on the decoded result, so it needs DecodeProfile to have
 * run first.
 */
#include "mouse/profile_decoder.h"

#include <algorithm>
#include <cstdio>

#include "platform/bytes.h"
#include "platform/driver_protocol.h"

namespace q63::mouse {

namespace b = q63::bytes;
using namespace q63::driver;

namespace {

// The two entry types that own bytes in the data block; for the others a nonzero length is
// reported as a problem.
constexpr uint8_t kTypeKey = 16;
constexpr uint8_t kTypeMacro = 32;

std::string Hex2(unsigned v) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", v & 0xFFu);
  return text;
}

// The format may use at most three conversions, all for unsigned values such as %u or %X; unused
// arguments are ignored. Text beyond 159 characters is cut off.
std::string Format(const char* format, unsigned a, unsigned b = 0, unsigned c = 0) {
  char text[160];
  std::snprintf(text, sizeof text, format, a, b, c);
  return text;
}

}  // namespace

// Consecutive usages are computed from their distance to the start of their range: 0x1D gives 'A'
// + 25 = "Z", 0x68 gives "F13". The digit 0 follows 9 in usage order, so it needs its own test.
// The rest is looked up in the table, and a usage found nowhere comes back as hex.
std::string UsageName(uint8_t usage) {
  if (usage >= 0x04 && usage <= 0x1D) return std::string(1, static_cast<char>('A' + usage - 4));
  if (usage >= 0x1E && usage <= 0x26) return std::string(1, static_cast<char>('1' + usage - 0x1E));
  if (usage == 0x27) return "0";
  if (usage >= 0x3A && usage <= 0x45) return "F" + std::to_string(usage - 0x3A + 1);
  if (usage >= 0x68 && usage <= 0x73) return "F" + std::to_string(usage - 0x68 + 13);
  if (usage >= 0x59 && usage <= 0x61) return "Keypad" + std::to_string(usage - 0x59 + 1);
  static constexpr struct {
    uint8_t usage;
    const char* name;
  } kNames[] = {
      {0x28, "Enter"},        {0x29, "Escape"},
      {0x2A, "Backspace"},    {0x2B, "Tab"},
      {0x2C, "Space"},        {0x2D, "Minus"},
      {0x2E, "Equal"},        {0x2F, "LeftBracket"},
      {0x30, "RightBracket"}, {0x31, "Backslash"},
      {0x32, "NonUSHash"},    {0x33, "Semicolon"},
      {0x34, "Quote"},        {0x35, "Grave"},
      {0x36, "Comma"},        {0x37, "Period"},
      {0x38, "Slash"},        {0x39, "CapsLock"},
      {0x46, "PrintScreen"},  {0x47, "ScrollLock"},
      {0x48, "Pause"},        {0x49, "Insert"},
      {0x4A, "Home"},         {0x4B, "PageUp"},
      {0x4C, "Delete"},       {0x4D, "End"},
      {0x4E, "PageDown"},     {0x4F, "Right"},
      {0x50, "Left"},         {0x51, "Down"},
      {0x52, "Up"},           {0x53, "NumLock"},
      {0x54, "KeypadSlash"},  {0x55, "KeypadStar"},
      {0x56, "KeypadMinus"},  {0x57, "KeypadPlus"},
      {0x58, "KeypadEnter"},  {0x62, "Keypad0"},
      {0x63, "KeypadPeriod"}, {0x64, "NonUSBackslash"},
      {0x65, "Application"},  {0x66, "Power"},
      {0xE0, "LeftControl"},  {0xE1, "LeftShift"},
      {0xE2, "LeftAlt"},      {0xE3, "LeftGui"},
      {0xE4, "RightControl"}, {0xE5, "RightShift"},
      {0xE6, "RightAlt"},     {0xE7, "RightGui"},
  };
  for (const auto& entry : kNames) {
    if (entry.usage == usage) return entry.name;
  }
  return Hex2(usage);
}

std::string EntryTypeName(uint8_t type) {
  switch (type) {
    case 0:
      return "No_Function";
    case 1:
      return "Left";
    case 2:
      return "Right";
    case 3:
      return "Middle";
    case 4:
      return "Back";
    case 5:
      return "Forward";
    case kTypeKey:
      return "Key";
    case kTypeMacro:
      return "Macro";
    case 48:
      return "DPI_Select";
    case 49:
      return "DPI_Up";
    case 50:
      return "DPI_Down";
    case 56:
      return "Scroll_Up";
    case 57:
      return "Scroll_Down";
    case 64:
      return "Profile_Select";
    case 65:
      return "Profile_Up";
    case 66:
      return "Profile_Down";
    case 80:
      return "Sniper";
    default:
      return "function " + std::to_string(type);
  }
}

// Seven bytes give three elements: two whole ones and a partial one that holds only raw[0].
std::vector<MacroElement> DecodeMacro(std::span<const uint8_t> bytes) {
  // One element for every three bytes and one for a partial element at the end, which
  // keeps its bytes and stays Unknown.
  const size_t whole = bytes.size() / 3;
  std::vector<MacroElement> elements(whole + (bytes.size() % 3 != 0 ? 1 : 0));
  MacroElement* e = elements.data();
  const uint8_t* at = bytes.data();
  for (size_t i = 0; i < whole; ++i, ++e, at += 3) {
    // The raw bytes are kept for recognised kinds too; for an Unknown element they are all that
    // DescribeElement has to print.
    e->raw = {at[0], at[1], at[2]};
    if (at[0] == kMacroKeyEvent) {
      e->kind = MacroElement::Kind::KeyEvent;
      e->usage = at[1];
      e->state = at[2];
    } else if (at[0] == kMacroRepeat) {
      e->kind = MacroElement::Kind::Repeat;
      // The number is big-endian in the two bytes after the kind byte: 01 2C is 300.
      e->number = b::GetU16BE(bytes, 3 * i + 1);
    } else if (at[0] == kMacroWait) {
      e->kind = MacroElement::Kind::Wait;
      e->number = b::GetU16BE(bytes, 3 * i + 1);
    }
  }
  // After the loop, e and at stand just behind the last whole element. With no bytes left over, e
  // is one past the end, and this loop must not run, which the remainder of 0 ensures.
  for (size_t k = 0; k < bytes.size() % 3; ++k) e->raw[k] = at[k];
  return elements;
}

// A key state above 1 is printed as a number rather than taken for a press. A partial element
// shows zeros for its absent bytes, so a lone 05 reads "unknown 05 00 00".
std::string DescribeElement(const MacroElement& e) {
  switch (e.kind) {
    case MacroElement::Kind::KeyEvent:
      if (e.state > 1) return "key " + UsageName(e.usage) + " state " + std::to_string(e.state);
      return (e.state == 1 ? "press " : "release ") + UsageName(e.usage);
    case MacroElement::Kind::Repeat:
      return "repeat " + std::to_string(e.number);
    case MacroElement::Kind::Wait:
      return "wait " + std::to_string(e.number) + " ms";
    case MacroElement::Kind::Unknown:
      break;
  }
  return Format("unknown %02X %02X %02X", e.raw[0], e.raw[1], e.raw[2]);
}

// An index of 9 or more yields the slot of button 0, so the caller always gets a valid reference.
const DecodedSlot& DecodedProfile::ForButton(size_t buttonIndex) const {
  return slots[kDeviceSlot[buttonIndex < kSlotCount ? buttonIndex : 0]];
}

DecodedProfile DecodeProfile(std::span<const uint8_t> map, std::span<const uint8_t> data,
                             std::span<const uint8_t> modes) {
  DecodedProfile p;
  p.dataReceived = data.size();
  for (size_t s = 0; s < kSlotCount; ++s) {
    p.slots[s].slot = static_cast<uint8_t>(s);
    p.slots[s].button = kDeviceSlot[s];  // the table is its own inverse
  }

  p.hasMap = !map.empty();
  if (p.hasMap) {
    if (map.size() != kButtonMapSize) {
      p.problems.push_back(Format("button map has %u bytes, not %u",
                                  static_cast<unsigned>(map.size()), kButtonMapSize));
    }
    // These header values are only recorded and compared. A wrong slot count does not change the
    // loop below, which covers all kSlotCount slots.
    p.slotCount = b::GetU8(map, 0);
    p.tableLength = b::GetU16BE(map, 1);
    p.dataTotal = b::GetU16BE(map, 3);
    if (p.slotCount != kSlotCount) p.problems.push_back(Format("map names %u slots", p.slotCount));
    if (p.tableLength != kButtonMapSize) {
      p.problems.push_back(Format("map names a table of %u bytes", p.tableLength));
    }
    if (p.dataTotal != data.size()) {
      p.problems.push_back(Format("map names %u data bytes, the block has %u", p.dataTotal,
                                  static_cast<unsigned>(data.size())));
    }
    uint32_t sum = 0;
    for (DecodedSlot& slot : p.slots) {
      // Five header bytes come first, then five per slot: type, offset, length. Slot 2 starts at
      // byte 15, with its offset at 16 and its length at 18.
      size_t at = 5 + 5 * slot.slot;
      slot.type = b::GetU8(map, at);
      slot.offset = b::GetU16BE(map, at + 1);
      slot.length = b::GetU16BE(map, at + 3);
      sum += slot.length;
      if (slot.length > 0 && slot.type != kTypeKey && slot.type != kTypeMacro) {
        p.problems.push_back(
            Format("slot %u: %u data bytes for a function without data", slot.slot, slot.length));
      }
      // Added as size_t because two 16-bit values can sum to more than 65535, and a wrapped end
      // would pass the check below.
      size_t end = static_cast<size_t>(slot.offset) + slot.length;
      if (end > data.size()) {
        p.problems.push_back(
            Format("slot %u: data %u+%u lies past the block", slot.slot, slot.offset, slot.length));
      }
      // Keeps only the part inside the block: offset 10 and length 6 in a block of 12 bytes leave
      // 2 bytes. The test must come first, since an offset beyond the block would make the
      // subtraction wrap and subspan invalid. Such a slot keeps empty data.
      if (slot.offset < data.size()) {
        size_t n = std::min(end, data.size()) - slot.offset;
        auto bytes = data.subspan(slot.offset, n);
        slot.data.assign(bytes.begin(), bytes.end());
      }
      if (slot.type == kTypeKey) {
        if (slot.length != 1) {
          p.problems.push_back(Format("slot %u: a key of %u bytes", slot.slot, slot.length));
        }
        // The first byte is used even if the length is wrong; without any byte keyUsage stays
        // unset and Lines prints "missing".
        if (!slot.data.empty()) slot.keyUsage = slot.data[0];
      } else if (slot.type == kTypeMacro) {
        slot.elements = DecodeMacro(slot.data);
        // Tests the length the map names, not the bytes kept. A macro of 6 bytes clipped to 4
        // passes here, but has already been reported as lying past the block.
        if (slot.length % 3 != 0) {
          p.problems.push_back(
              Format("slot %u: a macro of %u bytes is not whole elements", slot.slot, slot.length));
        }
        for (const MacroElement& e : slot.elements) {
          if (e.kind == MacroElement::Kind::Unknown) {
            p.problems.push_back(Format("slot %u: unknown element %02X", slot.slot, e.raw[0]));
            // One report per slot is enough; Lines still shows every element.
            break;
          }
        }
      }
    }
    // The sum is 32 bits wide, as nine 16-bit lengths can exceed 65535.
    if (sum != p.dataTotal) {
      p.problems.push_back(Format("slot lengths add up to %u, the map names %u", sum, p.dataTotal));
    }
  } else if (!data.empty()) {
    p.problems.push_back("data block without a button map");
  }

  p.hasModes = !modes.empty();
  if (p.hasModes) {
    if (modes.size() != kButtonModesSize || b::GetU8(modes, 0) != kSlotCount) {
      p.problems.push_back(Format("button modes of %u bytes for %u slots",
                                  static_cast<unsigned>(modes.size()), b::GetU8(modes, 0)));
    }
    for (DecodedSlot& slot : p.slots) {
      // Slot s has its pair at 1 + 2s, after the count byte, so slot 4 uses bytes 9 and 10. The
      // flag is set per slot, and Lines prints the pair only where it is set.
      slot.hasMode = b::Fits(modes, 1 + 2 * slot.slot, 2);
      slot.nativeFunction = b::GetU8(modes, 1 + 2 * slot.slot);
      slot.modeCode = b::GetU8(modes, 2 + 2 * slot.slot);
    }
  }
  return p;
}

std::vector<std::string> DecodedProfile::Lines() const {
  std::vector<std::string> lines;
  if (hasMap) {
    lines.push_back(
        Format("map: %u slots, table %u bytes, data %u bytes", slotCount, tableLength, dataTotal));
  } else {
    lines.push_back("map: none");
  }
  for (const DecodedSlot& slot : slots) {
    std::string line = Format("slot %u (button %u): ", slot.slot, slot.button);
    // Without a map the type is still its default 0, which would otherwise be printed as
    // "No_Function".
    if (!hasMap) {
      line += "-";
    } else if (slot.type == kTypeKey) {
      line += Format("key at %u", slot.offset);
      line += slot.keyUsage ? " " + UsageName(*slot.keyUsage) : " missing";
    } else if (slot.type == kTypeMacro) {
      line += Format("macro at %u, %u bytes", slot.offset, slot.length);
    } else {
      line += EntryTypeName(slot.type);
    }
    if (slot.hasMode) line += Format(" [native %u, mode %u]", slot.nativeFunction, slot.modeCode);
    // The elements go last, after the mode, as in "macro at 4, 6 bytes [native 1, mode 1]: repeat
    // 5, press A". A macro without elements gets no colon.
    if (slot.type == kTypeMacro && !slot.elements.empty()) {
      line += ":";
      for (size_t i = 0; i < slot.elements.size(); ++i) {
        line += (i ? ", " : " ") + DescribeElement(slot.elements[i]);
      }
    }
    lines.push_back(line);
  }
  for (const std::string& problem : problems) lines.push_back("problem: " + problem);
  return lines;
}

}  // namespace q63::mouse
