// What the Wine tests share: the programs beside the test program, settings imported
// with reg.exe and read back, a running Q63Hid.exe, a configuration program's window,
// the virtual mouse behind the test pipe and the service's log file.
#pragma once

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

namespace q63::win32::wine_test {

using namespace std::chrono_literals;

// Relative to HKEY_CURRENT_USER, the root that both ReadDword and ReadBinary open. ClearSettings
// deletes from the Velmora level, so this key goes together with anything stored beside it.
constexpr wchar_t kSettingsKey[] = L"Software\\Velmora\\GamingDevice\\Q63";
constexpr wchar_t kTitle[] = L"VelmoraGamingDeviceQ63Hid";
constexpr wchar_t kMutex[] = L"Velmora_GamingDevice_Q63HID";

// The cast holds because wchar_t is 16 bits wide on Windows, the same size as char16_t. The text
// must end in a zero.
inline std::wstring Wide16(const char16_t* text) {
  return std::wstring(reinterpret_cast<const wchar_t*>(text));
}

// A null module handle means the running test program itself. The result has no trailing
// separator: C:\b\tests\t.exe gives C:\b\tests.
inline std::wstring ProgramFolder() {
  wchar_t path[MAX_PATH];
  const DWORD n = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring folder(path, n);
  return folder.substr(0, folder.find_last_of(L"\\/"));
}

// Built from the test program's own folder, so the tests may be started from any current
// directory.
inline std::wstring ServiceProgram() {
  return ProgramFolder() + L"\\..\\bin\\Q63Hid.exe";
}

// Polls every 50 ms, so `done` may run many times and must be repeatable. The call after the loop
// catches a condition that came true during the last sleep, and lets a limit of zero still test
// once.
inline bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

// Runs a command line and waits for it; its exit code, or -1.
inline int Run(std::wstring commandLine, DWORD timeoutMs = 60000) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  // CreateProcessW may write into the command line, which is why it arrives by value and is passed
  // as a mutable buffer.
  if (!::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process)) {
    return -1;
  }
  // Stays -1 when the wait times out, so a killed program reports -1 and not the 1 given to
  // TerminateProcess.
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
inline void ImportSettings(const std::wstring& lines) {
  wchar_t folder[MAX_PATH];
  ::GetTempPathW(MAX_PATH, folder);
  const std::wstring path = std::wstring(folder) + L"q63-wine-test.reg";
  // The \xFEFF escape ends at the W because that is not a hex digit. `lines` supplies the key
  // headers and values, with their own \r\n line ends.
  const std::wstring text = L"\xFEFFWindows Registry Editor Version 5.00\r\n\r\n" + lines;
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  // A failed ASSERT leaves only this function; the calling test goes on unless it checks for the
  // failure itself.
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  ::WriteFile(file, text.data(), static_cast<DWORD>(text.size() * sizeof(wchar_t)), &written,
              nullptr);
  ::CloseHandle(file);
  // The file was opened without sharing, so it has to be closed before reg.exe can read it. The
  // quotes keep a temporary path with spaces in one argument.
  ASSERT_EQ(Run(L"reg.exe import \"" + path + L"\""), 0);
  ::DeleteFileW(path.c_str());
}

// The result is ignored, so clearing when no settings exist is fine.
inline void ClearSettings() {
  ::RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Velmora");
}

inline std::optional<DWORD> ReadDword(const wchar_t* name) {
  DWORD value = 0;
  DWORD size = sizeof value;
  // The type flag makes a value of another type fail like a missing one; both give nullopt, which
  // keeps them apart from a stored 0.
  if (::RegGetValueW(HKEY_CURRENT_USER, kSettingsKey, name, RRF_RT_REG_DWORD, nullptr, &value,
                     &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return value;
}

// Asks for the size first, then for the data. A missing key, a missing value, another type and an
// empty value all come back as an empty vector.
inline std::vector<uint8_t> ReadBinary(const wchar_t* name) {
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
    // The value may have shrunk between the two queries. After a failed read `data` is empty, and
    // the minimum keeps a larger reported size from growing it again.
    data.resize(std::min<size_t>(size, data.size()));
  }
  ::RegCloseKey(key);
  return data;
}

// Opens and never creates, so asking does not bring the mutex into being.
inline bool MutexExists() {
  HANDLE mutex = ::OpenMutexW(SYNCHRONIZE, FALSE, kMutex);
  if (mutex == nullptr) return false;
  ::CloseHandle(mutex);
  return true;
}

inline HWND ServiceWindow() {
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
    // The child inherits this process's environment, so the pipe variable has to be set before
    // this call. It can be removed afterwards because the child has its own copy.
    started_ = ::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                nullptr, &startup, &process_) != 0;
    ::SetEnvironmentVariableW(L"Q63_TEST_DRIVER_PIPE", nullptr);
  }
  // Asks a program that still runs to close through its window and allows it 10 seconds before
  // ending it by force. Without a window the same wait still applies.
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
  // A wait of 0 only polls. An ended process stays signalled, so this may be asked repeatedly, but
  // only after a successful start.
  bool Ended(DWORD waitMs) {
    return ::WaitForSingleObject(process_.hProcess, waitMs) == WAIT_OBJECT_0;
  }
  // Meaningful once Ended() has returned true; a running process yields STILL_ACTIVE (259).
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
    // Holds the constructor until the window can be found and answers the probe, so a test may
    // start the service right afterwards.
    WaitUntil([this] { return ready_.load(); }, 10s);
  }
  ~FakeConfigProgram() {
    ::PostThreadMessageW(threadId_, WM_QUIT, 0, 0);
    // WM_QUIT ends the message loop, and the window is then destroyed on the thread that created
    // it. Joining keeps the members alive until that thread has finished with them.
    thread_.join();
  }
  // Returns a copy, so the caller can walk it while the window thread appends more.
  std::vector<Note> notes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return notes_;
  }
  // Searches everything received since construction; lParam is not compared.
  bool Got(UINT message, WPARAM wParam) {
    for (const Note& note : notes()) {
      if (note.message == message && note.wParam == wParam) return true;
    }
    return false;
  }

 private:
  static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // Null for messages sent during CreateWindowExW, before Run() stores the pointer; those get
    // the default handling.
    auto* self = reinterpret_cast<FakeConfigProgram*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    // Answered before the recording step, so probes do not appear in notes().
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
    // A second instance in the same process finds the class already registered and uses it as it
    // is. The window is never shown; it exists to be found and to receive messages.
    HWND window = ::CreateWindowExW(0, className.c_str(), L"Q63 configuration", WS_POPUP, 0, 0, 0,
                                    0, nullptr, nullptr, ::GetModuleHandleW(nullptr), nullptr);
    ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    // Set last: by now threadId_ is written, the object pointer is stored and the thread has a
    // message queue, which the destructor's WM_QUIT needs.
    ready_ = true;
    MSG message;
    while (::GetMessageW(&message, nullptr, 0, 0) > 0) ::DispatchMessageW(&message);
    ::DestroyWindow(window);
  }

  std::thread thread_;
  DWORD threadId_ = 0;
  std::atomic<bool> ready_{false};
  // Guards notes_, which the window thread writes and the test thread reads.
  std::mutex mutex_;
  std::vector<Note> notes_;
};

// A pipe name of this test run's own, so that parallel runs do not meet.
inline std::wstring UniquePrefix(const wchar_t* what) {
  // Process 4120 with "mode" gives q63-test-4120-mode.
  return L"q63-test-" + std::to_wstring(::GetCurrentProcessId()) + L"-" + what;
}

class MouseOnPipe {
 public:
  explicit MouseOnPipe(const std::wstring& prefix) {
    std::string error;
    const std::wstring pipe = L"\\\\.\\pipe\\" + prefix + L"-VELQ63";
    started_ =
        server_.Start(std::u16string(reinterpret_cast<const char16_t*>(pipe.c_str())), &error);
    // An EXPECT, since an ASSERT cannot return from a constructor; the test continues after a
    // failure here.
    EXPECT_TRUE(started_) << error;
  }
  template <typename T>
  T Read(const std::function<T(mouse::VirtualMouse&)>& read) {
    // The value is copied out of the callback, so T needs a default constructor and should not
    // point into the mouse.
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

// The service's log, from where it ended when `Mark()` was taken.
class LogFile {
 public:
  static std::wstring Path() {
    wchar_t folder[MAX_PATH];
    const DWORD n = ::GetEnvironmentVariableW(L"LOCALAPPDATA", folder, MAX_PATH);
    return std::wstring(folder, n) + L"\\Q63\\q63hid.log";
  }
  // The mark is the log's size at construction, so create the object before the action whose lines
  // are wanted.
  LogFile() : from_(ReadAll().size()) {}
  std::string Since() const {
    std::string all = ReadAll();
    // A log shorter than the mark has been started afresh, so all of it is new: with a mark of
    // 5000 and 300 bytes now, all 300 are returned.
    return all.size() >= from_ ? all.substr(from_) : all;
  }
  bool Has(const std::string& text) const { return Since().find(text) != std::string::npos; }

 private:
  static std::string ReadAll() {
    // The sharing flags let the log be opened while another process holds it for writing.
    HANDLE file = ::CreateFileW(Path().c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    // A log that does not exist yet counts as empty, which puts the mark at 0.
    if (file == INVALID_HANDLE_VALUE) return {};
    std::string text;
    char buffer[4096];
    DWORD got = 0;
    while (::ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0)
      text.append(buffer, got);
    ::CloseHandle(file);
    return text;
  }
  size_t from_;
};

// Both conditions are read in one callback, so they describe the same moment.
inline bool InHostMode(MouseOnPipe& mouse) {
  return mouse.Read<bool>(
      [](mouse::VirtualMouse& m) { return m.mode() == driver::DEVICE_MODE_HOST && m.open(); });
}

}  // namespace q63::win32::wine_test
