// The service survives what happens to it on a user's machine: its driver killed and
// started again, over and over. Each return of the mouse costs the presence set-up's
// fixed waits (about 2.5 s), so the suite runs one cycle of each way the driver ends
// (killed, told to quit) as two tests that run side by side; the long run (ctest
// --preset long: 100 cycles, alternating) prints how long each recovery took and what
// the service held after the first and the last cycle. No figure is a bound: a wait
// that never ends fails at the patience of every wait here.
#include <dirent.h>

#include <cstdlib>
#include <fstream>

#include "integration/integration_support.h"

namespace q63::linux_backend::testing {
namespace {

size_t CountEntries(const std::string& folder) {
  size_t n = 0;
  if (DIR* d = opendir(folder.c_str())) {
    while (dirent* e = readdir(d)) n += e->d_name[0] == '.' ? 0 : 1;
    closedir(d);
  }
  return n;
}

long ResidentKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// Q63_DRIVER_CYCLES sets the number of cycles of the long run (0 when unset).
int Cycles() {
  const char* value = std::getenv("Q63_DRIVER_CYCLES");
  int n = value ? std::atoi(value) : 0;
  return n > 0 ? n : 0;
}

size_t BackEvents(const std::vector<std::pair<WPARAM, LPARAM>>& events) {
  size_t n = 0;
  for (const auto& [code, zero] : events) n += code == 0x08 ? 1 : 0;
  return n;
}

enum class DriverEnd { kKilled, kToldToQuit };

class RecoveryTest : public ServiceTest {
 protected:
  // `cycles` times the driver ends (the first time as `first`, then the other way in
  // turn) and starts again; each time the service must follow it.
  void Cycle(int cycles, DriverEnd first);
};

TEST_F(RecoveryTest, TheDriverKilledOutrightAndStartedAgainIsFollowed) {
  Cycle(1, DriverEnd::kKilled);
}

TEST_F(RecoveryTest, TheDriverToldToQuitAndStartedAgainIsFollowed) {
  Cycle(1, DriverEnd::kToldToQuit);
}

TEST_F(RecoveryTest, TheDriverKilledAndStartedAgainIsFollowedEveryTime) {
  const int cycles = Cycles();
  if (cycles == 0) GTEST_SKIP() << "the long run: ctest --preset long sets Q63_DRIVER_CYCLES";
  Cycle(cycles, DriverEnd::kKilled);
}

void RecoveryTest::Cycle(int cycles, DriverEnd first) {
  StoreSettings();
  auto mouse = StartMouse();
  auto configProgram = StartConfigProgram();
  auto service = StartService();
  ASSERT_TRUE(ServiceWindow()) << service->Errors();
  ASSERT_TRUE(config_.WaitFor(shared::MSG_CFG_DEVICE_PRESENCE)) << service->Errors();
  const std::string proc = "/proc/" + std::to_string(service->pid());

  size_t fds = 0, threads = 0;
  long rssFirst = 0;
  auto slowest = std::chrono::milliseconds(0);
  for (int cycle = 1; cycle <= cycles; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    // The first way on odd cycles, the other on even ones.
    if ((cycle % 2 == 1) == (first == DriverEnd::kKilled)) {
      ASSERT_EQ(kill(mouse->pid(), SIGKILL), 0);
    } else {
      ASSERT_TRUE(mouse->Say("quit"));
    }
    ASSERT_TRUE(mouse->Wait());
    mouse.reset();
    // The service hears the mouse removed.
    ASSERT_TRUE(Eventually([&] { return DevicePlug() == 0u; })) << service->Errors();

    const size_t pressesBefore = BackEvents(Got(shared::MSG_CFG_DEVICE_EVENT));
    const auto started = std::chrono::steady_clock::now();
    mouse = StartMouse();
    ASSERT_TRUE(Eventually([&] {
      return Show(*mouse).find("driver: open, a service listens") != std::string::npos;
    })) << service->Errors();
    slowest = std::max(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - started));
    // The arrival set-up ran on the new mouse, and a press is heard again.
    ASSERT_TRUE(Eventually([&] { return DevicePlug() == 1u; })) << service->Errors();
    const std::string state = Show(*mouse);
    EXPECT_NE(state.find("mode: host (2)"), std::string::npos) << state;
    EXPECT_NE(state.find("filter: active"), std::string::npos) << state;
    ASSERT_TRUE(mouse->Say("click back"));
    ASSERT_TRUE(Eventually([&] {
      return BackEvents(Got(shared::MSG_CFG_DEVICE_EVENT)) > pressesBefore;
    })) << service->Errors();

    if (cycle == 1) {
      // From here on, nothing may grow.
      fds = CountEntries(proc + "/fd");
      threads = CountEntries(proc + "/task");
      rssFirst = ResidentKb(service->pid());
    }
  }
  // A connection being let go of closes on the service's own threads a moment later.
  EXPECT_TRUE(Eventually([&] { return CountEntries(proc + "/fd") <= fds; }, 3s))
      << CountEntries(proc + "/fd") << " descriptors, " << fds << " after the first cycle";
  EXPECT_EQ(CountEntries(proc + "/task"), threads);
  const long rssLast = ResidentKb(service->pid());
  std::printf(
      "%d cycles: slowest recovery %lld ms; %zu descriptors, %zu threads; resident "
      "%ld kB after the first cycle, %ld kB after the last\n",
      cycles, static_cast<long long>(slowest.count()), fds, threads, rssFirst, rssLast);
  EXPECT_TRUE(service->running());
}

}  // namespace
}  // namespace q63::linux_backend::testing
