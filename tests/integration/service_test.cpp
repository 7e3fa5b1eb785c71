// The real programs on the Linux backend: q63-mouse serves the virtual mouse, q63hid
// --backend linux runs the service, and this test stands in for the configuration
// program: a window of its class on the same message bus, answering the probe with 8
// and recording what the service tells it. Every program runs with Q63_HOME set to a
// fresh folder and without a display.
#include "integration/integration_support.h"

namespace q63::linux_backend::testing {
namespace {

TEST_F(ServiceTest, AButtonWithAMacroPlaysItAndTheServiceEndsOnWmClose) {
  StoreSettings();
  auto mouse = StartMouse();
  auto configProgram = StartConfigProgram();
  auto service = StartService();

  const WindowId main = ServiceWindow();
  ASSERT_TRUE(main) << service->Errors();
  ASSERT_TRUE(Eventually([&] { return DevicePlug() == 1u; })) << service->Errors();
  // The mouse was present at start: its arrival reaches the configuration program.
  ASSERT_TRUE(config_.WaitFor(shared::MSG_CFG_DEVICE_PRESENCE)) << service->Errors();
  EXPECT_EQ(Got(shared::MSG_CFG_DEVICE_PRESENCE)[0], std::make_pair(WPARAM{1}, LPARAM{8}));
  const std::string running = Show(*mouse);
  EXPECT_NE(running.find("mode: host (2)"), std::string::npos) << running;
  EXPECT_NE(running.find("filter: active"), std::string::npos) << running;
  EXPECT_NE(running.find("a service listens"), std::string::npos) << running;

  ASSERT_TRUE(mouse->Say("press back"));
  ASSERT_TRUE(config_.WaitFor(shared::MSG_CFG_PLAYBACK, 2)) << service->Errors();
  ASSERT_TRUE(mouse->Say("release back"));
  ASSERT_TRUE(config_.WaitFor(shared::MSG_CFG_DEVICE_EVENT, 3)) << service->Errors();
  // Every event code in order: the mouse present, the back button (bit 3) down and up;
  // and the macro's start and end.
  std::vector<WPARAM> codes;
  for (const auto& [code, zero] : Got(shared::MSG_CFG_DEVICE_EVENT)) codes.push_back(code);
  EXPECT_EQ(codes, (std::vector<WPARAM>{driver::EVENT_DEVICE_PRESENT, 0x08, 0x00}));
  auto playback = Got(shared::MSG_CFG_PLAYBACK);
  ASSERT_EQ(playback.size(), 2u);
  EXPECT_EQ(playback[0], std::make_pair(WPARAM{6}, LPARAM{1}));
  EXPECT_EQ(playback[1], std::make_pair(WPARAM{6}, LPARAM{0}));

  ASSERT_TRUE(desktop_.PostMessage(main, WM_CLOSE, 0, 0));
  EXPECT_EQ(service->Wait(), 0) << service->Errors();
  EXPECT_FALSE(desktop_.IsWindow(main));
  const std::string after = Show(*mouse);
  EXPECT_NE(after.find("mode: on-board (1)"), std::string::npos) << after;
  EXPECT_NE(after.find("driver: closed"), std::string::npos) << after;
  EXPECT_NE(after.find("1 releases"), std::string::npos) << after;
  EXPECT_TRUE(mouse->Say("quit"));
  EXPECT_EQ(mouse->Wait(), 0) << mouse->Errors();
}

TEST_F(ServiceTest, ASecondInstanceEndsAtOnceAndTouchesNothing) {
  auto mouse = StartMouse();
  auto first = StartService("first");
  const WindowId main = ServiceWindow();
  ASSERT_TRUE(main) << first->Errors();
  ASSERT_TRUE(Eventually([&] { return DevicePlug() == 1u; }));

  auto second = StartService("second");
  EXPECT_EQ(second->Wait(), 0) << second->Errors();
  EXPECT_TRUE(Contains(second->Errors(), "another instance of the service already runs"))
      << second->Errors();
  EXPECT_TRUE(first->running());
  EXPECT_EQ(ServiceWindow(), main) << "still the first instance's window";

  ASSERT_TRUE(desktop_.PostMessage(main, WM_CLOSE, 0, 0));
  EXPECT_EQ(first->Wait(), 0) << first->Errors();
}

TEST_F(ServiceTest, AMouseArrivingLaterAndSessionLocksAreFollowed) {
  auto configProgram = StartConfigProgram();
  auto service = StartService();
  ASSERT_TRUE(ServiceWindow()) << service->Errors();
  // No device at start: nothing is written about it.
  EXPECT_FALSE(DevicePlug().has_value());

  // The driver's socket appears: a device change, and the service opens the device.
  auto mouse = StartMouse();
  ASSERT_TRUE(config_.WaitFor(shared::MSG_CFG_DEVICE_PRESENCE)) << service->Errors();
  EXPECT_EQ(Got(shared::MSG_CFG_DEVICE_PRESENCE)[0].first, 1u);

  // The session is locked: the service lets go of the device; unlocked: it takes it
  // again and hears the mouse present once more.
  EXPECT_EQ(client_.desktop().BroadcastSessionEvent(WTS_SESSION_LOCK), 1);
  ASSERT_TRUE(Eventually([&] { return Show(*mouse).find("driver: closed") != std::string::npos; }))
      << service->Errors();
  EXPECT_EQ(client_.desktop().BroadcastSessionEvent(WTS_SESSION_UNLOCK), 1);
  ASSERT_TRUE(Eventually([&] {
    return Show(*mouse).find("driver: open, a service listens") != std::string::npos;
  })) << service->Errors();
  // Its events reach the service again.
  ASSERT_TRUE(mouse->Say("click back"));
  ASSERT_TRUE(Eventually([&] {
    for (const auto& [code, zero] : Got(shared::MSG_CFG_DEVICE_EVENT)) {
      if (code == 0x08) return true;
    }
    return false;
  })) << service->Errors();

  // The end of the session: SIGTERM closes the window as WM_CLOSE does.
  ASSERT_EQ(kill(service->pid(), SIGTERM), 0);
  EXPECT_EQ(service->Wait(), 0) << service->Errors();
  const std::string after = Show(*mouse);
  EXPECT_NE(after.find("mode: on-board (1)"), std::string::npos) << after;
  EXPECT_NE(after.find("driver: closed"), std::string::npos) << after;
}

}  // namespace
}  // namespace q63::linux_backend::testing
