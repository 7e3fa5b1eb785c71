// Q63Hid.exe end to end on Windows (run under Wine by CTest): settings imported with
// reg.exe, the single-instance mutex, String.xml beside the program, WM_CLOSE posted
// and sent, a start without a driver, and the virtual mouse behind the test pipe:
// presence, button presses reaching the configuration program, removal and arrival,
// and a request that sends a report.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backends/win32/file_log.h"
#include "platform/driver_protocol.h"
#include "shared/messages.h"
#include "wine_support.h"
// The system's headers come last (windows_api.h).
#include "backends/win32/windows_api.h"

namespace q63::win32 {
namespace {

using namespace wine_test;
using namespace std::chrono_literals;

class WineServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One service per session: none may be left from an earlier run.
    ASSERT_EQ(ServiceWindow(), nullptr) << "a Q63Hid.exe is already running";
    ClearSettings();
  }
  void TearDown() override { ClearSettings(); }
};

TEST_F(WineServiceTest, StartsOnceReadsItsFilesAndEndsOnAPostedClose) {
  ImportSettings(
      L"[HKEY_CURRENT_USER\\Software\\Velmora\\GamingDevice]\r\n"
      L"\"DisableTray\"=dword:00000001\r\n\r\n"
      L"[HKEY_CURRENT_USER\\Software\\Velmora\\GamingDevice\\Q63]\r\n"
      L"\"Light\"=dword:0000002a\r\n\r\n");
  const std::wstring prefix = UniquePrefix(L"posted");
  MouseOnPipe mouse(prefix);
  ServiceProcess service(prefix);
  ASSERT_TRUE(service.started());
  ASSERT_TRUE(WaitUntil([] { return ServiceWindow() != nullptr; }, 30s));
  EXPECT_TRUE(MutexExists());

  // The presence event sets the mode and sends the imported lighting; the plug state
  // is written for the configuration program.
  ASSERT_TRUE(WaitUntil([&] { return InHostMode(mouse); }, 30s));
  EXPECT_TRUE(WaitUntil(
      [&] {
        return mouse.Read<uint16_t>([](mouse::VirtualMouse& m) { return m.lighting(); }) == 42;
      },
      10s));
  EXPECT_EQ(ReadDword(L"DevicePlug"), std::optional<DWORD>(1));

  // A second instance ends at once and leaves the first alone.
  {
    ServiceProcess second(prefix);
    ASSERT_TRUE(second.started());
    EXPECT_TRUE(second.Ended(20000));
  }
  HWND window = ServiceWindow();
  ASSERT_NE(window, nullptr);

  // The foreground watch runs every two seconds; the service keeps running through it.
  std::this_thread::sleep_for(2500ms);
  ASSERT_FALSE(service.Ended(0));

  ASSERT_TRUE(::PostMessageW(window, WM_CLOSE, 0, 0));
  ASSERT_TRUE(service.Ended(20000));
  EXPECT_EQ(service.ExitCode(), 0u);
  EXPECT_FALSE(MutexExists());
  EXPECT_EQ(ServiceWindow(), nullptr);
  // Shutdown hands the mouse back to its on-board mode and closes the driver.
  EXPECT_TRUE(mouse.Read<bool>(
      [](mouse::VirtualMouse& m) { return m.mode() == driver::DEVICE_MODE_ONBOARD && !m.open(); }));
}

TEST_F(WineServiceTest, ASentCloseEndsItToo) {
  const std::wstring prefix = UniquePrefix(L"sent");
  MouseOnPipe mouse(prefix);
  ServiceProcess service(prefix);
  ASSERT_TRUE(WaitUntil([] { return ServiceWindow() != nullptr; }, 30s));
  ASSERT_TRUE(WaitUntil([&] { return InHostMode(mouse); }, 30s));
  DWORD_PTR result = 0;
  EXPECT_NE(::SendMessageTimeoutW(ServiceWindow(), WM_CLOSE, 0, 0, SMTO_NORMAL, 20000, &result), 0);
  ASSERT_TRUE(service.Ended(20000));
  EXPECT_EQ(service.ExitCode(), 0u);
  EXPECT_FALSE(MutexExists());
}

TEST_F(WineServiceTest, WithoutADriverItRunsWithoutTheDevice) {
  ImportSettings(
      L"[HKEY_CURRENT_USER\\Software\\Velmora\\GamingDevice\\Q63]\r\n"
      L"\"DevicePlug\"=dword:00000007\r\n\r\n");
  // Nothing serves this pipe: CreateFileW finds no device.
  ServiceProcess service(UniquePrefix(L"nodriver"));
  ASSERT_TRUE(WaitUntil([] { return ServiceWindow() != nullptr; }, 30s));
  std::this_thread::sleep_for(2500ms);
  EXPECT_FALSE(service.Ended(0));
  EXPECT_TRUE(MutexExists());
  // "DevicePlug" keeps what it had.
  EXPECT_EQ(ReadDword(L"DevicePlug"), std::optional<DWORD>(7));
  ASSERT_TRUE(::PostMessageW(ServiceWindow(), WM_CLOSE, 0, 0));
  ASSERT_TRUE(service.Ended(20000));
  EXPECT_FALSE(MutexExists());
}

TEST_F(WineServiceTest, ButtonsHotplugAndReportsThroughThePipe) {
  ImportSettings(
      L"[HKEY_CURRENT_USER\\Software\\Velmora\\GamingDevice]\r\n"
      L"\"DisableTray\"=dword:00000001\r\n\r\n");
  FakeConfigProgram config;
  const std::wstring prefix = UniquePrefix(L"device");
  MouseOnPipe mouse(prefix);
  ServiceProcess service(prefix);
  ASSERT_TRUE(WaitUntil([] { return ServiceWindow() != nullptr; }, 30s));
  ASSERT_TRUE(WaitUntil([&] { return InHostMode(mouse); }, 30s));
  EXPECT_TRUE(WaitUntil([&] { return config.Got(shared::MSG_CFG_DEVICE_PRESENCE, 1); }, 10s));

  // No settings key: the defaults were written, the profile's function names taken from the
  // String.xml beside the program ("DPI Up" for the fourth button).
  ASSERT_TRUE(WaitUntil([] { return ReadBinary(L"1").size() == 58472u; }, 10s));
  EXPECT_EQ(ReadBinary(L"config").size(), 156412u);
  const std::vector<uint8_t> profile = ReadBinary(L"1");
  ASSERT_EQ(profile.size(), 58472u);
  const std::u16string name = u"DPI Up";
  std::vector<uint8_t> needle;
  for (char16_t c : name) {
    needle.push_back(static_cast<uint8_t>(c & 0xFF));
    needle.push_back(static_cast<uint8_t>(c >> 8));
  }
  EXPECT_NE(std::search(profile.begin(), profile.end(), needle.begin(), needle.end()),
            profile.end());

  // A press and release of the back button: each event code reaches the service
  // through the semaphore and is copied to the configuration program.
  mouse.Do([](mouse::VirtualMouse& m) { m.PressButton(6); });
  EXPECT_TRUE(WaitUntil([&] { return config.Got(shared::MSG_CFG_DEVICE_EVENT, 0x08); }, 10s));
  mouse.Do([](mouse::VirtualMouse& m) { m.ReleaseButton(6); });
  EXPECT_TRUE(WaitUntil([&] { return config.Got(shared::MSG_CFG_DEVICE_EVENT, 0x00); }, 10s));
  EXPECT_TRUE(WaitUntil(
      [&] {
        return mouse.Read<size_t>([](mouse::VirtualMouse& m) { return m.pendingEvents(); }) == 0;
      },
      10s));

  // Removal: the configuration program hears it and "DevicePlug" becomes 0.
  mouse.Do([](mouse::VirtualMouse& m) { m.Unplug(); });
  EXPECT_TRUE(WaitUntil([&] { return config.Got(shared::MSG_CFG_DEVICE_PRESENCE, 0); }, 10s));
  EXPECT_TRUE(WaitUntil([] { return ReadDword(L"DevicePlug") == std::optional<DWORD>(0); }, 10s));

  // Arrival: the mode and lighting are sent again.
  const size_t lightingBefore = mouse.ReportCount(driver::CMD_SET_LIGHTING);
  mouse.Do([](mouse::VirtualMouse& m) { m.Plug(); });
  EXPECT_TRUE(WaitUntil([] { return ReadDword(L"DevicePlug") == std::optional<DWORD>(1); }, 10s));
  EXPECT_TRUE(
      WaitUntil([&] { return mouse.ReportCount(driver::CMD_SET_LIGHTING) > lightingBefore; }, 10s));

  // A request of the configuration program: the polling rate goes to the mouse as a
  // report and is kept in the registry.
  ASSERT_TRUE(::PostMessageW(ServiceWindow(), shared::MSG_SET_POLLING_RATE, 3, 0));
  EXPECT_TRUE(WaitUntil(
      [&] {
        return mouse.Read<uint16_t>([](mouse::VirtualMouse& m) { return m.pollingRate(); }) == 3;
      },
      15s));
  EXPECT_TRUE(WaitUntil([] { return ReadDword(L"pollingrate") == std::optional<DWORD>(3); }, 15s));

  ASSERT_TRUE(::PostMessageW(ServiceWindow(), WM_CLOSE, 0, 0));
  ASSERT_TRUE(service.Ended(20000));
}

// Log-off, shutdown and suspend: the mouse gets its buttons back before Windows ends
// the process or the machine sleeps; after resume the service takes it again.
TEST_F(WineServiceTest, TheEndOfTheSessionAndSuspendHandTheMouseBack) {
  ImportSettings(
      L"[HKEY_CURRENT_USER\\Software\\Velmora\\GamingDevice]\r\n"
      L"\"DisableTray\"=dword:00000001\r\n\r\n");
  LogFile log;
  const std::wstring prefix = UniquePrefix(L"endsession");
  MouseOnPipe mouse(prefix);
  ServiceProcess service(prefix);
  ASSERT_TRUE(WaitUntil([] { return ServiceWindow() != nullptr; }, 30s));
  ASSERT_TRUE(WaitUntil([&] { return InHostMode(mouse); }, 30s));
  HWND window = ServiceWindow();
  auto send = [&](UINT message, WPARAM wParam, LPARAM lParam) -> std::optional<DWORD_PTR> {
    DWORD_PTR result = 0;
    if (::SendMessageTimeoutW(window, message, wParam, lParam, SMTO_NORMAL, 20000, &result) == 0)
      return std::nullopt;
    return result;
  };

  ASSERT_TRUE(send(WM_POWERBROADCAST, PBT_APMSUSPEND, 0));
  EXPECT_TRUE(mouse.Read<bool>(
      [](mouse::VirtualMouse& m) { return m.mode() == driver::DEVICE_MODE_ONBOARD && !m.open(); }));
  ASSERT_TRUE(send(WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC, 0));
  EXPECT_TRUE(WaitUntil([&] { return InHostMode(mouse); }, 20s));

  EXPECT_EQ(send(WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), std::optional<DWORD_PTR>(1));
  EXPECT_FALSE(service.Ended(200));
  // By the time the end of the session is answered, the shutdown has run.
  ASSERT_TRUE(send(WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF));
  EXPECT_TRUE(mouse.Read<bool>(
      [](mouse::VirtualMouse& m) { return m.mode() == driver::DEVICE_MODE_ONBOARD && !m.open(); }));
  ASSERT_TRUE(service.Ended(20000));
  EXPECT_EQ(service.ExitCode(), 0u);
  EXPECT_FALSE(MutexExists());

  // Each step is in the log, one line each.
  const std::string lines = log.Since();
  for (const char* text :
       {"] starting (log in ", "] driver \\\\.\\VELQ63 opened", "] mouse present",
        "] the system suspends", "] driver closed", "] the system resumes", "] the session ends",
        "] shutting down", "] stopped\r\n"}) {
    EXPECT_NE(lines.find(text), std::string::npos) << text << " in\n" << lines;
  }
}

// Damaged values under the settings key are named in the log and replaced by their
// defaults, which are stored back; the service runs with working buttons.
TEST_F(WineServiceTest, DamagedValuesAreLoggedAndRepaired) {
  ImportSettings(
      L"[HKEY_CURRENT_USER\\Software\\Velmora\\GamingDevice]\r\n"
      L"\"DisableTray\"=dword:00000001\r\n\r\n"
      L"[HKEY_CURRENT_USER\\Software\\Velmora\\GamingDevice\\Q63]\r\n"
      L"\"config\"=hex:\r\n"
      L"\"currentprofile\"=\"5\"\r\n"
      L"\"1\"=dword:00000001\r\n\r\n");
  LogFile log;
  const std::wstring prefix = UniquePrefix(L"damaged");
  MouseOnPipe mouse(prefix);
  ServiceProcess service(prefix);
  ASSERT_TRUE(WaitUntil([] { return ServiceWindow() != nullptr; }, 30s));
  ASSERT_TRUE(WaitUntil([&] { return InHostMode(mouse); }, 30s));
  EXPECT_EQ(ReadBinary(L"config").size(), 156412u);
  EXPECT_EQ(ReadDword(L"currentprofile"), std::optional<DWORD>(0));
  EXPECT_TRUE(log.Has("warning: the settings value \"config\" is empty"));
  EXPECT_TRUE(log.Has("warning: the settings value \"currentprofile\" is of type 1"));
  // Profile "1" was a number: the default record, with String.xml's names, replaces it.
  EXPECT_TRUE(log.Has("warning: the profile record \"1\" of profile 1 is of type 4"));
  EXPECT_EQ(ReadBinary(L"1").size(), 58472u);
  // The buttons work: their functions reach the mouse's filter (the native ones).
  EXPECT_TRUE(mouse.Read<bool>([](mouse::VirtualMouse& m) { return m.open(); }));
  ASSERT_TRUE(::PostMessageW(ServiceWindow(), WM_CLOSE, 0, 0));
  ASSERT_TRUE(service.Ended(20000));
}

// The log file: one line per event with time, process and level; at its size limit
// it moves to .1 and a new file begins.
TEST(WineFileLog, WritesOneLinePerEventAndRotatesAtItsLimit) {
  EXPECT_EQ(FormatLogLine(platform::LogLevel::Warning, "two\nlines", 2026, 12, 18, 2, 5, 9, 42, 77),
            "2026-12-18 02:05:09.042 [77] warning: two lines\r\n");
  EXPECT_EQ(FormatLogLine(platform::LogLevel::Info, "x", 2026, 1, 2, 3, 4, 5, 6, 7),
            "2026-01-02 03:04:05.006 [7] x\r\n");

  wchar_t folder[MAX_PATH];
  ::GetTempPathW(MAX_PATH, folder);
  const std::wstring dir =
      std::wstring(folder) + L"q63-log-test-" + std::to_wstring(::GetCurrentProcessId());
  const std::wstring path = dir + L"\\q63hid.log";
  {
    FileLog log(std::u16string(reinterpret_cast<const char16_t*>(path.c_str())),
                platform::LogLevel::Info, 300);
    EXPECT_FALSE(log.Enabled(platform::LogLevel::Debug));
    log.Debug("never written");
    for (int i = 0; i < 12; ++i) log.Info("line number " + std::to_string(i));
  }
  auto sizeOf = [](const std::wstring& file) -> int64_t {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(file.c_str(), GetFileExInfoStandard, &data)) return -1;
    return (static_cast<int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  };
  EXPECT_GT(sizeOf(path), 0);
  EXPECT_LT(sizeOf(path), 300 + 100);
  EXPECT_GE(sizeOf(path + L".1"), 300);
  EXPECT_EQ(sizeOf(path + L".2"), -1);
  ::DeleteFileW(path.c_str());
  ::DeleteFileW((path + L".1").c_str());
  ::RemoveDirectoryW(dir.c_str());
}

}  // namespace
}  // namespace q63::win32
