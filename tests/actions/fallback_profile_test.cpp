// The fallback profile of the application watch: the profile the user chose to become
// current whenever no profile's application is in front. Unset, the watch behaves as
// it always did.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "actions/app_watch.h"
#include "settings/registry_values.h"
#include "settings/service_test_support.h"

namespace q63::testing {
namespace {

// Timer 1 ticks at 4500, 6500, ... once the mouse's arrival restarted it at 2500.
constexpr uint64_t kFirstTick = 4500;

struct FallbackCase {
  const char* name;
  std::optional<uint32_t> fallback;  // the stored fallback profile
  std::u16string front;              // executable in front; empty: no window in front
  uint32_t stayInCurrent;            // stayInProfile of current profile 0
  std::optional<uint32_t> switchedTo;
};

class FallbackProfile : public ServiceTest, public ::testing::WithParamInterface<FallbackCase> {
 protected:
  // Four profiles, the fourth linked to game.exe; profile 0 is current.
  void StartWith(std::optional<uint32_t> fallback, uint32_t stayInCurrent = 0) {
    std::vector<settings::ProfileRecord> profiles(4, h.DefaultProfile());
    Store(profiles, 0, 0);
    EditConfig([&](settings::ConfigurationRecord& c) {
      c.setEntryApplication(3, u"game.exe");
      c.setEntryStayInProfile(0, stayInCurrent);
    });
    if (fallback) {
      h.world.registry().PutDword(std::u16string(settings::kExtrasKey),
                                  std::u16string(settings::kFallbackProfileValue), *fallback);
    }
    StartService();
  }
  void Front(uint32_t processId, const std::u16string& exeFile) {
    h.world.SetForeground(h.world.AddApplication(processId, exeFile));
  }
  // The profiles made current, in order, from the "currentprofile" writes.
  std::vector<uint32_t> Switches(size_t from) {
    std::vector<uint32_t> out;
    const std::string prefix =
        "reg set SOFTWARE\\Velmora\\GamingDevice\\Q63 currentprofile REG_DWORD ";
    for (const std::string& line : Effects(from)) {
      size_t at = line.find(prefix);
      if (at != std::string::npos) out.push_back(std::stoul(line.substr(at + prefix.size())));
    }
    return out;
  }
};

TEST_P(FallbackProfile, BecomesCurrentOnlyWhenNoWatchedApplicationIsInFront) {
  const FallbackCase& c = GetParam();
  StartWith(c.fallback, c.stayInCurrent);
  if (!c.front.empty()) Front(77, c.front);
  size_t mark = h.Mark();
  h.world.RunFor(6000);  // three ticks
  std::vector<uint32_t> expected;
  if (c.switchedTo) expected.push_back(*c.switchedTo);
  EXPECT_EQ(Switches(mark), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FallbackProfile,
    ::testing::Values(
        FallbackCase{"UnsetLeavesTheProfile", std::nullopt, u"notepad.exe", 0, std::nullopt},
        FallbackCase{"UnsetWithNothingInFront", std::nullopt, u"", 0, std::nullopt},
        FallbackCase{"AnUnwatchedProgramInFront", 2, u"notepad.exe", 0, 2},
        FallbackCase{"NothingInFront", 2, u"", 0, 2},
        FallbackCase{"AWatchedProgramWins", 2, u"GAME.exe", 0, 3},
        FallbackCase{"AlreadyCurrent", 0, u"notepad.exe", 0, std::nullopt},
        FallbackCase{"PastTheUsedProfiles", 4, u"notepad.exe", 0, std::nullopt},
        FallbackCase{"FarPastTheTable", 0xFFFFFFFE, u"notepad.exe", 0, std::nullopt},
        FallbackCase{"StayInProfileHolds", 2, u"notepad.exe", 1, std::nullopt},
        FallbackCase{"TheDisplayInFrontChangesNothing", 2, u"Pellin.exe", 0, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FallbackProfile, TheWatchReturnsToItWhenTheApplicationLeaves) {
  StartWith(1);
  Front(77, u"game.exe");
  size_t mark = h.Mark();
  h.world.RunFor(kFirstTick - h.world.Now() + 10);
  Front(78, u"editor");
  h.world.RunFor(2000);
  EXPECT_EQ(Switches(mark), (std::vector<uint32_t>{3, 1}));
  EXPECT_EQ(h.service->store.currentProfile, 1u);
}

// The user makes profile 1 current by hand (as the tray does: the stored current profile,
// then the apply request) while notepad stays in front: the fallback does not take it
// back; it does once another program comes to the front.
TEST_F(FallbackProfile, AProfileChosenByHandHoldsUntilAnotherProgramIsInFront) {
  StartWith(2);
  Front(77, u"notepad.exe");
  h.world.RunFor(kFirstTick - h.world.Now() + 10);
  ASSERT_EQ(h.service->store.currentProfile, 2u);
  size_t mark = h.Mark();
  h.world.registry().PutDword(std::u16string(settings::kSettingsKey),
                              std::u16string(settings::kCurrentProfileValue), 1);
  Send(shared::MSG_APPLY_SETTINGS, 1, settings::APPLY_ALL);
  h.world.RunFor(8000);  // four ticks
  EXPECT_THAT(Switches(mark), ::testing::IsEmpty());
  EXPECT_EQ(h.service->store.currentProfile, 1u);

  Front(78, u"editor");
  h.world.RunFor(2000);
  EXPECT_EQ(Switches(mark), (std::vector<uint32_t>{2}));
  // And a linked program in front, chosen away from by hand, holds the same way.
  Front(79, u"game.exe");
  h.world.RunFor(2000);
  h.world.registry().PutDword(std::u16string(settings::kSettingsKey),
                              std::u16string(settings::kCurrentProfileValue), 0);
  Send(shared::MSG_APPLY_SETTINGS, 1, settings::APPLY_ALL);
  h.world.RunFor(6000);
  EXPECT_EQ(Switches(mark), (std::vector<uint32_t>{2, 3}));
  EXPECT_EQ(h.service->store.currentProfile, 0u);
}

// A program in front that cannot be looked up is not known to be unwatched.
TEST_F(FallbackProfile, AFailedLookupIsNoReasonToFallBack) {
  StartWith(2);
  Front(77, u"notepad.exe");
  h.world.FailSnapshots(true);
  size_t mark = h.Mark();
  h.world.RunFor(6000);
  EXPECT_THAT(Switches(mark), ::testing::IsEmpty());
}

}  // namespace
}  // namespace q63::testing
