// The virtual mouse as a driver: buffer sizes, event delivery through a semaphore
// of at most 100 pending wake-ups, button codes, and report round trips.
#include "mouse/virtual_mouse.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "device/command_report.h"
#include "platform/bytes.h"
#include "platform/driver_protocol.h"

namespace q63::mouse {
namespace {

using namespace q63::driver;
using ::testing::ElementsAre;

// A host whose semaphore counts like the service's: at most 100 pending.
class CountingHost : public DeviceHost {
 public:
  uint64_t now = 0;
  int pending = 0;
  uint32_t registered = 0;
  uint64_t NowMs() override { return now; }
  bool SignalEvent(uint32_t value) override {
    if (value != registered || pending >= 100) return false;
    ++pending;
    return true;
  }
  void Record(const std::string&) override {}
};

class VirtualMouseTest : public ::testing::Test {
 protected:
  VirtualMouseTest() : mouse(host) {
    long error = 0;
    EXPECT_TRUE(mouse.Open(&error));
    host.registered = 0x501;
    std::array<uint8_t, 4> value{};
    bytes::PutU32LE(value, 0, host.registered);
    EXPECT_TRUE(mouse.Control(IOCTL_REGISTER_EVENT, value, {}, nullptr));
  }
  // Takes one wake-up and reads one code, as the service's reader does.
  std::optional<uint32_t> Read() {
    if (host.pending == 0) return std::nullopt;
    --host.pending;
    std::array<uint8_t, 4> buffer{};
    if (!mouse.Control(IOCTL_READ_EVENT, buffer, buffer, nullptr)) return std::nullopt;
    return bytes::GetU32LE(buffer, 0);
  }
  CountingHost host;
  VirtualMouse mouse;
};

TEST_F(VirtualMouseTest, WrongBufferSizesFailTheCall) {
  std::array<uint8_t, 4> four{};
  std::array<uint8_t, 3> three{};
  std::vector<uint8_t> report(kReportSize);
  std::vector<uint8_t> shortReport(kReportSize - 1);
  std::vector<uint8_t> filter(kFilterBlockSize), aux(kAuxBlockSize), shortAux(kAuxBlockSize - 1);
  EXPECT_TRUE(mouse.Control(IOCTL_QUERY_PLUG, {}, four, nullptr));
  EXPECT_FALSE(mouse.Control(IOCTL_QUERY_PLUG, {}, three, nullptr));
  EXPECT_TRUE(mouse.Control(IOCTL_SET_FILTER, filter, {}, nullptr));
  EXPECT_FALSE(mouse.Control(IOCTL_SET_FILTER, four, {}, nullptr));
  EXPECT_TRUE(mouse.Control(IOCTL_SET_AUX_BLOCK, aux, {}, nullptr));
  EXPECT_FALSE(mouse.Control(IOCTL_SET_AUX_BLOCK, shortAux, {}, nullptr));
  report[0] = CMD_SET_MODE;
  EXPECT_TRUE(mouse.Control(IOCTL_SEND_REPORT, report, {}, nullptr));
  EXPECT_FALSE(mouse.Control(IOCTL_SEND_REPORT, shortReport, {}, nullptr));
  EXPECT_FALSE(mouse.Control(IOCTL_QUERY_REPORT, report, shortReport, nullptr));
  EXPECT_FALSE(mouse.Control(0x222410, {}, {}, nullptr));  // no such function
  EXPECT_FALSE(mouse.Control(IOCTL_RELEASE, four, {}, nullptr));
}

TEST_F(VirtualMouseTest, NoCodeIsLostBeyondAHundredPendingWakeUps) {
  for (uint32_t i = 0; i < 150; ++i) mouse.QueueEvent(0x1000 + i);
  EXPECT_EQ(host.pending, 100);
  std::vector<uint32_t> got;
  while (auto code = Read()) got.push_back(*code);
  ASSERT_EQ(got.size(), 150u);
  for (uint32_t i = 0; i < 150; ++i) EXPECT_EQ(got[i], 0x1000 + i);
  EXPECT_EQ(mouse.pendingEvents(), 0u);
}

TEST_F(VirtualMouseTest, ButtonsProduceBankCodesInSlotOrder) {
  mouse.PressButton(6);  // back button, slot 3
  mouse.PressButton(0);
  mouse.ReleaseButton(6);
  mouse.ReleaseButton(0);
  mouse.WheelNotch(false);
  mouse.Unplug();
  mouse.Plug();
  std::vector<uint32_t> got;
  while (auto code = Read()) got.push_back(*code);
  EXPECT_THAT(got, ElementsAre(0x08, 0x09, 0x01, 0x00, 0x202, 0x200, EVENT_DEVICE_REMOVED,
                               EVENT_DEVICE_PRESENT));
}

TEST_F(VirtualMouseTest, ReportsRoundTripAndQueriesAnswer) {
  device::CommandReport report(CMD_SET_LIGHTING, 0x1234, 0);
  ASSERT_TRUE(mouse.Control(IOCTL_SEND_REPORT, report.bytes(), {}, nullptr));
  EXPECT_EQ(mouse.lighting(), 0x1234);
  ASSERT_EQ(mouse.reports().size(), 1u);
  EXPECT_EQ(mouse.reports()[0].command, CMD_SET_LIGHTING);
  EXPECT_EQ(mouse.reports()[0].value, 0x1234);

  device::CommandReport levels(CMD_DPI_LEVELS, 0, 1);
  const uint8_t payload[] = {2, 3, 4, 1};
  levels.setPayload(payload);
  ASSERT_TRUE(mouse.Control(IOCTL_SEND_REPORT, levels.bytes(), {}, nullptr));
  EXPECT_THAT(mouse.dpiLevels(), ElementsAre(2, 3, 4, 1));
  EXPECT_EQ(mouse.lastStore(), 1);

  // Busy for 300 ms after a write: the ready flag of the state query is 0.
  mouse.SetBusyAfterWriteMs(300);
  ASSERT_TRUE(mouse.Control(IOCTL_SEND_REPORT, report.bytes(), {}, nullptr));
  device::CommandReport state(CMD_READ_DEVICE_STATE, 0, 0);
  std::vector<uint8_t> answer(kReportSize);
  host.now = 299;
  ASSERT_TRUE(mouse.Control(IOCTL_QUERY_REPORT, state.bytes(), answer, nullptr));
  EXPECT_EQ(answer[1], 0);
  host.now = 300;
  ASSERT_TRUE(mouse.Control(IOCTL_QUERY_REPORT, state.bytes(), answer, nullptr));
  EXPECT_EQ(answer[1], 1);
}

TEST_F(VirtualMouseTest, KeepsOnlyTheLatestReportsAndAnswersNothingForUnknownQueries) {
  for (uint32_t i = 0; i < VirtualMouse::kReportHistory + 10; ++i) {
    device::CommandReport report(CMD_SET_LIGHTING, static_cast<uint16_t>(i), 0);
    ASSERT_TRUE(mouse.Control(IOCTL_SEND_REPORT, report.bytes(), {}, nullptr));
  }
  ASSERT_EQ(mouse.reports().size(), VirtualMouse::kReportHistory);
  EXPECT_EQ(mouse.reports().front().value, 10);
  EXPECT_EQ(mouse.reports().back().value, VirtualMouse::kReportHistory + 9);

  device::CommandReport noAnswer(CMD_SET_MODE, 2, 0);  // not a query the mouse answers
  std::vector<uint8_t> answer(kReportSize, 0xEE);
  uint32_t returned = 99;
  EXPECT_FALSE(mouse.Control(IOCTL_QUERY_REPORT, noAnswer.bytes(), answer, &returned));
  EXPECT_EQ(returned, 0u);
}

// The DPI buttons move the mouse's own stage on their press: up and down stop at the
// ends, select goes round; sniper holds the stage; the functions come from the latest
// button map, and from the factory map (dpi-up and dpi-down buttons) before one came.
TEST_F(VirtualMouseTest, DpiButtonsStepTheStageAsTheMapGivesThem) {
  constexpr int kUp = 3, kDown = 4, kBack = 6;  // button indexes
  struct Step {
    int button;
    int expected;
  };
  auto run = [&](int from, std::vector<Step> steps) {
    mouse.SetCurrentDpiStage(static_cast<uint8_t>(from));
    for (const Step& step : steps) {
      mouse.PressButton(step.button);
      EXPECT_EQ(mouse.dpiStage(), step.expected) << "button " << step.button;
      mouse.ReleaseButton(step.button);
      EXPECT_EQ(mouse.dpiStage(), step.expected) << "after the release of " << step.button;
    }
  };
  EXPECT_EQ(mouse.SlotFunction(kDeviceSlot[kUp]), 49);
  run(1,
      {{kUp, 2}, {kUp, 3}, {kUp, 3}, {kDown, 2}, {kDown, 1}, {kDown, 0}, {kDown, 0}, {kBack, 0}});

  // A map that makes back DPI select, dpi-up sniper and dpi-down a plain left button.
  std::array<uint8_t, kButtonMapSize> map{9, 0, 50};
  for (int s = 0; s < 9; ++s) map[5 + 5 * s] = 1;
  map[5 + 5 * kDeviceSlot[kBack]] = 48;
  map[5 + 5 * kDeviceSlot[kUp]] = 80;
  device::CommandReport report(CMD_BUTTON_MAP, 0, 0);
  report.setPayload(map);
  ASSERT_TRUE(mouse.Control(IOCTL_SEND_REPORT, report.bytes(), {}, nullptr));
  run(2, {{kBack, 3}, {kBack, 0}, {kBack, 1}, {kDown, 1}});
  mouse.PressButton(kUp);
  EXPECT_TRUE(mouse.sniperHeld());
  EXPECT_EQ(mouse.dpiStage(), 1);
  mouse.ReleaseButton(kUp);
  EXPECT_FALSE(mouse.sniperHeld());
  EXPECT_EQ(mouse.dpiStage(), 1);
}

TEST(VirtualMouse, WithoutItsDriverTheDeviceDoesNotOpen) {
  CountingHost host;
  VirtualMouse mouse(host);
  mouse.SetDriverInstalled(false);
  long error = 0;
  EXPECT_FALSE(mouse.Open(&error));
  EXPECT_EQ(error, 2);
  std::array<uint8_t, 4> four{};
  EXPECT_FALSE(mouse.Control(IOCTL_QUERY_PLUG, {}, four, nullptr));
}

}  // namespace
}  // namespace q63::mouse
