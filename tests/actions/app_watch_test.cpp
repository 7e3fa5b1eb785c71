// The application watch on timer 1: which foreground program makes which profile
// current, and when it leaves the profile alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "actions/app_watch.h"
#include "settings/service_test_support.h"

namespace q63::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Timer 1 ticks at 4500, 6500, ... once the mouse's arrival restarted it at 2500.
constexpr uint64_t kFirstTick = 4500;

class AppWatchTest : public ServiceTest {
 protected:
  // Five profiles; profile i has DPI level i + 1 at stage 0, so the live profile
  // tells which one was read.
  void StartWith(const std::vector<std::u16string>& applications, uint32_t current = 0,
                 uint32_t stayInCurrent = 0) {
    std::vector<settings::ProfileRecord> profiles;
    for (size_t i = 0; i < 5; ++i) {
      settings::ProfileRecord p = h.DefaultProfile();
      p.setDpiLevel(0, static_cast<uint8_t>(i + 1));
      profiles.push_back(p);
    }
    Store(profiles, 0, current);
    EditConfig([&](settings::ConfigurationRecord& c) {
      for (size_t i = 0; i < applications.size(); ++i) c.setEntryApplication(i, applications[i]);
      c.setEntryStayInProfile(current, stayInCurrent);
    });
    StartService();
  }
  void Front(uint32_t processId, const std::u16string& exeFile) {
    h.world.SetForeground(h.world.AddApplication(processId, exeFile));
  }
  // The switches made: "currentprofile" writes and 2049 notifications.
  std::vector<std::string> Switches(size_t from) {
    std::vector<std::string> lines = Effects(from);
    std::erase_if(lines, [](const std::string& line) {
      return line.find("currentprofile") == std::string::npos &&
             line.find("config post 2049") == std::string::npos;
    });
    return lines;
  }
  static std::string Switch(uint64_t time, uint32_t index) {
    return At(time, "reg set SOFTWARE\\Velmora\\GamingDevice\\Q63 currentprofile REG_DWORD " +
                        std::to_string(index));
  }
  static std::string Notified(uint64_t time, uint32_t index) {
    return At(time, "config post 2049 w=" + std::to_string(index) + " l=0");
  }
};

TEST_F(AppWatchTest, SwitchesOnceToTheProfileOfTheProgramInFront) {
  StartWith({u"", u"", u"", u"game.exe"});
  Front(77, u"GAME.EXE");
  size_t mark = h.Mark();
  h.world.RunFor(6000);  // three ticks
  EXPECT_THAT(Switches(mark), ElementsAre(Switch(kFirstTick, 3), Notified(kFirstTick, 3)));
  EXPECT_EQ(h.service->store.currentProfile, 3u);
  EXPECT_EQ(h.service->store.liveProfile().dpiLevel(0), 4);
}

struct WatchCase {
  const char* name;
  std::vector<std::u16string> applications;  // by profile
  std::u16string front;                      // executable in front
  uint32_t stayInCurrent;                    // stayInProfile of current profile 0
  std::optional<uint32_t> switchedTo;
};

class Watch : public AppWatchTest, public ::testing::WithParamInterface<WatchCase> {};

TEST_P(Watch, MakesTheFirstMatchingProfileCurrent) {
  StartWith(GetParam().applications, 0, GetParam().stayInCurrent);
  Front(77, GetParam().front);
  size_t mark = h.Mark();
  h.world.RunFor(2000);
  if (GetParam().switchedTo) {
    EXPECT_THAT(Switches(mark), ElementsAre(Switch(kFirstTick, *GetParam().switchedTo),
                                            Notified(kFirstTick, *GetParam().switchedTo)));
  } else {
    EXPECT_THAT(Switches(mark), IsEmpty());
    EXPECT_EQ(h.service->store.currentProfile, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Watch,
    ::testing::Values(
        WatchCase{"LowerIndexWins", {u"", u"Game.exe", u"", u"game.exe"}, u"game.exe", 0, 1},
        WatchCase{"NoMatch", {u"", u"other.exe", u"game.exe"}, u"editor.exe", 0, std::nullopt},
        WatchCase{"NoPartialMatch", {u"", u"game.exe"}, u"game.exe.bak", 0, std::nullopt},
        WatchCase{"StayInProfile", {u"", u"game.exe"}, u"game.exe", 1, std::nullopt},
        WatchCase{"DisplayInFront", {u"", u"pellin.exe"}, u"PELLIN.EXE", 0, std::nullopt},
        WatchCase{"NonAsciiLettersIgnoringCase",
                  {u"", u"", u"\u00c4rger.exe", u"\u0418\u0433\u0440\u0430.exe"},
                  u"\u0438\u0433\u0440\u0430.EXE",
                  0,
                  3},
        // Current profile 0 names the program itself: nothing to do.
        WatchCase{"AlreadyCurrent", {u"game.exe", u"game2.exe"}, u"game.exe", 0, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// A sandboxed program or a game is also found by the other names the system gives it;
// its file name still comes first, and a name no profile links changes nothing.
TEST_F(AppWatchTest, FindsAProgramByItsOtherNames) {
  StartWith({u"", u"steam_app_440", u"org.example.Browser", u"hl2.exe"});
  h.world.SetProcessOtherNames(77, {u"org.example.Browser"});
  Front(77, u"browser-bin");
  size_t mark = h.Mark();
  h.world.RunFor(2000);
  EXPECT_THAT(Switches(mark), ElementsAre(Switch(kFirstTick, 2), Notified(kFirstTick, 2)));

  // A game: the file name and the store id both match; the lower profile wins.
  h.world.SetProcessOtherNames(78, {u"STEAM_APP_440"});
  Front(78, u"hl2.exe");
  mark = h.Mark();
  h.world.RunFor(2000);
  EXPECT_THAT(Switches(mark),
              ElementsAre(Switch(kFirstTick + 2000, 1), Notified(kFirstTick + 2000, 1)));

  h.world.SetProcessOtherNames(79, {u"org.example.Other"});
  Front(79, u"other");
  mark = h.Mark();
  h.world.RunFor(2000);
  EXPECT_THAT(Switches(mark), IsEmpty());
}

// A profile without an application never matches, not even a program whose file
// name is empty: the current profile 2 stays although entries 0 and 1 are empty.
TEST_F(AppWatchTest, AnEmptyApplicationNeverMatches) {
  StartWith({u"", u"", u""}, /*current=*/2);
  Front(77, u"");
  size_t mark = h.Mark();
  h.world.RunFor(4000);
  EXPECT_THAT(Switches(mark), IsEmpty());
  EXPECT_EQ(h.service->store.currentProfile, 2u);
}

TEST_F(AppWatchTest, TheServiceItselfInFrontNeverSwitches) {
  StartWith({u"", u"Q63Hid.exe"});
  h.world.SetForeground(h.MainWindow());
  size_t mark = h.Mark();
  h.world.RunFor(2000);
  EXPECT_THAT(Switches(mark), IsEmpty());
}

TEST_F(AppWatchTest, LooksAtNoMoreThanTheTableWhateverTheCountSays) {
  StartWith({});
  EditConfig([](settings::ConfigurationRecord& c) {
    c.setProfileCount(0xFFFFFFFF);
    c.setEntryApplication(99, u"last.exe");
  });
  Send(shared::MSG_APPLY_SETTINGS, 0, 4);  // reload the configuration
  Front(77, u"last.exe");
  size_t mark = h.Mark();
  h.world.RunFor(2000);
  EXPECT_THAT(Switches(mark), ElementsAre(Switch(kFirstTick, 99), Notified(kFirstTick, 99)));
}

TEST_F(AppWatchTest, NothingHappensWithoutAForegroundWindowOrASnapshot) {
  StartWith({u"", u"game.exe"});
  size_t mark = h.Mark();
  h.world.RunFor(2000);  // nothing in front
  h.world.FailSnapshots(true);
  Front(77, u"game.exe");
  h.world.RunFor(2000);
  EXPECT_THAT(Switches(mark), IsEmpty());
  h.world.FailSnapshots(false);
  h.world.RunFor(2000);
  EXPECT_THAT(Switches(mark),
              ElementsAre(Switch(kFirstTick + 4000, 1), Notified(kFirstTick + 4000, 1)));
}

// The playback thread goes on with a held macro while the watch replaces the live
// profile: each pass plays one whole record, the old one's before the switch and
// the new one's after it.
TEST_F(AppWatchTest, AHeldMacroPlaysTheNewProfilesRecordAfterASwitch) {
  auto withMacro = [&](uint8_t key) {
    settings::ProfileRecord p = h.DefaultProfile();
    settings::ButtonRecord& back = p.button(6);
    back.setFunction(settings::Macro);
    back.setRepeatMode(settings::WhileHeld);
    back.setStep(0, settings::MacroStep{key, 0, 1});
    back.setStep(1, settings::MacroStep{key, 0, 0});
    back.setStep(2, settings::MacroStep{255, 0, 100});
    return p;
  };
  Store({withMacro('H'), withMacro('J')});
  EditConfig([](settings::ConfigurationRecord& c) { c.setEntryApplication(1, u"game.exe"); });
  StartService();
  Front(77, u"game.exe");
  size_t mark = h.Mark();
  h.world.mouse().PressButton(6);
  h.world.RunFor(3000);
  h.world.mouse().ReleaseButton(6);
  h.world.RunFor(1000);

  // Key presses as letters: H before the switch at the first tick, J from then on.
  std::string played;
  const std::vector<sim::JournalEntry> entries = h.world.journal().Entries();
  for (size_t i = mark; i < entries.size(); ++i) {
    const sim::JournalEntry& e = entries[i];
    if (e.category != "key" || e.text.find("flags=0") == std::string::npos) continue;
    if (e.text.rfind("vk=0x48 ", 0) == 0 && e.time <= kFirstTick) {
      played += 'H';
    } else if (e.text.rfind("vk=0x4A ", 0) == 0 && e.time >= kFirstTick) {
      played += 'J';
    } else {
      played += '?';
    }
  }
  EXPECT_THAT(played, ::testing::MatchesRegex("H+J+")) << played;
}

TEST(SameFileName, ComparesIgnoringCase) {
  EXPECT_TRUE(actions::SameFileName(u"GAME.EXE", u"game.exe"));
  EXPECT_TRUE(actions::SameFileName(u"\u00c9t\u00c9.exe", u"\u00e9t\u00e9.EXE"));
  EXPECT_TRUE(actions::SameFileName(u"\u0141\u00d3D\u0179.exe", u"\u0142\u00f3d\u017a.exe"));
  EXPECT_TRUE(
      actions::SameFileName(u"\u03a3\u039f\u03a6\u0399\u0391", u"\u03c3\u03bf\u03c6\u03b9\u03b1"));
  EXPECT_TRUE(actions::SameFileName(u"", u""));
  EXPECT_FALSE(actions::SameFileName(u"game.exe", u"game.ex"));
  EXPECT_FALSE(actions::SameFileName(u"game.exe", u"gamf.exe"));
  // Not letters of a pair: the multiplication and division signs, the dotless i.
  EXPECT_FALSE(actions::SameFileName(u"\u00d7", u"\u00f7"));
  EXPECT_FALSE(actions::SameFileName(u"\u0131", u"I"));
}

}  // namespace
}  // namespace q63::testing
