// Buttons acting as mouse buttons, wheel notches and program starts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "scenario/service_harness.h"

namespace q63::testing {
namespace {

using settings::ProfileRecord;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// One row of the table below: a button gets another function, its bit is reported down and then
// up, and the synthesised mouse input is compared with the row after each report. The tests after
// the table cover what a row can't express: the extra information word, program starts with and
// without a window in front, and onboard mode.
struct MouseCase {
  const char* name;
  int button;        // button index re-assigned
  // Doesn't follow from the index: buttons 0 to 2 use 0x01, 0x02 and 0x04, but button 3 is 0x40, 4
  // is 0x20 and 5 is 0x10. A new row needs both values right.
  uint32_t bit;      // its first-bank bit
  uint8_t function;  // the function given to it
  // Compared as a whole and in order, so an empty list asserts that no mouse input is sent at all.
  std::vector<std::string> press;
  std::vector<std::string> release;
};

class MouseFunctionTest : public ::testing::TestWithParam<MouseCase> {};

TEST_P(MouseFunctionTest, PressAndRelease) {
  const MouseCase& c = GetParam();
  ServiceHarness h;
  ProfileRecord p = h.DefaultProfile();
  p.button(c.button).setFunction(c.function);
  // With zero here the logged lines carry no "extra=" part, which the expected texts of the table
  // rely on.
  h.world.SetMessageExtraInfo(0);
  h.StartWithProfile(p);
  size_t mark = h.Events({c.bit});
  EXPECT_EQ(h.Texts({"mouse-input"}, mark), c.press);
  // No bit set means every button is up. The new mark keeps the press lines out of the release
  // comparison.
  mark = h.Events({0x00});
  EXPECT_EQ(h.Texts({"mouse-input"}, mark), c.release);
}

// Flags and data are those of the Win32 mouse_event call: 0x2/0x4 left down/up, 0x8/0x10 right,
// 0x20/0x40 middle, 0x80/0x100 an X button with its number in data. A wheel notch is 0x800 with
// data of plus or minus 120; it is complete on the press, so its release list is empty.
INSTANTIATE_TEST_SUITE_P(
    Table, MouseFunctionTest,
    ::testing::Values(MouseCase{"RightAsLeft",
                                1,
                                0x02,
                                settings::Left,
                                {"mouse-input flags=0x2 data=0"},
                                {"mouse-input flags=0x4 data=0"}},
                      MouseCase{"LeftAsRight",
                                0,
                                0x01,
                                settings::Right,
                                {"mouse-input flags=0x8 data=0"},
                                {"mouse-input flags=0x10 data=0"}},
                      MouseCase{"MiddleAsLeft",
                                2,
                                0x04,
                                settings::Left,
                                {"mouse-input flags=0x2 data=0"},
                                {"mouse-input flags=0x4 data=0"}},
                      MouseCase{"ForwardAsBack",
                                5,
                                0x10,
                                settings::Back,
                                {"mouse-input flags=0x80 data=1"},
                                {"mouse-input flags=0x100 data=1"}},
                      MouseCase{"LeftAsScrollDown",
                                0,
                                0x01,
                                settings::Scroll_Down,
                                {"mouse-input flags=0x800 data=-120"},
                                {}},
                      MouseCase{"DpiUpAsScrollUp",
                                3,
                                0x40,
                                settings::Scroll_Up,
                                {"mouse-input flags=0x800 data=120"},
                                {}},
                      // The forward button given its own function is left to the mouse: no press
                      // reaches the service and its release is not synthesised.
                      MouseCase{"ForwardAsForward", 5, 0x10, settings::Forward, {}, {}},
                      // The DPI-down button (no native check) given "Middle".
                      MouseCase{"DpiDownAsMiddle",
                                4,
                                0x20,
                                settings::Middle,
                                {"mouse-input flags=0x20 data=0"},
                                {"mouse-input flags=0x40 data=0"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MouseActions, ExtraInformationAccompaniesEveryEvent) {
  ServiceHarness h;
  ProfileRecord p = h.DefaultProfile();
  p.button(1).setFunction(settings::Left);
  // Any nonzero value shows up as "extra=" in the log; both the press and the release must carry
  // it.
  h.world.SetMessageExtraInfo(0xFF515700);
  h.StartWithProfile(p);
  size_t mark = h.Events({0x02, 0x00});
  EXPECT_THAT(h.Texts({"mouse-input"}, mark),
              ElementsAre("mouse-input flags=0x2 data=0 extra=0xFF515700",
                          "mouse-input flags=0x4 data=0 extra=0xFF515700"));
}

TEST(MouseActions, LaunchHandsTheForegroundOverAndOpensTheProgram) {
  ServiceHarness h;
  ProfileRecord p = h.DefaultProfile();
  p.button(6).setFunction(settings::Launch);
  p.button(6).setProgramPath(u"C:\\Users\\Ann\\notes.txt");
  platform::WindowId editor = h.world.AddApplication(4242, u"editor.exe");
  h.world.SetForeground(editor);
  h.StartWithProfile(p);
  // Press and release are both covered by this mark, so the four lines expected below also prove
  // that the release starts nothing more.
  size_t mark = h.Events({0x08, 0x00});
  auto lines = h.Texts({"foreground", "shell"}, mark);
  ASSERT_EQ(lines.size(), 4u);
  // The first thread's number is left open; just the target, t1, is fixed.
  EXPECT_THAT(lines[0], ::testing::AllOf(::testing::StartsWith("foreground attach t"),
                                         ::testing::EndsWith(" to t1")));
  EXPECT_EQ(lines[1], "foreground set \"VelmoraGamingDeviceQ63Hid\"");
  EXPECT_EQ(lines[2], "shell open \"C:\\Users\\Ann\\notes.txt\" show=1");
  EXPECT_THAT(lines[3], ::testing::AllOf(::testing::StartsWith("foreground detach t"),
                                         ::testing::EndsWith(" to t1")));
}

// No application is added or put in front here, so the foreground step logs a failure, and the
// program must be opened all the same.
TEST(MouseActions, LaunchWithoutForegroundWindowStillOpens) {
  ServiceHarness h;
  ProfileRecord p = h.DefaultProfile();
  p.button(6).setFunction(settings::Launch);
  p.button(6).setProgramPath(u"C:\\Games\\game.exe");
  h.StartWithProfile(p);
  size_t mark = h.Events({0x08, 0x00});
  EXPECT_THAT(h.Texts({"shell"}, mark), ElementsAre("shell open \"C:\\Games\\game.exe\" show=1"));
  EXPECT_THAT(h.Texts({"foreground"}, mark), ::testing::Contains(::testing::HasSubstr("failed")));
}

// The press and the release are checked apart because they differ: the press of 0x10 sends
// nothing, while the release still sends X button up (0x100, data 1).
TEST(MouseActions, OnboardModeReleasesButDoesNotPress) {
  ServiceHarness h;
  ProfileRecord p = h.DefaultProfile();
  p.button(5).setFunction(settings::Back);
  h.StartWithProfile(p, /*onboardMode=*/1);
  size_t mark = h.Events({0x10});
  EXPECT_THAT(h.Texts({"mouse-input"}, mark), IsEmpty());
  mark = h.Events({0x00});
  EXPECT_THAT(h.Texts({"mouse-input"}, mark), ElementsAre("mouse-input flags=0x100 data=1"));
}

}  // namespace
}  // namespace q63::testing
