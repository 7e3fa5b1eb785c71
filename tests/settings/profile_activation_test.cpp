// The configuration program's requests to the hidden main window, on the simulated
// desktop: which reports, waits, registry reads and notifications each one makes,
// in order and at what time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device/reports.h"
#include "platform/driver_protocol.h"
#include "settings/service_test_support.h"

namespace q63::testing {
namespace {

using settings::ProfileRecord;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

// Both codes are sent to the service's main window. The profile tests below read the WPARAM of
// kApply as a show-profile flag and its LPARAM as the kind of apply; for kUpload the WPARAM is a
// zero-based profile index.
constexpr uint32_t kApply = shared::MSG_APPLY_SETTINGS;
constexpr uint32_t kUpload = shared::MSG_UPLOAD_PROFILE;

// The service's readiness query with the reply `1,1`. In the expected lists it closes a wait: the
// next step follows 50 ms later, so its own time tells how long the service waited after the
// report before it.
const std::string kReady = "query CMD_READ_DEVICE_STATE value=0 store=0 -> 1,1";
const std::string kActiveFilter = "ioctl IOCTL_SET_FILTER active mask=0xFFE0";  // default profile
const std::string kInactiveFilter = "ioctl IOCTL_SET_FILTER inactive";
// The second number of the reply is the stage the simulated mouse holds at that moment, so a test
// must pass the mouse's stage here, not the stored one.
std::string ReadStage(int stage) {
  return "query CMD_READ_DPI_STATE value=0 store=0 -> 4," + std::to_string(stage);
}
// The stage the service decided on, whatever its source. It matches only a write that went out
// with store 0.
std::string WriteStage(int stage) {
  return "report CMD_WRITE_DPI_STATE value=0 store=0 length=10 stage=" + std::to_string(stage);
}

// Each test fills the registry, starts the service, takes a mark in the event log, sends one
// request and compares what was logged after the mark. Times are absolute milliseconds of the
// simulated clock: a request here begins at 3000, so a line at 3300 came 300 ms into it. A changed
// wait therefore shifts all later lines of that request.
class ProfileActivationTest : public ServiceTest {
 protected:
  // Live profile "1" keeps every button's own function; profile "2" types A on the
  // DPI-up button and has levels of its own.
  void StartWith(uint32_t onboardMode, uint32_t osdEnabled = 0) {
    // The second profile starts as a copy of the default one, so it differs only in button 3 and
    // the DPI levels.
    ProfileRecord second = h.DefaultProfile();
    second.button(3).setFunction(settings::Key);
    // One step with a nonzero code; the zeroed step after it ends the list. The upload test relies
    // on this for its one-byte macro report.
    second.button(3).setStep(0, settings::MacroStep{'A', 0, 1});
    // Levels 5, 6, 7 and 8 do not occur in the default profile's levels, so a test can tell whose
    // levels reached the mouse.
    for (size_t s = 0; s < 4; ++s) second.setDpiLevel(s, static_cast<uint8_t>(5 + s));
    // The records and the configuration have to be in the registry before StartService, because
    // the service takes its mode and live profile from them when it starts.
    Store({h.DefaultProfile(), second}, onboardMode);
    EditConfig([&](settings::ConfigurationRecord& c) { c.setOsdEnabled(osdEnabled); });
    StartService();
  }
  // Keeps only the on-screen display's lines, so that tests of the pop-up do not depend on reports
  // and filters.
  std::vector<std::string> OsdLines(size_t from) { return h.Lines({"osd"}, from); }
};

// In onboard mode a full apply sends no report at all: only the filter changes. The show-profile
// flag is 1 and the display is enabled and running, yet nothing is shown, because ElementsAre
// admits no second line.
TEST_F(ProfileActivationTest, ApplyAllInOnboardModeReloadsSendsTheInactiveFilterAndReturnsZero) {
  StartWith(/*onboardMode=*/1, /*osdEnabled=*/1);
  h.world.StartOsd();
  ProfileRecord changed = h.DefaultProfile();
  changed.button(0).setFunction(settings::Macro);
  // Changed only in the registry, after the service has loaded its copy. The live profile can show
  // Macro at the end only if the request read the store again.
  StoreProfile(u"1", changed);

  size_t mark = h.Mark();
  EXPECT_EQ(Send(kApply, 1, settings::APPLY_ALL), 0);
  // Gives anything the request left in the queue a second to run, so an unexpected late effect
  // would fail the test as well.
  h.world.RunFor(1000);
  EXPECT_THAT(Effects(mark), ElementsAre(At(3000, kInactiveFilter)));
  EXPECT_EQ(h.service->store.liveProfile().button(0).function(), settings::Macro);
}

// One stored stage and the full, timed log expected for it. An empty `stored` leaves the registry
// value absent, which is a different case from storing 0.
struct StageCase {
  const char* name;
  std::optional<uint32_t> stored;  // "DPIStage"
  std::vector<std::string> lines;
};

class ApplyAllStage : public ProfileActivationTest,
                      public ::testing::WithParamInterface<StageCase> {};

TEST_P(ApplyAllStage, SendsTheMapTheStoredStageAndTheLevelsWithStoreZero) {
  StartWith(0);
  if (GetParam().stored) h.world.registry().PutDword(kKey, u"DPIStage", *GetParam().stored);
  // Differs from the stages 1 and 2 expected in the first two cases, so the stage written shows
  // whether it came from the registry or from the mouse.
  h.world.mouse().SetCurrentDpiStage(3);  // the mouse's own stage

  size_t mark = h.Mark();
  Send(kApply, 0, settings::APPLY_ALL);
  h.world.RunFor(1000);
  EXPECT_EQ(Effects(mark), GetParam().lines);
  const auto& levels = h.world.mouse().dpiLevels();
  EXPECT_EQ(std::vector<uint8_t>(levels.begin(), levels.end()),
            (std::vector<uint8_t>{1, 2, 4, 1}));  // stages 1, 2, 3, then 0 of profile "1"
}

// After the button map the service waits 300 ms, then 50 ms before each next step: 3000, 3300,
// 3350, 3400. The stage write is followed by 200 ms, which puts the levels at 3600. An absent
// value counts as stage 1. For 9 one more stage query is needed, and its 50 ms move the write to
// 3450 and the levels to 3650.
INSTANTIATE_TEST_SUITE_P(
    Stages, ApplyAllStage,
    ::testing::Values(
        StageCase{
            "Absent",
            std::nullopt,
            {At(3000, kActiveFilter), At(3000, "report CMD_BUTTON_MAP value=0 store=0 length=50"),
             At(3300, kReady), At(3350, ReadStage(3)), At(3400, WriteStage(1)),
             At(3600, "report CMD_DPI_LEVELS value=0 store=0 length=4"), At(3650, kReady)}},
        StageCase{
            "Two",
            2,
            {At(3000, kActiveFilter), At(3000, "report CMD_BUTTON_MAP value=0 store=0 length=50"),
             At(3300, kReady), At(3350, ReadStage(3)), At(3400, WriteStage(2)),
             At(3600, "report CMD_DPI_LEVELS value=0 store=0 length=4"), At(3650, kReady)}},
        // Out of range: the mouse is asked for its stage and keeps it; the levels
        // still go.
        StageCase{"Nine",
                  9,
                  {At(3000, kActiveFilter),
                   At(3000, "report CMD_BUTTON_MAP value=0 store=0 length=50"), At(3300, kReady),
                   At(3350, ReadStage(3)), At(3400, ReadStage(3)), At(3450, WriteStage(3)),
                   At(3650, "report CMD_DPI_LEVELS value=0 store=0 length=4"), At(3700, kReady)}}),
    [](const auto& info) { return std::string(info.param.name); });

// Host mode splits the work in two: the mode request sends the mode report and then posts a second
// request for the map, stage and levels. Compare the times with the `Absent` case above: that
// sequence starts at 3000, here it starts at 3150 and keeps the same distances, ending at 3800
// instead of 3650.
TEST_F(ProfileActivationTest, ApplyModeInHostModeQueuesTheFullApplyAsARequestOfItsOwn) {
  StartWith(0);
  shared::PlaybackState& playback = h.service->playback;
  // Both flags start raised so that the request has to clear them; with their resting value 0 the
  // checks below would prove nothing.
  playback.keyRepeatStop = 1;
  playback.macroStopRequest = 1;

  size_t mark = h.Mark();
  Send(kApply, 0, settings::APPLY_MODE);
  // Checked before the clock runs on: the flags are already cleared when the mode request returns,
  // not by the posted apply.
  EXPECT_EQ(playback.keyRepeatStop, 0);
  EXPECT_EQ(playback.macroStopRequest, 0);
  h.world.RunFor(1000);
  // The full apply is posted, and runs once the mode request has returned.
  EXPECT_THAT(
      Effects(mark),
      ElementsAre(
          At(3000, kActiveFilter), At(3000, "report CMD_SET_MODE value=2 store=0"),
          At(3000, kActiveFilter), At(3000, "post \"VelmoraGamingDeviceQ63Hid\" 1792 w=0x0 l=0xFF"),
          At(3100, kReady),
          // the next request, after the mode request's settle time; as a posted one
          // it runs behind what else waits in the queue
          At(3150, "post \"VelmoraGamingDeviceQ63Hid\" 32867 w=0x0 l=0x0"), At(3150, kActiveFilter),
          At(3150, "report CMD_BUTTON_MAP value=0 store=0 length=50"), At(3450, kReady),
          At(3500, ReadStage(1)), At(3550, WriteStage(1)),
          At(3750, "report CMD_DPI_LEVELS value=0 store=0 length=4"), At(3800, kReady)));
}

// The counterpart of the host case: mode value 1 instead of 2, the inactive filter on both sides
// of the report, and no second request posted. The list ends at 3100 although the clock runs for
// another second.
TEST_F(ProfileActivationTest, ApplyModeInOnboardModeEndsTheServicesKeyRepeatAndMacros) {
  StartWith(1);
  size_t mark = h.Mark();
  Send(kApply, 0, settings::APPLY_MODE);
  h.world.RunFor(1000);
  EXPECT_THAT(Effects(mark), ElementsAre(At(3000, kInactiveFilter),
                                         At(3000, "report CMD_SET_MODE value=1 store=0"),
                                         At(3000, kInactiveFilter), At(3100, kReady)));
  // Host mode clears these two flags, onboard mode raises them, so playback by the service is told
  // to stop when the mouse takes over.
  EXPECT_EQ(h.service->playback.keyRepeatStop, 1);
  EXPECT_EQ(h.service->playback.macroStopRequest, 1);
}

// The filter is switched twice: inactive before the map goes out, active once the mouse has
// answered. The wait here is 200 ms, not the 300 of a full apply, so the last line comes at 3000 +
// 200 + 50 = 3250. There is no RunFor, so all of it must have happened before Send returned.
TEST_F(ProfileActivationTest, ApplyButtonsInOnboardModeEndsWithTheActiveFilterAndShowsNothing) {
  StartWith(1, /*osdEnabled=*/1);
  h.world.StartOsd();
  size_t mark = h.Mark();
  Send(kApply, 1, settings::APPLY_BUTTONS);
  EXPECT_THAT(Effects(mark),
              ElementsAre(At(3000, kInactiveFilter),
                          At(3000, "report CMD_BUTTON_MAP value=0 store=0 length=50"),
                          At(3200, kReady), At(3250, kActiveFilter)));
}

// The kind is given as a raw number, so that values without a meaning of their own can be sent
// too.
struct KindCase {
  const char* name;
  uint32_t onboardMode;
  int64_t kind;
  std::vector<std::string> lines;
};

class ApplyKind : public ProfileActivationTest, public ::testing::WithParamInterface<KindCase> {};

TEST_P(ApplyKind, SendsWhatTheKindAsks) {
  StartWith(GetParam().onboardMode);
  // The stored stage is 2 while the mouse reports 1, so the host lines must show a read of 1
  // followed by a write of 2.
  h.world.registry().PutDword(kKey, u"DPIStage", 2);
  size_t mark = h.Mark();
  Send(kApply, 0, GetParam().kind);
  h.world.RunFor(1000);
  EXPECT_EQ(Effects(mark), GetParam().lines);
}

// Shared by kinds 3 and 5, which must behave alike. Unlike a full apply, these send the mode
// report and no button map, and the wait after the levels is 200 ms rather than 50: 3050 write,
// 3250 levels, 3450 ready.
std::vector<std::string> HostDpiLines() {
  return {At(3000, kActiveFilter),
          At(3000, "report CMD_SET_MODE value=2 store=0"),
          At(3000, ReadStage(1)),
          At(3050, WriteStage(2)),
          At(3250, "report CMD_DPI_LEVELS value=0 store=0 length=4"),
          At(3450, kReady)};
}

// Onboard mode reduces both listed kinds to the inactive filter. In host mode an unknown kind such
// as 9 still sets the active filter, and kind 4 adds nothing but a 400 ms wait and the readiness
// query.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ApplyKind,
    ::testing::Values(KindCase{"DpiHost", 0, 3, HostDpiLines()},
                      KindCase{"DpiFiveHost", 0, 5, HostDpiLines()},
                      KindCase{"DpiOnboard", 1, 3, {At(3000, kInactiveFilter)}},
                      KindCase{"WaitHost", 0, 4, {At(3000, kActiveFilter), At(3400, kReady)}},
                      KindCase{"OtherHost", 0, 9, {At(3000, kActiveFilter)}},
                      KindCase{"OtherOnboard", 1, 0, {At(3000, kInactiveFilter)}}),
    [](const auto& info) { return std::string(info.param.name); });

struct ShowCase {
  const char* name;
  uint32_t onboardMode;
  platform::WPARAM showProfile;
  bool shown;
};

class ApplyShow : public ProfileActivationTest, public ::testing::WithParamInterface<ShowCase> {};

// The pop-up needs host mode and a WPARAM of exactly 1. A value of 2 shows nothing, so the service
// must not treat it as a plain true or false.
TEST_P(ApplyShow, ShowsTheProfileOnlyForOneInHostMode) {
  StartWith(GetParam().onboardMode, /*osdEnabled=*/1);
  h.world.StartOsd();
  size_t mark = h.Mark();
  Send(kApply, GetParam().showProfile, settings::APPLY_WAIT);
  if (GetParam().shown) {
    // Both lines come at 3450, after the wait of the request: the profile is announced last, not
    // when the request arrives.
    EXPECT_THAT(OsdLines(mark), ElementsAre(At(3450, "osd shows \" Profile 1 \""),
                                            At(3450, "osd send WM_COPYDATA dwData=0 bytes=1044")));
  } else {
    EXPECT_THAT(OsdLines(mark), IsEmpty());
  }
}

INSTANTIATE_TEST_SUITE_P(Shows, ApplyShow,
                         ::testing::Values(ShowCase{"HostOne", 0, 1, true},
                                           ShowCase{"HostZero", 0, 0, false},
                                           ShowCase{"HostTwo", 0, 2, false},
                                           ShowCase{"OnboardOne", 1, 1, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// WPARAM 1 is the second table entry, profile `2`. The upload puts the mouse into mode 1, writes
// map, macro, button modes and levels with store 1, then returns to host mode 2 and sends the
// lighting again. Each block is followed by its own wait, 250 ms for most and 350 for the levels,
// and the whole runs inside Send: 3000 to 4751. The WPARAM of message 2048 carries the progress,
// 10 to 100.
TEST_F(ProfileActivationTest, UploadWritesTheStoredProfileWithStoreOneAndReportsProgress) {
  StartWith(0);
  // A value other than 0, so the lighting report near the end of the upload shows that the stored
  // value was read.
  h.world.registry().PutDword(kKey, u"Light", 5);
  size_t mark = h.Mark();
  EXPECT_EQ(Send(kUpload, 1), 0);
  EXPECT_THAT(
      Effects(mark),
      ElementsAre(At(3000, "report CMD_SET_MODE value=1 store=0"),
                  At(3150, "config post 2048 w=10 l=1"),
                  At(3150, "report CMD_BUTTON_MAP value=0 store=1 length=50"),
                  At(3150, "config post 2048 w=20 l=1"), At(3400, kReady),
                  // one key byte, then 1 * 500 / 512 + 1 ms for the mouse to take it
                  At(3450, "report CMD_MACRO_DATA value=0 store=1 length=1"),
                  At(3451, "config post 2048 w=40 l=1"), At(3701, kReady),
                  At(3751, "report CMD_BUTTON_MODES value=0 store=1 length=19"),
                  At(3751, "config post 2048 w=60 l=1"), At(4001, kReady),
                  At(4051, "report CMD_DPI_LEVELS value=0 store=1 length=4"), At(4401, kReady),
                  At(4451, "report CMD_SET_MODE value=2 store=0"), At(4451, kActiveFilter),
                  At(4551, kReady), At(4601, "report CMD_SET_LIGHTING value=5 store=0"),
                  At(4701, kReady), At(4751, "config post 2048 w=100 l=1")));
  // The mouse holds profile "2"'s key on the DPI-up button's slot (type 16) ...
  const auto& map = h.world.mouse().buttonMap();
  // Stops the test before the indexing below could read past the end of a shorter map.
  ASSERT_EQ(map.size(), driver::kButtonMapSize);
  // The map has five leading bytes and five bytes for each of the nine slots, 50 in all. Button 3
  // sits in slot 6, so its type byte is at 5 + 5 * 6 = 35.
  EXPECT_EQ(map[5 + 5 * settings::deviceSlot[3]], settings::Key);
  // ... and the DPI levels of the live profile "1", not those of "2".
  const auto& levels = h.world.mouse().dpiLevels();
  // Profile `2` would have given 6, 7, 8, 5, as the levels go out in the order 1, 2, 3, 0.
  EXPECT_EQ(std::vector<uint8_t>(levels.begin(), levels.end()), (std::vector<uint8_t>{1, 2, 4, 1}));
  // The live profile stays.
  EXPECT_EQ(h.service->store.liveProfile().button(3).function(), settings::DPI_Up);
  // An upload reads another profile without making it current, so index 0 must survive it.
  EXPECT_EQ(h.service->store.currentProfile, 0u);
}

// Entry 2 lies inside the table but names a registry value that does not exist. The upload is not
// refused for that: it goes on with a zeroed profile.
TEST_F(ProfileActivationTest, UploadOfAMissingProfileValueSendsAnAllZeroProfile) {
  StartWith(0);
  EditConfig([](settings::ConfigurationRecord& c) {
    c.setProfileCount(3);
    c.setEntry(2, settings::ProfileEntry{u"Gone", u"3", u"", 0});  // no value "3"
  });
  size_t mark = h.Mark();
  Send(kUpload, 2);
  std::vector<std::string> reports = h.Texts({"report"}, mark);
  // A zeroed profile has no macro steps, so the macro report is left out altogether instead of
  // being sent with length 0.
  EXPECT_THAT(reports, Not(::testing::Contains(::testing::HasSubstr("CMD_MACRO_DATA"))));
  EXPECT_THAT(reports, ::testing::Contains("report CMD_BUTTON_MAP value=0 store=1 length=50"));

  const auto& map = h.world.mouse().buttonMap();
  const auto& modes = h.world.mouse().buttonModes();
  ASSERT_EQ(map.size(), driver::kButtonMapSize);
  ASSERT_EQ(modes.size(), driver::kButtonModesSize);
  // Function 0 goes into the map, while the modes block still names each button's native function.
  // Its entries are two bytes after one leading byte: button 3 in slot 6 has map[35] = 0,
  // modes[13] = 49 and modes[14] = 1.
  for (size_t b = 0; b < settings::kButtonCount; ++b) {
    const size_t slot = settings::deviceSlot[b];
    EXPECT_EQ(map[5 + 5 * slot], 0) << "button " << b;
    EXPECT_EQ(modes[1 + 2 * slot], settings::nativeFunction[b]) << "button " << b;
    EXPECT_EQ(modes[2 + 2 * slot], 1) << "button " << b;
  }
  const auto& levels = h.world.mouse().dpiLevels();
  // The levels come from the live profile here too; levels taken from the missing one would all be
  // 0.
  EXPECT_EQ(std::vector<uint8_t>(levels.begin(), levels.end()), (std::vector<uint8_t>{1, 2, 4, 1}));
}

TEST_F(ProfileActivationTest, UploadIsRefusedForAnIndexPastTheTableAndWithoutTheKey) {
  StartWith(0);
  size_t mark = h.Mark();
  // The table holds 100 entries, 0 to 99, so 100 is the first index refused. The answer 1 means
  // refused, 0 means done. The check comes before any report, so the mouse is not touched.
  EXPECT_EQ(Send(kUpload, 100), 1);
  EXPECT_EQ(Send(kUpload, 0xFFFFFFFFull), 1);
  EXPECT_THAT(Effects(mark), IsEmpty());

  // With an index that is fine, the failure shows only when the key is read. By then the mode
  // report has gone out, but no button data has.
  h.world.registry().FailKey(kKey, platform::ERROR_ACCESS_DENIED);
  mark = h.Mark();
  EXPECT_EQ(Send(kUpload, 1), 1);
  EXPECT_THAT(Effects(mark), ElementsAre(At(3000, "report CMD_SET_MODE value=1 store=0")));
  // The clock shows the 150 ms wait that follows the mode report, so the profile is read after
  // that wait.
  EXPECT_EQ(h.world.Now(), 3150u);
}

// The service waits 8000 ms after the report, asks whether the mouse is ready, and writes the
// registry 50 ms later, at 11050. Send returns only after all this, so the caller is held for
// about eight seconds.
TEST_F(ProfileActivationTest, PollingRateIsStoredAfterTheMouseHadTimeToSwitch) {
  StartWith(0);
  size_t mark = h.Mark();
  Send(shared::MSG_SET_POLLING_RATE, 3);
  EXPECT_THAT(
      Effects(mark),
      ElementsAre(At(3000, "report CMD_SET_POLLING_RATE value=3 store=0"), At(11000, kReady),
                  At(11050,
                     "reg set SOFTWARE\\Velmora\\GamingDevice\\Q63 pollingrate "
                     "REG_DWORD 3")));
}

// Only the low 16 bits reach the report: 0x12345 becomes 0x2345, which is 9029.
TEST_F(ProfileActivationTest, ValueThirteenGoesToTheMouse) {
  StartWith(0);
  size_t mark = h.Mark();
  Send(shared::MSG_SET_VALUE_13, 0x12345);
  EXPECT_THAT(Effects(mark), ElementsAre(At(3000, "report CMD_SET_VALUE_13 value=9029 store=0"),
                                         At(3200, kReady)));
}

TEST_F(ProfileActivationTest, LightingIsSentButNotStored) {
  StartWith(0);
  // Stored and sent values differ, 3 and 7, so each later check can tell which one the service
  // used.
  h.world.registry().PutDword(kKey, u"Light", 3);
  size_t mark = h.Mark();
  Send(shared::MSG_SET_LIGHTING, 7);
  EXPECT_THAT(Effects(mark),
              ElementsAre(At(3000, "report CMD_SET_LIGHTING value=7 store=0"), At(3100, kReady)));
  EXPECT_EQ(h.world.registry().GetDword(kKey, u"Light"), 3u);

  // The mouse comes back: the stored value again.
  h.world.mouse().Unplug();
  h.world.RunFor(500);
  h.world.mouse().Plug();
  // Marked after the plug-in, so the report found below can only belong to the mouse's return.
  mark = h.Mark();
  h.world.RunFor(3000);
  EXPECT_THAT(h.Texts({"report"}, mark),
              ::testing::Contains("report CMD_SET_LIGHTING value=3 store=0"));
  EXPECT_EQ(h.world.mouse().lighting(), 3);
}

TEST_F(ProfileActivationTest, QueriesAnswerWithTheMousesByte) {
  StartWith(0);
  // Different nonzero numbers for the two queries, so neither a mix-up nor a default of 0 would
  // pass.
  h.world.mouse().SetCurrentDpiStage(2);
  h.world.mouse().SetDeviceStateCode(5);
  EXPECT_EQ(Send(shared::MSG_QUERY_DPI_STAGE), 2);
  EXPECT_EQ(Send(shared::MSG_QUERY_DEVICE_STATE), 5);
}

TEST_F(ProfileActivationTest, QueriesAnswerZeroWithNoDeviceOpen) {
  // Set before the service starts, so its attempt to open the device finds no driver. The mouse
  // still holds 2 and 5, which shows that the zeros below are the service's own answer.
  h.world.mouse().SetDriverInstalled(false);
  h.world.mouse().SetCurrentDpiStage(2);
  h.world.mouse().SetDeviceStateCode(5);
  StartWith(0);
  size_t mark = h.Mark();
  EXPECT_EQ(Send(shared::MSG_QUERY_DPI_STAGE), 0);
  EXPECT_EQ(Send(shared::MSG_QUERY_DEVICE_STATE), 0);
  // With no device open the queries are not even attempted: nothing is logged.
  EXPECT_THAT(Effects(mark), IsEmpty());
}

// The configuration program deletes the current profile (the last of three), makes
// the first one current and posts its request, as it does, to the window's queue.
TEST_F(ProfileActivationTest, DeletingTheCurrentProfileThenApplyingLoadsTheNewCurrentOne) {
  ProfileRecord third = h.DefaultProfile();
  third.button(3).setFunction(settings::Key);
  third.button(3).setStep(0, settings::MacroStep{'A', 0, 1});
  // The third profile is current at the start. Only it has Key on button 3, so that button tells
  // which profile is live.
  Store({h.DefaultProfile(), h.DefaultProfile(), third}, 0, /*current=*/2);
  StartService();
  ASSERT_EQ(h.service->store.liveProfile().button(3).function(), settings::Key);

  // The count drops to 2 and the old entry is blanked, while the service still holds the deleted
  // profile in memory.
  EditConfig([](settings::ConfigurationRecord& c) {
    c.setProfileCount(2);
    c.setEntry(2, settings::ProfileEntry{});
  });
  h.world.registry().PutDword(std::u16string(settings::kSettingsKey), u"currentprofile", 0);
  size_t mark = h.Mark();
  ASSERT_TRUE(h.world.PostFromOutside(h.MainWindow(), kApply, 0, settings::APPLY_ALL));
  // A posted request has not run when PostFromOutside returns, so the clock has to move before
  // anything is checked.
  h.world.RunFor(2000);
  EXPECT_EQ(h.service->store.currentProfile, 0u);
  EXPECT_EQ(h.service->store.configuration.profileCount(), 2u);
  EXPECT_EQ(h.service->store.liveProfile().button(3).function(), settings::DPI_Up);
  // The map sent is the first profile's: every button on its own function.
  EXPECT_THAT(Effects(mark), ::testing::Contains(::testing::HasSubstr("CMD_BUTTON_MAP")));
  // Button 3 is in slot 6, so byte 35 holds its type. It would be Key if the deleted profile had
  // been sent.
  EXPECT_EQ(h.world.mouse().buttonMap()[5 + 5 * 6], settings::DPI_Up);
  EXPECT_THAT(h.world.violations(), IsEmpty());
}

// A hundred apply requests posted at once: those waiting in the queue run as one, so
// the mouse gets one map and the buttons are served again within the second. A sent
// request still runs at once and answers when done.
TEST_F(ProfileActivationTest, PostedApplyRequestsWaitingInTheQueueRunAsOne) {
  StartWith(/*onboardMode=*/0);
  size_t mark = h.Mark();
  for (int i = 0; i < 100; ++i) {
    // Even requests ask for the buttons and odd ones for everything, 50 of each. Number 50 also
    // differs in the show-profile flag, and must still merge with the others of its kind.
    ASSERT_TRUE(h.world.PostFromOutside(h.MainWindow(), kApply, i == 50 ? 1 : 0,
                                        i % 2 ? settings::APPLY_ALL : settings::APPLY_BUTTONS));
  }
  h.world.RunFor(2000);
  // The lambda holds `mark` by reference, so after the new mark below the same call counts only
  // what came later.
  auto count = [&](const char* what) {
    size_t n = 0;
    for (const std::string& e : Effects(mark)) n += e.find(what) != std::string::npos ? 1 : 0;
    return n;
  };
  // One APPLY_BUTTONS and one APPLY_ALL, in the order they first came.
  EXPECT_EQ(count("CMD_BUTTON_MAP"), 2u);
  // Of the two kinds only APPLY_ALL writes the stage, so one write beside two maps shows that each
  // kind ran once.
  EXPECT_EQ(count("CMD_WRITE_DPI_STATE"), 1u);

  mark = h.Mark();
  EXPECT_EQ(Send(kApply, 0, settings::APPLY_BUTTONS), 0);
  EXPECT_EQ(count("CMD_BUTTON_MAP"), 1u) << "a sent request has run when it is answered";
  EXPECT_THAT(h.world.violations(), IsEmpty());
}

// The request does no more than raise the flag that playback reads; it is checked as soon as Send
// returns.
TEST_F(ProfileActivationTest, StopMacroRaisesTheStopRequest) {
  StartWith(0);
  Send(shared::MSG_STOP_MACRO);
  EXPECT_EQ(h.service->playback.macroStopRequest, 1);
}

// The old handle is released and closed before the new one is opened. The stored onboard mode then
// decides both mode value 1 and the inactive filter. The presence message posted during the open,
// 0xFFFE, is handled after the request's waits, at 3150, and is passed on as 65534. No lighting
// value is stored, so 0 is sent.
TEST_F(ProfileActivationTest, ReopenClosesTheDriverAndOpensItAgainInTheStoredMode) {
  StartWith(1);
  size_t mark = h.Mark();
  Send(shared::MSG_REOPEN_DEVICE);
  EXPECT_THAT(Effects(mark),
              ElementsAre(At(3000, "ioctl IOCTL_RELEASE"), At(3000, "driver close handle=0x90"),
                          At(3000, "driver open \\\\.\\VELQ63 handle=0x91"),
                          At(3000, "ioctl IOCTL_QUERY_PLUG -> 1"),
                          At(3000, "post \"VelmoraGamingDeviceQ63Hid\" 2027 w=0xFFFE l=0x0"),
                          At(3000, "ioctl IOCTL_REGISTER_EVENT"),
                          At(3000, "report CMD_SET_MODE value=1 store=0"),
                          At(3000, kInactiveFilter), At(3100, kReady),
                          // the presence the open queued, with the mouse already known
                          At(3150, "config post 2052 w=65534 l=0"),
                          At(3150,
                             "shell open \"C:\\Program Files\\Velmora\\Q63\\VelmTra.exe\" "
                             "show=5"),
                          At(3150, "report CMD_SET_LIGHTING value=0 store=0")));
  EXPECT_TRUE(h.world.mouse().open());
  EXPECT_THAT(h.world.violations(), IsEmpty());
}

}  // namespace
}  // namespace q63::testing
