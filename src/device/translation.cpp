#include "device/translation.h"

#include <array>
#include <iterator>

#include "platform/driver_protocol.h"

namespace q63::device {

namespace {

// clang-format off
constexpr KeyUsageRow kRows[] = {
  {0x04,0x41,0x1E},{0x05,0x42,0x30},{0x06,0x43,0x2E},{0x07,0x44,0x20},{0x08,0x45,0x12},
  {0x09,0x46,0x21},{0x0A,0x47,0x22},{0x0B,0x48,0x23},{0x0C,0x49,0x17},{0x0D,0x4A,0x24},
  {0x0E,0x4B,0x25},{0x0F,0x4C,0x26},{0x10,0x4D,0x32},{0x11,0x4E,0x31},{0x12,0x4F,0x18},
  {0x13,0x50,0x19},{0x14,0x51,0x10},{0x15,0x52,0x13},{0x16,0x53,0x1F},{0x17,0x54,0x14},
  {0x18,0x55,0x16},{0x19,0x56,0x2F},{0x1A,0x57,0x11},{0x1B,0x58,0x2D},{0x1C,0x59,0x15},
  {0x1D,0x5A,0x2C},{0x1E,0x31,0x02},{0x1F,0x32,0x03},{0x20,0x33,0x04},{0x21,0x34,0x05},
  {0x22,0x35,0x06},{0x23,0x36,0x07},{0x24,0x37,0x08},{0x25,0x38,0x09},{0x26,0x39,0x0A},
  {0x27,0x30,0x0B},{0x28,0x0D,0x1C},{0x29,0x1B,0x01},{0x2A,0x08,0x0E},{0x2B,0x09,0x0F},
  {0x2C,0x20,0x39},{0x2D,0xBD,0x0C},{0x2E,0xBB,0x0D},{0x2F,0xDB,0x1A},{0x30,0xDD,0x1B},
  {0x31,0xDC,0x2B},{0x32,0xDC,0x2B},{0x33,0xBA,0x27},{0x34,0xDE,0x28},{0x35,0xC0,0x29},
  {0x36,0xBC,0x33},{0x37,0xBE,0x34},{0x38,0xBF,0x35},{0x39,0x14,0x3A},{0x3A,0x70,0x3B},
  {0x3B,0x71,0x3C},{0x3C,0x72,0x3D},{0x3D,0x73,0x3E},{0x3E,0x74,0x3F},{0x3F,0x75,0x40},
  {0x40,0x76,0x41},{0x41,0x77,0x42},{0x42,0x78,0x43},{0x43,0x79,0x44},{0x44,0x7A,0x57},
  {0x45,0x7B,0x58},{0x46,0x2C,0x54},{0x47,0x91,0x46},{0x55,0x6A,0x37},{0x56,0x6D,0x4A},
  {0x57,0x6B,0x4E},{0x59,0x61,0x4F},{0x5A,0x62,0x50},{0x5B,0x63,0x51},{0x5C,0x64,0x4B},
  {0x5D,0x65,0x4C},{0x5E,0x66,0x4D},{0x5F,0x67,0x47},{0x60,0x68,0x48},{0x61,0x69,0x49},
  {0x62,0x60,0x52},{0x63,0x6E,0x53},{0x64,0x00,0x00},{0x67,0x00,0x00},{0x68,0x7C,0x64},
  {0x69,0x7D,0x65},{0x6A,0x7E,0x66},{0x6B,0x7F,0x67},{0x6C,0x80,0x68},{0x6D,0x81,0x69},
  {0x6E,0x82,0x6A},{0x6F,0x83,0x6B},{0x70,0x84,0x6C},{0x71,0x85,0x6D},{0x72,0x86,0x6E},
  {0x73,0x87,0x76},{0x74,0x00,0x00},{0x75,0x00,0x00},{0x76,0x00,0x00},{0x77,0x00,0x00},
  {0x78,0x00,0x00},{0x79,0x00,0x00},{0x7A,0x00,0x00},{0x7B,0x00,0x00},{0x7C,0x00,0x00},
  {0x7D,0x00,0x00},{0x7E,0x00,0x00},{0x7F,0x00,0x00},{0x80,0x00,0x00},{0x81,0x00,0x00},
  {0x82,0x00,0x00},{0x83,0x00,0x00},{0x84,0x00,0x00},{0x85,0x00,0x00},{0x86,0x00,0x00},
  {0x87,0x00,0x00},{0x88,0x00,0x00},{0x89,0x00,0x00},{0x8A,0x00,0x00},{0x8B,0x00,0x00},
  {0x8C,0x00,0x00},{0x8D,0x00,0x00},{0x8E,0x00,0x00},{0x8F,0x00,0x00},{0xE0,0xA2,0x1D},
  {0xE1,0xA0,0x2A},{0xE2,0xA4,0x38},{0xE5,0xA1,0x36},{0x58,0x0D,0x1C},{0xE4,0xA3,0x1D},
  {0x54,0x6F,0x35},{0xE6,0xA5,0x38},{0x4A,0x24,0x47},{0x52,0x26,0x48},{0x4B,0x21,0x49},
  {0x50,0x25,0x4B},{0x4F,0x27,0x4D},{0x4D,0x23,0x4F},{0x51,0x28,0x50},{0x4E,0x22,0x51},
  {0x49,0x2D,0x52},{0x4C,0x2E,0x53},{0xE3,0x5B,0x5B},{0xE7,0x5C,0x5C},{0x65,0x5D,0x5D},
  {0x66,0x00,0x5E},{0x53,0x90,0x45},{0x48,0x13,0x45},
};
// clang-format on
static_assert(std::size(kRows) == kKeyUsageRowCount);

constexpr std::array<KeyUsageRow, kKeyUsageRowCount> MakeTable() {
  std::array<KeyUsageRow, kKeyUsageRowCount> t{};
  for (size_t i = 0; i < kKeyUsageRowCount; ++i) t[i] = kRows[i];
  return t;
}

constexpr uint8_t VK_LCONTROL = 0xA2;
constexpr uint8_t VK_LMENU = 0xA4;
constexpr uint8_t VK_LWIN = 0x5B;

// Chords of step codes 193..200 and 208..212 (0 keys: no chord).
constexpr Chord kChordsCtrl[] = {
    {VK_LCONTROL, 'X'}, {VK_LCONTROL, 'C'}, {VK_LCONTROL, 'V'}, {VK_LCONTROL, 'A'},
    {VK_LCONTROL, 'F'}, {VK_LCONTROL, 'N'}, {VK_LCONTROL, 'P'}, {VK_LCONTROL, 'S'},
};
constexpr Chord kChordsSystem[] = {
    {VK_LMENU, 0x73 /* F4 */}, {VK_LWIN, 'L'}, {VK_LWIN, 'E'}, {VK_LWIN, 'R'}, {VK_LWIN, 'D'},
};

// Step codes 193..200 and 208..212.
constexpr bool IsChordCode(uint8_t code) {
  return (code >= 193 && code <= 200) || (code >= 208 && code <= 212);
}
// The chord of a chord code.
constexpr Chord ChordAt(uint8_t code) {
  return code <= 200 ? kChordsCtrl[code - 193] : kChordsSystem[code - 208];
}

constexpr uint8_t High(uint16_t v) {
  return static_cast<uint8_t>(v >> 8);
}
constexpr uint8_t Low(uint16_t v) {
  return static_cast<uint8_t>(v & 0xFF);
}

}  // namespace

const std::array<KeyUsageRow, kKeyUsageRowCount> KeyUsageTable = MakeTable();

std::optional<Chord> ChordOf(uint8_t code) {
  if (!IsChordCode(code)) return std::nullopt;
  return ChordAt(code);
}

namespace {

// The walks of KeyUsageTable done once: for each scan code the first and the second row
// that carry it, for each virtual key the first row; -1 where there is none.
struct KeyUsageIndex {
  std::array<int16_t, 256> firstScan;
  std::array<int16_t, 256> secondScan;
  std::array<int16_t, 256> firstKey;
};

constexpr KeyUsageIndex BuildUsageIndex() {
  KeyUsageIndex built{};
  built.firstScan.fill(-1);
  built.secondScan.fill(-1);
  built.firstKey.fill(-1);
  for (size_t i = 0; i < std::size(kRows); ++i) {
    const KeyUsageRow& row = kRows[i];
    const auto at = static_cast<int16_t>(i);
    if (built.firstScan[row.scanCode] < 0) {
      built.firstScan[row.scanCode] = at;
    } else if (built.secondScan[row.scanCode] < 0) {
      built.secondScan[row.scanCode] = at;
    }
    if (built.firstKey[row.virtualKey] < 0) built.firstKey[row.virtualKey] = at;
  }
  return built;
}
constexpr KeyUsageIndex kUsageIndex = BuildUsageIndex();

uint8_t UsageAt(int16_t row) {
  return row < 0 ? 0 : kRows[row].usage;
}

// UsageOfKey with any callable as the layout's mappings, so that the translator's own
// lookups go without a std::function.
template <typename Map>
uint8_t UsageOfKeyWith(uint32_t virtualKey, const Map& map) {
  // The table's rows without a virtual key (code 0) stand for keys the PC does not
  // name; no virtual key may select them.
  if (virtualKey == 0) return 0;
  const KeyUsageIndex& index = kUsageIndex;
  uint32_t scan = map(virtualKey, platform::MAPVK_VK_TO_VSC);
  if (scan != 0) {
    const bool extended = map(0xE000u | (scan & 0xFFu), platform::MAPVK_VSC_TO_VK_EX) == virtualKey;
    if (scan > 0xFF) return 0;  // no row carries it
    // The plain key is the first row with the scan code, its extended counterpart the
    // second (the first when there is no second).
    const int16_t second = index.secondScan.data()[scan];
    return UsageAt(extended && second >= 0 ? second : index.firstScan.data()[scan]);
  }
  return virtualKey > 0xFF ? 0 : UsageAt(index.firstKey.data()[virtualKey]);
}

// What a step code stands for: the end of the list, a step without an action, a wait,
// a key event or a chord; and so the number of elements it gives.
enum class StepKind : uint8_t { End, Nothing, Wait, Key, Chord };

constexpr std::array<StepKind, 256> StepKinds() {
  std::array<StepKind, 256> kinds{};
  for (size_t code = 0; code < kinds.size(); ++code) {
    const auto c = static_cast<uint8_t>(code);
    if (c == kStepEnd) {
      kinds[code] = StepKind::End;
    } else if (c == kStepWait) {
      kinds[code] = StepKind::Wait;
    } else if (IsChordCode(c)) {
      kinds[code] = StepKind::Chord;
    } else if (IsNoOperation(c)) {
      kinds[code] = StepKind::Nothing;
    } else {
      kinds[code] = StepKind::Key;
    }
  }
  return kinds;
}
constexpr std::array<StepKind, 256> kStepKinds = StepKinds();

// Elements of each kind; a chord is modifier press, key press, key release, modifier
// release.
constexpr uint8_t ElementsOf(StepKind kind) {
  return kind == StepKind::Chord ? 4 : kind == StepKind::Wait || kind == StepKind::Key ? 1 : 0;
}
// TranslateMacro with any callable as `usage`, as above. Every call counts first, from
// the step kinds' element counts; the writing pass then fills exactly the counted room,
// each step with the elements of its kind, so that the counting pass and the writing
// pass cannot disagree. The steps are read from the record's stored step list: code
// first, value (16-bit little-endian) last.
template <typename Usage>
size_t TranslateMacroWith(const settings::ButtonRecord& record, std::vector<uint8_t>* out,
                          const Usage& usage) {
  if (record.function() != settings::Macro) return 0;
  const uint8_t* const steps = record.stepBytes().data();
  constexpr size_t kStride = settings::MacroStep::kSize;
  size_t stepCount = 0;
  size_t elements = 0;
  for (; stepCount < settings::kStepCount; ++stepCount) {
    const StepKind kind = kStepKinds.data()[steps[kStride * stepCount]];
    if (kind == StepKind::End) break;
    elements += ElementsOf(kind);
  }
  if (elements == 0) return 0;
  const uint16_t delay = record.endDelay();
  const uint16_t count = record.repeatMode() == settings::Count ? record.repeatCount() : 1;
  elements += (delay > 0 ? 1 : 0) + 1;
  const size_t n = elements * kElementSize;
  if (!out) return n;

  // Written into room of the counted size, which the walk below fills exactly: it
  // gives each step the elements its kind was counted with.
  const size_t start = out->size();
  out->resize(start + n);
  uint8_t* at = out->data() + start;
  auto element = [&at](uint8_t kind, uint8_t a, uint8_t b) {
    at[0] = kind;
    at[1] = a;
    at[2] = b;
    at += kElementSize;
  };
  for (size_t i = 0; i < stepCount; ++i) {
    const uint8_t* step = steps + kStride * i;
    const uint8_t code = step[0];
    switch (kStepKinds.data()[code]) {
      case StepKind::Wait:
        element(driver::kMacroWait, step[3], step[2]);  // the value big-endian
        break;
      case StepKind::Key:
        element(driver::kMacroKeyEvent, usage(code), step[2]);  // state: the value's low byte
        break;
      case StepKind::Chord: {
        const Chord chord = ChordAt(code);
        const uint8_t modifier = usage(chord.modifier);
        const uint8_t key = usage(chord.key);
        const uint8_t keyAgain = usage(chord.key);
        const uint8_t modifierAgain = usage(chord.modifier);
        element(driver::kMacroKeyEvent, modifier, 1);
        element(driver::kMacroKeyEvent, key, 1);
        element(driver::kMacroKeyEvent, keyAgain, 0);
        element(driver::kMacroKeyEvent, modifierAgain, 0);
        break;
      }
      case StepKind::End:
      case StepKind::Nothing:
        break;
    }
  }
  if (delay > 0) element(driver::kMacroWait, High(delay), Low(delay));
  element(driver::kMacroRepeat, High(count), Low(count));
  return n;
}

}  // namespace

uint8_t UsageOfKey(uint32_t virtualKey, const LayoutMap& map) {
  return UsageOfKeyWith(virtualKey, map);
}

size_t TranslateMacro(const settings::ButtonRecord& record, std::vector<uint8_t>* out,
                      const KeyUsageFn& usage) {
  return TranslateMacroWith(record, out, usage);
}

size_t RecordDataLength(const settings::ButtonRecord& record) {
  switch (record.function()) {
    case settings::Key:
      return 1;
    case settings::Macro:
      return MacroLength(record);
    default:
      return 0;
  }
}

MacroTranslator::MacroTranslator(platform::Input& input, platform::Processes& processes,
                                 platform::Desktop& desktop)
    : input_(input), processes_(processes), desktop_(desktop) {}

uint8_t MacroTranslator::KeyToUsage(uint32_t virtualKey) {
  platform::ThreadId thread =
      desktop_.GetWindowThreadProcessId(processes_.GetForegroundWindow(), nullptr);
  platform::KeyboardLayout layout = input_.GetKeyboardLayout(thread);
  return UsageOfKeyWith(virtualKey, [&](uint32_t code, uint32_t mapType) {
    return input_.MapVirtualKeyEx(code, mapType, layout);
  });
}

size_t MacroTranslator::TranslateMacro(const settings::ButtonRecord& record,
                                       std::vector<uint8_t>* out) {
  return TranslateMacroWith(record, out, [this](uint32_t vk) { return KeyToUsage(vk); });
}

uint8_t MacroTranslator::KeyData(const settings::ButtonRecord& record) {
  return KeyToUsage(record.step(0).code);
}

size_t MacroTranslator::AppendRecordData(const settings::ButtonRecord& record,
                                         std::vector<uint8_t>& out) {
  switch (record.function()) {
    case settings::Key:
      out.push_back(KeyData(record));
      return 1;
    case settings::Macro:
      return TranslateMacro(record, &out);
    default:
      return 0;
  }
}

}  // namespace q63::device
