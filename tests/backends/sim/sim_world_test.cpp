// Guarantees of the simulated desktop: determinism, virtual time, the baton, sent
// messages, timers, semaphores and locks.
#include "backends/sim/sim_world.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/window.h"

namespace q63::sim {
namespace {

using namespace q63::platform;
using ::testing::ElementsAre;

// A window that answers a few messages and records the rest.
class ProbeWindow : public Window {
 public:
  explicit ProbeWindow(Desktop& desktop) : Window(desktop) {}
  // Holds only WM_TIMER and WM_USER + 2, in the order they arrived; the other messages leave no
  // trace here.
  std::vector<std::pair<uint64_t, uint32_t>> seen;  // (time, message)
  // LoopThread sets this before CreateEx. Recording copes with a null clock by writing time 0, but
  // WM_USER + 3 uses the pointer unchecked.
  Clock* clock = nullptr;
  // Runs on the thread that pumps the window. WM_USER + 1 is answered at once with twice wParam,
  // so a sender can tell that its own argument made the trip: 21 gives 42. The 300 ms of WM_USER +
  // 3 hold up that whole thread, and messages sent meanwhile wait.
  LRESULT WindowProc(uint32_t message, WPARAM wParam, LPARAM lParam) override {
    if (message == WM_USER + 1) return static_cast<LRESULT>(wParam * 2);
    if (message == WM_USER + 3) clock->Sleep(300);  // busy, not pumping
    if (message == WM_TIMER || message == WM_USER + 2) {
      seen.emplace_back(clock ? clock->NowMs() : 0, message);
    }
    // Recorded messages still get the default processing, and so does WM_CLOSE, which has to
    // destroy the window for LoopThread to end.
    return Default(message, wParam, lParam);
  }
};

// Runs a message loop on a new world thread with one window; the window is created
// on that thread.
struct LoopThread {
  // Points at an object on the loop thread's stack: null until the window is created and null
  // again once the loop has ended. An id needed after closing must be copied beforehand.
  ProbeWindow* window = nullptr;
  uint32_t thread = 0;
  LoopThread(SimWorld& world, std::u16string title) {
    Platform& p = world.platform();
    thread = world.Spawn("loop", [&p, this, title] {
      ProbeWindow w(p.desktop);
      w.clock = &p.clock;
      w.CreateEx(u"Probe", title);
      window = &w;
      Message m;
      while (p.desktop.GetMessage(&m) > 0) {
        p.desktop.DispatchMessage(m);
        // Once the window is destroyed the loop ends here, without depending on a quit message to
        // make GetMessage return 0.
        if (!p.desktop.IsWindow(w.GetSafeHwnd())) break;
      }
      window = nullptr;
      return 0u;
    });
    // Lets the new thread run until it waits for messages, so that the window exists and its
    // pointer is set when the constructor returns. The tests use the pointer right away.
    world.Settle();
  }
};

// Three threads press a key of their own four times, at different paces: 0x41 at 10, 20, 30 and 40
// ms, 0x42 at 20, 40, 60 and 80 ms, 0x43 at 30, 60, 90 and 120 ms. The shared moments, such as 20
// and 30 ms, are where the scheduler has to choose an order.
std::vector<std::string> Scenario() {
  SimWorld world;
  Platform& p = world.platform();
  for (int i = 0; i < 3; ++i) {
    world.Spawn("w" + std::to_string(i), [&p, i] {
      for (int k = 0; k < 4; ++k) {
        p.clock.Sleep(10 * (i + 1));
        p.input.KeybdEvent(static_cast<uint8_t>(0x41 + i), 0, 0, 0);
      }
      return 0u;
    });
  }
  world.RunUntilIdle();
  // Lines puts the virtual time in front of each entry, unlike Texts, so comparing two runs
  // compares their timing as well.
  return world.journal().Lines({"key"});
}

TEST(SimWorld, SameScenarioGivesSameJournal) {
  auto first = Scenario();
  auto second = Scenario();
  // 3 threads with 4 presses each. Without this check two empty journals would also count as
  // equal.
  ASSERT_EQ(first.size(), 12u);
  EXPECT_EQ(first, second);
  // Ties resolve in the order the threads went to sleep: at 20 ms B (asleep since 0)
  // runs before A (asleep since 10), at 30 ms C before A.
  EXPECT_THAT(std::vector<std::string>(first.begin(), first.begin() + 5),
              ElementsAre("10 key vk=0x41 scan=0x0 flags=0", "20 key vk=0x42 scan=0x0 flags=0",
                          "20 key vk=0x41 scan=0x0 flags=0", "30 key vk=0x43 scan=0x0 flags=0",
                          "30 key vk=0x41 scan=0x0 flags=0"));
}

TEST(SimWorld, SleepMovesVirtualTimeExactly) {
  SimWorld world;
  Platform& p = world.platform();
  uint64_t woke = 0;
  world.Spawn("sleeper", [&] {
    p.clock.Sleep(8000);
    woke = p.clock.NowMs();
    return 0u;
  });
  // Stops one millisecond short of the sleep's end, so waking early or late by a single step would
  // show.
  world.RunFor(7999);
  EXPECT_EQ(woke, 0u);
  EXPECT_EQ(world.Now(), 7999u);
  world.RunFor(1);
  EXPECT_EQ(woke, 8000u);
}

TEST(SimWorld, TimeStandsStillWhileAnyThreadIsRunnable) {
  SimWorld world;
  Platform& p = world.platform();
  std::vector<uint64_t> busyTimes;
  uint64_t sleeperWoke = 0;
  world.Spawn("sleeper", [&] {
    p.clock.Sleep(5);
    sleeperWoke = p.clock.NowMs();
    return 0u;
  });
  world.Spawn("busy", [&] {
    for (int i = 0; i < 1000; ++i) {
      p.clock.Sleep(0);  // gives way but stays runnable
      busyTimes.push_back(p.clock.NowMs());
    }
    return 0u;
  });
  world.RunUntilIdle();
  ASSERT_EQ(busyTimes.size(), 1000u);
  // Virtual time does not run backwards, so a last reading of 0 means that all 1000 readings were
  // 0, although the sleeper was due at 5 ms.
  EXPECT_EQ(busyTimes.back(), 0u);
  EXPECT_EQ(sleeperWoke, 5u);
  EXPECT_EQ(world.Now(), 5u);  // an idle world stops where its last thread woke
}

TEST(SimWorld, SentMessageAcrossThreadsReturnsReceiversResult) {
  SimWorld world;
  Platform& p = world.platform();
  LoopThread loop(world, u"Receiver");
  ASSERT_NE(loop.window, nullptr);
  WindowId target = loop.window->GetSafeHwnd();
  LRESULT got = 0;
  // Starts at 1 because the expected answer time is 0; an untouched variable would otherwise pass
  // the check.
  uint64_t answeredAt = 1;
  world.Spawn("sender", [&] {
    got = p.desktop.SendMessage(target, WM_USER + 1, 21, 0);
    answeredAt = p.clock.NowMs();
    return 0u;
  });
  world.RunUntilIdle(100);
  EXPECT_EQ(got, 42);
  EXPECT_EQ(answeredAt, 0u);
  // From outside too.
  EXPECT_EQ(world.SendFromOutside(target, WM_USER + 1, 5, 0), 10);
}

TEST(SimWorld, SendWaitsUntilTheReceiverPumps) {
  SimWorld world;
  Platform& p = world.platform();
  LoopThread loop(world, u"Receiver");
  WindowId target = loop.window->GetSafeHwnd();
  world.PostFromOutside(target, WM_USER + 3, 0, 0);  // keeps the receiver busy 300 ms
  bool timedOut = false;
  uint64_t timedOutAt = 0;
  LRESULT result = 0;
  uint64_t answeredAt = 0;
  world.Spawn("impatient", [&] {
    LRESULT ignored = 0;
    timedOut = !p.desktop.SendMessageTimeout(target, WM_USER + 1, 1, 0, 50, &ignored);
    timedOutAt = p.clock.NowMs();
    return 0u;
  });
  // Sent while the receiver is still busy, without a time limit: the call returns when the
  // receiver pumps again at 300 ms, with 4 * 2 = 8. The impatient sender gave up at 50 ms.
  world.Spawn("patient", [&] {
    result = p.desktop.SendMessage(target, WM_USER + 1, 4, 0);
    answeredAt = p.clock.NowMs();
    return 0u;
  });
  world.RunFor(1000);
  EXPECT_TRUE(timedOut);
  EXPECT_EQ(timedOutAt, 50u);
  EXPECT_EQ(result, 8);
  EXPECT_EQ(answeredAt, 300u);
}

TEST(SimWorld, TimerFiresEveryPeriodWhileSetAndNeverAfterKill) {
  SimWorld world;
  Platform& p = world.platform();
  LoopThread loop(world, u"Timed");
  WindowId target = loop.window->GetSafeHwnd();
  // The timer is set from a thread that does not own the window; its messages still arrive in the
  // window's own loop.
  world.Spawn("setter", [&] {
    p.desktop.SetTimer(target, 1, 2000);
    return 0u;
  });
  // 7000 ms hold three periods of 2000; the fourth tick would be due at 8000, after the kill.
  world.RunFor(7000);
  std::vector<uint64_t> times;
  for (auto& [t, m] : loop.window->seen) times.push_back(t);
  EXPECT_THAT(times, ElementsAre(2000, 4000, 6000));
  world.Spawn("killer", [&] {
    EXPECT_TRUE(p.desktop.KillTimer(target, 1));
    return 0u;
  });
  // Runs on to 17000 ms, where a timer still alive would have added the ticks at 8000, 10000,
  // 12000, 14000 and 16000.
  world.RunFor(10000);
  EXPECT_EQ(loop.window->seen.size(), 3u);
  EXPECT_THAT(world.journal().Texts({"timer"}),
              ElementsAre("timer set \"Timed\" id=1 period=2000", "timer kill \"Timed\" id=1"));
}

TEST(SimWorld, SemaphoreWakesItsWaiterAndTimesOut) {
  SimWorld world;
  Platform& p = world.platform();
  SemaphoreHandle sem;
  std::vector<std::pair<uint64_t, uint32_t>> waits;
  world.Spawn("waiter", [&] {
    sem = p.threads.CreateSemaphore(0, 2);
    waits.emplace_back(p.clock.NowMs(), p.threads.WaitForSingleObject(sem, INFINITE));
    waits.emplace_back(p.clock.NowMs(), p.threads.WaitForSingleObject(sem, 100));
    return 0u;
  });
  // The waiter creates the semaphore itself, so it has to run up to its first wait before the
  // releaser can use the handle.
  world.Settle();
  world.RunFor(30);
  world.Spawn("releaser", [&] {
    // Two units at once: one ends the first wait, the other is left for the second, which
    // therefore does not need its 100 ms.
    EXPECT_TRUE(p.threads.ReleaseSemaphore(sem, 2));
    // The count is still 2 at this point, because the woken waiter has not run yet. Had it taken
    // its unit already, 1 + 1 would fit and the release would succeed.
    EXPECT_FALSE(p.threads.ReleaseSemaphore(sem, 1));  // would pass the maximum of 2
    return 0u;
  });
  world.RunUntilIdle();
  ASSERT_EQ(waits.size(), 2u);
  EXPECT_EQ(waits[0], std::make_pair(uint64_t{30}, WAIT_OBJECT_0));
  EXPECT_EQ(waits[1], std::make_pair(uint64_t{30}, WAIT_OBJECT_0));
}

TEST(SimWorld, CriticalSectionIsReentrantAndExcludesOthersAcrossSleeps) {
  SimWorld world;
  Platform& p = world.platform();
  auto section = p.threads.CreateCriticalSection();
  std::vector<std::string> order;
  world.Spawn("a", [&] {
    // Both locks are released when the lambda returns, after "a out" is recorded, so "b in" cannot
    // come between the two entries.
    Lock outer(*section);
    Lock inner(*section);  // the owner may enter again
    order.push_back("a in");
    p.clock.Sleep(100);
    order.push_back("a out");
    return 0u;
  });
  world.Spawn("b", [&] {
    // Gives the other thread time to enter first; this one then blocks from 10 ms until the
    // section is free at 100 ms.
    p.clock.Sleep(10);
    Lock lock(*section);
    order.push_back("b in @" + std::to_string(p.clock.NowMs()));
    return 0u;
  });
  world.RunUntilIdle();
  EXPECT_THAT(order, ElementsAre("a in", "a out", "b in @100"));
}

TEST(SimWorld, WindowClosedByDefaultProcessingEndsTheLoop) {
  SimWorld world;
  LoopThread loop(world, u"Closable");
  WindowId target = loop.window->GetSafeHwnd();
  EXPECT_EQ(world.FindWindowByTitle(u"closable"), target);  // titles ignore case
  // The close message passes through ProbeWindow to the default processing, which destroys the
  // window; the loop then sees that the id is no longer a window and its thread finishes.
  world.PostFromOutside(target, WM_CLOSE, 0, 0);
  world.RunUntilIdle();
  EXPECT_TRUE(world.ThreadFinished(loop.thread));
  EXPECT_FALSE(world.FindWindowByTitle(u"Closable"));
}

// The one-process lookup gives the entry the snapshot's walk meets for that id
// (the service itself included), nothing for an id it lacks, and fails with it.
TEST(SimWorld, FindsOneProcessAsTheSnapshotHasIt) {
  SimWorld world;
  Processes& processes = world.platform().processes;
  world.AddProcess(77, u"Game.exe");
  world.AddApplication(78, u"editor.exe");
  std::vector<ProcessEntry> snapshot;
  ASSERT_TRUE(processes.SnapshotProcesses(&snapshot));
  // The two entries added above and the service's own process.
  ASSERT_EQ(snapshot.size(), 3u);
  for (const ProcessEntry& listed : snapshot) {
    ProcessEntry found;
    ASSERT_TRUE(processes.FindProcess(listed.processId, &found)) << listed.processId;
    EXPECT_EQ(found.processId, listed.processId);
    EXPECT_EQ(found.exeFile, listed.exeFile);
  }
  ProcessEntry found;
  EXPECT_FALSE(processes.FindProcess(79, &found));
  // Id 77 was found a moment ago, so the failure below comes from the switch and not from a
  // missing entry.
  world.FailSnapshots(true);
  EXPECT_FALSE(processes.FindProcess(77, &found));
}

TEST(SimWorld, RegistryShortBufferReportsMoreData) {
  SimWorld world;
  Registry& r = world.platform().registry;
  RegKey key;
  EXPECT_EQ(r.OpenKey(u"SOFTWARE\\X", KEY_READ, &key), ERROR_FILE_NOT_FOUND);
  bool created = false;
  ASSERT_EQ(r.CreateKey(u"SOFTWARE\\X", KEY_READ | KEY_WRITE, &key, &created), ERROR_SUCCESS);
  EXPECT_TRUE(created);
  std::vector<uint8_t> value(10, 7);
  EXPECT_EQ(r.SetValue(key, u"v", REG_BINARY, value), ERROR_SUCCESS);
  std::vector<uint8_t> small(4);
  // Goes in as the room in the buffer and comes back as the size of the value: 4 in, 10 out. It
  // has to be set again before the next query.
  uint32_t size = 4;
  uint32_t type = 0;
  // Asks for "V" though the value was stored as "v": value names ignore case.
  EXPECT_EQ(r.QueryValue(key, u"V", &type, small, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 10u);
  std::vector<uint8_t> big(16, 0);
  size = 16;
  EXPECT_EQ(r.QueryValue(key, u"v", &type, big, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_BINARY);
  EXPECT_EQ(std::vector<uint8_t>(big.begin(), big.begin() + 10), value);
  // Removes the key behind the open handle. Queries through the handle then fail, but it can still
  // be closed.
  world.registry().DeleteKey(u"software\\x");
  EXPECT_NE(r.QueryValue(key, u"v", &type, big, &size), ERROR_SUCCESS);
  EXPECT_EQ(r.CloseKey(key), ERROR_SUCCESS);
  // The failed open, the queries and the test's own deletion through world.registry() leave no
  // entry; only changes made through the platform's interface appear.
  EXPECT_THAT(world.journal().Texts({"reg"}),
              ElementsAre("reg create SOFTWARE\\X", "reg set SOFTWARE\\X v REG_BINARY 10 bytes"));
}

TEST(SimWorld, RegistryBatchWritesAndDeletesAtOnceAndNamesEnumerateInOrder) {
  SimWorld world;
  Registry& r = world.platform().registry;
  world.registry().PutDword(u"SOFTWARE\\X", u"old", 1);
  world.registry().PutDword(u"SOFTWARE\\X", u"kept", 2);
  RegKey key;
  ASSERT_EQ(r.OpenKey(u"SOFTWARE\\X", KEY_READ | KEY_WRITE, &key), ERROR_SUCCESS);
  // One addition, one deletion spelled in another case than the stored "old", and one deletion of
  // a value that does not exist. The last neither fails the batch nor leaves a journal line.
  std::vector<Registry::ValueChange> changes = {
      {u"new", false, REG_BINARY, {1, 2, 3}},
      {u"OLD", true, REG_NONE, {}},
      {u"absent", true, REG_NONE, {}},
  };
  EXPECT_EQ(r.SetValues(key, changes), ERROR_SUCCESS);
  std::vector<std::u16string> names;
  std::u16string name;
  for (uint32_t i = 0; r.EnumValue(key, i, &name) == ERROR_SUCCESS; ++i) names.push_back(name);
  EXPECT_THAT(names, ElementsAre(u"kept", u"new"));
  // Two names are left, at indexes 0 and 1, so index 2 is the first past the end.
  EXPECT_EQ(r.EnumValue(key, 2, &name), ERROR_NO_MORE_ITEMS);
  EXPECT_EQ(world.registry().Get(u"software\\x", u"new")->data, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_THAT(
      world.journal().Texts({"reg"}),
      ElementsAre("reg set SOFTWARE\\X new REG_BINARY 3 bytes", "reg delete SOFTWARE\\X OLD"));
  world.registry().DeleteKey(u"software\\x");
  EXPECT_NE(r.SetValues(key, changes), ERROR_SUCCESS);
  EXPECT_NE(r.EnumValue(key, 0, &name), ERROR_SUCCESS);
  EXPECT_EQ(r.CloseKey(key), ERROR_SUCCESS);
}

TEST(SimWorld, DriverOpenFailsWithoutDeviceAndControlOnClosedHandleIsReported) {
  SimWorld world;
  DriverLink& d = world.platform().driver;
  long error = 0;
  world.mouse().SetDriverInstalled(false);
  EXPECT_FALSE(d.CreateFile(u"\\\\.\\VELQ63", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                            OPEN_EXISTING, &error));
  EXPECT_EQ(error, ERROR_FILE_NOT_FOUND);
  world.mouse().SetDriverInstalled(true);
  DriverHandle h = d.CreateFile(u"\\\\.\\VELQ63", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                                OPEN_EXISTING, &error);
  ASSERT_TRUE(h);
  // Zeroed first, so the 1 checked below must have been written by the call.
  std::array<uint8_t, 4> plug{};
  EXPECT_TRUE(d.DeviceIoControl(h, 0x222428, {}, plug, nullptr));
  EXPECT_EQ(plug[0], 1);
  std::array<uint8_t, 3> wrong{};
  EXPECT_FALSE(d.DeviceIoControl(h, 0x222428, {}, wrong, nullptr));  // a driver checks sizes
  EXPECT_TRUE(d.CloseHandle(h));
  // A refused buffer size is an ordinary failure and not a violation; using the handle after
  // CloseHandle is what gets recorded.
  EXPECT_TRUE(world.violations().empty());
  EXPECT_FALSE(d.DeviceIoControl(h, 0x222428, {}, plug, nullptr));
  EXPECT_EQ(world.violations().size(), 1u);
}

TEST(SimWorldDeathTest, ThreadBlockingOutsideThePlatformIsReported) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The block runs in a child process, so the changed environment does not reach the other tests.
  // The watchdog string is static because putenv keeps the pointer instead of copying the text.
  // The thread sleeps in real time without giving its turn back to the world, and the pattern
  // checks that the report names it.
  EXPECT_DEATH(
      {
        static char watchdog[] = "Q63_SIM_WATCHDOG_MS=200";
        putenv(watchdog);  // putenv: also in the Windows C library
        SimWorld world;
        std::atomic<bool> release{false};
        world.Spawn("stuck", [&] {
          while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
          // Not reached, as nothing sets release; it gives the lambda the same result type as the
          // other thread bodies.
          return 0u;
        });
        world.RunUntilIdle();
      },
      "thread 'stuck' .* blocks outside the simulation");
}

}  // namespace
}  // namespace q63::sim
