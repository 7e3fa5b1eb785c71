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

TEST_F(DispatchTest, SecondBankActsOnRisingEdgesOnly) {
  StartWith(h.DefaultProfile());  // button 7 is "Scroll_Up"
  size_t mark = Events({0x200, 0x201, 0x200, 0x201});
  EXPECT_THAT(h.Texts({"mouse-input"}, mark),
              ElementsAre("mouse-input flags=0x800 data=120", "mouse-input flags=0x800 data=120"));
  EXPECT_EQ(Held(7), 0);  // the second bank does not touch the held flags
  EXPECT_EQ(h.service->dispatch.lastBank2Code(), 0x201u);
}

TEST_F(DispatchTest, SecondBankBitsWithoutARecordAndFunctionZeroDoNothing) {
  ProfileRecord p = h.DefaultProfile();
  p.button(8).setFunction(settings::No_Function);
  StartWith(p);
  size_t mark = Events({0x27E, 0x200, 0x202});
  EXPECT_THAT(h.Texts({"mouse-input", "key", "shell"}, mark), IsEmpty());
  EXPECT_THAT(dpiCalls, IsEmpty());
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
  auto presence = h.world.FindCompanion("config")->Received(app::MSG_CFG_DEVICE_PRESENCE);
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

}  // namespace
}  // namespace q63::testing
