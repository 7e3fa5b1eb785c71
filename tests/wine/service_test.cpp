// Q63Hid.exe end to end on Windows (run under Wine by CTest): settings imported with
// reg.exe, the single-instance mutex, String.xml beside the program, WM_CLOSE posted
// and sent, a start without a driver, and the virtual mouse behind the test pipe:
// presence, button presses reaching the configuration program, removal and arrival,
// and a request that sends a report.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backends/win32/pipe_driver.h"
#include "platform/driver_protocol.h"
#include "shared/messages.h"
// The system's headers come last (windows_api.h).
#include "backends/win32/windows_api.h"

namespace q63::win32 {
namespace {

using namespace std::chrono_literals;

constexpr wchar_t kSettingsKey[] = L"Software\\Velmora\\GamingDevice\\Q63";
constexpr wchar_t kTitle[] = L"VelmoraGamingDeviceQ63Hid";
constexpr wchar_t kMutex[] = L"Velmora_GamingDevice_Q63HID";

std::wstring Wide16(const char16_t* text) {
  return std::wstring(reinterpret_cast<const wchar_t*>(text));
}

std::wstring ProgramFolder() {
  wchar_t path[MAX_PATH];
  const DWORD n = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring folder(path, n);
  return folder.substr(0, folder.find_last_of(L"\\/"));
}

std::wstring ServiceProgram() {
  return ProgramFolder() + L"\\..\\bin\\Q63Hid.exe";
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

// Runs a command line and waits for it; its exit code, or -1.
int Run(std::wstring commandLine, DWORD timeoutMs = 60000) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process)) {
    return -1;
  }
  DWORD code = static_cast<DWORD>(-1);
  if (::WaitForSingleObject(process.hProcess, timeoutMs) == WAIT_OBJECT_0) {
    ::GetExitCodeProcess(process.hProcess, &code);
  } else {
    ::TerminateProcess(process.hProcess, 1);
  }
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  return static_cast<int>(code);
}

// Imports a .reg file (UTF-16 with its byte-order mark) as a user would: reg import.
void ImportSettings(const std::wstring& lines) {
  wchar_t folder[MAX_PATH];
  ::GetTempPathW(MAX_PATH, folder);
  const std::wstring path = std::wstring(folder) + L"q63-wine-test.reg";
  const std::wstring text = L"\xFEFFWindows Registry Editor Version 5.00\r\n\r\n" + lines;
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  ::WriteFile(file, text.data(), static_cast<DWORD>(text.size() * sizeof(wchar_t)), &written,
              nullptr);
  ::CloseHandle(file);
  ASSERT_EQ(Run(L"reg.exe import \"" + path + L"\""), 0);
  ::DeleteFileW(path.c_str());
}

void ClearSettings() {
  ::RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Velmora");
}

std::optional<DWORD> ReadDword(const wchar_t* name) {
  DWORD value = 0;
  DWORD size = sizeof value;
  if (::RegGetValueW(HKEY_CURRENT_USER, kSettingsKey, name, RRF_RT_REG_DWORD, nullptr, &value,
                     &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return value;
}

std::vector<uint8_t> ReadBinary(const wchar_t* name) {
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_CURRENT_USER, kSettingsKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
    return {};
  DWORD type = 0;
  DWORD size = 0;
  std::vector<uint8_t> data;
  if (::RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
      type == REG_BINARY) {
    data.resize(size);
    if (::RegQueryValueExW(key, name, nullptr, &type, data.data(), &size) != ERROR_SUCCESS) {
      data.clear();
    }
    data.resize(std::min<size_t>(size, data.size()));
  }
  ::RegCloseKey(key);
  return data;
}

bool MutexExists() {
  HANDLE mutex = ::OpenMutexW(SYNCHRONIZE, FALSE, kMutex);
  if (mutex == nullptr) return false;
  ::CloseHandle(mutex);
  return true;
}

HWND ServiceWindow() {
  return ::FindWindowW(nullptr, kTitle);
}

// One running Q63Hid.exe; ended (and waited for) when the test is done with it.
class ServiceProcess {
 public:
  // `pipePrefix`: the value of Q63_TEST_DRIVER_PIPE the program sees.
  explicit ServiceProcess(const std::wstring& pipePrefix) {
    ::SetEnvironmentVariableW(L"Q63_TEST_DRIVER_PIPE", pipePrefix.c_str());
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    std::wstring commandLine = L"\"" + ServiceProgram() + L"\"";
    started_ = ::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                nullptr, &startup, &process_) != 0;
    ::SetEnvironmentVariableW(L"Q63_TEST_DRIVER_PIPE", nullptr);
  }
  ~ServiceProcess() {
    if (!started_) return;
    if (!Ended(0)) {
      if (HWND window = ServiceWindow()) ::PostMessageW(window, WM_CLOSE, 0, 0);
      if (!Ended(10000)) ::TerminateProcess(process_.hProcess, 1);
    }
    ::CloseHandle(process_.hThread);
    ::CloseHandle(process_.hProcess);
  }
  bool started() const { return started_; }
  bool Ended(DWORD waitMs) {
    return ::WaitForSingleObject(process_.hProcess, waitMs) == WAIT_OBJECT_0;
  }
  DWORD ExitCode() {
    DWORD code = 0;
    ::GetExitCodeProcess(process_.hProcess, &code);
    return code;
  }

 private:
  bool started_ = false;
  PROCESS_INFORMATION process_{};
};

// A configuration program's main window: answers the probe and keeps what it is told.
class FakeConfigProgram {
 public:
  struct Note {
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
  };

  FakeConfigProgram() {
    thread_ = std::thread([this] { Run(); });
    WaitUntil([this] { return ready_.load(); }, 10s);
  }
  ~FakeConfigProgram() {
    ::PostThreadMessageW(threadId_, WM_QUIT, 0, 0);
    thread_.join();
  }
  std::vector<Note> notes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return notes_;
  }
  bool Got(UINT message, WPARAM wParam) {
    for (const Note& note : notes()) {
      if (note.message == message && note.wParam == wParam) return true;
    }
    return false;
  }

 private:
  static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* self = reinterpret_cast<FakeConfigProgram*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self != nullptr && message == shared::MSG_CFG_PROBE) return shared::kProbeAnswer;
    if (self != nullptr && message >= WM_USER) {
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->notes_.push_back({message, wParam, lParam});
      return 0;
    }
    return ::DefWindowProcW(window, message, wParam, lParam);
  }

  void Run() {
    threadId_ = ::GetCurrentThreadId();
    const std::wstring className = Wide16(shared::kConfigProgramClass);
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = Procedure;
    windowClass.hInstance = ::GetModuleHandleW(nullptr);
    windowClass.lpszClassName = className.c_str();
    ::RegisterClassExW(&windowClass);
    HWND window = ::CreateWindowExW(0, className.c_str(), L"Q63 configuration", WS_POPUP, 0, 0, 0,
                                    0, nullptr, nullptr, ::GetModuleHandleW(nullptr), nullptr);
    ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    ready_ = true;
    MSG message;
    while (::GetMessageW(&message, nullptr, 0, 0) > 0) ::DispatchMessageW(&message);
    ::DestroyWindow(window);
  }

  std::thread thread_;
  DWORD threadId_ = 0;
  std::atomic<bool> ready_{false};
  std::mutex mutex_;
  std::vector<Note> notes_;
};

// A pipe name of this test run's own, so that parallel runs do not meet.
std::wstring UniquePrefix(const wchar_t* what) {
  return L"q63-test-" + std::to_wstring(::GetCurrentProcessId()) + L"-" + what;
}

class MouseOnPipe {
 public:
  explicit MouseOnPipe(const std::wstring& prefix) {
    std::string error;
    const std::wstring pipe = L"\\\\.\\pipe\\" + prefix + L"-VELQ63";
    started_ =
        server_.Start(std::u16string(reinterpret_cast<const char16_t*>(pipe.c_str())), &error);
    EXPECT_TRUE(started_) << error;
  }
  template <typename T>
  T Read(const std::function<T(mouse::VirtualMouse&)>& read) {
    T value{};
    server_.WithMouse([&](mouse::VirtualMouse& m) { value = read(m); });
    return value;
  }
  void Do(const std::function<void(mouse::VirtualMouse&)>& action) { server_.WithMouse(action); }
  size_t ReportCount(uint8_t command) {
    return Read<size_t>([command](mouse::VirtualMouse& m) {
      size_t n = 0;
      for (const auto& report : m.reports()) n += report.command == command ? 1 : 0;
      return n;
    });
  }

 private:
  PipeMouseServer server_;
  bool started_ = false;
};

class WineServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One service per session: none may be left from an earlier run.
    ASSERT_EQ(ServiceWindow(), nullptr) << "a Q63Hid.exe is already running";
    ClearSettings();
  }
  void TearDown() override { ClearSettings(); }
};

bool InHostMode(MouseOnPipe& mouse) {
  return mouse.Read<bool>(
      [](mouse::VirtualMouse& m) { return m.mode() == driver::DEVICE_MODE_HOST && m.open(); });
}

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

}  // namespace
}  // namespace q63::win32
