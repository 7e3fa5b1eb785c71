// Keys, macros and chords played for button presses, timed on the virtual clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "scenario/service_harness.h"

namespace q63::testing {
namespace {

using settings::ButtonRecord;
using settings::MacroStep;
using settings::ProfileRecord;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr uint32_t kBack = 0x08;  // first-bank bit 3: button 6

void SetMacro(ButtonRecord& r, uint8_t mode, std::initializer_list<MacroStep> steps,
              uint16_t count = 1, uint16_t endDelay = 0) {
  r.setFunction(settings::Macro);
  r.setRepeatMode(mode);
  r.setRepeatCount(count);
  r.setEndDelay(endDelay);
  size_t i = 0;
  for (const MacroStep& s : steps) r.setStep(i++, s);
  for (; i < settings::kStepCount; ++i) r.setStep(i, MacroStep{});
}

class PlaybackTest : public ::testing::Test {
 protected:
  ProfileRecord Profile() { return h.DefaultProfile(); }
  // Presses and releases the back button (`holdMs` apart), then runs on.
  size_t ClickBack(uint64_t holdMs, uint64_t afterMs = 1000) {
    size_t mark = h.Events({kBack}, holdMs);
    h.Events({0x00}, afterMs);
    return mark;
  }
  ServiceHarness h;
};

TEST_F(PlaybackTest, TheRoadOfOneButtonPress) {
  ProfileRecord p = Profile();
  SetMacro(p.button(6), settings::Count, {{'A', 0, 1}, {'A', 0, 0}}, /*count=*/2);
  h.StartWithProfile(p);
  size_t mark = ClickBack(10, 500);
  EXPECT_THAT(
      h.Lines({"ioctl", "post", "config", "key"}, mark),
      ElementsAre("3000 ioctl IOCTL_READ_EVENT -> 0x8",
                  "3000 post \"VelmoraGamingDeviceQ63Hid\" 2027 w=0x8 l=0x0",
                  "3000 config send 1801 w=0 l=0 -> 8", "3000 config post 2052 w=8 l=0",
                  "3000 post thread t2 1556 w=0x0 l=0x6",  //
                  "3000 config send 1801 w=0 l=0 -> 8", "3000 config post 2053 w=6 l=1",
                  "3000 key vk=0x41 scan=0x1E flags=0", "3000 key vk=0x41 scan=0x1E flags=2",
                  "3010 ioctl IOCTL_READ_EVENT -> 0x0",
                  "3010 post \"VelmoraGamingDeviceQ63Hid\" 2027 w=0x0 l=0x0",
                  "3010 config send 1801 w=0 l=0 -> 8", "3010 config post 2052 w=0 l=0",
                  "3050 key vk=0x41 scan=0x1E flags=0", "3050 key vk=0x41 scan=0x1E flags=2",
                  "3100 config send 1801 w=0 l=0 -> 8", "3100 config post 2053 w=6 l=0"));
  EXPECT_EQ(h.service->playback.macroRunning[6].load(), 0);
}

// The mouse removed while the playback thread plays the back button's macro: the
// forward button's macro, asked for just before and still waiting for its turn, plays
// nothing, and the key the playing macro presses after the removal is released once
// its pass has ended.
TEST_F(PlaybackTest, WhatWasAskedBeforeTheMouseWentAwayPlaysNothingAndNoKeyStaysDown) {
  ProfileRecord p = Profile();
  SetMacro(p.button(6), settings::Count, {{255, 0, 300}, {'A', 0, 1}});
  SetMacro(p.button(5), settings::Count, {{'B', 0, 1}, {'B', 0, 0}});
  h.StartWithProfile(p);
  const size_t mark = h.Mark();
  h.world.mouse().PressButton(6);
  h.world.RunFor(20);
  h.world.mouse().ReleaseButton(6);
  h.world.RunFor(20);
  h.world.mouse().PressButton(5);
  h.world.RunFor(20);
  h.world.mouse().ReleaseButton(5);
  h.world.RunFor(20);
  h.world.mouse().Unplug();
  h.world.RunFor(2000);
  const std::vector<std::string> keys = h.Lines({"key"}, mark);
  for (const std::string& k : keys) EXPECT_EQ(k.find("vk=0x42"), std::string::npos) << k;
  ASSERT_FALSE(keys.empty());
  EXPECT_NE(keys.back().find("vk=0x41 scan=0x1E flags=2"), std::string::npos) << keys.back();
  EXPECT_THAT(h.world.violations(), IsEmpty());
}

TEST_F(PlaybackTest, KeyHeldForOneSecondRepeats) {
  ProfileRecord p = Profile();
  p.button(3).setFunction(settings::Key);  // first-bank bit 6
  p.button(3).setStep(0, MacroStep{'A', 0, 1});
  h.StartWithProfile(p);
  size_t mark = h.Events({0x40}, 1000);
  h.Events({0x00}, 500);
  std::vector<std::string> expected;
  // One down 1 ms after the press, downs from 440 ms on every 40 ms, one up.
  expected.push_back("3001 key vk=0x41 scan=0x1E flags=0");
  for (uint64_t t = 3441; t <= 4001; t += 40) {
    expected.push_back(std::to_string(t) + " key vk=0x41 scan=0x1E flags=0");
  }
  expected.push_back("4001 key vk=0x41 scan=0x1E flags=2");
  EXPECT_EQ(h.Lines({"key"}, mark), expected);
  auto playback = h.world.FindCompanion("config")->Received(shared::MSG_CFG_PLAYBACK);
  ASSERT_EQ(playback.size(), 2u);
  EXPECT_EQ(playback[0].wParam, 3u);
  EXPECT_EQ(playback[0].lParam, 1);
  EXPECT_EQ(playback[1].lParam, 0);
}

// Input whose every key takes 3 ms of the clock, as a loaded desktop's would.
class SlowKeys final : public platform::Input {
 public:
  explicit SlowKeys(platform::Platform& p) : p_(p) {}
  void KeybdEvent(uint8_t vk, uint8_t scan, uint32_t flags, uint64_t extra) override {
    p_.input.KeybdEvent(vk, scan, flags, extra);
    p_.clock.Sleep(3);
  }
  void MouseEvent(uint32_t flags, int32_t dx, int32_t dy, int32_t data, uint64_t extra) override {
    p_.input.MouseEvent(flags, dx, dy, data, extra);
  }
  uint64_t GetMessageExtraInfo() override { return p_.input.GetMessageExtraInfo(); }
  uint32_t MapVirtualKey(uint32_t code, uint32_t mapType) override {
    return p_.input.MapVirtualKey(code, mapType);
  }
  uint32_t MapVirtualKeyEx(uint32_t code, uint32_t mapType,
                           platform::KeyboardLayout layout) override {
    return p_.input.MapVirtualKeyEx(code, mapType, layout);
  }
  platform::KeyboardLayout GetKeyboardLayout(platform::ThreadId thread) override {
    return p_.input.GetKeyboardLayout(thread);
  }

 private:
  platform::Platform& p_;
};

// The time spent on the keys does not push the later ones back: each is due at the
// playback's start plus the waits before it.
TEST_F(PlaybackTest, SlowInputDoesNotDelayLaterRepeatsOrPasses) {
  SlowKeys slow(h.world.platform());
  h.input = &slow;
  ProfileRecord p = Profile();
  p.button(3).setFunction(settings::Key);  // first-bank bit 6
  p.button(3).setStep(0, MacroStep{'A', 0, 1});
  SetMacro(p.button(6), settings::Count, {{'B', 0, 1}, {255, 0, 100}, {'B', 0, 0}}, /*count=*/3);
  h.StartWithProfile(p);

  size_t mark = h.Events({0x40}, 1000);
  h.Events({0x00}, 500);
  std::vector<std::string> expected{"3001 key vk=0x41 scan=0x1E flags=0"};
  for (uint64_t t = 3441; t <= 4001; t += 40) {
    expected.push_back(std::to_string(t) + " key vk=0x41 scan=0x1E flags=0");
  }
  std::vector<std::string> downs;
  for (const std::string& line : h.Lines({"key"}, mark)) {
    if (line.ends_with("flags=0")) downs.push_back(line);
  }
  EXPECT_EQ(downs, expected);

  // Passes of 100 ms and a 50 ms pause: one every 150 ms, the releases on time too.
  mark = ClickBack(10, 1000);
  EXPECT_THAT(
      h.Lines({"key"}, mark),
      ElementsAre("4500 key vk=0x42 scan=0x30 flags=0", "4600 key vk=0x42 scan=0x30 flags=2",
                  "4650 key vk=0x42 scan=0x30 flags=0", "4750 key vk=0x42 scan=0x30 flags=2",
                  "4800 key vk=0x42 scan=0x30 flags=0", "4900 key vk=0x42 scan=0x30 flags=2"));
}

TEST_F(PlaybackTest, KeyReleasedEarlyStopsWithinTheFirstPoll) {
  ProfileRecord p = Profile();
  p.button(3).setFunction(settings::Key);
  p.button(3).setStep(0, MacroStep{'A', 0, 1});
  h.StartWithProfile(p);
  size_t mark = h.Events({0x40}, 120);
  h.Events({0x00}, 500);
  EXPECT_THAT(h.Lines({"key"}, mark), ElementsAre("3001 key vk=0x41 scan=0x1E flags=0",
                                                  "3151 key vk=0x41 scan=0x1E flags=2"));
}

TEST_F(PlaybackTest, StepsWaitsReleasesAndChords) {
  ProfileRecord p = Profile();
  SetMacro(p.button(6), settings::Once,
           {{'A', 0, 1},
            {255, 0, 19},  // below 20 ms: not waited
            {'A', 0, 2},   // any value but 1 is a release
            {255, 0, 20},
            {'B', 0, 1},
            {'B', 0, 0},
            {196, 0, 7},  // Ctrl+A, whatever the value
            {205, 0, 0},  // no operation
            {161, 0, 1},  // right shift: extended
            {38, 0, 1},   // up arrow: the layout's scan code, no extended flag
            {209, 0, 0}},
           1, /*endDelay=*/30);
  h.StartWithProfile(p);
  size_t mark = ClickBack(10);
  EXPECT_THAT(
      h.Lines({"key", "shell"}, mark),
      ElementsAre("3000 key vk=0x41 scan=0x1E flags=0", "3000 key vk=0x41 scan=0x1E flags=2",
                  "3020 key vk=0x42 scan=0x30 flags=0", "3020 key vk=0x42 scan=0x30 flags=2",
                  "3020 key vk=0x11 scan=0x0 flags=1", "3020 key vk=0x41 scan=0x0 flags=1",
                  "3020 key vk=0x11 scan=0x0 flags=3", "3020 key vk=0x41 scan=0x0 flags=3",
                  "3020 key vk=0xA1 scan=0x36 flags=1", "3020 key vk=0x26 scan=0x48 flags=0",
                  "3020 shell lock-workstation"));
  // A once macro plays on the main thread: the release, queued at 3010, is
  // dispatched only after the pass and its end delay.
  auto playback = h.world.FindCompanion("config")->Received(shared::MSG_CFG_PLAYBACK);
  ASSERT_EQ(playback.size(), 2u);
  EXPECT_EQ(playback[1].time, 3050u);
  auto copies = h.world.FindCompanion("config")->Received(shared::MSG_CFG_DEVICE_EVENT);
  ASSERT_FALSE(copies.empty());
  EXPECT_EQ(copies.back().wParam, 0u);
  EXPECT_EQ(copies.back().time, 3050u);
}

TEST_F(PlaybackTest, AllStepsOfAFullListPlay) {
  ProfileRecord p = Profile();
  ButtonRecord& r = p.button(6);
  SetMacro(r, settings::Once, {});
  for (size_t i = 0; i < settings::kStepCount; ++i) {
    r.setStep(i, MacroStep{'A', 0, static_cast<uint16_t>(i % 2 == 0 ? 1 : 0)});
  }
  h.StartWithProfile(p);
  size_t mark = ClickBack(10);
  EXPECT_EQ(h.Lines({"key"}, mark).size(), settings::kStepCount);
}

TEST_F(PlaybackTest, CountOfZeroOnlyNotifies) {
  ProfileRecord p = Profile();
  SetMacro(p.button(6), settings::Count, {{'A', 0, 1}, {'A', 0, 0}}, /*count=*/0);
  h.StartWithProfile(p);
  size_t mark = ClickBack(10);
  EXPECT_THAT(h.Lines({"key"}, mark), IsEmpty());
  EXPECT_THAT(h.Texts({"config"}, mark), ::testing::Contains("config post 2053 w=6 l=1"));
  EXPECT_THAT(h.Texts({"config"}, mark), ::testing::Contains("config post 2053 w=6 l=0"));
}

struct StopCase {
  const char* name;
  uint8_t mode;
  bool ownButton;  // stopped by its own button, else by another executed button
};

class RepeatingStopTest : public PlaybackTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(RepeatingStopTest, StopsAfterTheCurrentPass) {
  const StopCase& c = GetParam();
  ProfileRecord p = Profile();
  SetMacro(p.button(6), c.mode, {{'A', 0, 1}, {255, 0, 100}, {'A', 0, 0}}, /*count=*/100);
  p.button(1).setFunction(settings::Left);
  h.StartWithProfile(p);
  ClickBack(10, 190);  // passes at 3000 and 3150
  size_t mark = h.Mark();
  if (c.ownButton) {
    h.Events({kBack}, 10);
    h.Events({0x00}, 1000);
  } else {
    h.Events({0x02}, 10);
    h.Events({0x00}, 1000);
  }
  // The pass begun at 3150 ends; nothing more plays.
  EXPECT_THAT(h.Lines({"key"}, mark), ElementsAre("3250 key vk=0x41 scan=0x1E flags=2"));
  EXPECT_EQ(h.service->playback.macroRunning[6].load(), 0);
  if (c.ownButton) {
    EXPECT_THAT(h.Texts({"mouse-input"}, mark), IsEmpty());
  } else {
    EXPECT_THAT(h.Texts({"mouse-input"}, mark),
                ElementsAre("mouse-input flags=0x2 data=0", "mouse-input flags=0x4 data=0"));
  }
  EXPECT_THAT(h.Texts({"config"}, mark), ::testing::Contains("config post 2053 w=6 l=0"));
}

INSTANTIATE_TEST_SUITE_P(Modes, RepeatingStopTest,
                         ::testing::Values(StopCase{"ToggleOwn", settings::Toggle, true},
                                           StopCase{"ToggleOther", settings::Toggle, false},
                                           StopCase{"CountOwn", settings::Count, true},
                                           StopCase{"CountOther", settings::Count, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PlaybackTest, WhileHeldPlaysAtLeastOnceAndWhileHeld) {
  ProfileRecord p = Profile();
  SetMacro(p.button(6), settings::WhileHeld, {{'A', 0, 1}, {255, 0, 100}, {'A', 0, 0}});
  h.StartWithProfile(p);
  size_t mark = ClickBack(10);  // released long before the pass ends
  EXPECT_THAT(h.Lines({"key"}, mark), ElementsAre("3000 key vk=0x41 scan=0x1E flags=0",
                                                  "3100 key vk=0x41 scan=0x1E flags=2"));
  mark = ClickBack(400);  // held over three passes
  EXPECT_EQ(h.Lines({"key"}, mark).size(), 6u);
}

// A stop request (2054) that arrives while nothing repeats ends nothing: the next
// repeating macro plays as if it had not come. One that arrives while a macro
// repeats ends that macro after its pass.
class StopRequestTest : public PlaybackTest, public ::testing::WithParamInterface<uint8_t> {
 protected:
  void Start() {
    ProfileRecord p = Profile();
    SetMacro(p.button(6), GetParam(), {{'A', 0, 1}, {255, 0, 100}, {'A', 0, 0}}, /*count=*/3);
    h.StartWithProfile(p);
  }
  void StopRequest() { h.world.SendFromOutside(h.MainWindow(), shared::MSG_STOP_MACRO, 0, 0); }
  // Toggle and Count run on after the click; while-held plays while held.
  size_t PlayFor(uint64_t ms) {
    size_t mark = h.Mark();
    if (GetParam() == settings::WhileHeld) {
      h.Events({kBack}, ms);
      h.Events({0x00}, 1000);
    } else {
      ClickBack(10, ms);
    }
    return mark;
  }
};

TEST_P(StopRequestTest, AStaleRequestEndsNothing) {
  Start();
  StopRequest();
  h.world.RunFor(1000);
  size_t mark = PlayFor(400);  // passes at 0, 150 and 300 ms
  EXPECT_EQ(h.Texts({"key"}, mark).size(), 6u);
  if (GetParam() == settings::Toggle) ClickBack(10);  // ends it
}

TEST_P(StopRequestTest, ARequestWhileItRepeatsEndsItAfterThePass) {
  Start();
  size_t mark = h.Mark();
  if (GetParam() == settings::WhileHeld) {
    h.Events({kBack}, 120);
    StopRequest();
    h.world.RunFor(1000);
    h.Events({0x00}, 100);
  } else {
    ClickBack(10, 110);
    StopRequest();
    h.world.RunFor(1000);
  }
  // The first pass has played to its end; no second one.
  EXPECT_EQ(h.Texts({"key"}, mark).size(), 2u);
  EXPECT_EQ(h.service->playback.macroStopRequest.load(), 0);
  // Nothing is left raised for the next one.
  mark = PlayFor(400);
  EXPECT_GE(h.Texts({"key"}, mark).size(), 6u);
  if (GetParam() == settings::Toggle) ClickBack(10);
}

INSTANTIATE_TEST_SUITE_P(Modes, StopRequestTest,
                         ::testing::Values(settings::Count, settings::WhileHeld, settings::Toggle),
                         [](const auto& info) {
                           return info.param == settings::Count       ? "Count"
                                  : info.param == settings::WhileHeld ? "WhileHeld"
                                                                      : "Toggle";
                         });

TEST_F(PlaybackTest, PressingARunningMacrosButtonLeavesHigherRunningFlagsSet) {
  ProfileRecord p = Profile();
  SetMacro(p.button(6), settings::Toggle, {{'A', 0, 1}, {'A', 0, 0}});
  h.StartWithProfile(p);
  auto& state = h.service->playback;
  state.macroRunning[2].store(1);
  state.macroRunning[6].store(1);
  state.macroRunning[8].store(1);
  size_t mark = ClickBack(10);
  // The press only stopped button 6's macro: lower flags are cleared on the way,
  // higher ones stay, and nothing plays.
  EXPECT_EQ(state.macroRunning[2].load(), 0);
  EXPECT_EQ(state.macroRunning[6].load(), 0);
  EXPECT_EQ(state.macroRunning[8].load(), 1);
  EXPECT_THAT(h.Texts({"key"}, mark), IsEmpty());
}

TEST_F(PlaybackTest, AKeyRecordNamingNoButtonPlaysAndNotifiesNothing) {
  ProfileRecord p = Profile();
  p.button(3).setFunction(settings::Key);  // first-bank bit 6
  p.button(3).setStep(0, MacroStep{'A', 0, 1});
  p.button(3).setButton(9);
  h.StartWithProfile(p);
  size_t mark = h.Events({0x40}, 100);
  h.Events({0x00}, 1000);
  EXPECT_THAT(h.Texts({"key"}, mark), IsEmpty());
  EXPECT_THAT(h.world.FindCompanion("config")->Received(shared::MSG_CFG_PLAYBACK), IsEmpty());
}

// The live-profile lock that replaces the profile on its n-th entry, as the main
// thread can between two reads of the playback thread.
class SwitchingLock final : public platform::CriticalSection {
 public:
  explicit SwitchingLock(std::unique_ptr<platform::CriticalSection> inner)
      : inner_(std::move(inner)) {}
  void Enter() override {
    inner_->Enter();
    if (++enters_ == switchAt && !switching_) {
      switching_ = true;
      onSwitch();
      switching_ = false;
    }
  }
  void Leave() override { inner_->Leave(); }

  int switchAt = 0;
  std::function<void()> onSwitch;

 private:
  std::unique_ptr<platform::CriticalSection> inner_;
  int enters_ = 0;
  bool switching_ = false;
};

TEST(PlaybackCount, APassPlaysTheStepsOfTheCopyItsCountCameFrom) {
  sim::SimWorld world;
  platform::Platform& p = world.platform();
  auto lock = std::make_unique<SwitchingLock>(p.threads.CreateCriticalSection());
  SwitchingLock& switching = *lock;
  settings::SettingsStore store(std::move(lock));
  shared::Companions companions(p.desktop);
  shared::PlaybackState state;
  actions::Playback player(p, state, store, companions);

  ProfileRecord once;
  once.button(6).setButton(6);
  SetMacro(once.button(6), settings::Count, {{'A', 0, 1}, {'A', 0, 0}}, /*count=*/1);
  store.ReplaceLiveProfile(once);
  // Replaced after the mode was read and the first pass's record copied: a record
  // that plays B no times.
  ProfileRecord never = once;
  SetMacro(never.button(6), settings::Count, {{'B', 0, 1}, {'B', 0, 0}}, /*count=*/0);
  switching.switchAt = 4;  // the first entry was the replacement above
  switching.onSwitch = [&] { store.ReplaceLiveProfile(never); };

  uint32_t id = 0;
  id = world.Spawn("playback", [&] {
    state.playbackThreadId.store(id);
    player.StartMacro(once.button(6));
    return player.PlaybackThreadProc();
  });
  world.RunFor(1000);
  EXPECT_THAT(world.journal().Texts({"key"}),
              ElementsAre("key vk=0x41 scan=0x1E flags=0", "key vk=0x41 scan=0x1E flags=2"));
  world.Shutdown();
}

TEST_F(PlaybackTest, PlayMacroOfAnIndexWithoutRecordPlaysNothing) {
  h.StartWithProfile(Profile());
  size_t mark = h.Mark();
  EXPECT_FALSE(h.service->player.PlayMacro(9));
  EXPECT_FALSE(h.service->player.PlayMacro(0xFFFFFFFF));
  EXPECT_THAT(h.Texts({"key"}, mark), IsEmpty());
}

TEST_F(PlaybackTest, ARecordNamingNoButtonStartsNothing) {
  // A record whose `button` byte names no record (damaged settings).
  ProfileRecord p = Profile();
  SetMacro(p.button(6), settings::Toggle, {{'A', 0, 1}, {'A', 0, 0}});
  p.button(6).setButton(200);
  h.StartWithProfile(p);
  size_t mark = ClickBack(10);
  EXPECT_THAT(h.Texts({"key"}, mark), IsEmpty());
}

TEST_F(PlaybackTest, ProfileReplacedWhileRepeatingPlaysTheNewRecordNextPass) {
  ProfileRecord p = Profile();
  SetMacro(p.button(6), settings::WhileHeld, {{'A', 0, 1}, {255, 0, 100}, {'A', 0, 0}});
  h.StartWithProfile(p);
  size_t mark = h.Events({kBack}, 120);  // first pass at 3000..3100, pause to 3150
  ProfileRecord next = p;
  SetMacro(next.button(6), settings::WhileHeld, {{'B', 0, 1}, {255, 0, 100}, {'B', 0, 0}});
  h.service->store.ReplaceLiveProfile(next);
  h.world.RunFor(100);
  h.Events({0x00}, 1000);
  EXPECT_THAT(
      h.Lines({"key"}, mark),
      ElementsAre("3000 key vk=0x41 scan=0x1E flags=0", "3100 key vk=0x41 scan=0x1E flags=2",
                  "3150 key vk=0x42 scan=0x30 flags=0", "3250 key vk=0x42 scan=0x30 flags=2"));
}

}  // namespace
}  // namespace q63::testing
