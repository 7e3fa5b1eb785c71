// The layouts answer MapVirtualKeyExW as the desktop does.
#include "platform/keyboard_layouts.h"

#include <gtest/gtest.h>

#include <set>

namespace q63::platform::layouts {
namespace {

// For map types 0 and 2 the code is a virtual key; for 1 and 3 it is a scan code, with a 0xE0 or
// 0xE1 prefix in its high byte where the key has one. An expected 0 means that there is no
// mapping.
struct MapCase {
  uint32_t code;
  uint32_t mapType;
  uint32_t expected;
  const char* what;
};

// Uses EXPECT, so one wrong row does not hide the ones after it, and each failure names its layout
// and row.
void Check(KeyboardLayout layout, std::initializer_list<MapCase> cases) {
  for (const MapCase& c : cases) {
    EXPECT_EQ(MapVirtualKeyEx(c.code, c.mapType, layout), c.expected)
        << LayoutName(layout) << ": " << c.what;
  }
}

// The rows go by map type: 0 from key to scan code, 3 from scan code to the left or right key, 1
// the same without the side. Type 0 drops the prefix, so both Control keys give 0x1D; going back,
// 0xE01D gives 0xA3 with type 3 and 0x11 with type 1.
TEST(KeyboardLayouts, UnitedStatesMappings) {
  Check(kUnitedStates, {
                           {0x24, 0, 0x47, "Home"},
                           {0x67, 0, 0x47, "numpad 7 has no table entry but its key's scan code"},
                           {0x60, 0, 0x52, "numpad 0"},
                           {0x6E, 0, 0x53, "numpad decimal"},
                           {0xA3, 0, 0x1D, "Right Control, without the prefix"},
                           {0xA2, 0, 0x1D, "Left Control"},
                           {0x11, 0, 0x1D, "Control counts as the left key"},
                           {0x10, 0, 0x2A, "Shift counts as the left key"},
                           {0x12, 0, 0x38, "Menu counts as the left key"},
                           {0xA1, 0, 0x36, "Right Shift"},
                           {0xA5, 0, 0x38, "Right Alt"},
                           {0x6F, 0, 0x35, "keypad divide"},
                           {0xBF, 0, 0x35, "slash"},
                           {0x2C, 0, 0x54, "Print Screen: its plain code first"},
                           {0x5B, 0, 0x5B, "Left Windows"},
                           {0x0C, 0, 0x4C, "Clear: the first of its two codes"},
                           {0x09, 0, 0x0F, "Tab: the first of its two codes"},
                           {0x13, 0, 0x00, "Pause only has an 0xE1 code"},
                           {0x00, 0, 0x00, "no key"},
                           {0x141, 0, 0x00, "not a virtual key"},
                           {'A', 0, 0x1E, "A"},
                           {'Z', 0, 0x2C, "Z"},
                           {0x87, 0, 0x76, "F24"},

                           {0x47, 3, 0x24, "plain keypad 7 scan gives Home"},
                           {0xE047, 3, 0x24, "extended Home"},
                           {0x1D, 3, 0xA2, "Left Control"},
                           {0xE01D, 3, 0xA3, "Right Control"},
                           {0xE01C, 3, 0x0D, "keypad Enter"},
                           {0xE035, 3, 0x6F, "keypad divide"},
                           {0xE038, 3, 0xA5, "Right Alt"},
                           {0xE11D, 3, 0x13, "Pause"},
                           {0xE02A, 3, 0x00, "no extended Shift"},
                           {0x2A, 3, 0xA0, "Left Shift"},
                           {0x55, 3, 0x00, "unused scan code"},
                           {0x80, 3, 0x00, "beyond the table"},

                           {0x2A, 1, 0x10, "Left Shift without the side"},
                           {0x36, 1, 0x10, "Right Shift without the side"},
                           {0xE01D, 1, 0x11, "Right Control without the side"},
                           {0x38, 1, 0x12, "Alt without the side"},
                           {0x1E, 1, 'A', "A"},
                           {0xE047, 1, 0x24, "Home"},

                           {'A', 2, 0, "map type 2 is not modelled"},
                       });
}

// Y and Z trade places: Z is on scan code 0x15 here and on 0x2C in the United States layout.
TEST(KeyboardLayouts, GermanMovesYZAndTheOemKeys) {
  Check(kGerman, {
                     {'Z', 0, 0x15, "Z"},
                     {'Y', 0, 0x2C, "Y"},
                     {0x15, 3, 'Z', "scan 0x15"},
                     {0x2C, 1, 'Y', "scan 0x2C"},
                     {0xC0, 0, 0x27, "OEM_3 is O-umlaut"},
                     {0xBA, 0, 0x1A, "OEM_1 is U-umlaut"},
                     {0xDE, 0, 0x28, "OEM_7 is A-umlaut"},
                     {0xBD, 0, 0x35, "minus"},
                     {0xA3, 0, 0x1D, "Right Control as anywhere"},
                     {0xE01D, 3, 0xA3, "extended keys as anywhere"},
                 });
  // Exactly these scan codes carry other keys than in the United States layout.
  std::set<uint32_t> differing;
  // Collects every plain scan code whose key differs, so a change to either table that adds or
  // removes a difference fails the comparison below. 0x28 is absent from the set because OEM_7
  // sits there in both layouts.
  for (uint32_t scan = 0; scan < 0x80; ++scan) {
    if (MapVirtualKeyEx(scan, 3, kGerman) != MapVirtualKeyEx(scan, 3, kUnitedStates)) {
      differing.insert(scan);
    }
  }
  EXPECT_EQ(differing,
            (std::set<uint32_t>{0x0C, 0x0D, 0x15, 0x1A, 0x1B, 0x27, 0x29, 0x2B, 0x2C, 0x35}));
  // Prefixed codes must agree throughout, even where the plain code differs: 0x35 is minus in
  // German, yet 0xE035 is still keypad divide.
  for (uint32_t scan = 0xE000; scan < 0xE100; ++scan) {
    EXPECT_EQ(MapVirtualKeyEx(scan, 3, kGerman), MapVirtualKeyEx(scan, 3, kUnitedStates));
  }
}

// Every virtual key with a scan code comes back from that code, plainly or in its
// 0xE0 form; only the keypad's NumLock keys and the side-less modifiers do not.
TEST(KeyboardLayouts, ScanCodesLeadBackToTheirKeys) {
  // These keys share a scan code that leads back to another key. Numpad 7 (0x67) gives 0x47, which
  // comes back as Home (0x24), and Shift (0x10) gives 0x2A, which comes back as Left Shift (0xA0).
  const std::set<uint32_t> oneWay = {0x10, 0x11, 0x12, 0x60, 0x61, 0x62, 0x63,
                                     0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6E};
  for (KeyboardLayout layout : KnownLayouts()) {
    for (uint32_t vk = 1; vk < 0x100; ++vk) {
      uint32_t scan = MapVirtualKeyEx(vk, 0, layout);
      // Keys without a scan code have no way back to test. Pause is among them, since type 0 gives
      // 0 for it.
      if (scan == 0) continue;
      // Both forms are tried because type 0 leaves out the prefix. Right Control gives 0x1D, which
      // alone leads to Left Control; only 0xE01D leads back to 0xA3.
      bool back =
          MapVirtualKeyEx(scan, 3, layout) == vk || MapVirtualKeyEx(0xE000 | scan, 3, layout) == vk;
      // The check works in both directions: a key listed as one-way that does come back fails too,
      // so the set has to follow any change to the tables.
      EXPECT_EQ(back, !oneWay.contains(vk)) << LayoutName(layout) << " vk " << vk;
    }
  }
}

// Z shows which layout answered: 0x2C is the United States position, while German would give 0x15.
// An empty layout value is served the same way as an unknown one.
TEST(KeyboardLayouts, UnknownLayoutsAreServedByTheDefault) {
  EXPECT_TRUE(IsKnownLayout(kGerman));
  EXPECT_FALSE(IsKnownLayout(KeyboardLayout{0x040C040C}));
  EXPECT_EQ(MapVirtualKeyEx('Z', 0, KeyboardLayout{}), 0x2Cu);
  EXPECT_EQ(MapVirtualKeyEx('Z', 0, KeyboardLayout{0x040C040C}), 0x2Cu);
  EXPECT_STREQ(LayoutName(KeyboardLayout{}), "United States");
}

}  // namespace
}  // namespace q63::platform::layouts
