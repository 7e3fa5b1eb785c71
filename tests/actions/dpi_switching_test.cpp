// The DPI and sniper functions, the on-screen display's request and its start, and
// the profile switch, on the simulated desktop.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "actions/dpi_switching.h"
#include "platform/bytes.h"
#include "platform/window.h"
#include "settings/service_test_support.h"

namespace q63::testing {
namespace {

using actions::OsdRequest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr int kSelectButton = 5;  // given DPI_Select
constexpr int kUpButton = 3;      // DPI_Up by itself
constexpr int kDownButton = 4;    // DPI_Down by itself
constexpr int kSniperButton = 6;  // given Sniper

// The 1044 bytes are the whole display request: 512 for the text, five 32-bit numbers (20), and
// 512 for a second text.
const std::string kOsdSend = "osd send WM_COPYDATA dwData=0 bytes=1044";
const std::string kPellin = "shell open \"C:\\Program Files\\Velmora\\Q63\\Pellin.exe\" show=1";

// Expected line for the stage reported to the configuration program: message 2056 carries the
// stage in wParam. It has no time yet; the tests add one with At, because the moment of the report
// is part of what they check.
std::string Stage(int stage) {
  return "config post 2056 w=" + std::to_string(stage) + " l=8";
}
std::string Query(int stage) {
  return "query CMD_READ_DPI_STATE value=0 store=0 -> 4," + std::to_string(stage);
}
std::string Shows(const std::string& text) {
  return "osd shows \"" + text + "\"";
}

// Fixture for the DPI tests. The service is up and idle at 3000 when a test begins, so a press
// made at once is at 3000 and the expected times count from there.
class DpiSwitchingTest : public ServiceTest {
 protected:
  // Stores and edits everything before the service starts, so that its first load already sees it;
  // an edit made later needs MSG_APPLY_SETTINGS to be noticed. Three equal profiles are stored
  // because the switching tests make entries 1 and 2 current.
  void StartWith(uint32_t osdEnabled, std::array<uint8_t, 4> levels = {1, 1, 2, 4}) {
    settings::ProfileRecord p = h.DefaultProfile();
    p.button(kSelectButton).setFunction(settings::DPI_Select);
    p.button(kSniperButton).setFunction(settings::Sniper);
    for (size_t s = 0; s < 4; ++s) p.setDpiLevel(s, levels[s]);
    Store({p, p, p});
    EditConfig([&](settings::ConfigurationRecord& c) { c.setOsdEnabled(osdEnabled); });
    StartService();
  }
  // The mouse is asked for its stage, the stage goes to the configuration program,
  // the display shows a text; the start of programs too.
  std::vector<std::string> DpiEffects(size_t from) {
    std::vector<std::string> lines = h.Lines({"query", "config", "osd", "shell"}, from);
    // Each press and release is also copied to the configuration program as an 1801 and 2052 pair.
    // Those are dropped here so that a test can compare the complete list, which also proves that
    // nothing extra happened. The patterns begin with a space because a time stands before each
    // line.
    std::erase_if(lines, [](const std::string& line) {
      return line.find(" config send 1801 ") != std::string::npos ||
             line.find(" config post 2052 ") != std::string::npos;  // event copies
    });
    return lines;
  }
  // With the default hold the release comes at 3050, before the stage is read at 3100. The main
  // thread is still busy with the press then, so the release waits in its queue until the function
  // is done.
  void Click(int button, uint64_t holdMs = 50) {
    h.world.mouse().PressButton(button);
    h.world.RunFor(holdMs);
    h.world.mouse().ReleaseButton(button);
  }
};

struct DpiCase {
  const char* name;
  int button;
  // The mouse's stage before the press, from which its own DPI up and down buttons
  // move it; -1: the mouse is put at `stage` while the button is held (the select
  // button is select only in the service's profile, not in the mouse's own map).
  int from;
  uint8_t stage;  // where the mouse went
  uint8_t level;  // the profile's level of that stage
  // The complete effects of press and release, in order; a line too many fails the case as well.
  std::vector<std::string> lines;
};

class DpiFunction : public DpiSwitchingTest, public ::testing::WithParamInterface<DpiCase> {};

TEST_P(DpiFunction, ReportsTheStageAndShowsItsResolution) {
  std::array<uint8_t, 4> levels{1, 1, 1, 1};
  // The other stages keep level 1, so reading the wrong stage would show 800 DPI in the cases with
  // another level. Stage 7 lies outside the four entries and must not be written to the array.
  if (GetParam().stage < 4) levels[GetParam().stage] = GetParam().level;
  StartWith(1, levels);
  h.world.StartOsd();
  // The mouse's own up and down buttons move the stage at the press itself, so the starting stage
  // has to be set before it: from 0, DPI_Up lands on 1. The select button moves nothing in the
  // mouse, so its stage is set after the press, still ahead of the service's query 100 ms later.
  if (GetParam().from >= 0) h.world.mouse().SetCurrentDpiStage(uint8_t(GetParam().from));
  size_t mark = h.Mark();
  h.world.mouse().PressButton(GetParam().button);
  if (GetParam().from < 0) h.world.mouse().SetCurrentDpiStage(GetParam().stage);
  EXPECT_EQ(h.world.mouse().dpiStage(), GetParam().stage);
  h.world.RunFor(1000);
  // The release comes long after the function has finished, and the list compared below covers it
  // too: releasing a DPI button must add no line.
  h.world.mouse().ReleaseButton(GetParam().button);
  h.world.RunFor(1000);
  EXPECT_EQ(DpiEffects(mark), GetParam().lines);
}

// The press is at 3000 and the query at 3100. Where a text is shown, its line stands before the
// send's line, since the display handles the request before the send returns. Levels 4 and 5 both
// show 4000 DPI, so the text alone doesn't tell them apart.
INSTANTIATE_TEST_SUITE_P(
    Functions, DpiFunction,
    ::testing::Values(DpiCase{"SelectStage2Level3",
                              kSelectButton,
                              -1,
                              2,
                              3,
                              {At(3100, Query(2)), At(3100, Stage(2)), At(3100, Shows(" 3200 DPI")),
                               At(3100, kOsdSend)}},
                      // DPI_Up reports 100 ms later than the others.
                      DpiCase{"UpLevel4",
                              kUpButton,
                              0,
                              1,
                              4,
                              {At(3100, Query(1)), At(3200, Stage(1)), At(3200, Shows(" 4000 DPI")),
                               At(3200, kOsdSend)}},
                      DpiCase{"DownLevel5",
                              kDownButton,
                              1,
                              0,
                              5,
                              {At(3100, Query(0)), At(3100, Stage(0)), At(3100, Shows(" 4000 DPI")),
                               At(3100, kOsdSend)}},
                      DpiCase{"SelectLevel1",
                              kSelectButton,
                              -1,
                              3,
                              1,
                              {At(3100, Query(3)), At(3100, Stage(3)), At(3100, Shows(" 800 DPI")),
                               At(3100, kOsdSend)}},
                      DpiCase{"SelectLevel6",
                              kSelectButton,
                              -1,
                              3,
                              6,
                              {At(3100, Query(3)), At(3100, Stage(3)), At(3100, Shows(" 4800 DPI")),
                               At(3100, kOsdSend)}},
                      DpiCase{"SelectLevel0",
                              kSelectButton,
                              -1,
                              3,
                              0,
                              {At(3100, Query(3)), At(3100, Stage(3)), At(3100, Shows(" 0 DPI")),
                               At(3100, kOsdSend)}},
                      // A stage without a level is reported, and nothing is shown.
                      DpiCase{"StageWithoutLevel",
                              kSelectButton,
                              -1,
                              7,
                              0,
                              {At(3100, Query(7)), At(3100, Stage(7))}}),
    [](const auto& info) { return std::string(info.param.name); });

// No display runs here either, so the list also shows that a disabled display is not started.
TEST_F(DpiSwitchingTest, WithTheDisplayDisabledTheStageIsStillReported) {
  StartWith(0);
  h.world.mouse().SetCurrentDpiStage(1);
  size_t mark = h.Mark();
  Click(kUpButton);  // the mouse goes to stage 2 by itself
  h.world.RunFor(1000);
  EXPECT_THAT(DpiEffects(mark), ElementsAre(At(3100, Query(2)), At(3200, Stage(2))));
}

// The press reports 4 at once and without asking the mouse; the profile's own stages are 0 to 3.
// The release at 3500 is followed by a query 100 ms later, which picks up a stage changed in the
// meantime. The display is running and enabled, yet neither step shows a text.
TEST_F(DpiSwitchingTest, SniperReportsFourOnPressAndTheMousesStageAfterRelease) {
  StartWith(1);
  h.world.StartOsd();
  h.world.mouse().SetCurrentDpiStage(1);
  size_t mark = h.Mark();
  h.world.mouse().PressButton(kSniperButton);
  h.world.RunFor(500);
  h.world.mouse().SetCurrentDpiStage(2);  // the mouse went on while it was held
  h.world.mouse().ReleaseButton(kSniperButton);
  h.world.RunFor(1000);
  EXPECT_THAT(DpiEffects(mark),
              ElementsAre(At(3000, Stage(4)), At(3600, Query(2)), At(3600, Stage(2))));
}

TEST_F(DpiSwitchingTest, TheDisplayIsStartedWhenItsWindowIsMissing) {
  StartWith(1, {3, 3, 3, 3});
  int starts = 0;
  // The first start brings up no window, the second does. The service pauses 500 ms after each
  // start and looks again, so the window made at 3600 is found at 4100 and gets the text then,
  // without a third start.
  h.world.OnProgramStart(u"Pellin.exe", [&] {
    if (++starts == 2) h.world.StartOsd();
  });
  size_t mark = h.Mark();
  Click(kSelectButton);
  h.world.RunFor(2000);
  EXPECT_THAT(DpiEffects(mark),
              ElementsAre(At(3100, Query(1)), At(3100, Stage(1)), At(3100, kPellin),
                          At(3600, kPellin), At(4100, Shows(" 3200 DPI")), At(4100, kOsdSend)));
}

// Five starts, 500 ms apart from 3100 to 5100, are the limit. The last pause ends at 5600, and no
// text is sent afterwards. All this runs on the main thread, so the release made at 3050 is
// handled only then.
TEST_F(DpiSwitchingTest, TheTextIsDroppedWhenTheDisplayNeverAppears) {
  StartWith(1);
  size_t mark = h.Mark();
  Click(kSelectButton);
  h.world.RunFor(5000);
  EXPECT_THAT(DpiEffects(mark), ElementsAre(At(3100, Query(1)), At(3100, Stage(1)),
                                            At(3100, kPellin), At(3600, kPellin), At(4100, kPellin),
                                            At(4600, kPellin), At(5100, kPellin)));
  // The main thread is free again after the fifth pause: the release is handled.
  EXPECT_THAT(h.Lines({"config"}, mark), ::testing::Contains(At(5600, "config post 2052 w=0 l=0")));
}

// A display window whose thread never takes its messages.
class HungWindow final : public platform::Window {
 public:
  using Window::Window;
};

TEST_F(DpiSwitchingTest, ADisplayThatDoesNotTakeTheRequestHoldsTheMainThreadOneSecond) {
  StartWith(1);
  HungWindow hung(h.platform().desktop);
  h.world.Spawn("hung-display", [&] {
    // The title makes the service take this window for the display, whatever its class. The thread
    // then sleeps without fetching messages, so a request sent to it can only time out.
    hung.CreateEx(u"HungClass", u"VelmoraOSDMain");
    h.platform().clock.Sleep(60000);
    return 0u;
  });
  // Lets the new thread create its window before the press; otherwise the service could find none
  // and start the display.
  h.world.Settle();
  size_t mark = h.Mark();
  Click(kSelectButton);
  h.world.RunFor(3000);
  // The release waits in the queue until the send gave up at 3100 + 1000.
  EXPECT_THAT(h.Lines({"config"}, mark), ::testing::Contains(At(4100, "config post 2052 w=0 l=0")));
  // A display that fails to answer is not treated as a missing one, so it isn't started a second
  // time.
  EXPECT_THAT(DpiEffects(mark), ::testing::Not(::testing::Contains(kPellin)));
}

TEST_F(DpiSwitchingTest, TheDisplayGetsTheRequestLaidOutWithTheProfileNameCut) {
  StartWith(1);
  sim::Companion& osd = h.world.StartOsd();
  // A name of 259 units: with its two spaces the text is 261 units, cut to 255.
  std::u16string name(259, u'n');
  // The leading space is unit 0 of the text, so name[i] lands at unit i + 1: name[253] becomes
  // unit 254, the last of the 255 kept. The trailing space is cut off with the rest of the name.
  name[253] = u'L';  // the last unit that fits after the leading space
  EditConfig([&](settings::ConfigurationRecord& c) { c.setEntryName(0, name); });
  Send(shared::MSG_APPLY_SETTINGS, 1, settings::APPLY_WAIT);

  std::vector<sim::ReceivedMessage> received = osd.Received(platform::WM_COPYDATA);
  ASSERT_EQ(received.size(), 1u);
  const std::vector<uint8_t>& r = received[0].copyData;
  EXPECT_TRUE(received[0].sent);
  EXPECT_EQ(received[0].wParam, 0u);
  EXPECT_EQ(received[0].copyDataTag, 0u);
  ASSERT_EQ(r.size(), 1044u);
  const std::u16string text = bytes::GetString16(r, 0, 256);
  ASSERT_EQ(text.size(), 255u);
  EXPECT_EQ(text.front(), u' ');
  EXPECT_EQ(text.back(), u'L');
  // Byte 510 is unit 255, the terminator in the last place of the 256-unit field. The numbers
  // follow from 512 to 531 and the second text starts at 532; "System" takes 12 bytes, which puts
  // its terminator at 544.
  EXPECT_EQ(bytes::GetU16LE(r, 510), 0);
  EXPECT_EQ(bytes::GetU32LE(r, 512), 0u);
  EXPECT_EQ(bytes::GetU32LE(r, 516), 2000u);
  EXPECT_EQ(bytes::GetU32LE(r, 520), 0u);
  EXPECT_EQ(bytes::GetU32LE(r, 524), 0x00FF0000u);
  EXPECT_EQ(bytes::GetU32LE(r, 528), 35u);
  EXPECT_EQ(bytes::GetString16(r, 532, 256), u"System");
  EXPECT_EQ(bytes::GetU16LE(r, 532 + 12), 0);
}

TEST(OsdRequestTest, TextsAreCutTo255UnitsAndZeroTerminated) {
  const std::u16string text(300, u'x');
  const auto request = OsdRequest::Build(text);
  EXPECT_EQ(bytes::GetString16(request, OsdRequest::kText, 256), text.substr(0, 255));
  EXPECT_EQ(bytes::GetU16LE(request, 2 * 255), 0);

  const auto shortRequest = OsdRequest::Build(u" Game ");
  EXPECT_EQ(bytes::GetString16(shortRequest, 0, 256), u" Game ");
  // The six units of " Game " fill bytes 0 to 11; the rest of the text field must be zero, not
  // left over from anything else.
  for (size_t o = 12; o < 512; ++o) ASSERT_EQ(shortRequest[o], 0) << o;
}

TEST_F(DpiSwitchingTest, AProfileIsShownWithOneSpaceOnEachSide) {
  StartWith(1);
  h.world.StartOsd();
  EditConfig([](settings::ConfigurationRecord& c) { c.setEntryName(0, u"Game"); });
  size_t mark = h.Mark();
  // Here wParam 1 applies the profile and shows its name, while the tests that only reload the
  // configuration send 0. The edited name appears, so the apply reads the configuration again.
  Send(shared::MSG_APPLY_SETTINGS, 1, 0);
  EXPECT_THAT(h.Lines({"osd"}, mark), ElementsAre(At(3000, Shows(" Game ")), At(3000, kOsdSend)));

  EditConfig([](settings::ConfigurationRecord& c) { c.setOsdEnabled(0); });
  mark = h.Mark();
  Send(shared::MSG_APPLY_SETTINGS, 1, 0);
  EXPECT_THAT(h.Lines({"osd"}, mark), IsEmpty());
}

TEST_F(DpiSwitchingTest, SwitchProfileStoresTheIndexNotifiesThenAppliesAndShows) {
  StartWith(1);
  h.world.StartOsd();
  settings::ProfileRecord third = h.DefaultProfile();
  third.setDpiLevel(0, 6);
  // Profile "3" is entry 2: stored profiles are named from 1, entries count from 0. Level 6 at
  // stage 0 differs from the other profiles, so the live profile proves at the end which one was
  // loaded.
  StoreProfile(u"3", third);
  EditConfig([](settings::ConfigurationRecord& c) { c.setEntryApplication(2, u"game.exe"); });
  Send(shared::MSG_APPLY_SETTINGS, 0, 0);  // reload the configuration
  h.world.SetForeground(h.world.AddApplication(77, u"game.exe"));

  size_t mark = h.Mark();
  h.world.RunFor(3000);  // one tick of the watch and the apply it asks for
  std::vector<std::string> lines = Effects(mark);
  // Must stop the test here, because the iterators below reach five lines in. Only these first
  // five are compared in order; the rest of the apply is checked by its text at 5200 and by the
  // store.
  ASSERT_GE(lines.size(), 5u);
  // The posted apply waits for those after it in the queue: its run is posted behind.
  EXPECT_THAT(std::vector<std::string>(lines.begin(), lines.begin() + 5),
              ElementsAre(At(4500,
                             "reg set SOFTWARE\\Velmora\\GamingDevice\\Q63 currentprofile "
                             "REG_DWORD 2"),
                          At(4500, "config post 2049 w=2 l=0"),
                          At(4500, "post \"VelmoraGamingDeviceQ63Hid\" 1792 w=0x1 l=0xFF"),
                          At(4500, "post \"VelmoraGamingDeviceQ63Hid\" 32867 w=0x0 l=0x0"),
                          At(4500, "ioctl IOCTL_SET_FILTER active mask=0xFFE0")));
  EXPECT_THAT(lines, ::testing::Contains(At(5200, Shows(" Profile 3 "))));
  EXPECT_EQ(h.service->store.currentProfile, 2u);
  EXPECT_EQ(h.service->store.liveProfile().dpiLevel(0), 6);
}

TEST_F(DpiSwitchingTest, SwitchProfileStillNotifiesAndAppliesWhenTheKeyCannotBeOpened) {
  StartWith(0);
  EditConfig([](settings::ConfigurationRecord& c) { c.setEntryApplication(1, u"game.exe"); });
  Send(shared::MSG_APPLY_SETTINGS, 0, 0);
  h.world.SetForeground(h.world.AddApplication(77, u"game.exe"));
  // The key fails only from here on, after the start and the reload, so it is the switch that
  // meets the error. The expected lines then begin with the notification at 4500: the
  // "currentprofile" write is absent, and the apply is still posted.
  h.world.registry().FailKey(kKey, platform::ERROR_ACCESS_DENIED);

  size_t mark = h.Mark();
  h.world.RunFor(2000);
  std::vector<std::string> lines = Effects(mark);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_THAT(std::vector<std::string>(lines.begin(), lines.begin() + 2),
              ElementsAre(At(4500, "config post 2049 w=1 l=0"),
                          At(4500, "post \"VelmoraGamingDeviceQ63Hid\" 1792 w=0x1 l=0xFF")));
}

}  // namespace
}  // namespace q63::testing
