// The everyday edits: each makes its whole change or none, and the current profile
// keeps naming the same profile through deletes and moves.
#include "profiles/settings_edit.h"

#include <gtest/gtest.h>

#include <functional>

#include "profiles/profile_text.h"
#include "settings/registry_values.h"

namespace q63::profiles {
namespace {

namespace s = q63::settings;

// Runs the profile edits on an in-memory snapshot and checks the order of the profiles, the stored
// values and the refusal messages. The fixture gives each test four profiles, "Profile 1", "Work",
// "Game" and "Film", at indexes 0 to 3. Edits take such zero-based indexes, while messages and
// FindProfile number profiles from 1. A refused edit returns a false result, fills the error text
// and must leave the snapshot as it was. The fallback profile is not part of the snapshot here, so
// its index is handed to moves and deletes by pointer and adjusted in place.
class EditTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to come first: it creates "Profile 1", and the three added profiles follow it.
    EnsureSettings(snapshot_);
    for (const char* name : {"Work", "Game", "Film"}) {
      // A fatal failure in SetUp makes the test library skip the test body, so no test runs on a
      // half-filled snapshot.
      ASSERT_TRUE(AddProfile(snapshot_, name, std::nullopt, &error_)) << error_;
    }
  }
  // Reads the list anew on each call and keeps its order, so a position in the result is the index
  // the edits take.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& p : ListProfiles(snapshot_)) names.push_back(p.name);
    return names;
  }
  SettingsSnapshot snapshot_;
  // Holds the text of a refusal; tests read it straight after the refused call, before another
  // edit can write to it.
  std::string error_;
};

TEST_F(EditTest, FreshSettingsAreTheServiceDefaultsAndProfilesAddUnderFreeRecords) {
  SettingsSnapshot empty;
  EnsureSettings(empty);
  EXPECT_EQ(empty.Dword(u"currentprofile"), 0u);
  EXPECT_EQ(empty.Dword(u"DPIStage"), 2u);
  EXPECT_EQ(empty.Configuration()->entryName(0), u"Profile 1");
  EXPECT_EQ(*empty.Profile(u"1"), DefaultProfile());
  EXPECT_TRUE(empty.Validate().empty());

  EXPECT_EQ(Names(), (std::vector<std::string>{"Profile 1", "Work", "Game", "Film"}));
  EXPECT_EQ(ListProfiles(snapshot_)[3].valueName, u"4");
  EXPECT_TRUE(ListProfiles(snapshot_)[0].current);
  // A name matches without regard to case. A number counts from 1 but the result counts from 0, so
  // "4" gives 3.
  EXPECT_EQ(FindProfile(snapshot_, "game", &error_), 2u);
  EXPECT_EQ(FindProfile(snapshot_, "4", &error_), 3u);
  // The two numbers just outside 1..4.
  for (const char* none : {"5", "0"}) {
    EXPECT_FALSE(FindProfile(snapshot_, none, &error_));
    EXPECT_EQ(error_,
              "no profile is called \"" + std::string(none) + "\" (profiles: 1..4 or their names)");
  }

  // Work gets a binding that differs from the default, so the copy below can be told from a fresh
  // profile.
  ASSERT_TRUE(SetButton(snapshot_, 1, "back", "key F5", &error_));
  auto copy = AddProfile(snapshot_, "Work 2", 1, &error_);
  ASSERT_TRUE(copy);
  // The copy took the next free record, "5". Counting from left as 0, "back" is button 6, and the
  // F5 set on Work arrives there as code 0x74.
  EXPECT_EQ(snapshot_.Profile(u"5")->button(6).step(0).code, 0x74);
  EXPECT_TRUE(snapshot_.Validate().empty());
}

TEST_F(EditTest, RefusedEditsChangeNothing) {
  struct Case {
    const char* what;
    // Inside the lambdas the parameter s hides the namespace alias s.
    std::function<bool(SettingsSnapshot&, std::string*)> edit;
    const char* message;
  };
  // Index 4 is reported as profile 5, since messages count from 1. "GAME" collides with "Game"
  // because case is ignored, and the message quotes the stored spelling.
  const Case cases[] = {
      {"button name", [](auto& s, auto* e) { return SetButton(s, 0, "thumb", "native", e); },
       "unknown button 'thumb' (left, right, middle, dpi-up, dpi-down, forward, back, wheel-up, "
       "wheel-down)"},
      {"function", [](auto& s, auto* e) { return SetButton(s, 0, "back", "key Hyper", e); },
       "unknown key 'Hyper' (a key name such as A, F5, Ctrl, LeftAlt, PageUp)"},
      {"profile", [](auto& s, auto* e) { return SetButton(s, 4, "back", "native", e); },
       "there is no profile 5; there are 4"},
      {"level",
       [](auto& s, auto* e) {
         // The first three levels are valid and only the last is too large, so a setter that wrote
         // levels as it checked them would be caught.
         return SetDpiLevels(s, 0, {1, 2, 3, 256}, e);
       },
       "a DPI level is 0..255, not 256"},
      {"stage", [](auto& s, auto* e) { return SetDpiStage(s, 4, e); },
       "the DPI stage is 0..3, not 4"},
      {"application", [](auto& s, auto* e) { return SetApplication(s, 0, "/usr/bin/x", e); },
       "an application is a program's file name without folder, at most 259 characters"},
      {"same name", [](auto& s, auto* e) { return RenameProfile(s, 0, "GAME", e); },
       "there is already a profile called \"Game\""},
      {"empty name",
       [](auto& s, auto* e) { return AddProfile(s, "", std::nullopt, e).has_value(); },
       "a profile needs a name"},
      {"long name",
       [](auto& s, auto* e) {
         // One character over the limit of 259.
         return AddProfile(s, std::string(260, 'x'), std::nullopt, e).has_value();
       },
       "a profile's name has at most 259 characters"},
      {"zero in a name",
       [](auto& s, auto* e) {
         // The explicit length 3 is needed: a view made from the bare literal would stop at the
         // zero and hold only "a".
         return AddProfile(s, std::string_view("a\0b", 3), std::nullopt, e).has_value();
       },
       "a profile's name cannot hold a zero character"},
      {"long application",
       [](auto& s, auto* e) { return SetApplication(s, 0, std::string(260, 'x'), e); },
       "an application is a program's file name without folder, at most 259 characters"},
      {"move", [](auto& s, auto* e) { return MoveProfile(s, 0, 4, e); },
       "there is no profile 5; there are 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SettingsSnapshot before = snapshot_;
    std::string error;
    EXPECT_FALSE(c.edit(snapshot_, &error));
    EXPECT_EQ(error, c.message);
    // Compares all stored values, so a partial change shows. The cases share one snapshot, and
    // each counts on the earlier ones having left it alone.
    EXPECT_EQ(snapshot_.values(), before.values());
  }
}

TEST_F(EditTest, TheCurrentProfileFollowsDeletesAndMoves) {
  // From here the order and the current index are carried from step to step, so the steps cannot
  // be reordered.
  ASSERT_TRUE(SetCurrentProfile(snapshot_, 2, &error_));  // Game
  ASSERT_TRUE(MoveProfile(snapshot_, 2, 0, &error_));
  EXPECT_EQ(Names(), (std::vector<std::string>{"Game", "Profile 1", "Work", "Film"}));
  EXPECT_EQ(CurrentProfile(snapshot_), 0u);
  // The target is the index the profile has after the move: "Profile 1" ends at 3 and the two
  // behind it step forward.
  ASSERT_TRUE(MoveProfile(snapshot_, 1, 3, &error_));
  EXPECT_EQ(Names(), (std::vector<std::string>{"Game", "Work", "Film", "Profile 1"}));
  EXPECT_EQ(CurrentProfile(snapshot_), 0u);
  // Moves the current profile itself. Game goes from 0 to 2, and the order becomes Work, Film,
  // Game, Profile 1.
  ASSERT_TRUE(MoveProfile(snapshot_, 0, 2, &error_));
  EXPECT_EQ(CurrentProfile(snapshot_), 2u);

  // Taken before the delete, because afterwards the list no longer holds Work's record name.
  const std::u16string workRecord = ListProfiles(snapshot_)[0].valueName;
  ASSERT_TRUE(DeleteProfile(snapshot_, 0, &error_));  // Work, before the current one
  EXPECT_EQ(Names(), (std::vector<std::string>{"Film", "Game", "Profile 1"}));
  // Game was at 2 and one profile before it went, so the current index drops to 1.
  EXPECT_EQ(CurrentProfile(snapshot_), 1u);
  EXPECT_FALSE(snapshot_.Find(workRecord));
  ASSERT_TRUE(DeleteProfile(snapshot_, 1, &error_));  // the current one: the first takes over
  EXPECT_EQ(CurrentProfile(snapshot_), 0u);
  ASSERT_TRUE(DeleteProfile(snapshot_, 0, &error_));
  // Only "Profile 1" is left, and a snapshot must keep at least one profile.
  EXPECT_FALSE(DeleteProfile(snapshot_, 0, &error_));
  EXPECT_EQ(error_, "the last profile cannot be deleted");
  EXPECT_EQ(Names(), (std::vector<std::string>{"Profile 1"}));
  EXPECT_TRUE(snapshot_.Validate().empty());
}

// The table holds 100 profiles: the hundredth is added, one more is refused.
TEST_F(EditTest, TheHundredthProfileIsTheLast) {
  // Four profiles exist already, so this adds P5 to P100.
  for (size_t n = Names().size() + 1; n <= s::kProfileTableSize; ++n) {
    ASSERT_TRUE(AddProfile(snapshot_, "P" + std::to_string(n), std::nullopt, &error_)) << error_;
  }
  EXPECT_EQ(Names().size(), s::kProfileTableSize);
  // A copy taken at the limit, to show that the refused add leaves no stray record behind.
  const SettingsSnapshot full = snapshot_;
  EXPECT_FALSE(AddProfile(snapshot_, "One more", std::nullopt, &error_));
  EXPECT_EQ(error_, "there are already 100 profiles, as many as fit");
  EXPECT_EQ(snapshot_.values(), full.values());
}

// A record that another profile also names (as older settings may have it) stays when
// one of the two profiles is deleted.
TEST_F(EditTest, DeletingAProfileKeepsARecordAnotherProfileNames) {
  // This is a copy of the record; the change reaches the snapshot only through SetConfiguration
  // below.
  s::ConfigurationRecord config = *snapshot_.Configuration();
  const std::u16string work = config.entryValueName(1);
  config.setEntryValueName(2, work);  // Game shares Work's record
  snapshot_.SetConfiguration(config);
  ASSERT_TRUE(DeleteProfile(snapshot_, 1, &error_)) << error_;
  EXPECT_EQ(Names(), (std::vector<std::string>{"Profile 1", "Game", "Film"}));
  // Game still names this record, so removing it with Work would leave Game without its data.
  EXPECT_TRUE(snapshot_.Find(work));
}

// Every move of every profile, with every profile current (the window's Up and Down
// are moves by one place): the current profile is the same profile afterwards.
TEST_F(EditTest, EveryMoveKeepsTheCurrentProfileByName) {
  const SettingsSnapshot start = snapshot_;
  const size_t count = Names().size();
  for (size_t current = 0; current < count; ++current) {
    for (size_t from = 0; from < count; ++from) {
      for (size_t to = 0; to < count; ++to) {
        SCOPED_TRACE("current " + std::to_string(current) + ", move " + std::to_string(from) +
                     " to " + std::to_string(to));
        // Each of the 64 combinations starts from the same order, so a failure depends only on the
        // three numbers in the trace. Moves onto the same place are included and must succeed.
        snapshot_ = start;
        ASSERT_TRUE(SetCurrentProfile(snapshot_, current, &error_)) << error_;
        // Read before the move, as the index may name another profile afterwards.
        const std::string name = Names()[current];
        ASSERT_TRUE(MoveProfile(snapshot_, from, to, &error_)) << error_;
        // Stops the test before the empty result could be dereferenced below.
        ASSERT_TRUE(CurrentProfile(snapshot_));
        EXPECT_EQ(Names()[*CurrentProfile(snapshot_)], name);
      }
    }
  }
}

// The fallback profile, kept apart by its index, names the same profile after every
// move and delete; deleting it leaves none, and no fallback stays none.
TEST_F(EditTest, TheFallbackProfileFollowsItsProfileThroughMovesAndDeletes) {
  const SettingsSnapshot start = snapshot_;
  const size_t count = Names().size();
  for (size_t fallback = 0; fallback < count; ++fallback) {
    for (size_t from = 0; from < count; ++from) {
      SCOPED_TRACE("fallback " + std::to_string(fallback) + ", profile " + std::to_string(from));
      for (size_t to = 0; to < count; ++to) {
        snapshot_ = start;
        const std::string name = Names()[fallback];
        std::optional<uint32_t> index = static_cast<uint32_t>(fallback);
        // The index goes in by pointer and comes back adjusted. With Game as fallback at 2, moving
        // profile 0 to 3 makes it 1.
        ASSERT_TRUE(MoveProfile(snapshot_, from, to, &error_, &index)) << error_;
        ASSERT_TRUE(index);
        EXPECT_EQ(Names()[*index], name) << "move to " << to;
      }
      // The delete does not depend on the move target, so it runs once for each pair of fallback
      // and profile, again from the starting order.
      snapshot_ = start;
      const std::string name = Names()[fallback];
      std::optional<uint32_t> index = static_cast<uint32_t>(fallback);
      ASSERT_TRUE(DeleteProfile(snapshot_, from, &error_, &index)) << error_;
      // Deleting the fallback itself must clear the index; keeping the number would name whichever
      // profile moved into its place.
      if (from == fallback) {
        EXPECT_FALSE(index);
      } else {
        ASSERT_TRUE(index);
        EXPECT_EQ(Names()[*index], name) << "delete";
      }
    }
  }
  std::optional<uint32_t> none;
  // The snapshot is not reset here. The loops end with three profiles, this delete leaves two,
  // which the move from 0 to 1 needs, and the last delete leaves one.
  ASSERT_TRUE(DeleteProfile(snapshot_, 0, &error_, &none));
  ASSERT_TRUE(MoveProfile(snapshot_, 0, 1, &error_, &none));
  EXPECT_FALSE(none);
  // A stored index that names no profile is left as it is.
  std::optional<uint32_t> beyond = 50;
  ASSERT_TRUE(DeleteProfile(snapshot_, 0, &error_, &beyond));
  EXPECT_EQ(beyond, 50u);
}

TEST_F(EditTest, ImportsFindProfilesByNameAndSayWhichGo) {
  // The edits go to a copy, so the untouched snapshot_ serves as the state before. The copy ends
  // as Film, Profile 1, WORK.
  SettingsSnapshot after = snapshot_;
  ASSERT_TRUE(MoveProfile(after, 3, 0, &error_));  // Film first
  ASSERT_TRUE(RenameProfile(after, 2, "WORK", &error_));
  ASSERT_TRUE(DeleteProfile(after, 3, &error_));  // Game
  EXPECT_EQ(SameProfile(snapshot_, 3, after), 0u);  // Film
  // Takes an index in the first snapshot and gives the index in the second. A change of case alone
  // still counts as the same name.
  EXPECT_EQ(SameProfile(snapshot_, 1, after), 2u);  // Work, now WORK
  EXPECT_EQ(SameProfile(snapshot_, 2, after), std::nullopt);
  // An index past the end of the first snapshot gives no match.
  EXPECT_EQ(SameProfile(snapshot_, 9, after), std::nullopt);
  // Work is not listed, although its spelling changed.
  EXPECT_EQ(RemovedProfiles(snapshot_, after), (std::vector<std::string>{"Game"}));
}

TEST_F(EditTest, ValuesOfTheWholeSettingsAndOfAProfile) {
  // The levels belong to one profile, here Game at index 2, while the stage set next is a single
  // value for the whole settings.
  ASSERT_TRUE(SetDpiLevels(snapshot_, 2, {1, 2, 3, 4}, &error_));
  ASSERT_TRUE(SetDpiStage(snapshot_, 3, &error_));
  ASSERT_TRUE(SetApplication(snapshot_, 2, "game.exe", &error_));
  ASSERT_TRUE(SetStayInProfile(snapshot_, 2, true, &error_));
  SetLighting(snapshot_, 9);
  SetPollingRate(snapshot_, 3);
  SetOnboardMode(snapshot_, true);
  SetOsdEnabled(snapshot_, true);
  // Read after the edits, because this is a copy and would not show later changes. The record is
  // found through the value name in the list, not by its index.
  const s::ProfileRecord game = *snapshot_.Profile(ListProfiles(snapshot_)[2].valueName);
  // Levels count from 0, so level 1 is the second number given.
  EXPECT_EQ(game.dpiLevel(1), 2);
  EXPECT_EQ(game.dpiLevel(3), 4);
  EXPECT_EQ(snapshot_.Dword(u"DPIStage"), 3u);
  EXPECT_EQ(snapshot_.Dword(u"Light"), 9u);
  EXPECT_EQ(snapshot_.Dword(u"pollingrate"), 3u);
  const auto config = *snapshot_.Configuration();
  // The application and the stay flag are kept in the profile's entry of the configuration record,
  // not in its own record.
  EXPECT_EQ(config.entryApplication(2), u"game.exe");
  EXPECT_EQ(config.entryStayInProfile(2), 1u);
  EXPECT_EQ(config.onboardMode(), 1u);
  EXPECT_EQ(config.osdEnabled(), 1u);
}

}  // namespace
}  // namespace q63::profiles
