// The service client against the whole service on the simulated desktop: the client
// runs on a thread of the world, so every wait and time-out is on the virtual clock.
#include "config/service_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/window.h"
#include "scenario/service_harness.h"
#include "shared/messages.h"

namespace q63::config {
namespace {

using namespace q63::platform;
using ::testing::ElementsAre;

constexpr uint32_t kDpiUp = 49;

class ServiceClientTest : public ::testing::Test {
 protected:
  // A profile whose back button (index 6) plays "H" twice.
  settings::ProfileRecord MacroProfile() {
    settings::ProfileRecord profile = h.DefaultProfile();
    settings::ButtonRecord& back = profile.button(6);
    back.setFunction(settings::Macro);
    back.setRepeatMode(settings::Count);
    back.setRepeatCount(2);
    back.setEndDelay(0);
    back.setStep(0, settings::MacroStep{'H', 0, 1});
    back.setStep(1, settings::MacroStep{'H', 0, 0});
    // The forward button (index 5) moves the DPI stage up.
    profile.button(5).setFunction(kDpiUp);
    return profile;
  }

  void StartService() {
    h.StoreSettings({MacroProfile(), h.DefaultProfile()});
    h.Start(3000);
  }

  // Runs `body` with a client on a thread of the world until it returns; false when it
  // has not returned within `limitMs` of virtual time.
  bool Client(std::function<void(ServiceClient&)> body, uint64_t limitMs = 600000) {
    uint32_t thread = h.world.Spawn("client", [this, body] {
      ServiceClient client(h.platform(), timeouts);
      body(client);
      return 0u;
    });
    return h.world.RunUntil([&] { return h.world.ThreadFinished(thread); }, limitMs);
  }

  testing::ServiceHarness h;
  ServiceClient::Timeouts timeouts;
};

TEST_F(ServiceClientTest, WithoutAServiceEveryRequestSaysSoAtOnce) {
  std::vector<RequestStatus> got;
  uint64_t took = 0;
  ASSERT_TRUE(Client([&](ServiceClient& c) {
    const uint64_t start = h.world.Now();
    uint32_t stage = 0;
    got = {c.Post(shared::MSG_APPLY_SETTINGS, 0, 255),
           c.ApplySettings(false, 255),
           c.QueryDpiStage(&stage),
           c.UploadProfile(0),
           c.StopMacros(),
           c.Quit()};
    took = h.world.Now() - start;
  }));
  EXPECT_THAT(got, ::testing::Each(RequestStatus::NotRunning));
  EXPECT_EQ(took, 0u);
  EXPECT_EQ(StatusText(RequestStatus::NotRunning),
            "service not running (start it with: systemctl --user start q63hid)");
}

TEST_F(ServiceClientTest, UploadAnswersTheProbeAndFollowsTheProgressToTheEnd) {
  StartService();
  RequestStatus status{};
  std::vector<uint32_t> percents;
  std::vector<uint64_t> times;
  ASSERT_TRUE(Client([&](ServiceClient& c) {
    status = c.UploadProfile(0, [&](uint32_t percent) {
      percents.push_back(percent);
      times.push_back(h.world.Now());
    });
  }));
  EXPECT_EQ(status, RequestStatus::Ok);
  EXPECT_THAT(percents, ElementsAre(10, 20, 40, 60, 100));
  // The service's own waits lie between the steps: the client waited them out.
  ASSERT_EQ(times.size(), 5u);
  EXPECT_GE(times[4] - times[0], 250u * 3 + 350 + 100 + 100);
  // The profile with the macro reached the mouse's memory.
  EXPECT_FALSE(h.world.mouse().macroData().empty());
}

TEST_F(ServiceClientTest, ListeningShowsButtonsPlaybackPresenceAndDpiStage) {
  StartService();
  std::vector<std::string> lines;
  uint32_t thread = h.world.Spawn("watch", [&] {
    ServiceClient client(h.platform(), timeouts);
    if (!client.Listen()) return 1u;
    // Until the mouse is removed.
    for (;;) {
      std::optional<Notification> n = client.WaitNotification(60000);
      if (!n) return 2u;
      lines.push_back(DescribeNotification(*n));
      if (n->kind == Notification::Kind::Presence && n->wParam == 0) return 0u;
    }
  });
  h.world.RunFor(100);
  h.world.mouse().PressButton(6);
  h.world.RunFor(50);
  h.world.mouse().ReleaseButton(6);
  h.world.RunFor(1000);
  h.world.mouse().SetCurrentDpiStage(2);
  h.world.mouse().PressButton(5);
  h.world.RunFor(50);
  h.world.mouse().ReleaseButton(5);
  h.world.RunFor(1000);
  h.world.mouse().Unplug();
  ASSERT_TRUE(h.world.RunUntil([&] { return h.world.ThreadFinished(thread); }, 60000));
  EXPECT_EQ(h.world.ThreadExitCode(thread), 0u);
  EXPECT_THAT(lines,
              ElementsAre("device event 0x0008", "button 6 playback started", "device event 0x0000",
                          "button 6 playback ended", "device event 0x0010", "DPI stage 2",
                          "device event 0x0000", "device event 0xFFFD", "mouse removed"));
}

TEST_F(ServiceClientTest, QueriesAndRequestsReachTheMouse) {
  StartService();
  h.world.mouse().SetCurrentDpiStage(3);
  uint32_t stage = 0;
  std::vector<RequestStatus> got;
  ASSERT_TRUE(Client([&](ServiceClient& c) {
    got.push_back(c.QueryDpiStage(&stage));
    got.push_back(c.SetLighting(2));
    got.push_back(c.SetPollingRate(1));
  }));
  EXPECT_THAT(got, ::testing::Each(RequestStatus::Ok));
  EXPECT_EQ(stage, 3u);
  EXPECT_EQ(h.world.mouse().lighting(), 2u);
  EXPECT_EQ(h.world.mouse().pollingRate(), 1u);
}

TEST_F(ServiceClientTest, QuitClosesTheService) {
  StartService();
  RequestStatus status{};
  ASSERT_TRUE(Client([&](ServiceClient& c) { status = c.Quit(); }));
  EXPECT_EQ(status, RequestStatus::Ok);
  EXPECT_TRUE(h.world.RunUntil([&] { return h.world.ThreadFinished(h.mainThread); }, 60000));
}

// Three clients: a watcher whose window is the oldest (the one the service tells), a
// second watcher, and an uploader. Each sees the upload's progress and the presses,
// whichever of them asked; when the oldest stops listening, the others go on seeing
// what the service tells, now through the next oldest.
TEST_F(ServiceClientTest, EveryClientSeesTheNotificationsWhicheverAsked) {
  StartService();
  struct Watcher {
    std::vector<std::string> lines;
    bool stop = false;
  };
  Watcher first, second;
  auto watch = [&](Watcher& w) {
    return [&] {
      ServiceClient client(h.platform(), timeouts);
      if (!client.Listen()) return 1u;
      while (!w.stop) {
        if (std::optional<Notification> n = client.WaitNotification(100)) {
          w.lines.push_back(DescribeNotification(*n));
        }
      }
      return 0u;
    };
  };
  const uint32_t firstThread = h.world.Spawn("watch 1", watch(first));
  h.world.RunFor(100);
  const uint32_t secondThread = h.world.Spawn("watch 2", watch(second));
  h.world.RunFor(100);

  RequestStatus status{};
  std::vector<uint32_t> percents;
  ASSERT_TRUE(Client([&](ServiceClient& c) {
    status = c.UploadProfile(0, [&](uint32_t percent) { percents.push_back(percent); });
  }));
  EXPECT_EQ(status, RequestStatus::Ok);
  EXPECT_THAT(percents, ElementsAre(10, 20, 40, 60, 100));
  const std::vector<std::string> upload = {"upload 10%", "upload 20%", "upload 40%", "upload 60%",
                                           "upload 100%"};
  EXPECT_EQ(first.lines, upload);
  EXPECT_EQ(second.lines, upload);

  h.world.mouse().PressButton(6);
  h.world.RunFor(50);
  h.world.mouse().ReleaseButton(6);
  h.world.RunFor(1000);
  ASSERT_GE(second.lines.size(), 6u);
  EXPECT_EQ(second.lines[5], "device event 0x0008");
  EXPECT_EQ(first.lines, second.lines);

  // The oldest goes: within the second that a subscriber waits between looks, the
  // service's notifications reach the other one directly.
  first.stop = true;
  ASSERT_TRUE(h.world.RunUntil([&] { return h.world.ThreadFinished(firstThread); }, 10000));
  h.world.RunFor(ServiceClient::kRelayCheckMs + 100);
  const size_t before = second.lines.size();
  h.world.mouse().PressButton(6);
  h.world.RunFor(50);
  h.world.mouse().ReleaseButton(6);
  h.world.RunFor(1000);
  ASSERT_GT(second.lines.size(), before);
  EXPECT_EQ(second.lines[before], "device event 0x0008");
  second.stop = true;
  ASSERT_TRUE(h.world.RunUntil([&] { return h.world.ThreadFinished(secondThread); }, 10000));
}

// An upload whose progress is still coming when the next one is asked for: what is
// left of the first does not end the second.
TEST_F(ServiceClientTest, ProgressLeftOverFromAnEarlierUploadDoesNotEndTheNext) {
  StartService();
  RequestStatus status{};
  std::vector<uint32_t> percents;
  ASSERT_TRUE(Client([&](ServiceClient& c) {
    ASSERT_TRUE(c.Listen());
    ASSERT_EQ(c.Post(shared::MSG_UPLOAD_PROFILE, 1, 0), RequestStatus::Ok);
    // The first upload has begun: its first step came.
    std::optional<Notification> n = c.WaitNotification(10000);
    ASSERT_TRUE(n && n->kind == Notification::Kind::UploadProgress && n->wParam == 10);
    status = c.UploadProfile(0, [&](uint32_t percent) { percents.push_back(percent); });
  }));
  EXPECT_EQ(status, RequestStatus::Ok);
  // Every step of the second upload, and none of the first's.
  EXPECT_THAT(percents, ElementsAre(10, 20, 40, 60, 100));
}

// A listener whose window comes after the client stopped waiting ends on its own: it
// never reaches the client, which may be gone by then.
TEST_F(ServiceClientTest, AListenerThatMissesItsStartEndsWithoutTheClient) {
  // No time at all: the client stops waiting before its listener has even started.
  timeouts.listenMs = 0;
  bool listened = true;
  ASSERT_TRUE(Client([&](ServiceClient& c) { listened = c.Listen(); }));
  EXPECT_FALSE(listened);
  h.world.RunFor(1000);
  const std::u16string cls = shared::kConfigProgramClass;
  bool found = true;
  ASSERT_TRUE(Client([&](ServiceClient&) {
    found = static_cast<bool>(h.platform().desktop.FindWindow(&cls, nullptr));
  }));
  EXPECT_FALSE(found) << "the late window was destroyed by its own thread";
  EXPECT_THAT(h.world.violations(), ::testing::IsEmpty());
}

// A window titled as the service whose thread never takes a message.
class Silent final : public Window {
 public:
  using Window::Window;
};

TEST_F(ServiceClientTest, AServiceThatDoesNotAnswerTimesOutOnTime) {
  Silent* fake = nullptr;
  h.world.Spawn("hung service", [&] {
    fake = new Silent(h.platform().desktop);
    fake->CreateEx(u"hung", shared::kMainWindowTitle);
    h.platform().clock.Sleep(3600000);
    return 0u;
  });
  timeouts.sendMs = 700;
  timeouts.longSendMs = 900;
  timeouts.progressMs = 1100;
  std::vector<std::pair<RequestStatus, uint64_t>> got;
  ASSERT_TRUE(Client([&](ServiceClient& c) {
    auto timed = [&](const std::function<RequestStatus()>& request) {
      const uint64_t start = h.world.Now();
      RequestStatus status = request();
      got.emplace_back(status, h.world.Now() - start);
    };
    uint32_t stage = 0;
    timed([&] { return c.QueryDpiStage(&stage); });
    timed([&] { return c.ApplySettings(true, 255); });
    timed([&] { return c.UploadProfile(0); });
  }));
  EXPECT_THAT(got, ElementsAre(std::pair{RequestStatus::TimedOut, uint64_t{700}},
                               std::pair{RequestStatus::TimedOut, uint64_t{900}},
                               std::pair{RequestStatus::TimedOut, uint64_t{1100}}));
  h.world.Shutdown();
  delete fake;
}

}  // namespace
}  // namespace q63::config
