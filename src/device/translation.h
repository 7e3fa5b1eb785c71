// The mouse's own byte form of keys and macros. The mouse plays a key or a macro by
// itself from three-byte elements: a key event names the key by its keyboard usage
// id, a wait and a repeat count carry a big-endian 16-bit number. Keys are turned
// from the PC's virtual-key codes into usage ids through the keyboard layout of the
// foreground window at the moment of translation.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "platform/platform.h"
#include "settings/records.h"

namespace q63::device {

// One row of the key table: the usage id sent to the mouse, the virtual-key code
// and the scan code (set 1) of the key.
struct KeyUsageRow {
  uint8_t usage;
  uint8_t virtualKey;
  uint8_t scanCode;
};

inline constexpr size_t kKeyUsageRowCount = 148;
// Searched in row order: a scan code may occur twice, first for the plain key and
// later for its extended counterpart.
extern const std::array<KeyUsageRow, kKeyUsageRowCount> KeyUsageTable;

// Step codes of a macro step with a meaning of their own.
inline constexpr uint8_t kStepEnd = 0;
inline constexpr uint8_t kStepWait = 255;

// A built-in chord of the mouse: modifier press, key press, key release, modifier
// release, both named by virtual-key codes.
struct Chord {
  uint8_t modifier;
  uint8_t key;
};
// The chord of step codes 193..200 and 208..212; none for any other code.
std::optional<Chord> ChordOf(uint8_t code);
// Step codes 201..207 do nothing and give no bytes.
inline constexpr bool IsNoOperation(uint8_t code) {
  return code >= 201 && code <= 207;
}

// Lengths of one element and of the bytes a record can give at most.
inline constexpr size_t kElementSize = 3;
inline constexpr size_t kMaxMacroBytes = settings::kStepCount * 4 * kElementSize + 2 * kElementSize;

// MapVirtualKeyExW of one fixed layout: (code, map type) -> mapping.
using LayoutMap = std::function<uint32_t(uint32_t code, uint32_t mapType)>;
// The usage id of a key, given the two mappings of the layout in use: the scan code
// of the key (type 0), and whether the key is the extended variant of that scan code
// (type 3 of the 0xE0-prefixed code gives the key back). Rows with that scan code are
// walked in order; the first is taken for a plain key and the second for an
// extended one (the first when there is no second). A key without a scan code is
// looked up by its virtual-key code. A virtual-key code of 0 names no key and gives 0,
// as does a key no row matches.
uint8_t UsageOfKey(uint32_t virtualKey, const LayoutMap& map);

// Usage id of a virtual-key code, for the writing pass.
using KeyUsageFn = std::function<uint8_t(uint32_t virtualKey)>;

// The bytes of a button record's macro in the mouse's form; 0 unless the record's
// function is Macro. With `out` null it only counts and never calls `usage`; with
// `out` given it appends exactly as many bytes as it counts. Steps are read up to
// the first code 0 or all 1360; when any element came out, a wait for `endDelay`
// (when above 0) and the repeat count (`repeatCount` in mode Count, else 1) close it.
size_t TranslateMacro(const settings::ButtonRecord& record, std::vector<uint8_t>* out,
                      const KeyUsageFn& usage);
// The counting pass alone.
inline size_t MacroLength(const settings::ButtonRecord& record) {
  return TranslateMacro(record, nullptr, {});
}

// Bytes a record adds to the key and macro data block: one for a Key record, the
// macro's bytes for a Macro record, none for any other function. Counting only.
size_t RecordDataLength(const settings::ButtonRecord& record);

// Translation against the desktop: the foreground window's keyboard layout.
class MacroTranslator {
 public:
  MacroTranslator(platform::Input& input, platform::Processes& processes,
                  platform::Desktop& desktop);

  // The usage id of a virtual key under the layout of the thread that owns the
  // foreground window, asked afresh on every call; 0 when no row matches.
  uint8_t KeyToUsage(uint32_t virtualKey);
  // TranslateMacro with this translator's KeyToUsage; `out` null counts only.
  size_t TranslateMacro(const settings::ButtonRecord& record, std::vector<uint8_t>* out);
  // The key data of a Key record: KeyToUsage of the code of its first step.
  uint8_t KeyData(const settings::ButtonRecord& record);
  // Appends the record's data (as RecordDataLength counts it) and returns its length.
  size_t AppendRecordData(const settings::ButtonRecord& record, std::vector<uint8_t>& out);

 private:
  platform::Input& input_;
  platform::Processes& processes_;
  platform::Desktop& desktop_;
};

}  // namespace q63::device
