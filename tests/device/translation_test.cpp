// Keys and macros in the mouse's byte form, under the keyboard layout of the window
// in front.
#include "device/translation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "device_test_support.h"
#include "platform/keyboard_layouts.h"
#include "backends/sim/sim_world.h"

namespace q63::device {
namespace {

using namespace q63::device::test;
using platform::KeyboardLayout;
using settings::ButtonRecord;
using settings::MacroStep;
using settings::ProfileRecord;
namespace layouts = platform::layouts;

class TranslationTest : public ::testing::Test {
 protected:
  void SetUp() override { Front(layouts::kUnitedStates); }

  // Brings a new application window whose thread uses `layout` to the front.
  void Front(KeyboardLayout layout) {
    platform::WindowId window = world.AddApplication(nextProcess++, u"app.exe");
    platform::ThreadId thread = world.platform().desktop.GetWindowThreadProcessId(window, nullptr);
    world.SetKeyboardLayout(thread.value, layout);
    world.SetForeground(window);
  }

  std::vector<uint8_t> Translate(const ButtonRecord& record) {
    std::vector<uint8_t> out;
    size_t n = translator.TranslateMacro(record, &out);
    EXPECT_EQ(n, out.size());
    EXPECT_EQ(n, MacroLength(record));
    return out;
  }

  sim::SimWorld world;
  MacroTranslator translator{world.platform().input, world.platform().processes,
                             world.platform().desktop};
  uint32_t nextProcess = 4000;
  ProfileRecord profile;
};

struct KeyCase {
  uint8_t virtualKey;
  uint8_t usage;
  const char* what;
};

TEST_F(TranslationTest, KeyToUsageUnderTheUnitedStatesLayout) {
  const KeyCase cases[] = {
      {0x24, 0x4A, "Home: the extended variant of scan 0x47 takes the second row"},
      {0x67, 0x5F, "numpad 7 shares scan 0x47 and takes the first row"},
      {0xA3, 0xE4, "Right Control: second row of scan 0x1D"},
      {0xA2, 0xE0, "Left Control: first row of scan 0x1D"},
      {0x11, 0xE0, "Control counts as Left Control"},
      {0xA5, 0xE6, "Right Alt"},
      {0xA1, 0xE5, "Right Shift has a scan code of its own"},
      {'A', 0x04, "A"},
      {'0', 0x27, "0"},
      {0x6F, 0x54, "keypad divide: extended 0x35"},
      {0xBF, 0x38, "slash: plain 0x35"},
      {0x2D, 0x49, "Insert"},
      {0x60, 0x62, "numpad 0"},
      {0x2E, 0x4C, "Delete"},
      {0x6E, 0x63, "numpad decimal"},
      {0x26, 0x52, "Up"},
      {0x5B, 0xE3, "Left Windows: the only row of its scan code"},
      {0x5D, 0x65, "Applications"},
      {0x2C, 0x46, "Print Screen"},
      {0x90, 0x53, "NumLock: plain 0x45"},
      {0x13, 0x48, "Pause has no plain scan code and is found by its virtual key"},
      {0x87, 0x73, "F24"},
      // The main Enter key: scan 0x1C in its 0xE0 form is keypad Enter, which the
      // desktop also calls VK_RETURN, so the rule takes the second row.
      {0x0D, 0x58, "Enter"},
      {0xE2, 0x00, "the 102nd key has no row"},
      {0xFF, 0x00, "no such key"},
      {0x00, 0x00, "virtual key 0 names no key, not the rows without one"},
  };
  for (const KeyCase& c : cases) {
    EXPECT_EQ(translator.KeyToUsage(c.virtualKey), c.usage) << c.what;
  }
}

TEST_F(TranslationTest, KeyUsageTableKeepsItsOrder) {
  ASSERT_EQ(KeyUsageTable.size(), 148u);
  EXPECT_EQ(KeyUsageTable[0].usage, 0x04);
  EXPECT_EQ(KeyUsageTable[45].usage, 0x31);  // 31 DC 2B before 32 DC 2B
  EXPECT_EQ(KeyUsageTable[46].usage, 0x32);
  EXPECT_EQ(KeyUsageTable[124].virtualKey, 0xA2);
  EXPECT_EQ(KeyUsageTable[129].virtualKey, 0xA3);
  EXPECT_EQ(KeyUsageTable[147].usage, 0x48);
  EXPECT_EQ(KeyUsageTable[147].scanCode, 0x45);
}

// UsageOfKey answers from an index of the table; it must give what the walk over the
// rows in their order gives, for any answers of the layout's two mappings.
TEST(UsageOfKeyTest, MatchesTheWalkOverTheRows) {
  auto walk = [](uint32_t virtualKey, const LayoutMap& map) -> uint8_t {
    if (virtualKey == 0) return 0;
    const uint32_t scan = map(virtualKey, platform::MAPVK_VK_TO_VSC);
    if (scan != 0) {
      bool extended = map(0xE000u | (scan & 0xFFu), platform::MAPVK_VSC_TO_VK_EX) == virtualKey;
      uint8_t remembered = 0;
      for (const KeyUsageRow& row : KeyUsageTable) {
        if (row.scanCode != scan) continue;
        if (!extended) return row.usage;
        remembered = row.usage;
        extended = false;
      }
      return remembered;
    }
    for (const KeyUsageRow& row : KeyUsageTable) {
      if (row.virtualKey == virtualKey) return row.usage;
    }
    return 0;
  };
  std::mt19937 random(18);
  for (int round = 0; round < 20; ++round) {
    // A layout that sends each key to some scan code (0 for a few, some beyond a byte)
    // and says for some scan codes that their extended form is the key asked about.
    std::vector<uint32_t> scanOf(300), keyOf(256);
    for (uint32_t& scan : scanOf) scan = random() % 8 == 0 ? 0 : random() % 300;
    for (uint32_t& key : keyOf) key = random() % 300;
    for (uint32_t virtualKey = 0; virtualKey < 300; ++virtualKey) {
      if (random() % 2 == 0) keyOf[scanOf[virtualKey] & 0xFF] = virtualKey;
    }
    const LayoutMap map = [&](uint32_t code, uint32_t type) -> uint32_t {
      if (type == platform::MAPVK_VK_TO_VSC) return code < scanOf.size() ? scanOf[code] : 0;
      return keyOf[code & 0xFF];
    };
    for (uint32_t virtualKey = 0; virtualKey < 300; ++virtualKey) {
      ASSERT_EQ(UsageOfKey(virtualKey, map), walk(virtualKey, map)) << virtualKey;
    }
  }
}

// Under German, Y and Z and the OEM keys sit on other scan codes; every other key
// gives the same usage id.
TEST_F(TranslationTest, KeyToUsageFollowsTheForegroundLayout) {
  struct Both {
    uint8_t virtualKey;
    uint8_t us;
    uint8_t de;
  };
  const Both cases[] = {
      {'Y', 0x1C, 0x1D},  {'Z', 0x1D, 0x1C},  {0xBA, 0x33, 0x2F}, {0xBB, 0x2E, 0x30},
      {0xBD, 0x2D, 0x38}, {0xBF, 0x38, 0x31}, {0xC0, 0x35, 0x33}, {0xDB, 0x2F, 0x2D},
      {0xDC, 0x31, 0x35}, {0xDD, 0x30, 0x2E}, {0xDE, 0x34, 0x34}, {'A', 0x04, 0x04},
      {'X', 0x1B, 0x1B},  {0xBC, 0x36, 0x36}, {0xA3, 0xE4, 0xE4}, {0x24, 0x4A, 0x4A},
  };
  for (const Both& c : cases) {
    Front(layouts::kUnitedStates);
    EXPECT_EQ(translator.KeyToUsage(c.virtualKey), c.us) << "US " << int(c.virtualKey);
    Front(layouts::kGerman);
    EXPECT_EQ(translator.KeyToUsage(c.virtualKey), c.de) << "DE " << int(c.virtualKey);
  }
}

TEST_F(TranslationTest, SameMacroUnderTwoLayoutsDiffersOnlyAtMovedKeys) {
  const uint8_t keys[] = {'A', 'Y', '1', 'Z', 0xBA, 'Q', 0xDB, 0x24, 0xBC, 0xBD, 'M', 0xC0};
  ButtonRecord& r = SetMacro(profile, 0, {}, 20, settings::Count, 3);
  size_t i = 0;
  for (uint8_t vk : keys) {
    r.setStep(i++, Press(vk));
    r.setStep(i++, Wait(10));
  }
  r.setStep(i++, Step(193));  // Ctrl+X: X does not move
  Front(layouts::kUnitedStates);
  std::vector<uint8_t> us = Translate(r);
  Front(layouts::kGerman);
  std::vector<uint8_t> de = Translate(r);
  ASSERT_EQ(us.size(), de.size());
  std::vector<size_t> differing;
  for (size_t k = 0; k < us.size(); ++k) {
    if (us[k] != de[k]) differing.push_back(k);
  }
  // Key k's usage id is byte 1 of element 2k: Y, Z, OEM_1, OEM_4, OEM_MINUS, OEM_3.
  EXPECT_THAT(differing, ::testing::ElementsAre(6 * 1 + 1, 6 * 3 + 1, 6 * 4 + 1, 6 * 6 + 1,
                                                6 * 9 + 1, 6 * 11 + 1));
}

TEST_F(TranslationTest, MacroExampleAndItsClosingElements) {
  ButtonRecord& r = SetMacro(profile, 0, {Press('A'), Wait(100), Release('A')}, 50);
  EXPECT_EQ(Translate(r), Hex("84 04 01 87 00 64 84 04 00 87 00 32 86 00 01"));

  r.setRepeatMode(settings::Count);
  r.setRepeatCount(5);
  EXPECT_EQ(Translate(r), Hex("84 04 01 87 00 64 84 04 00 87 00 32 86 00 05"));

  r.setEndDelay(0);
  EXPECT_EQ(Translate(r), Hex("84 04 01 87 00 64 84 04 00 86 00 05"));

  // Only Count carries its number; the other modes play once per press.
  for (uint8_t mode : {uint8_t{settings::Once}, uint8_t{settings::WhileHeld},
                       uint8_t{settings::Toggle}, uint8_t{9}}) {
    r.setRepeatMode(mode);
    EXPECT_EQ(Translate(r), Hex("84 04 01 87 00 64 84 04 00 86 00 01")) << int(mode);
  }
}

TEST_F(TranslationTest, NumbersAreBigEndianAndKeyStateIsTheLowByte) {
  ButtonRecord& r = SetMacro(profile, 0, {Wait(0x1234), {'B', 7, 0x0101}, {'B', 0, 0x0200}}, 0xABCD,
                             settings::Count, 0x0102);
  EXPECT_EQ(Translate(r), Hex("87 12 34 84 05 01 84 05 00 87 AB CD 86 01 02"));
}

TEST_F(TranslationTest, RecordsThatGiveNoBytes) {
  ButtonRecord& noOps =
      SetMacro(profile, 0, {Step(201), Step(204), Step(207)}, 50, settings::Count, 5);
  EXPECT_TRUE(Translate(noOps).empty());

  ButtonRecord& empty = SetMacro(profile, 1, {Step(0), Press('A')}, 50);
  EXPECT_TRUE(Translate(empty).empty());

  ButtonRecord& notMacro = SetMacro(profile, 2, {Press('A')});
  notMacro.setFunction(settings::Key);
  EXPECT_TRUE(Translate(notMacro).empty());
  EXPECT_EQ(RecordDataLength(notMacro), 1u);
  EXPECT_EQ(translator.KeyData(notMacro), 0x04);
}

TEST_F(TranslationTest, ChordsUnderTheUnitedStatesLayout) {
  ButtonRecord& r = SetMacro(profile, 0, {Step(193)});
  std::vector<uint8_t> bytes = Translate(r);
  bytes.resize(12);  // without the closing repeat
  EXPECT_EQ(bytes, Hex("84 E0 01 84 1B 01 84 1B 00 84 E0 00"));

  struct ChordCase {
    uint8_t code;
    uint8_t modifier;
    uint8_t key;
  };
  const ChordCase chords[] = {
      {194, 0xE0, 0x06}, {195, 0xE0, 0x19}, {196, 0xE0, 0x04}, {197, 0xE0, 0x09},
      {198, 0xE0, 0x11}, {199, 0xE0, 0x13}, {200, 0xE0, 0x16}, {208, 0xE2, 0x3D},
      {209, 0xE3, 0x0F}, {210, 0xE3, 0x08}, {211, 0xE3, 0x15}, {212, 0xE3, 0x07},
  };
  for (const ChordCase& c : chords) {
    r.setStep(0, Step(c.code));
    std::vector<uint8_t> expected = {0x84, c.modifier, 1,          0x84, c.key, 1, 0x84, c.key,
                                     0,    0x84,       c.modifier, 0,    0x86,  0, 1};
    EXPECT_EQ(Translate(r), expected) << int(c.code);
  }
  for (uint8_t code = 201; code <= 207; ++code) EXPECT_FALSE(ChordOf(code)) << int(code);
}

TEST_F(TranslationTest, AFullStepListIsTranslatedWhole) {
  ButtonRecord& keys = SetMacro(profile, 0, {});
  for (size_t i = 0; i < settings::kStepCount; ++i) keys.setStep(i, Press('C'));
  std::vector<uint8_t> bytes = Translate(keys);
  ASSERT_EQ(bytes.size(), settings::kStepCount * 3 + 3);
  EXPECT_EQ(std::vector<uint8_t>(bytes.end() - 6, bytes.end()), Hex("84 06 01 86 00 01"));

  ButtonRecord& chords = SetMacro(profile, 1, {}, 1);
  for (size_t i = 0; i < settings::kStepCount; ++i) chords.setStep(i, Step(212));
  EXPECT_EQ(Translate(chords).size(), kMaxMacroBytes);
}

// The counting pass of the button map and the writing pass of the data block must
// agree for any record, and counting must not look at the keyboard.
TEST_F(TranslationTest, CountingAgreesWithWritingForAnyRecord) {
  std::mt19937 random(63);
  for (int round = 0; round < 200; ++round) {
    ButtonRecord r;
    r.setFunction(round % 10 == 0 ? settings::Key : settings::Macro);
    size_t steps = random() % 40;
    for (size_t i = 0; i < steps; ++i) {
      r.setStep(i, MacroStep{static_cast<uint8_t>(random() % 256), 0,
                             static_cast<uint16_t>(random() % 65536)});
    }
    r.setEndDelay(static_cast<uint16_t>(random() % 3));
    r.setRepeatMode(static_cast<uint8_t>(random() % 5));
    r.setRepeatCount(static_cast<uint16_t>(random()));
    size_t lookups = 0;
    size_t counted = device::TranslateMacro(r, nullptr, [&](uint32_t) {
      ++lookups;
      return uint8_t{0};
    });
    EXPECT_EQ(lookups, 0u);
    std::vector<uint8_t> written;
    EXPECT_EQ(translator.TranslateMacro(r, &written), counted);
    EXPECT_EQ(written.size(), counted);
    EXPECT_EQ(counted % 3, 0u);
  }
}

}  // namespace
}  // namespace q63::device
