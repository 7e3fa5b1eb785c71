// q63ctl.exe under Wine against the real Q63Hid.exe and the virtual mouse: it finds the
// service by its window, reads and stores the settings in the registry, has the
// service apply them, and acts as the configuration program for watch.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "shared/messages.h"
#include "wine_support.h"

namespace q63::win32 {
namespace {

using namespace wine_test;
using namespace std::chrono_literals;

struct Outcome {
  int exitCode = -1;
  std::string out;
};

// Runs q63ctl.exe with `arguments`; its exit code and what it wrote (both streams).
Outcome Ctl(const std::wstring& arguments) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  Outcome outcome;
  if (!::CreatePipe(&readEnd, &writeEnd, &inherit, 0)) return outcome;
  ::SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = writeEnd;
  startup.hStdError = writeEnd;
  startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  PROCESS_INFORMATION process{};
  std::wstring commandLine = L"\"" + ProgramFolder() + L"\\..\\bin\\q63ctl.exe\" " + arguments;
  const bool started = ::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE,
                                        CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process);
  ::CloseHandle(writeEnd);
  if (started) {
    char buffer[4096];
    DWORD got = 0;
    while (::ReadFile(readEnd, buffer, sizeof buffer, &got, nullptr) && got > 0) {
      outcome.out.append(buffer, got);
    }
    if (::WaitForSingleObject(process.hProcess, 60000) == WAIT_OBJECT_0) {
      DWORD code = 0;
      ::GetExitCodeProcess(process.hProcess, &code);
      outcome.exitCode = static_cast<int>(code);
    } else {
      ::TerminateProcess(process.hProcess, 1);
    }
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
  }
  ::CloseHandle(readEnd);
  return outcome;
}

class WineCtlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(ServiceWindow(), nullptr) << "a Q63Hid.exe is already running";
    ClearSettings();
  }
  void TearDown() override { ClearSettings(); }
};

TEST_F(WineCtlTest, SetsAButtonThatThenPlaysItsKeyAndSpeaksToTheService) {
  // Without the service: settings commands work, service commands say it is not running.
  Outcome quit = Ctl(L"quit");
  EXPECT_EQ(quit.exitCode, 1) << quit.out;
  EXPECT_NE(quit.out.find("not running"), std::string::npos) << quit.out;
  Outcome usage = Ctl(L"set button nosuchbutton native");
  EXPECT_NE(usage.exitCode, 0) << usage.out;

  ImportSettings(
      L"[HKEY_CURRENT_USER\\Software\\Velmora\\GamingDevice]\r\n"
      L"\"DisableTray\"=dword:00000001\r\n\r\n");
  FakeConfigProgram config;
  const std::wstring prefix = UniquePrefix(L"ctl");
  MouseOnPipe mouse(prefix);
  ServiceProcess service(prefix);
  ASSERT_TRUE(WaitUntil([] { return ServiceWindow() != nullptr; }, 30s));
  ASSERT_TRUE(WaitUntil([&] { return InHostMode(mouse); }, 30s));

  Outcome status = Ctl(L"status");
  EXPECT_EQ(status.exitCode, 0) << status.out;
  EXPECT_NE(status.out.find("service:       running"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("mouse:         present"), std::string::npos) << status.out;

  // The back button gets the key F5: stored, applied, and a press plays the key.
  Outcome set = Ctl(L"set button back \"key F5\"");
  ASSERT_EQ(set.exitCode, 0) << set.out;
  EXPECT_NE(set.out.find("stored and applied"), std::string::npos) << set.out;
  Outcome show = Ctl(L"show");
  EXPECT_NE(show.out.find("F5"), std::string::npos) << show.out;
  mouse.Do([](mouse::VirtualMouse& m) { m.PressButton(6); });
  EXPECT_TRUE(WaitUntil([&] { return config.Got(shared::MSG_CFG_PLAYBACK, 6); }, 10s));
  mouse.Do([](mouse::VirtualMouse& m) { m.ReleaseButton(6); });

  Outcome list = Ctl(L"list");
  EXPECT_EQ(list.exitCode, 0) << list.out;
  EXPECT_NE(list.out.find("* 1"), std::string::npos) << list.out;

  // Quit closes the service, which hands the mouse back.
  Outcome closed = Ctl(L"quit");
  EXPECT_EQ(closed.exitCode, 0) << closed.out;
  ASSERT_TRUE(service.Ended(20000));
  EXPECT_TRUE(mouse.Read<bool>([](mouse::VirtualMouse& m) { return !m.open(); }));
}

}  // namespace
}  // namespace q63::win32
