// The service as the process runs it: RunService from start to end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "scenario/service_harness.h"

namespace q63::testing {
namespace {

using settings::MacroStep;

TEST(ServiceRun, EndsThePlaybackThreadAfterTheWindowIsGone) {
  ServiceHarness h;  // used for its settings helpers only; the service runs in RunService
  settings::ProfileRecord p = h.DefaultProfile();
  settings::ButtonRecord& back = p.button(6);
  back.setFunction(settings::Macro);
  back.setRepeatMode(settings::WhileHeld);
  back.setStep(0, MacroStep{'A', 0, 1});
  back.setStep(1, MacroStep{255, 0, 300});
  back.setStep(2, MacroStep{'A', 0, 0});
  h.StoreSettings({p});

  int exitCode = -1;
  uint32_t main = h.world.Spawn("main", [&] {
    exitCode = app::RunService(h.world.platform());
    return 0u;
  });
  h.world.RunFor(3000);
  h.world.mouse().PressButton(6);  // held: the macro repeats on the playback thread
  h.world.RunFor(1000);
  size_t mark = h.Mark();
  h.world.PostFromOutside(h.MainWindow(), platform::WM_CLOSE, 0, 0);
  ASSERT_TRUE(h.world.RunUntil([&] { return h.world.ThreadFinished(main); }, 10000));
  EXPECT_EQ(exitCode, 0);
  EXPECT_TRUE(h.world.ThreadFinished(2));  // the playback thread, created after main
  // The pass that was playing ends with its key up; no further pass starts.
  auto keys = h.Texts({"key"}, mark);
  ASSERT_FALSE(keys.empty());
  EXPECT_EQ(keys.back(), "key vk=0x41 scan=0x1E flags=2");
  uint64_t endedAt = h.world.Now();
  h.world.RunFor(5000);
  EXPECT_EQ(h.Texts({"key"}, mark), keys);
  EXPECT_LE(endedAt, 4000u + app::kPlaybackExitWaitMs);
  EXPECT_TRUE(h.world.violations().empty());
}

}  // namespace
}  // namespace q63::testing
