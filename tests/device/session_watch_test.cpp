// The driver window's watch of the session and of device changes: locking and
// disconnecting close the driver, unlocking and connecting bring it back with the
// remembered filter, auxiliary block and mode; device changes re-open a missing
// driver unless the session is away. Older systems only follow the console.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "channel_harness.h"
#include "device/usb_driver.h"
#include "scenario/service_harness.h"

namespace q63::device {
namespace {

using namespace q63::platform;
using test::ChannelHarness;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

using test::Closed;
using test::kOpenFailed;
using test::kPresent;
using test::Opened;

// What closing for a session change does.
std::vector<std::string> CloseLines(uint32_t handle) {
  // The release has to come before the close, because it needs the handle that the close gives up.
  return {"ioctl IOCTL_RELEASE", Closed(handle)};
}
// What a re-open with the mouse present does: the open's own presence report, the
// remembered filter (active, every button filtered), auxiliary block and host mode,
// and a second presence report.
std::vector<std::string> ReopenLines(uint32_t handle) {
  // The order matters to the tests: the filter, auxiliary block and mode are restored between two
  // plug queries, and each query that answers 1 posts its own presence report. One re-open
  // therefore yields two such reports.
  return {Opened(handle),
          "ioctl IOCTL_QUERY_PLUG -> 1",
          kPresent,
          "ioctl IOCTL_REGISTER_EVENT",
          "ioctl IOCTL_SET_FILTER active mask=0xFFFF",
          "ioctl IOCTL_SET_AUX_BLOCK",
          "report CMD_SET_MODE value=2 store=0",
          "ioctl IOCTL_QUERY_PLUG -> 1",
          kPresent};
}
// The first list is taken by value, so it can be extended and returned while the caller's own list
// stays as it was.
std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// osClass is the class expected for the version; it is not passed to the simulated system.
struct Version {
  uint32_t platformId;
  uint32_t major;
  uint32_t minor;
  int osClass;
};

// GoogleTest finds this by its name and parameter type and uses it to print the parameter of a
// failing test in place of raw bytes.
void PrintTo(const Version& v, std::ostream* os) {
  *os << "platform " << v.platformId << " version " << v.major << "." << v.minor;
}

TEST(GetOsClass, FollowsThePlatformAndVersion) {
  ChannelHarness h;
  // The service is built but not started, since the class depends only on the system version.
  h.service = std::make_unique<app::Service>(h.world.platform());
  const uint32_t win9x = VER_PLATFORM_WIN32_WINDOWS;
  const uint32_t nt = VER_PLATFORM_WIN32_NT;
  // The edges are covered: 4.89 is class 1 and 4.90 class 2 on the older platform, 6.0 is class 5
  // and 6.1 or later class 6 on NT. Versions outside the known ranges and unknown platform numbers
  // give 0, even with a high major version such as 10.
  for (Version v :
       {Version{win9x, 4, 0, 1}, Version{win9x, 4, 89, 1}, Version{win9x, 4, 90, 2},
        Version{win9x, 5, 0, 0}, Version{nt, 5, 0, 3}, Version{nt, 5, 1, 4}, Version{nt, 5, 2, 4},
        Version{nt, 6, 0, 5}, Version{nt, 6, 1, 6}, Version{nt, 6, 3, 6}, Version{nt, 10, 0, 6},
        Version{nt, 4, 0, 0}, Version{nt, 3, 51, 0}, Version{0, 6, 0, 0}, Version{3, 10, 0, 0}}) {
    SCOPED_TRACE(::testing::Message()
                 << "platform " << v.platformId << " version " << v.major << "." << v.minor);
    // The version changes while the same channel lives on, so GetOsClass must look at it on each
    // call and not keep an earlier answer.
    h.SetOsVersion(v.major, v.minor, v.platformId);
    EXPECT_EQ(h.channel().GetOsClass(), v.osClass);
  }
}

// ---------------------------------------------------------------- class 5 and above

class NewerSystems : public ::testing::TestWithParam<Version> {};

TEST_P(NewerSystems, LockClosesTheDriverAndUnlockRestoresIt) {
  ChannelHarness h;
  h.SetOsVersion(GetParam().major, GetParam().minor);
  h.Start();
  // Starting with the mouse present has already reported it; the list is emptied so that only the
  // events of the unlock are counted below.
  h.events.clear();
  size_t mark = h.Mark();
  h.SessionChange(WTS_SESSION_LOCK);
  // The posted w=0x7 is WTS_SESSION_LOCK itself. The driver is released and closed in answer to
  // it, and sessionAway is set so that device changes leave the driver closed.
  EXPECT_THAT(h.Traffic(mark), ElementsAre("post \"UniversalMouseDriver\" 689 w=0x7 l=0x1",
                                           "ioctl IOCTL_RELEASE", Closed(0x90)));
  EXPECT_FALSE(h.channel().HasDevice());
  EXPECT_EQ(h.channel().sessionAway(), 1);

  mark = h.Mark();
  h.SessionChange(WTS_SESSION_UNLOCK);
  EXPECT_THAT(
      h.Traffic(mark),
      ElementsAreArray(Join({"post \"UniversalMouseDriver\" 689 w=0x8 l=0x1"}, ReopenLines(0x91))));
  // One event for each of the two presence reports of the re-open.
  EXPECT_THAT(h.events, ElementsAre(driver::EVENT_DEVICE_PRESENT, driver::EVENT_DEVICE_PRESENT));
  EXPECT_EQ(h.channel().sessionAway(), 0);
  EXPECT_TRUE(h.world.mouse().registered());
  // A new handle starts without the old settings, so the filter has to be sent again from the
  // channel's saved copy; comparing the two shows that it was.
  EXPECT_EQ(h.world.mouse().filter(), h.channel().savedFilter());
  EXPECT_THAT(h.world.violations(), IsEmpty());
}

TEST_P(NewerSystems, ConsoleDisconnectAndConnectDoTheSame) {
  ChannelHarness h;
  h.SetOsVersion(GetParam().major, GetParam().minor);
  h.Start();
  size_t mark = h.Mark();
  h.SessionChange(WTS_CONSOLE_DISCONNECT);
  EXPECT_EQ(h.channel().sessionAway(), 1);
  h.SessionChange(WTS_CONSOLE_CONNECT);
  EXPECT_EQ(h.channel().sessionAway(), 0);
  std::vector<std::string> traffic;
  for (std::string& line : h.Traffic(mark)) {
    // Only the session messages posted to the driver window are left out. The presence reports are
    // posts as well, but go elsewhere and stay in the comparison.
    if (!line.starts_with("post \"UniversalMouseDriver\"")) traffic.push_back(line);
  }
  EXPECT_THAT(traffic, ElementsAreArray(Join(CloseLines(0x90), ReopenLines(0x91))));
}

TEST_P(NewerSystems, DeviceChangesWhileAwayDoNothing) {
  ChannelHarness h;
  h.SetOsVersion(GetParam().major, GetParam().minor);
  h.Start();
  h.SessionChange(WTS_SESSION_LOCK);
  size_t mark = h.Mark();
  // The handle is closed, so a device change would normally try to open the driver again;
  // sessionAway is what holds it back, whichever event code arrives.
  for (WPARAM event : {WPARAM{7}, WPARAM{0x8000}, WPARAM{0x8004}}) h.DeviceChange(event);
  EXPECT_THAT(h.world.journal().Texts({"driver", "ioctl", "report"}, mark), IsEmpty());
  EXPECT_FALSE(h.channel().HasDevice());
}

TEST_P(NewerSystems, OtherSessionEventsDoNothing) {
  ChannelHarness h;
  h.SetOsVersion(GetParam().major, GetParam().minor);
  h.Start();
  size_t mark = h.Mark();
  // Besides the remote and logon events, the list holds 0, 9 and 99, so that events the watch does
  // not handle are shown to leave the open handle and sessionAway alone.
  for (uint32_t event : {WTS_REMOTE_CONNECT, WTS_REMOTE_DISCONNECT, WTS_SESSION_LOGON,
                         WTS_SESSION_LOGOFF, 0u, 9u, 99u}) {
    h.SessionChange(event);
  }
  EXPECT_THAT(h.world.journal().Texts({"driver", "ioctl", "report"}, mark), IsEmpty());
  EXPECT_TRUE(h.channel().HasDevice());
  EXPECT_EQ(h.channel().sessionAway(), 0);
}

TEST_P(NewerSystems, LockDisconnectConnectUnlockReopensTwiceWithoutLeakingAHandle) {
  ChannelHarness h;
  h.SetOsVersion(GetParam().major, GetParam().minor);
  h.Start();
  size_t mark = h.Mark();
  // sessionAway is a flag, not a count: lock and disconnect both set it, and the connect alone
  // clears it and re-opens while the unlock is still to come.
  h.SessionChange(WTS_SESSION_LOCK);
  h.SessionChange(WTS_CONSOLE_DISCONNECT);  // no handle left to close
  h.SessionChange(WTS_CONSOLE_CONNECT);     // re-opens
  h.SessionChange(WTS_SESSION_UNLOCK);      // re-opens again over the open handle
  std::vector<std::string> traffic;
  for (std::string& line : h.Traffic(mark)) {
    if (!line.starts_with("post \"UniversalMouseDriver\"")) traffic.push_back(line);
  }
  std::vector<std::string> expected = CloseLines(0x90);
  expected = Join(expected, ReopenLines(0x91));
  // A re-open over an open handle closes the old one first, so 0x91 is released before 0x92 is
  // opened. Without that step the first handle would never be closed.
  expected = Join(expected, CloseLines(0x91));
  expected = Join(expected, ReopenLines(0x92));
  EXPECT_THAT(traffic, ElementsAreArray(expected));
  EXPECT_EQ(h.channel().sessionAway(), 0);
  EXPECT_TRUE(h.world.mouse().open());
  // Four session events lead to two releases only, since the disconnect found no handle to
  // release.
  EXPECT_EQ(h.world.mouse().releaseCount(), 2u);
  EXPECT_THAT(h.world.violations(), IsEmpty());
}

TEST_P(NewerSystems, AReopenThatFailsIsTriedAgainByTheNextDeviceChange) {
  ChannelHarness h;
  h.SetOsVersion(GetParam().major, GetParam().minor);
  h.Start();
  h.SessionChange(WTS_SESSION_LOCK);
  h.world.mouse().SetDriverInstalled(false);
  size_t mark = h.Mark();
  h.SessionChange(WTS_SESSION_UNLOCK);
  EXPECT_THAT(h.world.journal().Texts({"driver", "ioctl", "report"}, mark),
              ElementsAre(kOpenFailed));
  // The session counts as present again although the open failed. If the flag stayed set, the
  // device change below would be ignored and the driver would stay closed.
  EXPECT_EQ(h.channel().sessionAway(), 0);

  h.world.mouse().SetDriverInstalled(true);
  h.events.clear();
  mark = h.Mark();
  h.DeviceChange();
  // The failed open used up no handle number, so the next one is 0x91. Posts are not among the
  // kinds asked for here, which is why the presence reports are missing from this list and are
  // checked through h.events instead.
  EXPECT_THAT(h.world.journal().Texts({"driver", "ioctl", "report"}, mark),
              ElementsAre(Opened(0x91), "ioctl IOCTL_QUERY_PLUG -> 1", "ioctl IOCTL_REGISTER_EVENT",
                          "ioctl IOCTL_SET_FILTER active mask=0xFFFF", "ioctl IOCTL_SET_AUX_BLOCK",
                          "report CMD_SET_MODE value=2 store=0", "ioctl IOCTL_QUERY_PLUG -> 1"));
  EXPECT_THAT(h.events, ElementsAre(driver::EVENT_DEVICE_PRESENT, driver::EVENT_DEVICE_PRESENT));
}

INSTANTIATE_TEST_SUITE_P(Classes, NewerSystems,
                         ::testing::Values(Version{VER_PLATFORM_WIN32_NT, 6, 0, 5},
                                           Version{VER_PLATFORM_WIN32_NT, 6, 1, 6},
                                           Version{VER_PLATFORM_WIN32_NT, 10, 0, 6}),
                         [](const ::testing::TestParamInfo<Version>& info) {
                           // Test names may hold only letters, digits and underscores, so version
                           // 6.1 becomes V6_1 and not V6.1.
                           return "V" + std::to_string(info.param.major) + "_" +
                                  std::to_string(info.param.minor);
                         });

// ---------------------------------------------------------------- below class 5

class OlderSystems : public ::testing::TestWithParam<Version> {};

TEST_P(OlderSystems, LockUnlockAndTheRemoteEventsDoNothing) {
  ChannelHarness h;
  h.SetOsVersion(GetParam().major, GetParam().minor, GetParam().platformId);
  h.Start();
  size_t mark = h.Mark();
  for (uint32_t event : {WTS_SESSION_LOCK, WTS_SESSION_UNLOCK, WTS_REMOTE_CONNECT,
                         WTS_REMOTE_DISCONNECT, WTS_SESSION_LOGON, WTS_SESSION_LOGOFF}) {
    h.SessionChange(event);
  }
  EXPECT_THAT(h.world.journal().Texts({"driver", "ioctl", "report"}, mark), IsEmpty());
  // The handle from Start is still open and sessionAway stays 0, so on these systems neither a
  // lock nor a logoff interrupts the driver.
  EXPECT_TRUE(h.channel().HasDevice());
  EXPECT_EQ(h.channel().sessionAway(), 0);
}

TEST_P(OlderSystems, ConsoleDisconnectClosesWithoutGoingAwaySoADeviceChangeReopens) {
  ChannelHarness h;
  h.SetOsVersion(GetParam().major, GetParam().minor, GetParam().platformId);
  h.Start();
  size_t mark = h.Mark();
  h.SessionChange(WTS_CONSOLE_DISCONNECT);
  EXPECT_FALSE(h.channel().HasDevice());
  // Newer systems set the flag at this point. Here the driver is closed but the session still
  // counts as present, so the next device change may open it again before the console returns.
  EXPECT_EQ(h.channel().sessionAway(), 0);
  h.DeviceChange();
  EXPECT_TRUE(h.channel().HasDevice());
  // The connect that follows re-opens over the open handle.
  h.SessionChange(WTS_CONSOLE_CONNECT);
  // This selection has no posts, so the presence reports that ReopenLines contains are taken out
  // of the expected list below as well.
  std::vector<std::string> traffic = h.world.journal().Texts({"driver", "ioctl", "report"}, mark);
  std::vector<std::string> expected;
  // Handle 0x90 is closed by the disconnect and 0x91 opened by the device change; the connect then
  // closes 0x91 and opens 0x92.
  for (const auto& part :
       {CloseLines(0x90), ReopenLines(0x91), CloseLines(0x91), ReopenLines(0x92)}) {
    for (const std::string& line : part) {
      if (!line.starts_with("post ")) expected.push_back(line);
    }
  }
  EXPECT_THAT(traffic, ElementsAreArray(expected));
  EXPECT_EQ(h.world.mouse().releaseCount(), 2u);
}

TEST_P(OlderSystems, ALockDoesNotKeepADeviceChangeFromReopening) {
  // Locking leaves the session present on these systems.
  ChannelHarness h;
  h.SetOsVersion(GetParam().major, GetParam().minor, GetParam().platformId);
  // The driver is missing at the start, so there is no handle when the lock arrives. The later
  // open can then only come from the device change, which a lock on a newer system would have
  // blocked.
  h.world.mouse().SetDriverInstalled(false);
  h.Start();
  h.SessionChange(WTS_SESSION_LOCK);
  h.world.mouse().SetDriverInstalled(true);
  h.DeviceChange();
  EXPECT_TRUE(h.channel().HasDevice());
}

// Class 0 is included to show that a version the channel does not recognise is handled like the
// older systems.
INSTANTIATE_TEST_SUITE_P(Classes, OlderSystems,
                         ::testing::Values(Version{VER_PLATFORM_WIN32_NT, 5, 1, 4},
                                           Version{VER_PLATFORM_WIN32_NT, 5, 0, 3},
                                           Version{VER_PLATFORM_WIN32_WINDOWS, 4, 90, 2},
                                           Version{VER_PLATFORM_WIN32_NT, 4, 0, 0}),
                         [](const ::testing::TestParamInfo<Version>& info) {
                           // Each version in the list has a different class, which keeps the
                           // generated names unique, as GoogleTest requires.
                           return "Class" + std::to_string(info.param.osClass);
                         });

// ---------------------------------------------------------------- device changes

TEST(DeviceChange, WithAHandleOpenDoesNothingWhateverTheEvent) {
  ChannelHarness h;
  h.Start();
  size_t mark = h.Mark();
  // An open handle is enough to ignore the message, so the event code makes no difference, not
  // even 0.
  for (WPARAM event : {WPARAM{7}, WPARAM{0x8000}, WPARAM{0x8004}, WPARAM{0x18}, WPARAM{0}}) {
    h.DeviceChange(event);
  }
  EXPECT_THAT(h.world.journal().Texts({"driver", "ioctl", "report"}, mark), IsEmpty());
}

TEST(DeviceChange, WithTheDriverAbsentEachBroadcastMakesOneFailedOpen) {
  ChannelHarness h;
  h.world.mouse().SetDriverInstalled(false);
  h.Start();
  size_t mark = h.Mark();
  for (int i = 0; i < 3; ++i) h.DeviceChange();
  // Every broadcast tries the open exactly once, with no retry and no limit on later ones. Posts
  // are part of this selection, so the list also shows that a failed open reports nothing to the
  // application.
  EXPECT_THAT(h.world.journal().Texts({"driver", "ioctl", "report", "post"}, mark),
              ElementsAre(kOpenFailed, kOpenFailed, kOpenFailed));
  EXPECT_THAT(h.events, IsEmpty());
}

TEST(DeviceChange, IsGrantedByTheDriverWindow) {
  ChannelHarness h;
  h.Start();
  const WindowId driverWindow = h.world.FindWindowByTitle(CUSBDriver::kWindowTitle);
  // Without the window the query below would have no target, so the test stops here.
  ASSERT_TRUE(driverWindow);
  // A query the system makes through the message (removal request, 0x8001).
  EXPECT_EQ(h.world.SendFromOutside(driverWindow, WM_DEVICECHANGE, 0x8001, 0), 1);
}

// ---------------------------------------------------------------- the whole service

TEST(SessionWatch, AfterALockTheServiceKeepsItsPlugStateAndOnlyRelaunchesAndRelights) {
  q63::testing::ServiceHarness h;
  h.StoreSettings({h.DefaultProfile()});
  // The stored light value has to be in place before the service starts; it comes back as value=3
  // in the lighting reports after the unlock.
  h.world.registry().PutDword(std::u16string(settings::kSettingsKey), u"Light", 3);
  h.Start(5000);
  ASSERT_EQ(h.service->plugged(), 1);
  size_t mark = h.Mark();
  h.world.SessionChange(WTS_SESSION_LOCK);
  // Ten virtual seconds give the service's own timers time to act, so any work they did against
  // the closed driver would show up in the lists below.
  h.world.RunFor(10000);
  // Nothing but the close while the session is away: timer 1 keeps running, and
  // neither "DevicePlug" nor `plugged` changes.
  EXPECT_EQ(h.service->plugged(), 1);
  EXPECT_THAT(h.Texts({"driver", "ioctl", "report", "reg", "shell"}, mark),
              ElementsAre("ioctl IOCTL_RELEASE", "driver close handle=0x90"));
  // No timer line at all: the lock neither stops a running timer nor starts a new one.
  EXPECT_THAT(h.Texts({"timer"}, mark), IsEmpty());

  // A fresh mark keeps the lines of the lock out of the list for the unlock.
  mark = h.Mark();
  h.world.SessionChange(WTS_SESSION_UNLOCK);
  h.world.RunFor(1000);
  // Both presence reports find the mouse known present: each starts the tray
  // program and sends the lighting again, nothing more.
  const std::string tray = "shell open \"C:\\Program Files\\Velmora\\Q63\\VelmTra.exe\" show=5";
  // The tray and lighting lines come only after the second plug query, so both presence reports
  // are handled once the whole re-open is done, not in the middle of it. No registry or timer line
  // is among them, since the plug state did not change.
  EXPECT_THAT(
      h.Texts({"driver", "ioctl", "report", "reg", "shell", "timer"}, mark),
      ElementsAre("driver open \\\\.\\VELQ63 handle=0x91", "ioctl IOCTL_QUERY_PLUG -> 1",
                  "ioctl IOCTL_REGISTER_EVENT", "ioctl IOCTL_SET_FILTER active mask=0xFFE0",
                  "ioctl IOCTL_SET_AUX_BLOCK", "report CMD_SET_MODE value=2 store=0",
                  "ioctl IOCTL_QUERY_PLUG -> 1", tray, "report CMD_SET_LIGHTING value=3 store=0",
                  tray, "report CMD_SET_LIGHTING value=3 store=0"));
  EXPECT_EQ(h.service->plugged(), 1);
  EXPECT_THAT(h.world.violations(), IsEmpty());
}

}  // namespace
}  // namespace q63::device
