// The Linux backend's system pieces: command lines split into argument vectors,
// programs and documents started, process names, the named mutex, libraries, and the
// datagrams of the bus and the driver socket refused when they do not add up.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/bytes.h"
#include "backends/linux/input_processes.h"
#include "backends/linux/linux_platform.h"
#include "backends/linux/shell_libraries.h"
#include "backends/linux/threads.h"
#include "backends/linux/wire.h"
#include "backends/linux/linux_test_support.h"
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
  EXPECT_EQ(ProcessFileName("/usr/bin/bash", "bash\0-c\0"s), "bash");
  EXPECT_EQ(ProcessFileName("/opt/game/run (deleted)", ""), "run");
  EXPECT_EQ(ProcessFileName("/usr/lib/wine/wine64-preloader", "C:\\Games\\Foo.exe\0-x\0"s),
            "Foo.exe");
  EXPECT_EQ(ProcessFileName("/usr/bin/wine", "Z:/home/u/bar.exe\0"s), "bar.exe");
  EXPECT_EQ(ProcessFileName("/usr/bin/wine", ""), "wine");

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
  EXPECT_FALSE(driverMutate(4, 3)) << "a signal carrying bytes";
}

}  // namespace
}  // namespace q63::linux_backend
