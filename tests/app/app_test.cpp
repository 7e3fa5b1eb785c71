// The service shell on the simulated desktop: start-up with the mouse present, absent
// and unplugged, shutdown, the single-instance rule, the cancel message and the probe
// that guards every notification to the configuration program.
#include "app/orvane_hid.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/driver_protocol.h"
#include "platform/session_end.h"
#include "scenario/service_harness.h"
#include "shared/service_messages.h"

namespace q63::app {
namespace {

using namespace q63::platform;
using namespace q63::shared;
using q63::testing::ServiceHarness;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

const std::u16string kHookLibrary = u"C:\\Program Files\\Velmora\\Q63\\Travik.dll";
const char kTrayStart[] = "shell open \"C:\\Program Files\\Velmora\\Q63\\VelmTra.exe\" show=5";
const char kOpenDriver[] = "driver open \\\\.\\VELQ63 handle=0x90";
const char kPresentPosted[] = "post \"VelmoraGamingDeviceQ63Hid\" 2027 w=0xFFFE l=0x0";
const std::u16string kSettingsKey(settings::kSettingsKey);

// What start-up and shutdown do, in order: windows and threads, the driver, the
// registry, programs, timers and the hook library.
const std::initializer_list<std::string_view> kShellCategories = {
    "window", "thread", "session", "driver",  "ioctl", "report",
    "reg",    "shell",  "timer",   "library", "post",  "osd"};

// The entries up to the hook's start, the last step of the window's creation.
std::vector<std::string> CreationPart(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const std::string& t : texts) {
    out.push_back(t);
    if (t.starts_with("library call SetHookStatus")) break;
  }
  return out;
}

size_t CountOf(const std::vector<std::string>& texts, std::string_view prefix) {
  return static_cast<size_t>(std::count_if(
      texts.begin(), texts.end(), [&](const std::string& t) { return t.starts_with(prefix); }));
}

class ShellTest : public ::testing::Test {
 protected:
  ServiceHarness h;
  void SetUp() override {
    h.StoreSettings({h.DefaultProfile()});
    h.world.AddLibrary(kHookLibrary, {"installhook", "removehook", "SetHookStatus"});
  }
  // MSG_CFG_PLAYBACK notifications the configuration program received.
  static std::vector<std::pair<uint64_t, int64_t>> PlaybackNotes(const sim::Companion& config) {
    std::vector<std::pair<uint64_t, int64_t>> out;
    for (const auto& m : config.Received(MSG_CFG_PLAYBACK)) out.emplace_back(m.wParam, m.lParam);
    return out;
  }
};

// ---------------------------------------------------------------- start-up

TEST_F(ShellTest, StartWithTheMousePresentOpensSetsUpAndLaunchesTheTrayTwice) {
  h.Start();
  EXPECT_THAT(
      CreationPart(h.Texts(kShellCategories)),
      ElementsAre("window create class=\"Q63HidMainWindow\" "
                  "title=\"VelmoraGamingDeviceQ63Hid\"",
                  "thread create t2",  // playback
                  "thread create t3",  // event reader
                  "window create class=\"Q63DriverWindow\" title=\"UniversalMouseDriver\"",
                  "session register \"UniversalMouseDriver\"", kOpenDriver,
                  "ioctl IOCTL_QUERY_PLUG -> 1", kPresentPosted, "ioctl IOCTL_REGISTER_EVENT",
                  "report CMD_SET_MODE value=2 store=0",
                  "ioctl IOCTL_SET_FILTER active mask=0xFFE0", "ioctl IOCTL_QUERY_PLUG -> 1",
                  "reg set SOFTWARE\\Velmora\\GamingDevice\\Q63 DevicePlug REG_DWORD 1",
                  "ioctl IOCTL_QUERY_PLUG -> 1", kTrayStart,
                  "timer set \"VelmoraGamingDeviceQ63Hid\" id=1 period=2000",
                  "library load \"C:\\Program Files\\Velmora\\Q63\\Travik.dll\"",
                  "library call installhook(0x10010)", "library call SetHookStatus(0x1)"));
  EXPECT_EQ(h.world.FindWindowByTitle(kMainWindowTitle).value, 0x10010u);
  // Nothing of a profile goes to the mouse during creation; the queued presence
  // event completes the set-up once the window exists.
  EXPECT_EQ(h.service->plugged(), 0);
  h.world.RunFor(3000);
  auto texts = h.Texts(kShellCategories);
  EXPECT_EQ(CountOf(texts, "ioctl IOCTL_QUERY_PLUG"), 3u);
  EXPECT_EQ(CountOf(texts, kTrayStart), 2u);
  EXPECT_EQ(h.service->plugged(), 1);
  EXPECT_EQ(h.world.registry().GetDword(kSettingsKey, u"DevicePlug"), 1u);
  EXPECT_EQ(h.world.mouse().mode(), driver::DEVICE_MODE_HOST);
  EXPECT_THAT(h.world.violations(), IsEmpty());
}

TEST_F(ShellTest, StartInOnboardModeHandsTheButtonsToTheMouse) {
  h.StoreSettings({h.DefaultProfile()}, /*onboardMode=*/1);
  h.Start();
  auto texts = h.Texts({"report", "ioctl"});
  ASSERT_GE(texts.size(), 4u);
  EXPECT_EQ(texts[2], "report CMD_SET_MODE value=1 store=0");
  EXPECT_EQ(texts[3], "ioctl IOCTL_SET_FILTER inactive");
  EXPECT_EQ(h.service->reports.lastDeviceMode(), driver::DEVICE_MODE_ONBOARD);
}

TEST_F(ShellTest, StartWithoutTheDriverRunsOnWithoutTimerModeOrPlugState) {
  h.world.mouse().SetDriverInstalled(false);
  // Settings as an earlier run left them ("config" among them, so nothing is created).
  h.world.registry().Put(kSettingsKey, u"config", REG_BINARY,
                         std::vector<uint8_t>(settings::ConfigurationRecord::kSize));
  h.world.registry().PutDword(kSettingsKey, u"DevicePlug", 7);
  h.Start(10000);
  EXPECT_THAT(h.Texts(kShellCategories),
              ElementsAre("window create class=\"Q63HidMainWindow\" "
                          "title=\"VelmoraGamingDeviceQ63Hid\"",
                          "thread create t2", "thread create t3",
                          "window create class=\"Q63DriverWindow\" title=\"UniversalMouseDriver\"",
                          "session register \"UniversalMouseDriver\"",
                          "driver open \\\\.\\VELQ63 failed error=2",
                          "library load \"C:\\Program Files\\Velmora\\Q63\\Travik.dll\"",
                          "library call installhook(0x10010)", "library call SetHookStatus(0x1)"));
  // Neither the mode nor the filter was remembered, and "DevicePlug" kept its value.
  EXPECT_EQ(h.service->reports.lastDeviceMode(), driver::DEVICE_MODE_HOST);
  EXPECT_EQ(h.service->channel.savedFilter(), (std::array<uint8_t, driver::kFilterBlockSize>{}));
  EXPECT_EQ(h.world.registry().GetDword(kSettingsKey, u"DevicePlug"), 7u);
  EXPECT_EQ(h.service->plugged(), 0);

  // The driver shows up: the device change opens it, and the presence it reports
  // starts the timer and writes the plug state.
  h.world.mouse().SetDriverInstalled(true);
  size_t mark = h.Mark();
  h.world.DeviceChangeBroadcast();
  h.world.RunFor(3000);
  auto later = h.Texts(kShellCategories, mark);
  EXPECT_THAT(later, Contains("timer set \"VelmoraGamingDeviceQ63Hid\" id=1 period=2000"));
  EXPECT_EQ(h.world.registry().GetDword(kSettingsKey, u"DevicePlug"), 1u);
  EXPECT_EQ(h.service->plugged(), 1);
}

TEST_F(ShellTest, StartWithTheMouseUnpluggedStartsTheTimerButNotTheTray) {
  h.world.mouse().Unplug();
  h.Start(5000);
  auto texts = h.Texts(kShellCategories);
  EXPECT_THAT(
      CreationPart(texts),
      ElementsAre(
          "window create class=\"Q63HidMainWindow\" "
          "title=\"VelmoraGamingDeviceQ63Hid\"",
          "thread create t2", "thread create t3",
          "window create class=\"Q63DriverWindow\" title=\"UniversalMouseDriver\"",
          "session register \"UniversalMouseDriver\"", kOpenDriver, "ioctl IOCTL_QUERY_PLUG -> 0",
          "ioctl IOCTL_REGISTER_EVENT", "report CMD_SET_MODE value=2 store=0",
          "ioctl IOCTL_SET_FILTER active mask=0xFFE0", "ioctl IOCTL_QUERY_PLUG -> 0",
          "reg set SOFTWARE\\Velmora\\GamingDevice\\Q63 DevicePlug REG_DWORD 0",
          "ioctl IOCTL_QUERY_PLUG -> 0", "timer set \"VelmoraGamingDeviceQ63Hid\" id=1 period=2000",
          "library load \"C:\\Program Files\\Velmora\\Q63\\Travik.dll\"",
          "library call installhook(0x10010)", "library call SetHookStatus(0x1)"));
  EXPECT_EQ(CountOf(texts, "shell"), 0u);
  EXPECT_EQ(h.service->plugged(), 0);

  // The mouse is plugged in: its presence report completes the set-up.
  h.world.mouse().Plug();
  h.world.RunFor(3000);
  EXPECT_EQ(h.service->plugged(), 1);
  EXPECT_EQ(CountOf(h.Texts({"shell"}), kTrayStart), 1u);
  EXPECT_EQ(h.world.registry().GetDword(kSettingsKey, u"DevicePlug"), 1u);
}

TEST_F(ShellTest, RefusedEventRegistrationLeavesTheQueuedPresenceToTheDispatch) {
  h.world.mouse().SetRegisterFails(true);
  h.Start();
  // The handle is closed without a release; mode, filter, plug state, tray and timer
  // are left out as for a driver that did not open.
  EXPECT_THAT(CreationPart(h.Texts(kShellCategories)),
              ElementsAre("window create class=\"Q63HidMainWindow\" "
                          "title=\"VelmoraGamingDeviceQ63Hid\"",
                          "thread create t2", "thread create t3",
                          "window create class=\"Q63DriverWindow\" title=\"UniversalMouseDriver\"",
                          "session register \"UniversalMouseDriver\"", kOpenDriver,
                          "ioctl IOCTL_QUERY_PLUG -> 1", kPresentPosted,
                          "ioctl IOCTL_REGISTER_EVENT failed", "driver close handle=0x90",
                          "library load \"C:\\Program Files\\Velmora\\Q63\\Travik.dll\"",
                          "library call installhook(0x10010)", "library call SetHookStatus(0x1)"));
  EXPECT_FALSE(h.service->channel.HasDevice());
  // The presence event is still dispatched; it finds no device and sends nothing.
  size_t mark = h.Mark();
  h.world.RunFor(3000);
  EXPECT_THAT(h.Texts({"driver", "ioctl", "report", "query"}, mark), IsEmpty());
  EXPECT_THAT(h.world.violations(), IsEmpty());
}

// ---------------------------------------------------------------- end of session, power

TEST_F(ShellTest, TheEndOfTheSessionRunsTheShutdownBeforeTheProcessIsEnded) {
  h.Start(3000);
  // Asked whether the session may end: yes, and nothing else happens.
  EXPECT_EQ(h.world.SendFromOutside(h.MainWindow(), WM_QUERYENDSESSION, 0, 0, 1000),
            std::optional<LRESULT>(1));
  // An end that was called off changes nothing either.
  EXPECT_TRUE(h.world.SendFromOutside(h.MainWindow(), WM_ENDSESSION, 0, 0, 1000).has_value());
  h.world.RunFor(100);
  EXPECT_FALSE(h.world.ThreadFinished(h.mainThread));
  EXPECT_EQ(h.world.mouse().mode(), driver::DEVICE_MODE_HOST);

  // The session ends: by the time the message is answered the mouse is back in its
  // on-board mode and the driver released and closed.
  size_t mark = h.Mark();
  ASSERT_TRUE(h.world.SendFromOutside(h.MainWindow(), WM_ENDSESSION, 1, 0, 1000).has_value());
  EXPECT_EQ(h.world.mouse().mode(), driver::DEVICE_MODE_ONBOARD);
  EXPECT_FALSE(h.world.mouse().open());
  EXPECT_EQ(h.world.mouse().releaseCount(), 1u);
  EXPECT_THAT(h.Texts({"report", "ioctl", "driver"}, mark),
              ElementsAre("report CMD_SET_MODE value=1 store=0", "ioctl IOCTL_READ_EVENT -> none",
                          "ioctl IOCTL_RELEASE", "driver close handle=0x90"));
  ASSERT_TRUE(h.world.RunUntil([&] { return h.world.ThreadFinished(h.mainThread); }, 10000));
  EXPECT_EQ(h.exitCode, 0);
  EXPECT_THAT(h.world.logLines(), Contains("info: the session ends"));
  EXPECT_THAT(h.world.violations(), IsEmpty());
}

TEST_F(ShellTest, SuspendHandsTheMouseBackAndResumeTakesItAgain) {
  settings::ProfileRecord p = h.DefaultProfile();
  p.button(1).setFunction(settings::Left);
  h.StoreSettings({p});
  h.Start(3000);
  h.world.mouse().PressButton(1);  // the service holds the left button down
  h.world.RunFor(100);
  size_t mark = h.Mark();
  EXPECT_TRUE(h.world.SendFromOutside(h.MainWindow(), WM_POWERBROADCAST, PBT_APMSUSPEND, 0, 1000));
  EXPECT_THAT(h.Texts({"mouse-input"}, mark), ElementsAre("mouse-input flags=0x4 data=0"));
  EXPECT_EQ(h.world.mouse().mode(), driver::DEVICE_MODE_ONBOARD);
  EXPECT_FALSE(h.world.mouse().open());
  EXPECT_EQ(h.world.mouse().releaseCount(), 1u);
  // A second suspend notice finds nothing left to do.
  mark = h.Mark();
  h.world.SendFromOutside(h.MainWindow(), WM_POWERBROADCAST, PBT_APMSUSPEND, 0, 1000);
  EXPECT_THAT(h.Texts({"report", "ioctl", "driver"}, mark), IsEmpty());
  h.world.RunFor(3000);
  EXPECT_FALSE(h.world.ThreadFinished(h.mainThread));

  // Resume: the driver opens again and the mouse goes back to host mode.
  h.world.SendFromOutside(h.MainWindow(), WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC, 0, 1000);
  h.world.RunFor(3000);
  EXPECT_TRUE(h.world.mouse().open());
  EXPECT_EQ(h.world.mouse().mode(), driver::DEVICE_MODE_HOST);
  EXPECT_EQ(h.service->reports.lastDeviceMode(), driver::DEVICE_MODE_HOST);
  EXPECT_THAT(h.world.logLines(),
              Contains("info: the system suspends: the mouse gets its buttons back"));
  ASSERT_TRUE(h.Close());
  EXPECT_EQ(h.world.mouse().mode(), driver::DEVICE_MODE_ONBOARD);
  EXPECT_THAT(h.world.violations(), IsEmpty());
}

// At log-on the terminal service may not take the registration yet: it is tried
// again every two seconds, and the session is followed once it is taken.
TEST_F(ShellTest, ARefusedSessionRegistrationIsTriedAgain) {
  h.world.FailSessionRegistrations(2);
  h.Start(5000);
  EXPECT_THAT(h.Texts({"session"}), ElementsAre("session register \"UniversalMouseDriver\" failed",
                                                "session register \"UniversalMouseDriver\" failed",
                                                "session register \"UniversalMouseDriver\""));
  EXPECT_TRUE(h.service->channel.sessionRegistered());
  EXPECT_THAT(h.world.logLines(),
              Contains("warning: cannot register for session notifications: trying again "
                       "every 2 seconds"));
  EXPECT_THAT(h.world.logLines(),
              Contains("info: registered for session notifications after 2 retries"));
  h.world.SessionChange(WTS_SESSION_LOCK);
  h.world.RunFor(100);
  EXPECT_FALSE(h.world.mouse().open());
  // The retry timer is gone: nothing more is tried.
  size_t mark = h.Mark();
  h.world.RunFor(10000);
  EXPECT_THAT(h.Texts({"session"}, mark), IsEmpty());
  ASSERT_TRUE(h.Close());
}

TEST_F(ShellTest, ASessionRegistrationRefusedForAMinuteIsGivenUpAndSaidSo) {
  h.world.FailSessionRegistrations(1000);
  h.Start(120000);
  EXPECT_EQ(CountOf(h.Texts({"session"}), "session register"),
            static_cast<size_t>(device::CUSBDriver::kSessionRetryLimit) + 1);
  EXPECT_THAT(h.world.logLines(),
              Contains("error: gave up registering for session notifications: locking and "
                       "unlocking the session are not followed"));
  EXPECT_FALSE(h.service->channel.sessionRegistered());
  // The service runs on without it and still shuts down in order.
  ASSERT_TRUE(h.Close());
  EXPECT_EQ(h.world.mouse().mode(), driver::DEVICE_MODE_ONBOARD);
}

// ---------------------------------------------------------------- shutdown

TEST_F(ShellTest, CloseRunsTheShutdownInOrderAndLeavesTheMouseOnboard) {
  h.world.StartOsd();
  h.Start(3000);
  const ThreadId playback{h.service->playback.playbackThreadId.load()};
  size_t mark = h.Mark();
  const uint64_t closedAt = h.world.Now();
  ASSERT_TRUE(h.Close());
  EXPECT_THAT(
      h.Texts(kShellCategories, mark),
      ElementsAre("post \"VelmoraGamingDeviceQ63Hid\" 16 w=0x0 l=0x0",
                  "window destroy \"VelmoraGamingDeviceQ63Hid\"", "library call SetHookStatus(0x0)",
                  "library call removehook()",
                  "library free \"C:\\Program Files\\Velmora\\Q63\\Travik.dll\"",
                  "report CMD_SET_MODE value=1 store=0",
                  "timer kill \"VelmoraGamingDeviceQ63Hid\" id=1", "osd post 16 w=0 l=0",
                  "session unregister \"UniversalMouseDriver\"",
                  // The woken reader reads once while the device is open, then leaves.
                  "ioctl IOCTL_READ_EVENT -> none", "window destroy \"UniversalMouseDriver\"",
                  "ioctl IOCTL_RELEASE", "driver close handle=0x90"));
  EXPECT_EQ(h.exitCode, 0);
  EXPECT_EQ(h.world.mouse().mode(), driver::DEVICE_MODE_ONBOARD);
  EXPECT_FALSE(h.world.mouse().open());
  EXPECT_EQ(h.world.mouse().releaseCount(), 1u);
  EXPECT_FALSE(h.service->channel.HasDevice());
  EXPECT_EQ(h.world.FindCompanion("osd"), nullptr);
  // The reader had left, so the channel did not sit out its 500 ms of grace.
  EXPECT_TRUE(h.world.ThreadFinished(h.service->channel.readerThreadId().value));
  for (const sim::JournalEntry& e : h.world.journal().Entries()) {
    if (e.text == "IOCTL_RELEASE") {
      EXPECT_EQ(e.time, closedAt);
    }
  }
  // The playback thread is left to end with the process.
  EXPECT_FALSE(h.world.ThreadFinished(playback.value));
  EXPECT_THAT(h.world.violations(), IsEmpty());
}

TEST_F(ShellTest, CloseWithoutADeviceStillRemembersOnboardMode) {
  h.world.mouse().SetDriverInstalled(false);
  h.Start(100);
  size_t mark = h.Mark();
  ASSERT_TRUE(h.Close());
  auto texts = h.Texts({"driver", "ioctl", "report"}, mark);
  EXPECT_THAT(texts, IsEmpty());
  EXPECT_EQ(h.service->reports.lastDeviceMode(), driver::DEVICE_MODE_ONBOARD);
  EXPECT_THAT(h.Texts({"timer"}, mark),
              ElementsAre("timer kill \"VelmoraGamingDeviceQ63Hid\" id=1 (not set)"));
  EXPECT_EQ(h.exitCode, 0);
}

TEST_F(ShellTest, ASentCloseEndsTheServiceAndASecondStartRuns) {
  h.Start(3000);
  // Sent, not posted: the close runs inside the main thread's GetMessage.
  ASSERT_TRUE(h.world.SendFromOutside(h.MainWindow(), WM_CLOSE, 0, 0, 1000).has_value());
  ASSERT_TRUE(h.world.RunUntil([&] { return h.world.ThreadFinished(h.mainThread); }, 10000));
  EXPECT_EQ(h.exitCode, 0);
  EXPECT_FALSE(h.app->instanceMutex);
  EXPECT_FALSE(h.world.mouse().open());

  // The instance is free again: a new start creates its window and opens the mouse.
  auto service = std::make_unique<Service>(h.platform());
  auto second = std::make_unique<COrvaneHidApp>(h.platform(), *service);
  uint32_t main = h.world.Spawn("main2", [&] { return static_cast<uint32_t>(second->Run()); });
  h.world.RunFor(3000);
  EXPECT_TRUE(h.MainWindow());
  EXPECT_TRUE(second->instanceMutex);
  EXPECT_TRUE(h.world.mouse().open());
  h.world.PostFromOutside(h.MainWindow(), WM_CLOSE, 0, 0);
  EXPECT_TRUE(h.world.RunUntil([&] { return h.world.ThreadFinished(main); }, 10000));
  h.world.Shutdown();
}

// Creation and destruction messages that another program sends: a second WM_CREATE
// starts nothing (no second playback thread, no second driver open), and a WM_DESTROY
// ends the service as a close does, its shutdown run once, with nothing left open.
TEST_F(ShellTest, CreationAndDestroyMessagesFromOutsideStartNothingTwiceAndEndTheServiceWhole) {
  for (const bool sent : {false, true}) {
    SCOPED_TRACE(sent ? "sent" : "posted");
    ServiceHarness run;
    run.StoreSettings({run.DefaultProfile()});
    run.Start(3000);
    auto deliver = [&](uint32_t message) {
      if (sent) {
        ASSERT_TRUE(run.world.SendFromOutside(run.MainWindow(), message, 0, 0, 1000));
      } else {
        ASSERT_TRUE(run.world.PostFromOutside(run.MainWindow(), message, 0, 0));
      }
    };
    const auto started = run.Texts({"thread", "driver"});
    deliver(WM_CREATE);
    run.world.RunFor(3000);
    EXPECT_EQ(run.Texts({"thread", "driver"}), started);
    ASSERT_TRUE(run.MainWindow());

    deliver(WM_DESTROY);
    ASSERT_TRUE(
        run.world.RunUntil([&] { return run.world.ThreadFinished(run.mainThread); }, 10000));
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_FALSE(run.MainWindow());
    EXPECT_FALSE(run.app->instanceMutex);
    EXPECT_FALSE(run.world.mouse().open());
    EXPECT_EQ(run.world.mouse().mode(), driver::DEVICE_MODE_ONBOARD);
    EXPECT_EQ(CountOf(run.Texts({"report"}), "report CMD_SET_MODE value=1"), 1u);
    EXPECT_THAT(run.world.violations(), IsEmpty());
  }
}

// The DPI switch holds the settings lock while it waits for the configuration
// program's answer; a WM_CLOSE sent to the main window is handled inside that wait
// and destroys the window. The hold still leaves a lock that exists.
TEST_F(ShellTest, ACloseSentDuringTheDpiProbeLeavesTheSettingsLockIntact) {
  sim::Companion& config = h.world.StartConfigProgram(8);
  int probes = -1;  // counted from the press
  config.handler = [&](const sim::ReceivedMessage& m) -> LRESULT {
    if (m.message != MSG_CFG_PROBE) return 0;
    // The second probe after the press is the DPI stage's, inside the hold.
    if (probes >= 0 && ++probes == 2) {
      h.platform().desktop.SendMessage(h.MainWindow(), WM_CLOSE, 0, 0);
    }
    return 8;
  };
  h.Start(3000);
  probes = 0;
  h.world.mouse().PressButton(3);  // DPI up: the stage is read and reported
  ASSERT_TRUE(h.world.RunUntil([&] { return h.world.ThreadFinished(h.mainThread); }, 10000));
  EXPECT_EQ(probes, 2);
  EXPECT_EQ(h.exitCode, 0);
  EXPECT_FALSE(h.service->settingsLock.exists());
  EXPECT_THAT(h.world.violations(), IsEmpty());
}

// A key repeating and a mouse button held by the service when it closes: both are
// released, and nothing plays after.
TEST_F(ShellTest, CloseReleasesWhatTheServiceHoldsDown) {
  settings::ProfileRecord p = h.DefaultProfile();
  p.button(3).setFunction(settings::Key);
  p.button(3).setStep(0, settings::MacroStep{'A', 0, 1});
  p.button(1).setFunction(settings::Left);
  h.StoreSettings({p});
  h.Start(3000);
  h.world.mouse().PressButton(3);
  h.world.mouse().PressButton(1);
  h.world.RunFor(1000);
  size_t mark = h.Mark();
  ASSERT_TRUE(h.Close());
  h.world.RunFor(1000);
  EXPECT_THAT(h.Texts({"mouse-input"}, mark), ElementsAre("mouse-input flags=0x4 data=0"));
  std::vector<std::string> keys = h.Texts({"key"}, mark);
  ASSERT_FALSE(keys.empty());
  EXPECT_LE(keys.size(), 2u);
  EXPECT_EQ(keys.back(), "key vk=0x41 scan=0x1E flags=2");
}

TEST_F(ShellTest, DisableTrayKeepsTheTrayProgramFromStarting) {
  h.world.registry().PutDword(std::u16string(settings::kVendorKey), u"DisableTray", 1);
  h.Start(3000);
  const std::u16string uninstall = u"VELMORA_UNINSTALL_MESSAGE";
  h.world.SendFromOutside(h.MainWindow(), h.platform().desktop.RegisterWindowMessage(uninstall), 0,
                          0);
  EXPECT_EQ(CountOf(h.Texts({"shell"}), "shell open"), 0u);
  EXPECT_EQ(h.service->plugged(), 1);  // the arrival ran, without the tray
}

TEST(Shell, AHookLibraryWithoutSetHookStatusIsInstalledAndRemoved) {
  ServiceHarness h;
  h.StoreSettings({h.DefaultProfile()});
  h.world.AddLibrary(kHookLibrary, {"installhook", "removehook"});
  h.Start(3000);
  ASSERT_TRUE(h.Close());
  EXPECT_THAT(h.Texts({"library"}),
              ElementsAre("library load \"C:\\Program Files\\Velmora\\Q63\\Travik.dll\"",
                          "library call installhook(0x10010)", "library call removehook()",
                          "library free \"C:\\Program Files\\Velmora\\Q63\\Travik.dll\""));
  EXPECT_THAT(h.world.violations(), IsEmpty());
}

// ---------------------------------------------------------------- single instance

TEST_F(ShellTest, ASecondInstanceEndsAtOnceAndTouchesNothing) {
  h.world.HoldMutex(kInstanceMutex);
  h.world.registry().DeleteKey(kSettingsKey);
  h.Start(5000);
  EXPECT_TRUE(h.world.ThreadFinished(h.mainThread));
  EXPECT_EQ(h.exitCode, 0);
  EXPECT_THAT(h.Texts({}), IsEmpty());
  EXPECT_FALSE(h.MainWindow());
  EXPECT_FALSE(h.world.registry().KeyExists(kSettingsKey));
  EXPECT_FALSE(h.world.mouse().open());
  EXPECT_FALSE(h.app->instanceMutex);
}

// ---------------------------------------------------------------- cancel message

struct Flags {
  std::vector<int> held;
  std::vector<int> running;
};

void SetFlags(shared::PlaybackState& state, const Flags& flags) {
  for (int b : flags.held) state.buttonHeld[b] = 1;
  for (int b : flags.running) state.macroRunning[b] = 1;
}

int SetCount(const shared::PlaybackState& state) {
  int n = 0;
  for (size_t b = 0; b < settings::kButtonCount; ++b)
    n += state.buttonHeld[b] + state.macroRunning[b];
  return n;
}

TEST_F(ShellTest, CancelNotifiesEachClearedFlagInButtonOrderHeldFirst) {
  h.world.StartConfigProgram(8);
  h.Start(3000);
  // Button 2 runs a Count macro, button 5 is held, button 4 is both held and running.
  SetFlags(h.service->playback, {{5, 4}, {2, 4}});
  size_t mark = h.Mark();
  EXPECT_EQ(h.world.SendFromOutside(h.MainWindow(), MSG_CANCEL_PLAYBACK, 3, 0x80), 1);
  EXPECT_THAT(h.Texts({"config"}, mark),
              ElementsAre("config send 1801 w=0 l=0 -> 8", "config post 2053 w=2 l=0",
                          "config send 1801 w=0 l=0 -> 8", "config post 2053 w=4 l=0",
                          "config send 1801 w=0 l=0 -> 8", "config post 2053 w=4 l=0",
                          "config send 1801 w=0 l=0 -> 8", "config post 2053 w=5 l=0"));
  EXPECT_EQ(SetCount(h.service->playback), 0);
}

TEST_F(ShellTest, CancelWithOtherParametersChangesNothing) {
  h.world.StartConfigProgram(8);
  h.Start(3000);
  struct Case {
    WPARAM wParam;
    LPARAM lParam;
  };
  for (Case c :
       {Case{3, 0}, Case{2, 0x80}, Case{3, 0x7F}, Case{0, 0}, Case{4, 0x80}, Case{0x103, 0x80}}) {
    SCOPED_TRACE(::testing::Message() << "wParam " << c.wParam << " lParam " << c.lParam);
    SetFlags(h.service->playback, {{1, 6}, {6, 8}});
    size_t mark = h.Mark();
    EXPECT_EQ(h.world.SendFromOutside(h.MainWindow(), MSG_CANCEL_PLAYBACK, c.wParam, c.lParam), 1);
    EXPECT_THAT(h.Texts({"config"}, mark), IsEmpty());
    EXPECT_EQ(SetCount(h.service->playback), 4);
  }
  // Any other bits beside 0x80 do not matter.
  size_t mark = h.Mark();
  EXPECT_EQ(h.world.SendFromOutside(h.MainWindow(), MSG_CANCEL_PLAYBACK, 3, 0x1C0), 1);
  EXPECT_EQ(SetCount(h.service->playback), 0);
  EXPECT_EQ(CountOf(h.Texts({"config"}, mark), "config post 2053"), 4u);
}

TEST_F(ShellTest, CancelEndsAHeldToggleMacroAfterItsPass) {
  sim::Companion& config = h.world.StartConfigProgram(8);
  settings::ProfileRecord profile = h.DefaultProfile();
  settings::ButtonRecord& back = profile.button(6);
  back.setFunction(settings::Macro);
  back.setRepeatMode(settings::Toggle);
  back.setStep(0, {'A', 0, 1});
  back.setStep(1, {255, 0, 100});
  back.setStep(2, {'A', 0, 0});
  h.StoreSettings({profile});
  h.Start(3000);
  h.world.mouse().PressButton(6);  // held down, and the macro repeats
  h.world.RunFor(1000);
  ASSERT_EQ(h.service->playback.macroRunning[6].load(), 1);
  ASSERT_EQ(h.service->playback.buttonHeld[6].load(), 1);
  config.received.clear();

  EXPECT_EQ(h.world.SendFromOutside(h.MainWindow(), MSG_CANCEL_PLAYBACK, 3, 0x80), 1);
  // Two notifications for the button, the held one first (both read 6, 0), then the
  // playback thread's own end of the macro once its pass is over.
  h.world.RunFor(500);
  EXPECT_THAT(PlaybackNotes(config),
              ElementsAre(std::pair<uint64_t, int64_t>{6, 0}, std::pair<uint64_t, int64_t>{6, 0},
                          std::pair<uint64_t, int64_t>{6, 0}));
  size_t mark = h.Mark();
  h.world.RunFor(2000);
  EXPECT_THAT(h.Texts({"key"}, mark), IsEmpty());
}

// ---------------------------------------------------------------- the probe

TEST_F(ShellTest, WithoutAConfigurationProgramNotificationsAreDroppedAndFlagsStillClear) {
  h.Start(3000);
  SetFlags(h.service->playback, {{3}, {7}});
  size_t mark = h.Mark();
  EXPECT_EQ(h.world.SendFromOutside(h.MainWindow(), MSG_CANCEL_PLAYBACK, 3, 0x80), 1);
  EXPECT_EQ(SetCount(h.service->playback), 0);
  EXPECT_THAT(h.Texts({"config", "post", "send"}, mark),
              ElementsAre("send \"VelmoraGamingDeviceQ63Hid\" 1034 w=0x3 l=0x80"));
}

TEST_F(ShellTest, AConfigurationProgramThatDoesNotAnswerEightGetsOnlyProbes) {
  sim::Companion& config = h.world.StartConfigProgram(0);
  h.Start(3000);
  SetFlags(h.service->playback, {{3}, {7}});
  config.received.clear();
  EXPECT_EQ(h.world.SendFromOutside(h.MainWindow(), MSG_CANCEL_PLAYBACK, 3, 0x80), 1);
  ASSERT_EQ(config.received.size(), 2u);
  for (const auto& m : config.received) {
    EXPECT_EQ(m.message, MSG_CFG_PROBE);
    EXPECT_TRUE(m.sent);
  }
}

TEST_F(ShellTest, AHungConfigurationProgramCostsOneSecondPerDroppedNotification) {
  // A window of the configuration program's class on a thread that never pumps.
  h.world.Spawn("hung-config", [this] {
    Window window(h.world.platform().desktop);
    window.CreateEx(kConfigProgramClass, u"Hung");
    h.world.platform().clock.Sleep(3600000);
    return 0u;
  });
  h.Start(10000);  // the arrival set-up has waited for its own probes by then
  SetFlags(h.service->playback, {{3}, {7}});
  size_t mark = h.Mark();
  const uint64_t before = h.world.Now();
  EXPECT_EQ(h.world.SendFromOutside(h.MainWindow(), MSG_CANCEL_PLAYBACK, 3, 0x80), 1);
  EXPECT_EQ(h.world.Now() - before, 2 * Companions::kProbeTimeoutMs);
  EXPECT_EQ(SetCount(h.service->playback), 0);
  EXPECT_EQ(CountOf(h.Texts({"post"}, mark), "post \"Hung\""), 0u);
}

// ---------------------------------------------------------------- other messages

TEST_F(ShellTest, TheUninstallMessageLaunchesTheTrayAndTheServiceRunsOn) {
  h.Start(3000);
  const uint32_t uninstall = h.world.platform().desktop.RegisterWindowMessage(kUninstallMessage);
  size_t mark = h.Mark();
  h.world.SendFromOutside(h.MainWindow(), uninstall, 0, 0);
  h.world.RunFor(100);
  EXPECT_THAT(h.Texts({"shell", "window"}, mark), ElementsAre(kTrayStart));
  EXPECT_FALSE(h.world.ThreadFinished(h.mainThread));
}

TEST_F(ShellTest, QueryStatusAnswersTheMousesDeviceInformation) {
  h.world.mouse().SetDeviceInfo(0x42);
  h.Start(3000);
  EXPECT_EQ(h.world.SendFromOutside(h.MainWindow(), MSG_QUERY_STATUS, 0, 0), 0x42);
}

}  // namespace
}  // namespace q63::app
