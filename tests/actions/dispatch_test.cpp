// Device events to presses and releases, and the mouse's removal and presence, on
// the whole service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "scenario/service_harness.h"

namespace q63::testing {
namespace {

using settings::ProfileRecord;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class DispatchTest : public ::testing::Test {
 protected:
  // Starts with `profile` stored and the mouse present, and waits out its arrival.
  void StartWith(const ProfileRecord& profile, uint32_t onboard = 0) {
    h.StartWithProfile(profile, onboard);
    // Calls into the DPI and sniper functions are recorded here.
    h.service->player.SetDpiFunctions(
        actions::DpiFunctions{[this](uint8_t f) { dpiCalls.push_back("dpi " + std::to_string(f)); },
                              [this] { dpiCalls.push_back("sniper press"); },
                              [this] { dpiCalls.push_back("sniper release"); }});
  }
  size_t Events(std::initializer_list<uint32_t> codes, uint64_t runMs = 10) {
    return h.Events(codes, runMs);
  }
  int Held(int b) { return h.service->playback.buttonHeld[b].load(); }

  ServiceHarness h;
  std::vector<std::string> dpiCalls;
};

TEST_F(DispatchTest, EveryCodeIsCopiedToTheConfigurationProgramFirst) {
  StartWith(h.DefaultProfile());
  size_t mark = Events({0x0150, 0x0500, 0xFFFF, 0x0101, 0x01FF});
  EXPECT_THAT(h.Texts({"config", "mouse-input", "key", "report"}, mark),
              ElementsAre("config send 1801 w=0 l=0 -> 8", "config post 2052 w=336 l=0",
                          "config send 1801 w=0 l=0 -> 8", "config post 2052 w=1280 l=0",
                          "config send 1801 w=0 l=0 -> 8", "config post 2052 w=65535 l=0",
                          "config send 1801 w=0 l=0 -> 8", "config post 2052 w=257 l=0",
                          "config send 1801 w=0 l=0 -> 8", "config post 2052 w=511 l=0"));
  EXPECT_THAT(dpiCalls, IsEmpty());
}

TEST_F(DispatchTest, NativeButtonPressIsLeftToTheMouseButHeldIsTracked) {
  StartWith(h.DefaultProfile());
  Events({0x00, 0x01});
  EXPECT_EQ(Held(0), 1);
  Events({0x00});
  EXPECT_EQ(Held(0), 0);
  // Neither the press nor the release of a native left button is synthesised.
  EXPECT_THAT(h.Texts({"mouse-input"}), IsEmpty());
  EXPECT_EQ(h.service->dispatch.lastBank1Code(), 0u);
}

TEST_F(DispatchTest, ChangedBitsAreHandledInBitOrder) {
  ProfileRecord p = h.DefaultProfile();
  p.button(0).setFunction(settings::Right);
  p.button(1).setFunction(settings::Middle);
  StartWith(p);
  size_t mark = Events({0x00, 0x03});
  EXPECT_THAT(h.Texts({"mouse-input"}, mark),
              ElementsAre("mouse-input flags=0x8 data=0", "mouse-input flags=0x20 data=0"));
  mark = Events({0x00});
  EXPECT_THAT(h.Texts({"mouse-input"}, mark),
              ElementsAre("mouse-input flags=0x10 data=0", "mouse-input flags=0x40 data=0"));
}

TEST_F(DispatchTest, NativeCheckOnlyForTheFirstFiveBits) {
  // Every button keeps its own function: bits 5 and 6 (buttons 4 and 3, the DPI
  // buttons) still run it, bits 3 and 4 (back, forward) do not.
  StartWith(h.DefaultProfile());
  Events({0x40, 0x00, 0x20, 0x00, 0x08, 0x00, 0x10, 0x00});
  EXPECT_THAT(dpiCalls, ElementsAre("dpi 49", "dpi 50"));
  EXPECT_THAT(h.Texts({"mouse-input"}), IsEmpty());
}

TEST_F(DispatchTest, BackAndForwardRunWhenReassigned) {
  ProfileRecord p = h.DefaultProfile();
  p.button(6).setFunction(settings::Forward);  // bit 3
  p.button(5).setFunction(settings::Back);     // bit 4
  StartWith(p);
  size_t mark = Events({0x08, 0x00, 0x10, 0x00});
  EXPECT_THAT(h.Texts({"mouse-input"}, mark),
              ElementsAre("mouse-input flags=0x80 data=2", "mouse-input flags=0x100 data=2",
                          "mouse-input flags=0x80 data=1", "mouse-input flags=0x100 data=1"));
}

TEST_F(DispatchTest, BitSevenAndRepeatedCodesDoNothing) {
  ProfileRecord p = h.DefaultProfile();
  p.button(0).setFunction(settings::Right);
  StartWith(p);
  size_t mark = Events({0x80});
  EXPECT_EQ(h.service->dispatch.lastBank1Code(), 0x80u);
  EXPECT_THAT(h.Texts({"mouse-input"}, mark), IsEmpty());
  mark = Events({0x81, 0x81});
  EXPECT_THAT(h.Texts({"mouse-input"}, mark), ElementsAre("mouse-input flags=0x8 data=0"));
}

TEST_F(DispatchTest, SecondBankPressesOnRisingEdgesAndReleasesOnFallingEdges) {
  StartWith(h.DefaultProfile());  // button 7 is "Scroll_Up"
  size_t mark = Events({0x200, 0x201});
  EXPECT_EQ(Held(7), 1);
  Events({0x200});
  EXPECT_EQ(Held(7), 0);
  Events({0x201});
  EXPECT_THAT(h.Texts({"mouse-input"}, mark),
              ElementsAre("mouse-input flags=0x800 data=120", "mouse-input flags=0x800 data=120"));
  EXPECT_EQ(h.service->dispatch.lastBank2Code(), 0x201u);
}

// A wheel button's notch ends when the driver reports its bit back at 0: what the
// press began ends there, as for the buttons of the first bank.
TEST_F(DispatchTest, AWheelButtonsReleaseEndsWhatItsPressBegan) {
  ProfileRecord p = h.DefaultProfile();
  p.button(7).setFunction(settings::Key);
  p.button(7).setStep(0, settings::MacroStep{'A', 0, 1});
  p.button(8).setFunction(settings::Middle);
  StartWith(p);
  size_t mark = Events({0x201}, 100);
  Events({0x200}, 1000);
  // One key down, and its up within the first poll after the release.
  EXPECT_THAT(h.Lines({"key"}, mark), ElementsAre("3001 key vk=0x41 scan=0x1E flags=0",
                                                  "3101 key vk=0x41 scan=0x1E flags=2"));
  mark = Events({0x202}, 100);
  Events({0x200}, 100);
  EXPECT_THAT(h.Lines({"mouse-input"}, mark), ElementsAre("4100 mouse-input flags=0x20 data=0",
                                                          "4200 mouse-input flags=0x40 data=0"));

  // A macro that plays while held ends with the notch.
  ProfileRecord whileHeld = p;
  settings::ButtonRecord& r = whileHeld.button(7);
  r.setFunction(settings::Macro);
  r.setRepeatMode(settings::WhileHeld);
  r.setStep(0, settings::MacroStep{'B', 0, 1});
  r.setStep(1, settings::MacroStep{'B', 0, 0});
  h.service->store.ReplaceLiveProfile(whileHeld);
  mark = Events({0x201}, 120);
  const size_t played = h.Lines({"key"}, mark).size();
  EXPECT_GE(played, 4u);  // it repeats while the notch lasts ...
  Events({0x200}, 1000);
  EXPECT_EQ(h.Lines({"key"}, mark).size(), played);  // ... and not after
}

TEST_F(DispatchTest, SecondBankBitsWithoutARecordAndFunctionZeroDoNothing) {
  ProfileRecord p = h.DefaultProfile();
  p.button(8).setFunction(settings::No_Function);
  // A macro that runs until its button is pressed again, or another executed one.
  settings::ButtonRecord& toggle = p.button(6);
  toggle.setFunction(settings::Macro);
  toggle.setRepeatMode(settings::Toggle);
  toggle.setStep(0, settings::MacroStep{'A', 0, 1});
  toggle.setStep(1, settings::MacroStep{255, 0, 100});
  toggle.setStep(2, settings::MacroStep{'A', 0, 0});
  StartWith(p);
  Events({0x08, 0x00}, 200);
  ASSERT_EQ(h.service->playback.macroRunning[6].load(), 1);
  // Button 8 has no function: its press is not executed, so the macro runs on.
  size_t mark = Events({0x27E, 0x200, 0x202}, 500);
  EXPECT_THAT(h.Texts({"mouse-input", "shell"}, mark), IsEmpty());
  EXPECT_THAT(dpiCalls, IsEmpty());
  EXPECT_EQ(h.service->playback.macroRunning[6].load(), 1);
  EXPECT_GE(h.Texts({"key"}, mark).size(), 5u);  // further passes
}

TEST_F(DispatchTest, FirstBankIsComparedWithTheLastFirstBankCodeOnly) {
  ProfileRecord p = h.DefaultProfile();
  p.button(0).setFunction(settings::Right);
  StartWith(p);
  size_t mark = Events({0x01, 0x201, 0x200, 0x01});
  EXPECT_THAT(h.Texts({"mouse-input"}, mark),
              ElementsAre("mouse-input flags=0x8 data=0", "mouse-input flags=0x800 data=120"));
}

TEST_F(DispatchTest, PresenceTwiceRunsTheSetUpOnce) {
  StartWith(h.DefaultProfile());
  size_t mark = Events({0xFFFE}, 3000);
  EXPECT_THAT(h.Texts({"report", "shell", "timer"}, mark),
              ElementsAre("shell open \"C:\\Program Files\\Velmora\\Q63\\VelmTra.exe\" show=5",
                          "report CMD_SET_LIGHTING value=0 store=0"));
}

TEST_F(DispatchTest, RemovalThenPresence) {
  h.world.StartTray();
  h.world.registry().PutDword(std::u16string(settings::kSettingsKey), u"Light", 7);
  StartWith(h.DefaultProfile());
  size_t mark = h.Mark();
  h.world.mouse().Unplug();
  h.world.RunFor(100);
  h.world.mouse().Plug();
  h.world.RunFor(3000);
  EXPECT_THAT(
      h.Lines({"timer", "reg", "tray", "report", "query"}, mark),
      ElementsAre("3000 timer kill \"VelmoraGamingDeviceQ63Hid\" id=1",
                  "3000 reg set SOFTWARE\\Velmora\\GamingDevice\\Q63 DevicePlug REG_DWORD 0",
                  "3000 tray post 2055 w=0 l=0",
                  // Back again: two seconds for the mouse, then mode, filter, DPI.
                  "5100 report CMD_SET_MODE value=2 store=0",
                  "5100 query CMD_READ_DPI_STATE value=0 store=0 -> 4,1",
                  "5150 report CMD_WRITE_DPI_STATE value=0 store=0 length=10 stage=1",
                  "5550 report CMD_DPI_LEVELS value=0 store=0 length=4",
                  "5600 timer set \"VelmoraGamingDeviceQ63Hid\" id=1 period=2000",
                  "5600 reg set SOFTWARE\\Velmora\\GamingDevice\\Q63 DevicePlug REG_DWORD 1",
                  "5600 tray post 2055 w=1 l=0", "5600 report CMD_SET_LIGHTING value=7 store=0"));
  auto presence = h.world.FindCompanion("config")->Received(shared::MSG_CFG_DEVICE_PRESENCE);
  ASSERT_EQ(presence.size(), 3u);  // start-up's arrival, removal, arrival
  EXPECT_EQ(presence[1].wParam, 0u);
  EXPECT_EQ(presence[1].lParam, 8);
  EXPECT_EQ(presence[2].wParam, 1u);
}

TEST_F(DispatchTest, OnboardModeHoldsButtonsButRunsNoPressAction) {
  ProfileRecord p = h.DefaultProfile();
  p.button(1).setFunction(settings::Left);
  h.StoreSettings({p}, /*onboardMode=*/1);
  h.world.StartConfigProgram(8);
  size_t mark = h.Mark();
  h.Start(3000);
  // The arrival sends mode 1 and the inactive filter, and no DPI reports.
  EXPECT_THAT(
      h.Texts({"report", "query"}, mark),
      ElementsAre("report CMD_SET_MODE value=1 store=0", "report CMD_SET_MODE value=1 store=0",
                  "report CMD_SET_LIGHTING value=0 store=0"));
  mark = Events({0x02});
  EXPECT_EQ(Held(1), 1);
  EXPECT_THAT(h.Texts({"mouse-input"}, mark), IsEmpty());
  mark = Events({0x00});
  // The release has no on-board test: the re-assigned button's release is sent.
  EXPECT_THAT(h.Texts({"mouse-input"}, mark), ElementsAre("mouse-input flags=0x4 data=0"));
}

// ---------------------------------------------------------------- input left held

// A key repeating, a mouse button held by the service and a macro pass under way
// when the mouse goes away (or the session is locked): everything is released.
class HeldInputTest : public DispatchTest, public ::testing::WithParamInterface<bool> {};

TEST_P(HeldInputTest, RemovalOrLockReleasesWhatTheServiceHolds) {
  const bool lock = GetParam();
  ProfileRecord p = h.DefaultProfile();
  p.button(3).setFunction(settings::Key);  // bit 6
  p.button(3).setStep(0, settings::MacroStep{'A', 0, 1});
  p.button(1).setFunction(settings::Left);  // bit 1
  StartWith(p);
  Events({0x42}, 1000);  // both held: the key repeats, the left button is down
  size_t mark = h.Mark();
  if (lock) {
    h.world.SessionChange(platform::WTS_SESSION_LOCK);
  } else {
    h.world.mouse().Unplug();
  }
  h.world.RunFor(1000);
  std::vector<std::string> keys = h.Texts({"key"}, mark);
  ASSERT_FALSE(keys.empty());
  EXPECT_EQ(keys.back(), "key vk=0x41 scan=0x1E flags=2");
  EXPECT_LE(keys.size(), 2u);  // at most one more repeat before the up
  EXPECT_THAT(h.Texts({"mouse-input"}, mark), ElementsAre("mouse-input flags=0x4 data=0"));
  // The bank keeps what the mouse last reported.
  EXPECT_EQ(h.service->dispatch.lastBank1Code(), 0x42u);

  // Back again: the first report compares with it, and the late release of the
  // buttons sends nothing more.
  if (lock) {
    h.world.SessionChange(platform::WTS_SESSION_UNLOCK);
  } else {
    h.world.mouse().Plug();
  }
  h.world.RunFor(3000);
  mark = Events({0x00}, 1000);
  EXPECT_THAT(h.Texts({"key", "mouse-input"}, mark), IsEmpty());
  EXPECT_EQ(Held(1), 0);
  EXPECT_EQ(Held(3), 0);
  // A new press works as before.
  mark = Events({0x02}, 10);
  Events({0x00}, 10);
  EXPECT_THAT(h.Texts({"mouse-input"}, mark),
              ElementsAre("mouse-input flags=0x2 data=0", "mouse-input flags=0x4 data=0"));
  EXPECT_THAT(h.world.violations(), IsEmpty());
}

TEST_P(HeldInputTest, AMacroPassUnderWayEndsAndItsKeysAreReleased) {
  const bool lock = GetParam();
  ProfileRecord p = h.DefaultProfile();
  settings::ButtonRecord& r = p.button(6);  // bit 3
  r.setFunction(settings::Macro);
  r.setRepeatMode(settings::WhileHeld);
  // Shift goes down and stays down to the end of the pass.
  r.setStep(0, settings::MacroStep{0xA0, 0, 1});
  r.setStep(1, settings::MacroStep{255, 0, 300});
  StartWith(p);
  Events({0x08}, 100);
  size_t mark = h.Mark();
  if (lock) {
    h.world.SessionChange(platform::WTS_SESSION_LOCK);
  } else {
    h.world.mouse().Unplug();
  }
  h.world.RunFor(2000);
  // The pass ends at 3350 (its wait and end delay), the pause after it at 3400; the
  // macro does not play again, and Shift goes up.
  EXPECT_THAT(h.Lines({"key"}, mark), ElementsAre("3400 key vk=0xA0 scan=0x2A flags=2"));
  EXPECT_EQ(h.service->playback.buttonHeld[6].load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Moments, HeldInputTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Lock" : "Removal"; });

}  // namespace
}  // namespace q63::testing
