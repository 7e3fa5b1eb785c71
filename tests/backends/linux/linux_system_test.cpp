// The Linux backend's system pieces: command lines split into argument vectors,
// programs and documents started, process names, the named mutex, libraries, and the
// datagrams of the bus and the driver socket refused when they do not add up.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "backends/linux/foreground/processes.h"
#include "backends/linux/linux_platform.h"
#include "backends/linux/linux_test_support.h"
#include "backends/linux/shell_libraries.h"
#include "backends/linux/threads.h"
#include "backends/linux/wire.h"
#include "platform/bytes.h"
#include "platform/text.h"

namespace q63::linux_backend {
namespace {

using namespace q63::platform;
using testing::Eventually;
using testing::TempHome;
using testing::TestOptions;

TEST(LinuxCommandLine, SplitsAsTheDesktopDoes) {
  struct Case {
    const char* line;
    std::vector<std::string> words;
  } const cases[] = {
      {"", {}},
      {"  a  b\tc ", {"a", "b", "c"}},
      {R"("two words" x)", {"two words", "x"}},
      {R"(a"b c"d)", {"ab cd"}},
      {R"(\"quoted\")", {"\"quoted\""}},
      {R"(a\\"b c")", {"a\\b c"}},
      {R"(a\\\"b)", {"a\\\"b"}},
      {R"(C:\dir\file.exe)", {"C:\\dir\\file.exe"}},
      {R"("" next)", {"", "next"}},
      {R"("say ""hi""")", {"say \"hi\""}},
      {"; rm -rf $HOME", {";", "rm", "-rf", "$HOME"}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitCommandLine(c.line), c.words) << c.line;
}

TEST(LinuxProcesses, AWindowsProgramUnderWineGoesByItsOwnName) {
  using namespace std::string_literals;
  // /proc/PID/maps lines: the program's image among the loader's own files.
  const std::string maps =
      "00010000-00012000 r--s 00000000 fe:00 11 /usr/share/wine/nls/l_intl.nls\n"
      "00022000-00320000 rw-p 00000000 00:00 0 \n"
      "140000000-140001000 r--p 00000000 fe:00 12 /home/u/My Game/Game.EXE (deleted)\n"
      "6ffff0000-6ffff1000 r--p 00000000 fe:00 13 /usr/lib/wine/x86_64-windows/start.exe\n";
  struct Case {
    std::string executable, commandLine, maps, name;
  } const cases[] = {
      {"/usr/bin/bash", "bash\0-c\0"s, "", "bash"},
      {"/opt/game/run (deleted)", "", "", "run"},
      {"/usr/bin/wine", "", "", "wine"},
      // Not a loader: its command line and mappings do not name it.
      {"/usr/bin/winecfg", "C:\\x.exe\0"s, maps, "winecfg"},
      // The mapped image wins over whatever the command line's first word says.
      {"/usr/lib/wine/wine64", "foo\0bar\0"s, maps, "Game.EXE"},
      {"/home/u/.steam/steam/steamapps/common/Proton 9.0/files/bin/wine64-preloader",
       "Z:\\home\\u\\game\\Game.exe\0\0\0"s, maps, "Game.EXE"},
      // Without an image among the mappings: the command line's first word.
      {"/usr/lib/wine/wine64-preloader", "C:\\Games\\Foo.exe\0-x\0"s, "", "Foo.exe"},
      {"/usr/lib/wine/wine-preloader", "C:\\Program Files\\Big Co\\Big Game.exe\0"s, "",
       "Big Game.exe"},
      {"/usr/bin/wine", "Z:/home/u/bar.exe\0"s, "", "bar.exe"},
      {"/usr/lib/wine/wine64", "/home/u/game/Sleepy Game.exe\0\0\0"s, "", "Sleepy Game.exe"},
      {"/usr/lib/wine/wine64", "LongGameName\0-x\0"s, "", "LongGameName.exe"},
      {"/usr/lib/wine/wine64 (deleted)", "C:\\a\\b.exe\0"s, "", "b.exe"},
      // A launcher's words in front of the program.
      {"/usr/lib/wine/wine64", "start.exe\0/unix\0/home/u/g/Game.exe\0"s, "", "Game.exe"},
      {"/usr/lib/wine/wine64", "C:\\windows\\command\\start.exe\0/WAIT\0/d\0C:\\g\0g.exe\0"s, "",
       "g.exe"},
      {"/usr/lib/wine/wine64", "start\0/unix\0"s, "", "start.exe"},
      {"/usr/bin/wine64", "/opt/proton/proton\0waitforexitandrun\0/g/Game.exe\0"s, "", "Game.exe"},
      {"/usr/bin/wine64", "proton\0run\0start.exe\0/unix\0/g/Game.exe\0"s, "", "Game.exe"},
      // A cut-off last line of the mappings says nothing.
      {"/usr/bin/wine64", "C:\\g.exe\0"s, "1-2 r--p 0 fe:00 1 /x/cut.exe", "g.exe"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ProcessFileName(c.executable, c.commandLine, c.maps), c.name) << c.executable;
  }

  TempHome home;
  LinuxPlatform backend(TestOptions(home.path()));
  std::vector<ProcessEntry> processes;
  ASSERT_TRUE(backend.platform().processes.SnapshotProcesses(&processes));
  bool found = false;
  for (const ProcessEntry& p : processes) {
    if (p.processId == static_cast<uint32_t>(getpid())) {
      found = true;
      EXPECT_EQ(p.exeFile, u"q63_tests_backends_linux");
    }
  }
  EXPECT_TRUE(found);
  // No display: no foreground window, and nothing to bring to the front.
  EXPECT_FALSE(backend.platform().processes.GetForegroundWindow());
}

// Starts `program` with `arguments` (the first is what the child calls itself) and
// an optional library preloaded; ends and reaps it at the end.
class ChildProcess {
 public:
  ChildProcess(const std::string& program, std::vector<std::string> arguments,
               const std::string& preload = "") {
    std::vector<char*> argv, envp;
    for (std::string& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string preloadVariable = "LD_PRELOAD=" + preload;
    if (!preload.empty()) envp.push_back(preloadVariable.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) {
      pid_ = 0;
    }
  }
  ~ChildProcess() { End(); }
  void End() {
    if (pid_ == 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }
  uint32_t pid() const { return static_cast<uint32_t>(pid_); }

 private:
  pid_t pid_ = 0;
};

bool CopyFile(const std::string& from, const std::string& to) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary);
  out << in.rdbuf();
  out.close();
  return in && out && chmod(to.c_str(), 0755) == 0;
}

// The one-process lookup reads that process alone and names it as the snapshot does:
// a plain program by its executable, a program run by the Windows loader by the
// image it maps, or by its command line when it maps none.
TEST(LinuxProcesses, FindsOneProcessAsTheSnapshotNamesIt) {
  TempHome home;
  LinuxPlatform backend(TestOptions(home.path()));
  platform::Processes& processes = backend.platform().processes;

  // A copy of sleep named like the loader stands in for it; a copy of the maths
  // library named like a Windows program stands in for the image.
  const std::string loader = home.path() + "/wine64-preloader";
  const std::string image = home.path() + "/Real-Game.exe";
  Dl_info maths{};
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&::cos), &maths), 0);
  ASSERT_TRUE(CopyFile("/bin/sleep", loader));
  ASSERT_TRUE(CopyFile(maths.dli_fname, image));

  ChildProcess plain("/bin/sleep", {"sleep", "30"});
  ChildProcess byCommandLine(loader, {"C:\\Program Files\\Game\\Game.exe", "30"});
  ChildProcess byImage(loader, {"Z:\\launcher\\game", "30"}, image);
  ASSERT_NE(plain.pid(), 0u);
  ASSERT_NE(byCommandLine.pid(), 0u);
  ASSERT_NE(byImage.pid(), 0u);
  // The child's dynamic loader maps the preloaded file just after the start.
  ASSERT_TRUE(Eventually([&] {
    std::ifstream maps("/proc/" + std::to_string(byImage.pid()) + "/maps");
    std::stringstream text;
    text << maps.rdbuf();
    return text.str().find(image) != std::string::npos;
  }));

  std::vector<ProcessEntry> snapshot;
  ASSERT_TRUE(processes.SnapshotProcesses(&snapshot));
  struct Expected {
    uint32_t pid;
    std::u16string name;
  } const expected[] = {{plain.pid(), u"sleep"},
                        {byCommandLine.pid(), u"Game.exe"},
                        {byImage.pid(), u"Real-Game.exe"},
                        {static_cast<uint32_t>(getpid()), u"q63_tests_backends_linux"}};
  for (const Expected& e : expected) {
    ProcessEntry entry;
    ASSERT_TRUE(processes.FindProcess(e.pid, &entry)) << e.pid;
    EXPECT_EQ(entry.processId, e.pid);
    EXPECT_EQ(text::ToUtf8(entry.exeFile), text::ToUtf8(e.name));
    auto inSnapshot = std::find_if(snapshot.begin(), snapshot.end(),
                                   [&](const ProcessEntry& p) { return p.processId == e.pid; });
    ASSERT_NE(inSnapshot, snapshot.end());
    EXPECT_EQ(inSnapshot->exeFile, entry.exeFile);
  }

  // Gone, or never there: not found, as the snapshot would not list it.
  const uint32_t ended = plain.pid();
  plain.End();
  ProcessEntry entry;
  EXPECT_FALSE(processes.FindProcess(ended, &entry));
  EXPECT_FALSE(processes.FindProcess(0, &entry));
  EXPECT_FALSE(processes.FindProcess(0x80000000u, &entry));
}

TEST(LinuxThreadsTest, ANamedMutexHeldAnywhereIsSeenToExist) {
  TempHome home;
  LinuxThreads first(home.path()), second(home.path());
  bool existed = true;
  MutexHandle held = first.CreateNamedMutex(u"Velmora_GamingDevice_Q63HID", &existed);
  ASSERT_TRUE(held);
  EXPECT_FALSE(existed);
  MutexHandle again = second.CreateNamedMutex(u"Velmora_GamingDevice_Q63HID", &existed);
  EXPECT_TRUE(again);
  EXPECT_TRUE(existed);
  EXPECT_TRUE(second.CloseMutex(again));
  EXPECT_TRUE(first.CloseMutex(held));
  EXPECT_FALSE(first.CloseMutex(held));
  MutexHandle free = second.CreateNamedMutex(u"Velmora_GamingDevice_Q63HID", &existed);
  EXPECT_FALSE(existed) << "the last holder let go";
  second.CloseMutex(free);

  // No name leaves the locks folder.
  const std::string path = first.MutexPath(u"../../etc/x y");
  EXPECT_EQ(path, home.path() + "/%2E%2E%2F%2E%2E%2Fetc%2Fx%20y.lock");
}

TEST(LinuxThreadsTest, SemaphoresCountUpToTheirMaximum) {
  TempHome home;
  LinuxThreads threads(home.path());
  SemaphoreHandle s = threads.CreateSemaphore(1, 2);
  ASSERT_TRUE(s);
  EXPECT_TRUE(threads.ReleaseSemaphore(s, 1));
  EXPECT_FALSE(threads.ReleaseSemaphore(s, 1)) << "past the maximum";
  EXPECT_EQ(threads.WaitForSingleObject(s, 0), WAIT_OBJECT_0);
  EXPECT_EQ(threads.WaitForSingleObject(s, 0), WAIT_OBJECT_0);
  EXPECT_EQ(threads.WaitForSingleObject(s, 10), WAIT_TIMEOUT);
  EXPECT_TRUE(threads.CloseSemaphore(s));
  EXPECT_EQ(threads.WaitForSingleObject(s, 0), WAIT_FAILED);
  EXPECT_FALSE(threads.CreateSemaphore(3, 2));

  auto section = threads.CreateCriticalSection();
  section->Enter();
  section->Enter();  // the owner enters again
  section->Leave();
  section->Leave();
}

// A pipe standing for the driver's event socket: each byte releases the semaphore
// once, in the thread that reads it.
class PipeFeed final : public SemaphoreFeed {
 public:
  PipeFeed(LinuxThreads& threads, SemaphoreHandle semaphore)
      : threads_(threads), semaphore_(semaphore) {
    if (pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) fds_[0] = fds_[1] = -1;
  }
  ~PipeFeed() override {
    close(fds_[0]);
    close(fds_[1]);
  }
  int fd() const override { return fds_[0]; }
  void Pump() override {
    char c;
    while (read(fds_[0], &c, 1) == 1) {
      readBy = CurrentTid();
      threads_.ReleaseSemaphore(semaphore_, 1);
    }
  }
  void Signal() { ASSERT_EQ(write(fds_[1], "x", 1), 1); }

  std::atomic<uint32_t> readBy{0};

 private:
  LinuxThreads& threads_;
  SemaphoreHandle semaphore_;
  int fds_[2];
};

TEST(LinuxThreadsTest, AFeedIsReadByTheThreadThatWaitsOnItsSemaphore) {
  TempHome home;
  LinuxThreads threads(home.path());
  SemaphoreHandle s = threads.CreateSemaphore(0, 10);
  auto feed = std::make_shared<PipeFeed>(threads, s);
  auto waitInThread = [&](std::atomic<uint32_t>* tid) {
    return std::async(std::launch::async, [&threads, s, tid] {
      if (tid) *tid = CurrentTid();
      return threads.WaitForSingleObject(s, INFINITE);
    });
  };

  // The waiter may already sleep on the semaphore when the feed is attached.
  std::atomic<uint32_t> waiter{0};
  auto woken = waitInThread(&waiter);
  ASSERT_TRUE(threads.AttachFeed(s, feed));
  feed->Signal();
  ASSERT_EQ(woken.wait_for(testing::kPatience), std::future_status::ready);
  EXPECT_EQ(woken.get(), WAIT_OBJECT_0);
  EXPECT_EQ(feed->readBy.load(), waiter.load()) << "read by the waiter, no other thread";

  // A signal while nobody waits stays in the descriptor until the next wait.
  feed->Signal();
  EXPECT_EQ(threads.WaitForSingleObject(s, 0), WAIT_OBJECT_0);
  EXPECT_EQ(threads.WaitForSingleObject(s, 0), WAIT_TIMEOUT);

  // A release from another thread still wakes a waiter that watches the feed.
  auto released = waitInThread(nullptr);
  EXPECT_TRUE(threads.ReleaseSemaphore(s, 1));
  ASSERT_EQ(released.wait_for(testing::kPatience), std::future_status::ready);
  EXPECT_EQ(released.get(), WAIT_OBJECT_0);

  // Detached, its signals count no more.
  threads.DetachFeed(s, feed.get());
  feed->Signal();
  EXPECT_EQ(threads.WaitForSingleObject(s, 0), WAIT_TIMEOUT);

  // Shutdown ends a wait that watches a feed.
  ASSERT_TRUE(threads.AttachFeed(s, std::make_shared<PipeFeed>(threads, s)));
  auto stopped = waitInThread(nullptr);
  threads.BeginShutdown();
  ASSERT_EQ(stopped.wait_for(testing::kPatience), std::future_status::ready);
  EXPECT_EQ(stopped.get(), WAIT_FAILED);
  EXPECT_FALSE(threads.AttachFeed(SemaphoreHandle{0x9999}, feed)) << "no such semaphore";
}

// A wait without a time limit whose descriptors cannot be watched (here the poll is
// refused: more descriptors than the process may have) fails; it never says the time
// was up.
TEST(LinuxThreadsTest, AnEndlessWaitWhosePollFailsFailsAndDoesNotTimeOut) {
  TempHome home;
  LinuxThreads threads(home.path());
  SemaphoreHandle s = threads.CreateSemaphore(0, 10);
  ASSERT_TRUE(threads.AttachFeed(s, std::make_shared<PipeFeed>(threads, s)));
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit one = saved;
  one.rlim_cur = 1;
  // One wait first, with files to spare: a checked build proves the types of the wait's
  // objects once (through a pipe of its own) and then remembers them, so that under the
  // limit below only the wait's own poll can fail.
  ASSERT_EQ(threads.WaitForSingleObject(s, 0), WAIT_TIMEOUT);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &one), 0);
  const uint32_t endless = threads.WaitForSingleObject(s, INFINITE);
  const uint32_t timed = threads.WaitForSingleObject(s, 50);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(endless, WAIT_FAILED);
  EXPECT_EQ(timed, WAIT_FAILED);
}

// Two threads hand a turn back and forth through a Wakeup each, many times: a wake-up
// lost between a sleeper's last look and its sleep would leave a turn waiting for the
// deadline, which no round may reach.
TEST(LinuxThreadsTest, AWakeupIsNeverLostBetweenALookAndTheSleep) {
  std::mutex mutex;
  Wakeup pingWoken, pongWoken;
  int turn = 0;  // even: ping's turn, odd: pong's
  constexpr int kRounds = 20000;
  std::atomic<int> overdue{0};
  auto player = [&](int parity, Wakeup& own, Wakeup& other) {
    std::unique_lock lock(mutex);
    while (turn < kRounds) {
      const auto deadline = std::chrono::steady_clock::now() + testing::kPatience;
      while (turn < kRounds && turn % 2 != parity) {
        own.WaitUntil(lock, deadline);
        if (std::chrono::steady_clock::now() >= deadline) {
          // Woken by the deadline, not by the other player: the game ends here.
          ++overdue;
          turn = kRounds;
          other.NotifyAll();
          return;
        }
      }
      if (turn >= kRounds) break;
      ++turn;
      other.NotifyAll();
    }
    other.NotifyAll();
  };
  std::thread pong([&] { player(1, pongWoken, pingWoken); });
  player(0, pingWoken, pongWoken);
  pong.join();
  EXPECT_EQ(overdue.load(), 0);
  EXPECT_EQ(turn, kRounds);

  // A due time already past returns at once, with the lock held.
  std::unique_lock lock(mutex);
  pingWoken.WaitUntil(lock, std::chrono::steady_clock::now() - std::chrono::seconds(1));
  EXPECT_TRUE(lock.owns_lock());
}

// A wake-up that comes after the sleeper gave up its mutex and before it sleeps (another
// thread changes the state and wakes it just then) ends the sleep at once: the sleeper
// took the sequence while it still held the mutex.
TEST(LinuxThreadsTest, AWakeupBetweenTheUnlockAndTheSleepEndsTheSleep) {
  std::mutex mutex;
  Wakeup wakeup;
  bool ready = false;
  int windows = 0;
  wakeup.SetTestHooks({.afterUnlock = [&] {
    if (windows++ > 0) return;
    std::lock_guard hold(mutex);
    ready = true;
    wakeup.NotifyAll();
  }});
  std::unique_lock lock(mutex);
  const auto deadline = std::chrono::steady_clock::now() + testing::kPatience;
  while (!ready && std::chrono::steady_clock::now() < deadline) wakeup.WaitUntil(lock, deadline);
  EXPECT_TRUE(ready);
  EXPECT_LT(std::chrono::steady_clock::now(), deadline) << "the wake-up was lost";
}

TEST(LinuxLibrariesTest, ExportsOfLoadedLibrariesAreCalledWithIntegerArguments) {
  // "Travik.dll" beside the program is found as libtravik.so; here that is the C
  // library, whose labs stands in for an export.
  Dl_info info{};
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&labs), &info), 0);
  TempHome home;
  ASSERT_EQ(symlink(info.dli_fname, (home.path() + "/libtravik.so").c_str()), 0);

  LinuxLibraries libraries;
  LibraryHandle library = libraries.LoadLibrary(text::FromUtf8(home.path() + "/Travik.dll"));
  ASSERT_TRUE(library);
  EXPECT_FALSE(libraries.GetProcAddress(library, "no_such_export"));
  ProcAddress labsProc = libraries.GetProcAddress(library, "labs");
  ASSERT_TRUE(labsProc);
  const int64_t minusFive[] = {-5};
  EXPECT_EQ(libraries.CallProc(labsProc, minusFive), 5);
  EXPECT_TRUE(libraries.FreeLibrary(library));
  EXPECT_EQ(libraries.CallProc(labsProc, minusFive), 0) << "never through an unloaded library";
  EXPECT_FALSE(libraries.FreeLibrary(library));
  EXPECT_FALSE(libraries.LoadLibrary(text::FromUtf8(home.path() + "/Missing.dll")));
}

TEST(LinuxShellTest, ProgramsStartWithTheirArgumentsAndWithoutAShell) {
  TempHome home;
  const std::string program = home.path() + "/velmtra";
  const std::string marker = home.path() + "/marker";
  {
    std::ofstream script(program);
    script << "#!/bin/sh\nprintf '%s|' \"$@\" > \"" << marker << ".tmp\"\nmv \"" << marker
           << ".tmp\" \"" << marker << "\"\n";
  }
  ASSERT_EQ(chmod(program.c_str(), 0700), 0);

  LinuxShell shell;
  // The companion's name as the service writes it finds the program without ".exe".
  EXPECT_EQ(shell.ShellExecute(WindowId{}, u"open", text::FromUtf8(home.path() + "/VelmTra.exe"),
                               u"\"two words\" $(touch pwned) ;x", u"", SW_SHOW),
            42);
  ASSERT_TRUE(Eventually([&] { return access(marker.c_str(), F_OK) == 0; }));
  std::ifstream in(marker);
  std::stringstream content;
  content << in.rdbuf();
  EXPECT_EQ(content.str(), "two words|$(touch|pwned)|;x|");
  EXPECT_NE(access((home.path() + "/pwned").c_str(), F_OK), 0);

  EXPECT_EQ(shell.ShellExecute(WindowId{}, u"open", text::FromUtf8(home.path() + "/none.exe"), u"",
                               u"", SW_SHOW),
            2);
  EXPECT_EQ(shell.WinExec(text::FromUtf8(home.path() + "/none"), SW_SHOW), 2u);
  EXPECT_NE(shell.GetModuleFileName().find(u"/q63_tests_backends_linux"), std::u16string::npos);
}

TEST(LinuxWire, DatagramsRoundTripAndMalformedOnesAreRefused) {
  wire::BusDatagram bus;
  bus.kind = wire::BusKind::Send;
  bus.window = 0x80000005;
  bus.message = 0x4A;
  bus.wParam = 0xFFFFFFFFFFFFFFFFull;
  bus.lParam = -2;
  bus.hasCopyData = true;
  bus.copyDataTag = 77;
  bus.copyData = {1, 2, 3};
  std::vector<uint8_t> bytes = wire::EncodeBus(bus);
  ASSERT_EQ(bytes.size(), wire::kBusHeaderSize + 3);
  auto back = wire::DecodeBus(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->wParam, bus.wParam);
  EXPECT_EQ(back->lParam, -2);
  EXPECT_EQ(back->copyData, bus.copyData);
  EXPECT_EQ(back->copyDataTag, 77u);

  auto mutate = [&](size_t offset, uint32_t value) {
    std::vector<uint8_t> b = bytes;
    bytes::PutU32LE(b, offset, value);
    return wire::DecodeBus(b).has_value();
  };
  EXPECT_FALSE(mutate(0, 0x12345678)) << "magic";
  EXPECT_FALSE(mutate(4, 9)) << "kind";
  EXPECT_FALSE(mutate(20, 3)) << "flags";
  EXPECT_FALSE(mutate(48, 4)) << "copy length longer than the datagram";
  EXPECT_FALSE(mutate(48, 2)) << "copy length shorter than the datagram";
  EXPECT_FALSE(wire::DecodeBus(std::span(bytes).first(wire::kBusHeaderSize - 1)));
  bus.copyData.assign(wire::kMaxCopyData + 1, 0);
  EXPECT_TRUE(wire::EncodeBus(bus).empty());

  wire::DriverDatagram answer;
  answer.kind = wire::DriverKind::Answer;
  answer.sequence = 9;
  answer.value = 1;
  answer.count = 4;
  answer.outLength = 4;
  answer.bytes = {0xFE, 0xFF, 0, 0};
  std::vector<uint8_t> d = wire::EncodeDriver(answer);
  auto decoded = wire::DecodeDriver(d);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->bytes, answer.bytes);
  auto driverMutate = [&](size_t offset, uint32_t value) {
    std::vector<uint8_t> b = d;
    bytes::PutU32LE(b, offset, value);
    return wire::DecodeDriver(b).has_value();
  };
  EXPECT_FALSE(driverMutate(16, 5)) << "more bytes returned than the output holds";
  EXPECT_FALSE(driverMutate(20, 8)) << "output length beyond the datagram";
  EXPECT_FALSE(driverMutate(12, 2)) << "status other than 0 or 1";
  EXPECT_FALSE(driverMutate(4, 3)) << "a signal with an output length";

  wire::DriverDatagram signal;
  signal.kind = wire::DriverKind::Signal;
  signal.value = 0x500;
  signal.count = 4;
  signal.bytes = {0x08, 0, 0, 0};
  auto code = wire::DecodeDriver(wire::EncodeDriver(signal));
  ASSERT_TRUE(code) << "a signal handing over its event code";
  EXPECT_EQ(code->bytes, signal.bytes);
  signal.count = 2;
  signal.bytes = {0x08, 0};
  EXPECT_FALSE(wire::DecodeDriver(wire::EncodeDriver(signal))) << "two bytes are no code";
}

}  // namespace
}  // namespace q63::linux_backend
