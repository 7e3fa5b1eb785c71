// The stored byte form of the settings records, checked against literal offsets.
#include "settings/records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "settings_test_support.h"

namespace q63::settings {
namespace {

using testing::PutText;
using testing::PutU16;
using testing::PutU32;

// The sizes follow from the fields. A button is 2 + 1360 * 4 + 2 * 520 + 14 = 6496 bytes, a
// profile 9 * 6496 + 4 + 4 = 58472, an entry 3 * 520 + 4 = 1564, and the configuration 12 + 100 *
// 1564 = 156412. A change to any of them would make records already stored unreadable.
TEST(RecordSizes, AreTheStoredSizes) {
  EXPECT_EQ(ConfigurationRecord::kSize, 156412u);
  EXPECT_EQ(ProfileEntry::kSize, 1564u);
  EXPECT_EQ(ProfileRecord::kSize, 58472u);
  EXPECT_EQ(ButtonRecord::kSize, 6496u);
  EXPECT_EQ(MacroStep::kSize, 4u);
  EXPECT_EQ(ConfigurationRecord{}.bytes().size(), 156412u);
  EXPECT_EQ(ButtonRecord{}.bytes().size(), 6496u);
}

// Every field of a button record written through its setter lands at its offset,
// little-endian, and nothing else of the record (padding included) changes.
TEST(ButtonRecordLayout, EveryFieldAtItsOffset) {
  ButtonRecord r;
  r.setButton(7);
  r.setFunction(32);
  // Values whose two bytes differ, such as 0x1234, reveal a swapped byte order, which 0x1111 would
  // hide.
  r.setStep(0, {65, 9, 0x1234});
  r.setStep(1, {255, 0, 100});
  // The last step. Its offset is 2 + 4 * 1359 = 5438, so its four bytes end right where the
  // function name begins at 5442.
  r.setStep(1359, {0xC1, 0xEE, 0xBEEF});
  r.setFunctionName(u"AB");
  r.setProgramPath(u"C:\\x.exe");
  r.setRepeatMode(Toggle);
  r.setRepeatCount(0x0102);
  r.setEndDelay(0x0304);
  r.setOptionMode(2);
  r.setOptionValue(0, 50);
  r.setOptionValue(1, 0x0A0B);
  r.setOptionValue(2, 1000);

  // Starts zeroed, and only written fields are filled in. Bytes left alone, such as the padding at
  // 6483 and 6489, must therefore be 0 in the record too.
  std::vector<uint8_t> want(6496);
  want[0] = 7;
  want[1] = 32;
  want[2] = 65;
  want[3] = 9;
  PutU16(want, 4, 0x1234);
  want[6] = 255;
  PutU16(want, 8, 100);
  want[5438] = 0xC1;
  want[5439] = 0xEE;
  PutU16(want, 5440, 0xBEEF);
  PutText(want, 5442, u"AB");
  PutText(want, 5962, u"C:\\x.exe");
  want[6482] = 3;
  PutU16(want, 6484, 0x0102);
  PutU16(want, 6486, 0x0304);
  want[6488] = 2;
  PutU16(want, 6490, 50);
  PutU16(want, 6492, 0x0A0B);
  PutU16(want, 6494, 1000);
  EXPECT_TRUE(std::ranges::equal(r.bytes(), want));

  // And read back through the getters from the stored bytes.
  ProfileRecord p;
  std::vector<uint8_t> stored(58472);
  // Placed as button 4 of a profile, so reading it back also checks the step from one button
  // record to the next.
  std::copy(want.begin(), want.end(), stored.begin() + 6496 * 4);
  p.ReadFrom(stored);
  const ButtonRecord& b = p.button(4);
  EXPECT_EQ(b.button(), 7);
  EXPECT_EQ(b.function(), 32);
  EXPECT_EQ(b.step(0), (MacroStep{65, 9, 0x1234}));
  EXPECT_EQ(b.step(1359), (MacroStep{0xC1, 0xEE, 0xBEEF}));
  EXPECT_EQ(b.functionName(), u"AB");
  EXPECT_EQ(b.programPath(), u"C:\\x.exe");
  EXPECT_EQ(b.repeatMode(), 3);
  EXPECT_EQ(b.repeatCount(), 0x0102);
  EXPECT_EQ(b.endDelay(), 0x0304);
  EXPECT_EQ(b.optionMode(), 2);
  EXPECT_EQ(b.optionValue(1), 0x0A0B);
  EXPECT_EQ(b.optionValue(2), 1000);
  // The neighbour must still equal an empty record: nothing of button 4 may leak into the one
  // before it.
  EXPECT_EQ(p.button(3), ButtonRecord{});
}

TEST(ProfileRecordLayout, ButtonsThenDpiLevelsThenOptions) {
  std::vector<uint8_t> stored(58472);
  for (size_t i = 0; i < 9; ++i) {
    stored[6496 * i] = static_cast<uint8_t>(i);
    stored[6496 * i + 1] = static_cast<uint8_t>(0x40 + i);
    // This is the high byte of the third option value, whose low byte stays 0. Button 2 gets 0x82
    // here and reads back as 0x8200.
    stored[6496 * i + 6495] = static_cast<uint8_t>(0x80 + i);  // last byte of each record
  }
  for (uint8_t s = 0; s < 4; ++s) {
    // The levels begin where the nine buttons end, at 9 * 6496 = 58464, and the four options
    // follow at 58468.
    stored[58464 + s] = static_cast<uint8_t>(1 + s);
    stored[58468 + s] = static_cast<uint8_t>(10 + s);
  }
  ProfileRecord p;
  p.ReadFrom(stored);
  for (size_t i = 0; i < 9; ++i) {
    EXPECT_EQ(p.button(i).button(), i);
    EXPECT_EQ(p.button(i).function(), 0x40 + i);
    EXPECT_EQ(p.button(i).optionValue(2), (0x80 + i) << 8);
  }
  for (size_t s = 0; s < 4; ++s) {
    EXPECT_EQ(p.dpiLevel(s), 1 + s);
    EXPECT_EQ(p.profileOption(s), 10 + s);
  }
  EXPECT_EQ(testing::StoredProfile(p), stored);  // round trip
}

TEST(ConfigurationRecordLayout, HeaderAndEveryEntryField) {
  std::vector<uint8_t> stored(156412);
  PutU32(stored, 0, 0x01020304);
  PutU32(stored, 4, 1);
  PutU32(stored, 8, 3);
  // The first two entries, one in the middle and the last. Entries 57 and 99 lie beyond the stored
  // count of 3: reading an entry depends on the table size, not on the count.
  for (size_t i : {0u, 1u, 57u, 99u}) {
    size_t o = 12 + 1564 * i;
    PutText(stored, o, u"Name" + std::u16string(1, char16_t(u'0' + i % 10)));
    PutText(stored, o + 520, u"V");
    PutText(stored, o + 1040, u"game.exe");
    PutU32(stored, o + 1560, static_cast<uint32_t>(0xA0000000u + i));
  }
  ConfigurationRecord c;
  c.ReadFrom(stored);
  EXPECT_EQ(c.onboardMode(), 0x01020304u);
  EXPECT_EQ(c.osdEnabled(), 1u);
  EXPECT_EQ(c.profileCount(), 3u);
  for (size_t i : {0u, 1u, 57u, 99u}) {
    ProfileEntry e = c.entry(i);
    EXPECT_EQ(e.name, u"Name" + std::u16string(1, char16_t(u'0' + i % 10)));
    EXPECT_EQ(e.valueName, u"V");
    EXPECT_EQ(e.application, u"game.exe");
    EXPECT_EQ(e.stayInProfile, 0xA0000000u + i);
  }

  // The setters write the same bytes.
  ConfigurationRecord w;
  w.setOnboardMode(0x01020304);
  w.setOsdEnabled(1);
  w.setProfileCount(3);
  for (size_t i : {0u, 1u, 57u, 99u}) {
    w.setEntry(i, c.entry(i));
  }
  // Compares the whole record, so a setter that wrote outside its entry would be caught as well.
  EXPECT_TRUE(std::ranges::equal(w.bytes(), stored));
  // Clearing two fields of an entry must leave its others alone; the name is still there
  // afterwards.
  w.setEntryApplication(57, u"");
  w.setEntryStayInProfile(57, 0);
  EXPECT_EQ(w.entry(57).application, u"");
  EXPECT_EQ(w.entryStayInProfile(57), 0u);
  EXPECT_EQ(w.entryName(57), u"Name7");
}

TEST(ConfigurationRecord, IndexesOutsideTheTableNameNoEntry) {
  ConfigurationRecord c;
  // The largest possible count, to show below that UsedProfileCount limits it to the 100 entries
  // that exist.
  c.setProfileCount(0xFFFFFFFF);
  // A copy of its own, so that later writes to the record cannot change the expectation along with
  // it.
  const std::vector<uint8_t> before(c.bytes().begin(), c.bytes().end());
  // 100 is the first index past the table. SIZE_MAX would wrap around when multiplied by the entry
  // size, so the index itself has to be checked before an offset is made from it.
  for (size_t i : {size_t{100}, size_t{101}, size_t{0xFFFFFFFF}, SIZE_MAX}) {
    c.setEntry(i, ProfileEntry{u"x", u"y", u"z", 1});
    c.setEntryName(i, u"x");
    c.setEntryValueName(i, u"y");
    c.setEntryApplication(i, u"z");
    c.setEntryStayInProfile(i, 1);
    EXPECT_EQ(c.entryName(i), u"");
    EXPECT_EQ(c.entryValueName(i), u"");
    EXPECT_EQ(c.entryApplication(i), u"");
    EXPECT_EQ(c.entryStayInProfile(i), 0u);
  }
  EXPECT_TRUE(std::ranges::equal(c.bytes(), before));
  EXPECT_EQ(c.UsedProfileCount(), 100u);
  c.setProfileCount(7);
  EXPECT_EQ(c.UsedProfileCount(), 7u);
}

// A string field that fills its 260 units without a zero ends at the field's end,
// even where the next field holds nonzero text.
TEST(StringFields, ReadStopsAtTheFieldEnd) {
  std::vector<uint8_t> stored(156412, 0);
  // The last entry, so that a read running on would soon leave the record as well.
  size_t last = 12 + 1564 * 99;
  // Fills name, value name and application, 3 * 260 units, with letters and no zero in between.
  for (size_t u = 0; u < 3 * 260; ++u) PutU16(stored, last + 2 * u, u'a' + u % 26);
  PutU32(stored, last + 1560, 0x00410041);  // "AA" if read as text
  ConfigurationRecord c;
  c.ReadFrom(stored);
  EXPECT_EQ(c.entryName(99).size(), 260u);
  EXPECT_EQ(c.entryValueName(99).size(), 260u);
  std::u16string app = c.entryApplication(99);
  ASSERT_EQ(app.size(), 260u);
  // The last unit of the third field is number 779 of the run, and 779 % 26 = 25, so it is `z`.
  // Reading on would have ended in the `A` units behind it.
  EXPECT_EQ(app.back(), u'a' + (2 * 260 + 259) % 26);

  std::vector<uint8_t> profile(58472, 0);
  for (size_t u = 0; u < 520; ++u) PutU16(profile, 6496 * 8 + 5442 + 2 * u, u'x');
  // The byte straight after the program path, nonzero so that it cannot end the text by chance.
  profile[6496 * 8 + 6482] = 'y';
  ProfileRecord p;
  p.ReadFrom(profile);
  EXPECT_EQ(p.button(8).functionName(), std::u16string(260, u'x'));
  EXPECT_EQ(p.button(8).programPath(), std::u16string(260, u'x'));
}

// Writing a text that does not fit keeps 259 units and the zero, never splits a
// surrogate pair, and leaves the next field alone.
TEST(StringFields, LongTextIsCutInsideItsField) {
  ButtonRecord r;
  // The repeat mode is the byte right behind the program path, so it shows any write past the
  // field.
  r.setRepeatMode(0xEE);
  EXPECT_FALSE(r.setProgramPath(std::u16string(400, u'p')));
  EXPECT_EQ(r.programPath(), std::u16string(259, u'p'));
  // The last of the 260 units, bytes 518 and 519 of the field, is kept for the zero.
  EXPECT_EQ(r.bytes()[5962 + 518], 0);
  EXPECT_EQ(r.bytes()[5962 + 519], 0);
  EXPECT_EQ(r.repeatMode(), 0xEE);

  // 260 units in all. Cutting at 259 would keep half of the pair, so the text ends at 258 instead.
  std::u16string pairs = std::u16string(258, u'q') + u"\U0001F600";  // pair at 258..259
  EXPECT_FALSE(r.setFunctionName(pairs));
  EXPECT_EQ(r.functionName(), std::u16string(258, u'q'));
  EXPECT_TRUE(r.setFunctionName(u"Short"));
  EXPECT_EQ(r.functionName(), u"Short");  // the rest of the earlier text is cleared
  // `Short` takes units 0 to 4 and its zero is unit 5. Unit 6 held a `q` from the earlier text, so
  // it shows that the rest was cleared.
  EXPECT_EQ(r.bytes()[5442 + 2 * 6], 0);

  ConfigurationRecord c;
  c.setEntryStayInProfile(4, 0x11223344);
  c.setEntryApplication(4, std::u16string(300, u'a'));
  EXPECT_EQ(c.entryApplication(4).size(), 259u);
  EXPECT_EQ(c.entryStayInProfile(4), 0x11223344u);
  EXPECT_EQ(c.entryName(5), u"");

  EXPECT_EQ(CutText(u"abc", 5), u"abc");
  EXPECT_EQ(CutText(u"abcdef", 3), u"abc");
  // CutText takes its limit in UTF-16 units and reserves none for a zero. With limit 2 the pair at
  // units 1 and 2 would be split and is dropped whole; with limit 3 it fits.
  EXPECT_EQ(CutText(u"a\U0001F600b", 2), u"a");
  EXPECT_EQ(CutText(u"a\U0001F600b", 3), u"a\U0001F600");
}

// A stored record shorter than its size fills only the first bytes of the copy;
// one longer than its size gives only its first kSize bytes.
TEST(RecordReads, ShortValuesFillOnlyTheFirstBytes) {
  ProfileRecord p;
  // Fills the record with a recognizable value first, so bytes the short read leaves alone can be
  // told from zeroed ones.
  p.ReadFrom(std::vector<uint8_t>(58472, 0x77));
  p.ReadFrom(std::vector<uint8_t>(6497, 0x11));  // record 0 and the first byte of record 1
  EXPECT_EQ(p.button(0).function(), 0x11);
  EXPECT_EQ(p.button(0).optionValue(2), 0x1111);
  EXPECT_EQ(p.button(1).button(), 0x11);
  EXPECT_EQ(p.button(1).function(), 0x77);
  EXPECT_EQ(p.dpiLevel(3), 0x77);

  p.ReadFrom(std::vector<uint8_t>(58472 + 100, 0x22));
  EXPECT_EQ(p.profileOption(3), 0x22);
  EXPECT_EQ(testing::StoredProfile(p), std::vector<uint8_t>(58472, 0x22));

  ConfigurationRecord c;
  c.ReadFrom(std::vector<uint8_t>(156412, 0x33));
  c.ReadFrom(std::vector<uint8_t>(6, 0));
  EXPECT_EQ(c.onboardMode(), 0u);
  // Six bytes cover the mode and the low half of the next field; its high half keeps the earlier
  // 0x3333.
  EXPECT_EQ(c.osdEnabled(), 0x33330000u);
  c.ReadFrom(std::vector<uint8_t>(200000, 0x44));
  EXPECT_EQ(c.entryStayInProfile(99), 0x44444444u);
}

TEST(ProfileRecord, ButtonIndexOutsideTheProfileNamesNoRecord) {
  ProfileRecord p;
  // Gives the profile some content, so that the comparison is not merely between two empty
  // records.
  p.button(0).setFunction(Macro);
  const ProfileRecord before = p;
  // An index outside the profile yields a record that can be written but belongs to no button, so
  // the write is lost without touching the profile.
  p.button(9).setFunction(Launch);
  p.button(SIZE_MAX).setStep(0, {65, 0, 1});
  EXPECT_EQ(p, before);
  EXPECT_EQ(p.button(9).function(), 0);  // handed out zeroed each time
  const ProfileRecord& cp = p;
  EXPECT_EQ(cp.button(9), ButtonRecord{});
  EXPECT_EQ(testing::StoredProfile(p), testing::StoredProfile(before));
}

TEST(MacroSteps, ListEndsAtTheFirstZeroCodeOrAfterAllSteps) {
  ButtonRecord r;
  EXPECT_EQ(r.StepListLength(), 0u);
  // Step 0 still has code 0, so the list is empty although a later step is filled.
  r.setStep(1, {65, 0, 1});
  EXPECT_EQ(r.StepListLength(), 0u);  // first code 0: empty macro
  // The codes run from 1 to 254 and never hit 0, which would end the list early.
  for (size_t i = 0; i < 1360; ++i) r.setStep(i, {static_cast<uint8_t>(1 + i % 254), 0, 1});
  EXPECT_EQ(r.StepListLength(), 1360u);
  // Step 1360 would lie at 2 + 4 * 1360 = 5442, the first byte of the function name, which is
  // checked below.
  r.setStep(1360, {65, 0, 1});  // no such step: nothing written past the list
  EXPECT_EQ(r.step(1360), MacroStep{});
  EXPECT_EQ(r.bytes()[5442], 0);
  // The steps after 700 keep their codes, yet they no longer count.
  r.setStep(700, {});
  EXPECT_EQ(r.StepListLength(), 700u);
}

TEST(Tables, NativeFunctionsSlotsAndElementNames) {
  const uint8_t native[9] = {1, 2, 3, 49, 50, 5, 4, 56, 57};
  const uint8_t slot[9] = {0, 1, 2, 6, 5, 4, 3, 7, 8};
  for (size_t i = 0; i < 9; ++i) {
    EXPECT_EQ(nativeFunction[i], native[i]);
    EXPECT_EQ(deviceSlot[i], slot[i]);
    // The slot table is its own inverse: button 3 has slot 6 and button 6 has slot 3, likewise 4
    // and 5. It can therefore be used in both directions, and a change must keep that.
    EXPECT_EQ(deviceSlot[deviceSlot[i]], i);
  }
  const std::map<int, std::u16string> names = {
      {0, u"No_Function"}, {1, u"Left"},          {2, u"Right"},        {3, u"Middle"},
      {4, u"Back"},        {5, u"Forward"},       {48, u"DPI_Select"},  {49, u"DPI_Up"},
      {50, u"DPI_Down"},   {56, u"Scroll_Up"},    {57, u"Scroll_Down"}, {64, u"Profile_Select"},
      {65, u"Profile_Up"}, {66, u"Profile_Down"}, {80, u"Sniper"}};
  // Goes through all 256 codes, so a code without a name must give an empty string, while code 0
  // does have one.
  for (int code = 0; code < 256; ++code) {
    auto it = names.find(code);
    EXPECT_EQ(FunctionElementName(static_cast<uint8_t>(code)),
              it == names.end() ? std::u16string() : it->second)
        << code;
  }
}

}  // namespace
}  // namespace q63::settings
