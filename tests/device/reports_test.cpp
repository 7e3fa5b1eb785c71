// Command reports on the simulated desktop: the bytes the mouse receives, what it
// understands of them, and the waits on the virtual clock.
#include "device/reports.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "device_test_support.h"
#include "platform/bytes.h"
#include "backends/sim/sim_world.h"

namespace q63::device {
namespace {

using namespace q63::device::test;
using namespace q63::driver;
using settings::ProfileRecord;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Each test drives CommandReports from a thread of the simulated world and then checks three views
// of the result: the raw buffer kept by io, the journal lines with their virtual times, and the
// state the virtual mouse ended up in. All tests share one chain: reports writes through io, io
// through the simulated driver link, and the link feeds the mouse. Members are built in
// declaration order, so world must stay first and reports last, because each later one holds
// references into the earlier ones.
class ReportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(io.Open());
    // Opening the device may write to the journal; clearing it here lets the tests list the exact
    // lines their own calls produce.
    world.journal().Clear();
  }

  // Runs `body` on a thread of the world, as the main thread would; returns the
  // virtual milliseconds it took.
  uint64_t Run(const std::function<void()>& body) {
    uint64_t start = world.Now();
    // The report code waits on the virtual clock, so it runs on a world thread, and RunUntil moves
    // time forward until that thread ends. A body that never finishes fails the expectation after
    // 60000 virtual milliseconds instead of hanging the test.
    uint32_t thread = world.Spawn("main", [&body] {
      body();
      return 0u;
    });
    EXPECT_TRUE(world.RunUntil([&] { return world.ThreadFinished(thread); }, 60000));
    return world.Now() - start;
  }

  // Only reports and queries pass this filter, so driver opens and other ioctls never show up in
  // the expected lists.
  std::vector<std::string> Lines() { return world.journal().Lines({"report", "query"}); }
  mouse::VirtualMouse& mouse() { return world.mouse(); }
  // The payload of the last report of `command` the mouse received.
  std::vector<uint8_t> LastPayload(uint8_t command) {
    // Searching from the newest report backwards makes a repeated command yield its latest
    // payload.
    for (auto it = mouse().reports().rbegin(); it != mouse().reports().rend(); ++it) {
      if (it->command == command) return it->payload;
    }
    // The function returns a value, so a fatal ASSERT cannot be used here; the failure is recorded
    // and an empty payload goes back to the caller.
    ADD_FAILURE() << "no report " << int(command);
    return {};
  }
  // The whole 8204-byte buffer of the last control call.
  const std::vector<uint8_t>& LastBuffer() { return io.calls.back().in; }

  sim::SimWorld world;
  SimDeviceIo io{world.platform().driver};
  MacroTranslator translator{world.platform().input, world.platform().processes,
                             world.platform().desktop};
  bool plugged = true;
  ProfileRecord live;
  ProfileRecord profile;
  // Both callbacks read the fixture when they are called, so a test can change plugged or live
  // after construction and the next call sees it.
  CommandReports reports{world.platform().clock, io, translator, [this] { return plugged; },
                         [this]() -> const ProfileRecord& { return live; }};
};

// Header little-endian, zero everywhere nothing is named.
void ExpectReport(const std::vector<uint8_t>& buffer, uint8_t command, uint16_t value,
                  uint16_t store, const std::vector<uint8_t>& payload) {
  // A wrong size has to stop the helper here, before whole buffers are compared. ASSERT leaves
  // only this function; the calling test carries on.
  ASSERT_EQ(buffer.size(), kReportSize);
  std::vector<uint8_t> expected(kReportSize, 0);
  expected[0] = command;
  bytes::PutU16LE(expected, 2, value);
  bytes::PutU16LE(expected, 4, store);
  std::copy(payload.begin(), payload.end(), expected.begin() + 6);
  // The payload length sits in the last four bytes, at 8200. The payload starts at 6 and holds up
  // to 8192 bytes, so bytes 8198 and 8199 are padding and must stay zero, as must byte 1.
  bytes::PutU32LE(expected, 8200, static_cast<uint32_t>(payload.size()));
  EXPECT_EQ(buffer, expected);
}

TEST_F(ReportsTest, ValueReportsCarryTheLow16Bits) {
  struct Case {
    std::function<void()> send;
    uint8_t command;
    uint16_t value;
    std::function<uint16_t()> kept;
  };
  // Values wider than 16 bits lose their upper half: 0x12345 arrives as 0x2345 and 0xFFFF0007 as
  // 7. Each row also names the getter that shows what the mouse kept.
  const Case cases[] = {
      {[&] { reports.SendDeviceMode(2); }, CMD_SET_MODE, 2, [&] { return mouse().mode(); }},
      {[&] { reports.SendPollingRate(0x12345); }, CMD_SET_POLLING_RATE, 0x2345,
       [&] { return mouse().pollingRate(); }},
      {[&] { reports.SendValue13(0xFFFF0007); }, CMD_SET_VALUE_13, 7,
       [&] { return mouse().value13(); }},
      {[&] { reports.SendLighting(0x10203); }, CMD_SET_LIGHTING, 0x0203,
       [&] { return mouse().lighting(); }},
  };
  for (const Case& c : cases) {
    // Zero elapsed time shows that a plain value report adds no wait after sending.
    EXPECT_EQ(Run(c.send), 0u);
    EXPECT_EQ(io.calls.back().code, IOCTL_SEND_REPORT);
    ExpectReport(LastBuffer(), c.command, c.value, 0, {});
    EXPECT_EQ(c.kept(), c.value);
  }
}

TEST_F(ReportsTest, DeviceModeIsRememberedEvenWithoutDevice) {
  EXPECT_EQ(reports.lastDeviceMode(), DEVICE_MODE_HOST);
  Run([&] { reports.SendDeviceMode(DEVICE_MODE_ONBOARD); });
  EXPECT_EQ(reports.lastDeviceMode(), DEVICE_MODE_ONBOARD);
  io.Close();
  world.journal().Clear();
  Run([&] { reports.SendDeviceMode(DEVICE_MODE_HOST); });
  // With the handle closed nothing reaches the mouse, which stays in onboard mode, yet
  // lastDeviceMode follows the request. The remembered mode is therefore the one last asked for,
  // not the one the mouse confirmed.
  EXPECT_EQ(reports.lastDeviceMode(), DEVICE_MODE_HOST);
  EXPECT_THAT(Lines(), IsEmpty());
  EXPECT_EQ(mouse().mode(), DEVICE_MODE_ONBOARD);
}

TEST_F(ReportsTest, DefaultProfileMapsEveryButtonToItsNativeFunction) {
  FillNative(profile);
  EXPECT_EQ(Run([&] { reports.SendButtonMap(profile, 0); }), 0u);
  // The map opens with the slot count 9, the table size 0x0032 and the size of the data block.
  // Each slot then takes five bytes: function, 16-bit offset and 16-bit length, high byte first,
  // unlike the little-endian header. The table size is 5 + 9 * 5 = 50. Slots 3 to 6 hold buttons
  // 6, 5, 4 and 3, which is why 04 05 32 31 appear in that order.
  ExpectReport(LastBuffer(), CMD_BUTTON_MAP, 0, 0,
               Hex("09 0032 0000"
                   "01 0000 0000  02 0000 0000  03 0000 0000  04 0000 0000  05 0000 0000"
                   "32 0000 0000  31 0000 0000  38 0000 0000  39 0000 0000"));
  size_t calls = io.calls.size();
  EXPECT_EQ(Run([&] { reports.SendMacroData(profile); }), 0u);
  // An empty data block is not sent at all, so neither a call nor a wait happens.
  EXPECT_EQ(io.calls.size(), calls);
}

TEST_F(ReportsTest, OneMacroOnButtonZero) {
  FillNative(profile);
  SetMacro(profile, 0, {Press('A'), Wait(100), Release('A')}, 50);
  Run([&] { reports.SendButtonMap(profile, 1); });
  ExpectReport(LastBuffer(), CMD_BUTTON_MAP, 0, 1,
               Hex("09 0032 000F"
                   "20 0000 000F  02 0000 0000  03 0000 0000  04 0000 0000  05 0000 0000"
                   "32 0000 0000  31 0000 0000  38 0000 0000  39 0000 0000"));

  world.journal().Clear();
  // The wait grows with the bytes sent: 15 * 500 / 512 is 14 in whole numbers, plus 1 gives 15 ms.
  // The journal stamps the report at 0, so the wait comes after the send.
  EXPECT_EQ(Run([&] { reports.SendMacroData(profile); }), 15u);  // 15 * 500 / 512 + 1
  EXPECT_THAT(Lines(), ElementsAre("0 report CMD_MACRO_DATA value=0 store=1 length=15"));
  // Every element takes three bytes: 84 is a key with its usage and a press flag, 87 a wait with
  // the high byte first, 86 the repeat count. The end delay of 50 becomes the 87 00 32 before the
  // closing repeat, and a repeat count of 0 is sent as 1.
  ExpectReport(LastBuffer(), CMD_MACRO_DATA, 0, 1,
               Hex("84 04 01 87 00 64 84 04 00 87 00 32 86 00 01"));
}

TEST_F(ReportsTest, MacroWithoutBytesKeepsTheRunningOffset) {
  FillNative(profile);
  SetKey(profile, 1, 'B');
  // These two steps translate to nothing, and then the end delay of 30 and the repeat count of 4
  // are not sent either: the macro's length is 0, not 6.
  SetMacro(profile, 2, {Step(201), Step(207)}, 30, settings::Count, 4);
  // Code 0 ends the step list, so the press of A behind it is never reached and this macro is
  // empty too.
  SetMacro(profile, 3, {Step(0), Press('A')});
  Run([&] { reports.SendButtonMap(profile, 0); });
  // Button 1's key takes offset 0 and one byte; both empty macros get offset 1 with length 0. They
  // still point at the running offset and do not move it, so the total stays 1.
  EXPECT_EQ(LastPayload(CMD_BUTTON_MAP),
            Hex("09 0032 0001"
                "01 0000 0000  10 0000 0001  20 0001 0000  04 0000 0000  05 0000 0000"
                "32 0000 0000  20 0001 0000  38 0000 0000  39 0000 0000"));
  Run([&] { reports.SendMacroData(profile); });
  EXPECT_EQ(LastPayload(CMD_MACRO_DATA), Hex("05"));
}

TEST_F(ReportsTest, KeyOnButtonFiveAndMacroOnButtonSeven) {
  FillNative(profile);
  SetKey(profile, 5, 'C');
  SetMacro(profile, 7, {Press('D'), Release('D')});
  Run([&] {
    reports.SendButtonMap(profile, 1);
    reports.SendMacroData(profile);
  });
  // Button 5 sits in slot 4 and its key takes the single byte at offset 0. Button 7's macro
  // follows at offset 1 with 9 bytes: press, release and repeat, 3 each. The total is 10, or
  // 0x000A.
  EXPECT_EQ(LastPayload(CMD_BUTTON_MAP),
            Hex("09 0032 000A"
                "01 0000 0000  02 0000 0000  03 0000 0000  04 0000 0000  10 0000 0001"
                "32 0000 0000  31 0000 0000  20 0001 0009  39 0000 0000"));
  EXPECT_EQ(LastPayload(CMD_MACRO_DATA), Hex("06  84 07 01 84 07 00 86 00 01"));
}

TEST_F(ReportsTest, MacrosAreLaidOutInButtonOrderNotSlotOrder) {
  FillNative(profile);
  SetMacro(profile, 3, {Press('E')});
  SetMacro(profile, 4, {Press('F'), Release('F')}, 1);
  Run([&] {
    reports.SendButtonMap(profile, 1);
    reports.SendMacroData(profile);
  });
  // Button 4 comes before button 3 in the slots, yet button 3's data lies first: 6 bytes at offset
  // 0, then button 4's 12 bytes at offset 6. Offsets have to be worked out by button number before
  // the table is written in slot order.
  EXPECT_EQ(LastPayload(CMD_BUTTON_MAP),
            Hex("09 0032 0012"
                "01 0000 0000  02 0000 0000  03 0000 0000  04 0000 0000  05 0000 0000"
                "20 0006 000C  20 0000 0006  38 0000 0000  39 0000 0000"));
  EXPECT_EQ(LastPayload(CMD_MACRO_DATA),
            Hex("84 08 01 86 00 01  84 09 01 84 09 00 87 00 01 86 00 01"));
}

TEST_F(ReportsTest, LaunchAndUnknownFunctionsInTheMap) {
  FillNative(profile);
  profile.button(4).setFunction(settings::Launch);
  profile.button(8).setFunction(99);
  profile.button(0).setFunction(settings::No_Function);
  Run([&] { reports.SendButtonMap(profile, 0); });
  // Launch on button 4 goes out as that button's native 0x32, while No_Function is sent as 00 and
  // the unknown 99 passes unchanged as 0x63. None of the three takes room in the data block.
  EXPECT_EQ(LastPayload(CMD_BUTTON_MAP),
            Hex("09 0032 0000"
                "00 0000 0000  02 0000 0000  03 0000 0000  04 0000 0000  05 0000 0000"
                "32 0000 0000  31 0000 0000  38 0000 0000  63 0000 0000"));
}

TEST_F(ReportsTest, ButtonModesAndDpiLevels) {
  // Repeat modes 0 and 1 both become code 1, 2 and 3 keep their value, and anything else, here 4
  // and 255, becomes 0. The profile's functions are never filled in, so the function column must
  // come from the native table.
  const uint8_t modes[] = {0, 1, 2, 3, 4, 255, 1, 2, 3};
  for (size_t i = 0; i < 9; ++i) profile.button(i).setRepeatMode(modes[i]);
  Run([&] { reports.SendButtonModes(profile); });
  // Slot s holds button deviceSlot[s]: native function, then the mode code.
  ExpectReport(LastBuffer(), CMD_BUTTON_MODES, 0, 1,
               Hex("09  01 01  02 01  03 02  04 01  05 00  32 00  31 03  38 02  39 03"));

  // Levels are read from live, not from the profile argument used elsewhere, and go out rotated by
  // one: 10 11 12 13 is sent as 11 12 13 10. The argument of SendDpiLevels only selects the store.
  for (size_t s = 0; s < 4; ++s) live.setDpiLevel(s, static_cast<uint8_t>(0x10 + s));
  Run([&] { reports.SendDpiLevels(0); });
  ExpectReport(LastBuffer(), CMD_DPI_LEVELS, 0, 0, Hex("11 12 13 10"));
  Run([&] { reports.SendDpiLevels(1); });
  ExpectReport(LastBuffer(), CMD_DPI_LEVELS, 0, 1, Hex("11 12 13 10"));
  EXPECT_EQ(mouse().dpiLevels(), Hex("11 12 13 10"));
}

// The mouse reads back what it was given, as a user of the virtual mouse sees it.
TEST_F(ReportsTest, TheMouseUnderstandsTheUploadedProfile) {
  FillNative(profile);
  SetMacro(profile, 0, {Press('A'), Wait(100), Release('A')}, 50, settings::Count, 2);
  SetKey(profile, 5, 0xA3);
  profile.button(5).setRepeatMode(settings::WhileHeld);
  SetMacro(profile, 6, {Step(193)});
  profile.button(6).setRepeatMode(settings::Toggle);
  Run([&] {
    reports.SendButtonMap(profile, 1);
    reports.SendMacroData(profile);
    reports.SendButtonModes(profile);
  });
  mouse::DecodedProfile decoded = mouse().DecodeStoredProfile();
  // The map and the data travel in separate reports, so an empty problem list shows that offsets
  // and lengths in one agree with the bytes in the other. The 31 data bytes are 15 for button 0, 1
  // for button 5's key, and 15 for button 6's chord with its repeat.
  EXPECT_THAT(decoded.problems, IsEmpty());
  EXPECT_EQ(decoded.ForButton(5).keyUsage, 0xE4);
  EXPECT_THAT(
      decoded.Lines(),
      ElementsAre(
          "map: 9 slots, table 50 bytes, data 31 bytes",
          "slot 0 (button 0): macro at 0, 15 bytes [native 1, mode 1]: press A, wait 100 ms, "
          "release A, wait 50 ms, repeat 2",
          "slot 1 (button 1): Right [native 2, mode 1]",
          "slot 2 (button 2): Middle [native 3, mode 1]",
          "slot 3 (button 6): macro at 16, 15 bytes [native 4, mode 3]: press LeftControl, "
          "press X, release X, release LeftControl, repeat 1",
          "slot 4 (button 5): key at 15 RightControl [native 5, mode 2]",
          "slot 5 (button 4): DPI_Down [native 50, mode 1]",
          "slot 6 (button 3): DPI_Up [native 49, mode 1]",
          "slot 7 (button 7): Scroll_Up [native 56, mode 1]",
          "slot 8 (button 8): Scroll_Down [native 57, mode 1]"));
}

// Nine long macros cannot travel in one payload: a record that does not fit is left
// out whole and mapped as an empty macro; later records still go in when they fit.
TEST_F(ReportsTest, DataBeyondThePayloadIsLeftOutAtRecordBoundaries) {
  FillNative(profile);
  SetKeyEvents(profile, 0, 1000);  // 3003 bytes at 0
  SetChords(profile, 1, 500);      // 6003 bytes: does not fit after 3003
  SetKey(profile, 2, 'A');         // 1 byte at 3003
  SetKeyEvents(profile, 3, 1360);  // 4083 bytes at 3004, up to 7087
  SetKeyEvents(profile, 5, 400);   // 1203 bytes: does not fit
  SetKey(profile, 7, 'B');         // 1 byte at 7087
  ButtonMapEntry dropped1{}, dropped5{};
  DataBlockPlan plan;
  // Both calls get the same profile and must reach the same layout, since the map's offsets are
  // only right if the data block drops the same records.
  uint64_t took = Run([&] {
    plan = reports.SendButtonMap(profile, 1);
    reports.SendMacroData(profile);
  });
  dropped1 = plan.entries[1];
  dropped5 = plan.entries[5];
  // Bits are button numbers, not slots. Button 1 would end at 3003 + 6003 = 9006 and button 5 at
  // 7087 + 1203 = 8290, both past 8192.
  EXPECT_EQ(plan.droppedButtons, (1u << 1) | (1u << 5));
  EXPECT_EQ(plan.total, 7088u);
  // wanted counts the dropped records too, 14294 bytes in all, while total counts only the 7088
  // that are sent.
  EXPECT_EQ(plan.wanted, 3003u + 6003 + 1 + 4083 + 1203 + 1);
  // A dropped macro keeps its function and the offset reached so far, with length 0, so the mouse
  // reads it as empty instead of taking its neighbour's bytes.
  EXPECT_EQ(dropped1, (ButtonMapEntry{settings::Macro, 3003, 0}));
  EXPECT_EQ(dropped5, (ButtonMapEntry{settings::Macro, 7087, 0}));
  EXPECT_EQ(plan.entries[3], (ButtonMapEntry{settings::Macro, 3004, 4083}));
  EXPECT_EQ(plan.entries[7], (ButtonMapEntry{settings::Key, 7087, 1}));
  EXPECT_EQ(took, 7088u * 500 / 512 + 1);
  EXPECT_EQ(mouse().macroData().size(), 7088u);

  mouse::DecodedProfile decoded = mouse().DecodeStoredProfile();
  EXPECT_THAT(decoded.problems, IsEmpty());
  EXPECT_EQ(decoded.ForButton(2).keyUsage, 0x04);
  EXPECT_EQ(decoded.ForButton(7).keyUsage, 0x05);
  // The 1360 key events plus the closing repeat element make 1361.
  EXPECT_EQ(decoded.ForButton(3).elements.size(), 1361u);
}

TEST_F(ReportsTest, DataBlockFillingThePayloadExactly) {
  FillNative(profile);
  SetKeyEvents(profile, 0, 1360);  // 4083 bytes
  SetKeyEvents(profile, 1, 1360);  // 8166
  SetKeyEvents(profile, 2, 7);     // 8190
  SetKey(profile, 3, 'A');         // 8191
  SetKey(profile, 4, 'B');         // 8192
  SetKey(profile, 5, 'C');         // no room left
  DataBlockPlan plan;
  Run([&] {
    plan = reports.SendButtonMap(profile, 1);
    reports.SendMacroData(profile);
  });
  // The sizes add up to the limit: 4083 + 4083 + 24 + 1 + 1 = 8192. A record ending exactly on the
  // limit still fits; the next single byte does not.
  EXPECT_EQ(plan.total, kPayloadCapacity);
  EXPECT_EQ(plan.droppedButtons, 1u << 5);
  ExpectReport(LastBuffer(), CMD_MACRO_DATA, 0, 1, mouse().macroData());
  EXPECT_EQ(mouse().macroData().size(), kPayloadCapacity);
  EXPECT_EQ(mouse().macroData().back(), 0x05);
  EXPECT_THAT(mouse().DecodeStoredProfile().problems, IsEmpty());

  // A single macro larger than the payload is never sent at all.
  ProfileRecord huge;
  FillNative(huge);
  // The empty step list only sets the function and the end delay; the loop then fills every step
  // with a 12-byte chord, which brings the macro to kMaxMacroBytes.
  settings::ButtonRecord& r = SetMacro(huge, 8, {}, 1);
  for (size_t i = 0; i < settings::kStepCount; ++i) r.setStep(i, Step(193));
  size_t calls = io.calls.size();
  Run([&] { plan = reports.SendMacroData(huge); });
  EXPECT_EQ(plan.droppedButtons, 1u << 8);
  EXPECT_EQ(plan.wanted, kMaxMacroBytes);
  EXPECT_EQ(io.calls.size(), calls);
}

TEST_F(ReportsTest, SetDpiStageRewritesTheMousesStateBlock) {
  mouse().SetDpiState({0x04, 0x01, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88});
  // The stage is changed by read, modify and write: query at 0, report 50 ms later, then 200 ms of
  // settling. Only the second byte of the block changes; the other nine go back as they were read.
  EXPECT_EQ(Run([&] { reports.SetDpiStage(2); }), 250u);
  EXPECT_THAT(Lines(),
              ElementsAre("0 query CMD_READ_DPI_STATE value=0 store=0 -> 4,1",
                          "50 report CMD_WRITE_DPI_STATE value=0 store=0 length=10 stage=2"));
  ExpectReport(LastBuffer(), CMD_WRITE_DPI_STATE, 0, 0, Hex("04 02 11 22 33 44 55 66 77 88"));
  EXPECT_EQ(mouse().dpiStage(), 2);
}

TEST_F(ReportsTest, SetDpiStageOutOfRangeKeepsTheCurrentStage) {
  // The first byte gives four stages, so 0 to 3 are valid; 4 is the nearest value above them and
  // -1 the nearest below.
  for (int32_t stage : {7, -1, 4}) {
    mouse().SetDpiState({0x04, 0x03, 0x11, 0x22, 0x33, 0x44, 0, 0, 0, 0});
    world.journal().Clear();
    uint64_t start = world.Now();
    // A stage outside the range costs a second query to learn the current one, and with it another
    // 50 ms: 50 + 50 + 200 = 300. The block is still written, with stage 3 unchanged.
    EXPECT_EQ(Run([&] { reports.SetDpiStage(stage); }), 300u) << stage;
    std::string t = std::to_string(start);
    EXPECT_THAT(
        Lines(),
        ElementsAre(t + " query CMD_READ_DPI_STATE value=0 store=0 -> 4,3",
                    std::to_string(start + 50) + " query CMD_READ_DPI_STATE value=0 store=0 -> 4,3",
                    std::to_string(start + 100) +
                        " report CMD_WRITE_DPI_STATE value=0 store=0 length=10 stage=3"))
        << stage;
    EXPECT_EQ(mouse().dpiStage(), 3);
  }
}

TEST_F(ReportsTest, SetDpiStageStopsOnAnEmptyAnswerOrWithoutDevice) {
  // Only the first six bytes decide.
  mouse().SetDpiState({0, 0, 0, 0, 0, 0, 9, 9, 9, 9});
  // Six zero bytes at the front count as no answer, even with 9s behind them. Nothing is written
  // back and no time passes, whereas a failed query below still costs 200 ms.
  EXPECT_EQ(Run([&] { reports.SetDpiStage(2); }), 0u);
  EXPECT_THAT(Lines(), ElementsAre("0 query CMD_READ_DPI_STATE value=0 store=0 -> 0,0"));

  io.Close();
  world.journal().Clear();
  EXPECT_EQ(Run([&] { reports.SetDpiStage(2); }), 200u);
  EXPECT_THAT(Lines(), IsEmpty());
}

TEST_F(ReportsTest, SetDpiStageStopsWhenTheQueryFailsWithTheDeviceOpen) {
  mouse().SetDpiState({0x04, 0x01, 0x11, 0x22, 0x33, 0x44, 0, 0, 0, 0});
  io.failCode = IOCTL_QUERY_REPORT;
  EXPECT_EQ(Run([&] { reports.SetDpiStage(2); }), 200u);
  // SimDeviceIo records a call before refusing it, so a count of one shows that the query was
  // tried once and no write followed.
  ASSERT_EQ(io.calls.size(), 1u);
  EXPECT_EQ(io.calls.back().code, IOCTL_QUERY_REPORT);
  EXPECT_EQ(mouse().dpiStage(), 1);
}

TEST_F(ReportsTest, ReadsAndTheirAnswers) {
  struct Case {
    uint8_t state;
    uint8_t read;
  };
  // State 16 is read as 0, while its neighbour 17 and the other codes come back unchanged.
  for (Case c : {Case{16, 0}, Case{0, 0}, Case{3, 3}, Case{17, 17}, Case{255, 255}}) {
    mouse().SetDeviceStateCode(c.state);
    // The starting 99 is none of the expected answers, so a result that was never assigned would
    // show.
    uint8_t got = 99;
    Run([&] { got = reports.ReadDeviceState(); });
    EXPECT_EQ(got, c.read) << int(c.state);
  }
  // A query is sent with a zeroed payload whose length is the size of the answer: 2 bytes for the
  // device state, 1 for the device info and 10 for the DPI state.
  ExpectReport(LastBuffer(), CMD_READ_DEVICE_STATE, 0, 0, {0, 0});
  EXPECT_EQ(io.calls.back().code, IOCTL_QUERY_REPORT);

  mouse().SetDeviceInfo(0x5A);
  mouse().SetCurrentDpiStage(2);
  uint8_t info = 0, stage = 0;
  Run([&] {
    info = reports.ReadDeviceInfo();
    stage = reports.ReadDpiStage();
  });
  EXPECT_EQ(info, 0x5A);
  EXPECT_EQ(stage, 2);
  EXPECT_EQ(bytes::GetU32LE(io.calls.end()[-2].in, 8200), 1u);  // device info: length 1
  EXPECT_EQ(bytes::GetU32LE(io.calls.back().in, 8200), 10u);    // DPI state: length 10

  io.Close();
  mouse().SetDeviceStateCode(5);
  uint8_t state = 1;
  Run([&] {
    state = reports.ReadDeviceState();
    info = reports.ReadDeviceInfo();
    stage = reports.ReadDpiStage();
  });
  // The variables held 1, 0x5A and 2 before, and the mouse's state is 5, so these zeros can only
  // be what the readers return without a device.
  EXPECT_EQ(state, 0);
  EXPECT_EQ(info, 0);
  EXPECT_EQ(stage, 0);
}

class WaitDeviceReadyTest : public ReportsTest {
 protected:
  size_t Polls() {
    size_t n = 0;
    for (const std::string& line : Lines()) n += line.find("CMD_READ_DEVICE_STATE") != line.npos;
    return n;
  }
};

TEST_F(WaitDeviceReadyTest, ReadyAtOnce) {
  // The caller's delay of 100 comes first, then one poll that finds the mouse ready, then 50 ms
  // more.
  EXPECT_EQ(Run([&] { reports.WaitDeviceReady(100); }), 150u);
  EXPECT_THAT(Lines(), ElementsAre("100 query CMD_READ_DEVICE_STATE value=0 store=0 -> 1,1"));
}

TEST_F(WaitDeviceReadyTest, PollsEvery100MsWhileBusy) {
  mouse().SetBusyAfterWriteMs(250);
  uint64_t took = Run([&] {
    reports.SendLighting(1);  // the mouse is busy until 250
    reports.WaitDeviceReady(0);
  });
  // The first poll that finds the mouse ready is at 300, since 250 falls between two polls; the
  // final 50 ms make 350.
  EXPECT_EQ(took, 350u);
  EXPECT_EQ(Polls(), 4u);  // at 0, 100, 200 busy; at 300 ready
}

TEST_F(WaitDeviceReadyTest, GivesUpAfter51Polls) {
  mouse().SetAlwaysBusy(true);
  // Each busy poll is followed by 100 ms, so the last of 51 is made at 500 + 50 * 100 = 5500 and
  // the wait ends at 5600. Giving up adds no final 50 ms.
  EXPECT_EQ(Run([&] { reports.WaitDeviceReady(500); }), 500u + 51 * 100);
  EXPECT_EQ(Polls(), 51u);
  EXPECT_EQ(Lines().back(), "5500 query CMD_READ_DEVICE_STATE value=0 store=0 -> 1,0");
}

TEST_F(WaitDeviceReadyTest, WithoutDevicePollsNothingUntilTheLimit) {
  io.Close();
  // A closed handle counts as not ready, not as a reason to stop, so all 51 rounds of 100 ms pass
  // without a query reaching the mouse.
  EXPECT_EQ(Run([&] { reports.WaitDeviceReady(0); }), 5100u);
  EXPECT_THAT(Lines(), IsEmpty());
}

TEST_F(WaitDeviceReadyTest, StopsWhenTheMouseIsNoLongerPlugged) {
  plugged = false;
  // The initial delay is spent before the plugged check, and neither a poll nor the final 50 ms
  // follows.
  EXPECT_EQ(Run([&] { reports.WaitDeviceReady(300); }), 300u);
  EXPECT_EQ(Polls(), 0u);

  // Unplugged while it waits: the next poll is not made.
  plugged = true;
  mouse().SetAlwaysBusy(true);
  world.journal().Clear();
  int checks = 0;
  // The callback is asked once before each poll and says yes three times. Polls happen at 0, 100
  // and 200, and the fourth check ends the wait at 300.
  CommandReports counting(
      world.platform().clock, io, translator, [&] { return ++checks <= 3; },
      [this]() -> const ProfileRecord& { return live; });
  EXPECT_EQ(Run([&] { counting.WaitDeviceReady(0); }), 300u);
  EXPECT_EQ(Polls(), 3u);
}

}  // namespace
}  // namespace q63::device
