// The win32 backend: every platform operation is the Windows call of the same name.
// Kernel handles (threads, semaphores, mutexes, files, registry keys), window handles and
// keyboard layouts are 32 bits wide on every Windows, so the platform's 32-bit handle
// values are the system's own values (sign-extended back); loaded modules, which are
// addresses, go through a table. The Windows headers stay out of this header.
//
// The driver: CreateFileW on "\\.\VELQ63". Tests run where no kernel driver exists
// (Wine): when Q63_TEST_DRIVER_PIPE is set, "\\.\NAME" is reached over the named pipe
// "\\.\pipe\<value>-NAME" instead (see pipe_driver.h), with the same control codes and
// buffers, and the mouse's stand-in releases the registered semaphore itself.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/platform.h"

namespace q63::win32 {

class Win32Clock final : public platform::Clock {
 public:
  void Sleep(uint32_t ms) override;
  uint64_t NowMs() override;
  void SleepUntil(uint64_t deadlineMs) override;
};

class Win32Threads final : public platform::Threads {
 public:
  platform::ThreadHandle CreateThread(std::function<uint32_t()> body,
                                      platform::ThreadId* id) override;
  bool CloseThread(platform::ThreadHandle thread) override;
  uint32_t WaitForThread(platform::ThreadHandle thread, uint32_t timeoutMs) override;
  platform::ThreadId CurrentThreadId() override;
  platform::SemaphoreHandle CreateSemaphore(int32_t initialCount, int32_t maximumCount) override;
  bool ReleaseSemaphore(platform::SemaphoreHandle semaphore, int32_t count) override;
  uint32_t WaitForSingleObject(platform::SemaphoreHandle semaphore, uint32_t timeoutMs) override;
  bool CloseSemaphore(platform::SemaphoreHandle semaphore) override;
  std::unique_ptr<platform::CriticalSection> CreateCriticalSection() override;
  platform::MutexHandle CreateNamedMutex(const std::u16string& name, bool* alreadyExisted) override;
  bool CloseMutex(platform::MutexHandle mutex) override;
};

class Win32Desktop final : public platform::Desktop {
 public:
  platform::WindowId CreateWindow(platform::Window* owner, const std::u16string& className,
                                  const std::u16string& title) override;
  bool DestroyWindow(platform::WindowId window) override;
  bool IsWindow(platform::WindowId window) override;
  platform::WindowId FindWindow(const std::u16string* className,
                                const std::u16string* title) override;
  platform::ThreadId GetWindowThreadProcessId(platform::WindowId window,
                                              uint32_t* processId) override;
  bool PostMessage(platform::WindowId window, uint32_t message, platform::WPARAM wParam,
                   platform::LPARAM lParam) override;
  platform::LRESULT SendMessage(platform::WindowId window, uint32_t message,
                                platform::WPARAM wParam, platform::LPARAM lParam) override;
  bool SendMessageTimeout(platform::WindowId window, uint32_t message, platform::WPARAM wParam,
                          platform::LPARAM lParam, uint32_t timeoutMs,
                          platform::LRESULT* result) override;
  bool PostThreadMessage(platform::ThreadId thread, uint32_t message, platform::WPARAM wParam,
                         platform::LPARAM lParam) override;
  int GetMessage(platform::Message* message) override;
  platform::LRESULT DispatchMessage(const platform::Message& message) override;
  void PostQuitMessage(int exitCode) override;
  platform::LRESULT DefWindowProc(platform::WindowId window, uint32_t message,
                                  platform::WPARAM wParam, platform::LPARAM lParam) override;
  uint64_t SetTimer(platform::WindowId window, uint64_t id, uint32_t periodMs) override;
  bool KillTimer(platform::WindowId window, uint64_t id) override;
  uint32_t RegisterWindowMessage(const std::u16string& name) override;
  bool InSendMessage() override;
  bool RegisterSessionNotification(platform::WindowId window) override;
  bool UnregisterSessionNotification(platform::WindowId window) override;
  bool GetVersionEx(platform::OsVersionInfo* info) override;
};

class Win32Registry final : public platform::Registry {
 public:
  long OpenKey(const std::u16string& subKey, uint32_t access, platform::RegKey* key) override;
  long CreateKey(const std::u16string& subKey, uint32_t access, platform::RegKey* key,
                 bool* created) override;
  long QueryValue(platform::RegKey key, const std::u16string& name, uint32_t* type,
                  std::span<uint8_t> data, uint32_t* size) override;
  long SetValue(platform::RegKey key, const std::u16string& name, uint32_t type,
                std::span<const uint8_t> data) override;
  long CloseKey(platform::RegKey key) override;
  long EnumValue(platform::RegKey key, uint32_t index, std::u16string* name) override;
  // Applied one by one; on a failure the values changed so far get back what they held.
  // (Another process reading meanwhile may see a part of the changes.)
  long SetValues(platform::RegKey key,
                 std::span<const platform::Registry::ValueChange> changes) override;
};

class Win32DriverLink final : public platform::DriverLink {
 public:
  // `testPipePrefix`: the value of Q63_TEST_DRIVER_PIPE, or nothing for the real driver.
  explicit Win32DriverLink(std::optional<std::u16string> testPipePrefix)
      : testPipePrefix_(std::move(testPipePrefix)) {}

  platform::DriverHandle CreateFile(const std::u16string& path, uint32_t access, uint32_t shareMode,
                                    uint32_t disposition, long* lastError) override;
  bool DeviceIoControl(platform::DriverHandle handle, uint32_t code, std::span<const uint8_t> in,
                       std::span<uint8_t> out, uint32_t* bytesReturned) override;
  bool CloseHandle(platform::DriverHandle handle) override;

 private:
  struct PipeConnection;
  std::shared_ptr<PipeConnection> FindPipe(platform::DriverHandle handle);

  std::optional<std::u16string> testPipePrefix_;
  std::mutex mutex_;
  std::map<uint32_t, std::shared_ptr<PipeConnection>> pipes_;
};

class Win32Input final : public platform::Input {
 public:
  void KeybdEvent(uint8_t virtualKey, uint8_t scan, uint32_t flags, uint64_t extra) override;
  void MouseEvent(uint32_t flags, int32_t dx, int32_t dy, int32_t data, uint64_t extra) override;
  uint64_t GetMessageExtraInfo() override;
  uint32_t MapVirtualKey(uint32_t code, uint32_t mapType) override;
  uint32_t MapVirtualKeyEx(uint32_t code, uint32_t mapType,
                           platform::KeyboardLayout layout) override;
  platform::KeyboardLayout GetKeyboardLayout(platform::ThreadId thread) override;
};

class Win32Processes final : public platform::Processes {
 public:
  platform::WindowId GetForegroundWindow() override;
  bool SnapshotProcesses(std::vector<platform::ProcessEntry>* processes) override;
  bool FindProcess(uint32_t processId, platform::ProcessEntry* entry) override;
  bool AttachThreadInput(platform::ThreadId attach, platform::ThreadId attachTo,
                         bool attachNow) override;
  bool SetForegroundWindow(platform::WindowId window) override;
};

class Win32Shell final : public platform::Shell {
 public:
  int64_t ShellExecute(platform::WindowId owner, const std::u16string& verb,
                       const std::u16string& file, const std::u16string& parameters,
                       const std::u16string& directory, int showCommand) override;
  uint32_t WinExec(const std::u16string& commandLine, int showCommand) override;
  bool LockWorkstation() override;
  std::u16string GetModuleFileName() override;
};

class Win32Libraries final : public platform::Libraries {
 public:
  ~Win32Libraries() override;
  platform::LibraryHandle LoadLibrary(const std::u16string& path) override;
  platform::ProcAddress GetProcAddress(platform::LibraryHandle library,
                                       std::string_view name) override;
  int64_t CallProc(platform::ProcAddress proc, std::span<const int64_t> arguments) override;
  bool FreeLibrary(platform::LibraryHandle library) override;

 private:
  std::mutex mutex_;
  std::map<uint32_t, void*> modules_;
  uint32_t nextHandle_ = 0x40;
};

// The backend as one object: build it, hand platform() to the service.
class Win32Platform {
 public:
  // `log`: where the service's lines go (nowhere when null); it outlives the backend.
  explicit Win32Platform(platform::Log* log = nullptr);
  ~Win32Platform();
  Win32Platform(const Win32Platform&) = delete;
  Win32Platform& operator=(const Win32Platform&) = delete;

  platform::Platform& platform() { return platform_; }

 private:
  Win32Clock clock_;
  Win32Threads threads_;
  Win32Desktop desktop_;
  Win32Registry registry_;
  std::unique_ptr<Win32DriverLink> driver_;
  Win32Input input_;
  Win32Processes processes_;
  Win32Shell shell_;
  Win32Libraries libraries_;
  std::unique_ptr<platform::CodePages> codePages_;
  platform::Platform platform_;
};

// The test transport's pipe for a device path "\\.\NAME": "\\.\pipe\<prefix>-NAME";
// empty when the path does not name a device.
std::u16string TestPipeName(const std::u16string& prefix, const std::u16string& devicePath);

}  // namespace q63::win32
