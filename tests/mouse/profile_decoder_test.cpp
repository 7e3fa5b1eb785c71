// The mouse reads back the profile data it was written, and says what does not add up.
#include "mouse/profile_decoder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "device/device_test_support.h"
#include "mouse/virtual_mouse.h"
#include "platform/bytes.h"
#include "platform/driver_protocol.h"

namespace q63::mouse {
namespace {

using namespace q63::driver;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using device::test::Hex;

// A button map: slot s gets entries[s] = {type, offset, length}.
std::vector<uint8_t> Map(uint16_t total, std::vector<std::array<uint16_t, 3>> entries) {
  // Zeros make each slot without an entry type 0 with no data. Layout: a slot count, the table
  // size and the data total, then five bytes a slot, 5 + 9 * 5 = 50 in all.
  std::vector<uint8_t> map(kButtonMapSize, 0);
  map[0] = 9;
  bytes::PutU16BE(map, 1, 50);
  // The total is the caller's word and isn't summed from the entries, so a test can make the two
  // disagree. The map's numbers are big-endian.
  bytes::PutU16BE(map, 3, total);
  // Entries past the ninth are dropped, since a tenth would start at byte 50, past the table's
  // end.
  for (size_t s = 0; s < entries.size() && s < 9; ++s) {
    map[5 + 5 * s] = static_cast<uint8_t>(entries[s][0]);
    bytes::PutU16BE(map, 6 + 5 * s, entries[s][1]);
    bytes::PutU16BE(map, 8 + 5 * s, entries[s][2]);
  }
  return map;
}

// Indexed by slot, not by button: entry 3 is button 6 and entry 6 is button 3. Each slot has its
// own function and no data, so a test replaces just the entries it is about.
const std::vector<std::array<uint16_t, 3>> kNative = {{1, 0, 0},  {2, 0, 0},  {3, 0, 0},
                                                      {4, 0, 0},  {5, 0, 0},  {50, 0, 0},
                                                      {49, 0, 0}, {56, 0, 0}, {57, 0, 0}};

// The data block is one key byte at 0, then the macro's five elements of three bytes at 1 to 15,
// 16 bytes in all. The modes are the slot count, then a pair of native function and mode for each
// slot in slot order.
TEST(ProfileDecoder, ReadsKeysMacrosAndModes) {
  auto entries = kNative;
  entries[0] = {32, 1, 15};
  entries[4] = {16, 0, 1};
  std::vector<uint8_t> data = Hex("E6  84 04 01 87 00 64 84 04 00 87 01 00 86 00 05");
  std::vector<uint8_t> modes = Hex("09 01 01 02 01 03 01 04 01 05 02 32 01 31 03 38 01 39 00");
  DecodedProfile p = DecodeProfile(Map(16, entries), data, modes);
  EXPECT_THAT(p.problems, IsEmpty());
  // ForButton takes the button's index: button 5 is slot 4, whose single byte is at offset 0.
  EXPECT_EQ(p.ForButton(5).keyUsage, 0xE6);
  const DecodedSlot& macro = p.ForButton(0);
  ASSERT_EQ(macro.elements.size(), 5u);
  EXPECT_EQ(macro.elements[3].kind, MacroElement::Kind::Wait);
  // A wait's two bytes are big-endian: 87 01 00 is 1 * 256 + 0 ms.
  EXPECT_EQ(macro.elements[3].number, 256);
  EXPECT_EQ(macro.elements[4].kind, MacroElement::Kind::Repeat);
  EXPECT_EQ(macro.elements[4].number, 5);
  // Button 3 is slot 6, the seventh pair, 31 03: native function 49 in mode 3.
  EXPECT_EQ(p.ForButton(3).modeCode, 3);
  EXPECT_EQ(p.ForButton(3).nativeFunction, 49);
  EXPECT_THAT(p.Lines(),
              ElementsAre("map: 9 slots, table 50 bytes, data 16 bytes",
                          "slot 0 (button 0): macro at 1, 15 bytes [native 1, mode 1]: press A, "
                          "wait 100 ms, release A, wait 256 ms, repeat 5",
                          "slot 1 (button 1): Right [native 2, mode 1]",
                          "slot 2 (button 2): Middle [native 3, mode 1]",
                          "slot 3 (button 6): Back [native 4, mode 1]",
                          "slot 4 (button 5): key at 0 RightAlt [native 5, mode 2]",
                          "slot 5 (button 4): DPI_Down [native 50, mode 1]",
                          "slot 6 (button 3): DPI_Up [native 49, mode 3]",
                          "slot 7 (button 7): Scroll_Up [native 56, mode 1]",
                          "slot 8 (button 8): Scroll_Down [native 57, mode 0]"));
}

// Each bad entry adds its own problem and decoding goes on with the next slot. The lengths 4 + 2 +
// 30 + 3 give the 39 that is held against the map's 9. ElementsAre also fixes the order of the
// problems.
TEST(ProfileDecoder, ListsWhatDoesNotAddUp) {
  auto entries = kNative;
  entries[0] = {32, 0, 4};   // not whole elements, unknown element
  entries[1] = {16, 4, 2};   // a key of two bytes
  entries[2] = {32, 5, 30};  // runs past the block
  entries[3] = {4, 0, 3};    // data for a function without any
  std::vector<uint8_t> data = Hex("99 00 00 84 05 06 07");
  DecodedProfile p = DecodeProfile(Map(9, entries), data, Hex("09 01"));
  EXPECT_THAT(
      p.problems,
      ElementsAre("map names 9 data bytes, the block has 7",
                  "slot 0: a macro of 4 bytes is not whole elements", "slot 0: unknown element 99",
                  "slot 1: a key of 2 bytes", "slot 2: data 5+30 lies past the block",
                  "slot 2: unknown element 06", "slot 3: 3 data bytes for a function without data",
                  "slot lengths add up to 39, the map names 9",
                  "button modes of 2 bytes for 9 slots"));
  // Offset 5 of a 7-byte block leaves two of the 30 bytes named.
  EXPECT_EQ(p.ForButton(2).data, Hex("06 07"));  // only what the block holds
  EXPECT_EQ(p.ForButton(0).elements.size(), 2u);
  // A lone byte, even one that starts a key event, is no element but keeps its byte.
  EXPECT_EQ(p.ForButton(0).elements[1].kind, MacroElement::Kind::Unknown);
  // The bytes a cut-off element lacks read as zero.
  EXPECT_EQ(p.ForButton(0).elements[1].raw, (std::array<uint8_t, 3>{0x84, 0, 0}));
  // Two mode bytes cannot cover nine slots, so button 6 gets no mode, not a mode of 0.
  EXPECT_FALSE(p.ForButton(6).hasMode);

  // Contains, not ElementsAre: other problems may be listed beside this one. Slot 8 can still be
  // read, as type 0.
  DecodedProfile shortMap = DecodeProfile(Hex("09 00 32"), data, {});
  EXPECT_THAT(shortMap.problems, ::testing::Contains("button map has 3 bytes, not 50"));
  EXPECT_EQ(shortMap.slots[8].type, 0);

  // Data alone is a problem, and the only one listed: no slot or length is checked without a map.
  DecodedProfile noMap = DecodeProfile({}, data, {});
  EXPECT_THAT(noMap.problems, ElementsAre("data block without a button map"));
  EXPECT_EQ(noMap.Lines().front(), "map: none");
}

// The least a VirtualMouse needs to run here: time stands still at 0, each wake-up is accepted and
// records are dropped.
class Host : public DeviceHost {
 public:
  uint64_t NowMs() override { return 0; }
  bool SignalEvent(uint32_t) override { return true; }
  void Record(const std::string&) override {}
};

// `length` is written as given, apart from the payload's real size, so a report can claim more
// than it carries. At most kPayloadCapacity bytes are copied, which keeps the copy inside the
// report.
std::vector<uint8_t> Report(uint8_t command, uint16_t store, std::span<const uint8_t> payload,
                            uint32_t length) {
  std::vector<uint8_t> r(kReportSize, 0);
  r[report::kCommand] = command;
  bytes::PutU16LE(r, report::kStore, store);
  std::copy_n(payload.begin(), std::min(payload.size(), kPayloadCapacity),
              r.begin() + report::kPayload);
  bytes::PutU32LE(r, report::kPayloadLength, length);
  return r;
}

// Map and data arrive in two reports, both for store 1, and are decoded together from what the
// mouse kept.
TEST(ProfileDecoder, TheMouseDecodesWhatItStored) {
  Host host;
  VirtualMouse mouse(host);
  ASSERT_TRUE(mouse.Open(nullptr));
  auto entries = kNative;
  entries[6] = {16, 0, 1};
  std::vector<uint8_t> map = Map(1, entries);
  EXPECT_TRUE(mouse.Control(IOCTL_SEND_REPORT, Report(CMD_BUTTON_MAP, 1, map, 50), {}, nullptr));
  std::vector<uint8_t> key = {0x4A};
  EXPECT_TRUE(mouse.Control(IOCTL_SEND_REPORT, Report(CMD_MACRO_DATA, 1, key, 1), {}, nullptr));
  DecodedProfile p = mouse.DecodeStoredProfile();
  EXPECT_THAT(p.problems, IsEmpty());
  EXPECT_EQ(p.ForButton(3).keyUsage, 0x4A);
  EXPECT_EQ(p.Lines()[7], "slot 6 (button 3): key at 0 Home");

  // A length beyond the payload keeps only the payload.
  std::vector<uint8_t> none;
  // 70000 needs more than 16 bits: cut to 16 it would be 4464, and the size below would not be the
  // full 8192.
  EXPECT_TRUE(
      mouse.Control(IOCTL_SEND_REPORT, Report(CMD_MACRO_DATA, 1, none, 70000), {}, nullptr));
  EXPECT_EQ(mouse.macroData().size(), kPayloadCapacity);
  EXPECT_THAT(mouse.DecodeStoredProfile().problems,
              ElementsAre("map names 1 data bytes, the block has 8192"));
}

TEST(ProfileDecoder, AHostModeMapLeavesTheStoredProfileAlone) {
  Host host;
  VirtualMouse mouse(host);
  ASSERT_TRUE(mouse.Open(nullptr));
  // A full apply in host mode sends only the map (store 0); the 25 bytes of key and
  // macro data it names stay with the service, which plays them itself.
  auto hostEntries = kNative;
  // 24 bytes of macro at 0 and one key byte at 24 make the 25 the map names.
  hostEntries[0] = {32, 0, 24};
  hostEntries[6] = {16, 24, 1};
  std::vector<uint8_t> hostMap = Map(25, hostEntries);
  EXPECT_TRUE(
      mouse.Control(IOCTL_SEND_REPORT, Report(CMD_BUTTON_MAP, 0, hostMap, 50), {}, nullptr));
  // buttonMap() gives the latest map whatever its store; storedButtonMap() below gives the one
  // sent for store 1.
  EXPECT_EQ(mouse.buttonMap(), hostMap);
  // Neither map nor data is in memory, which is no problem, unlike data without a map.
  DecodedProfile none = mouse.DecodeStoredProfile();
  EXPECT_FALSE(none.hasMap);
  EXPECT_THAT(none.problems, IsEmpty());

  // An upload (store 1) goes into memory with its data ...
  auto entries = kNative;
  entries[6] = {16, 0, 1};
  std::vector<uint8_t> storedMap = Map(1, entries);
  std::vector<uint8_t> key = {0x4A};
  EXPECT_TRUE(
      mouse.Control(IOCTL_SEND_REPORT, Report(CMD_BUTTON_MAP, 1, storedMap, 50), {}, nullptr));
  EXPECT_TRUE(mouse.Control(IOCTL_SEND_REPORT, Report(CMD_MACRO_DATA, 1, key, 1), {}, nullptr));
  // ... and a later host-mode map does not change what the memory holds.
  EXPECT_TRUE(
      mouse.Control(IOCTL_SEND_REPORT, Report(CMD_BUTTON_MAP, 0, hostMap, 50), {}, nullptr));
  EXPECT_EQ(mouse.storedButtonMap(), storedMap);
  DecodedProfile p = mouse.DecodeStoredProfile();
  EXPECT_THAT(p.problems, IsEmpty());
  // The total is the stored map's 1, not the 25 of the host-mode map that came last.
  EXPECT_EQ(p.dataTotal, 1u);
  EXPECT_EQ(p.ForButton(3).keyUsage, 0x4A);
}

}  // namespace
}  // namespace q63::mouse
