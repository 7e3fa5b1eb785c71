// The platform layer: every desktop operation the service needs, grouped by concern.
// The service is handed one `Platform` at construction and reaches the system through
// it alone. Text is UTF-16; handles are small typed values; results are reported the
// way the desktop reports them (Booleans, status codes, zero answers).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log.h"
#include "platform/types.h"

namespace q63::platform {

class Window;

// Sleep and a monotonic millisecond clock.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual void Sleep(uint32_t ms) = 0;
  // Milliseconds since an arbitrary start; only differences mean anything. Never goes
  // back.
  virtual uint64_t NowMs() = 0;
  // Sleeps until NowMs() reaches `deadlineMs`; returns at once when it already has.
  // A run of waits whose deadlines all count from one start keeps its pace: the time
  // spent between the waits does not add up.
  virtual void SleepUntil(uint64_t deadlineMs) = 0;
};

// A re-entrant lock (a critical section). The owning thread may enter again.
class CriticalSection {
 public:
  virtual ~CriticalSection() = default;
  virtual void Enter() = 0;
  virtual void Leave() = 0;
};

// Scoped entry of a critical section.
class Lock {
 public:
  explicit Lock(CriticalSection& section) : section_(section) { section_.Enter(); }
  ~Lock() { section_.Leave(); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  CriticalSection& section_;
};

// Threads, semaphores, critical sections and the named single-instance mutex.
class Threads {
 public:
  virtual ~Threads() = default;
  // Starts `body` on a new thread; the thread's id is stored in *id when given.
  // Returns the null handle when the thread cannot be created.
  virtual ThreadHandle CreateThread(std::function<uint32_t()> body, ThreadId* id) = 0;
  virtual bool CloseThread(ThreadHandle thread) = 0;
  // Waits until the thread has ended: WAIT_OBJECT_0 or WAIT_TIMEOUT.
  virtual uint32_t WaitForThread(ThreadHandle thread, uint32_t timeoutMs) = 0;
  virtual ThreadId CurrentThreadId() = 0;

  virtual SemaphoreHandle CreateSemaphore(int32_t initialCount, int32_t maximumCount) = 0;
  // False when the count would pass the maximum (the count is then unchanged).
  virtual bool ReleaseSemaphore(SemaphoreHandle semaphore, int32_t count) = 0;
  // WAIT_OBJECT_0, WAIT_TIMEOUT or WAIT_FAILED. `timeoutMs` may be INFINITE.
  virtual uint32_t WaitForSingleObject(SemaphoreHandle semaphore, uint32_t timeoutMs) = 0;
  virtual bool CloseSemaphore(SemaphoreHandle semaphore) = 0;

  virtual std::unique_ptr<CriticalSection> CreateCriticalSection() = 0;

  // CreateMutexW with a name, not initially owned. *alreadyExisted tells whether
  // another holder had created it (GetLastError == ERROR_ALREADY_EXISTS).
  virtual MutexHandle CreateNamedMutex(const std::u16string& name, bool* alreadyExisted) = 0;
  virtual bool CloseMutex(MutexHandle mutex) = 0;
};

// Windows, messages, timers and system broadcasts.
class Desktop {
 public:
  virtual ~Desktop() = default;

  // Creates a top-level window owned by the calling thread and sends it WM_CREATE
  // (through owner->WindowProc) before returning. Returns the null id when the
  // window could not be created or WM_CREATE answered -1.
  virtual WindowId CreateWindow(Window* owner, const std::u16string& className,
                                const std::u16string& title) = 0;
  // Sends WM_DESTROY to the window's procedure, then forgets the window.
  virtual bool DestroyWindow(WindowId window) = 0;
  virtual bool IsWindow(WindowId window) = 0;
  // FindWindowW: a null pointer matches any class (or any title).
  virtual WindowId FindWindow(const std::u16string* className, const std::u16string* title) = 0;
  // The thread that owns a window, and that thread's process id.
  virtual ThreadId GetWindowThreadProcessId(WindowId window, uint32_t* processId) = 0;

  virtual bool PostMessage(WindowId window, uint32_t message, WPARAM wParam, LPARAM lParam) = 0;
  // Waits for the receiver. WM_COPYDATA's lParam is the address of a CopyDataStruct.
  virtual LRESULT SendMessage(WindowId window, uint32_t message, WPARAM wParam, LPARAM lParam) = 0;
  // SendMessageTimeoutW: false when the receiver did not answer within timeoutMs.
  virtual bool SendMessageTimeout(WindowId window, uint32_t message, WPARAM wParam, LPARAM lParam,
                                  uint32_t timeoutMs, LRESULT* result) = 0;
  virtual bool PostThreadMessage(ThreadId thread, uint32_t message, WPARAM wParam,
                                 LPARAM lParam) = 0;
  // GetMessageW for the calling thread: > 0 for a message, 0 for WM_QUIT, -1 on error.
  virtual int GetMessage(Message* message) = 0;
  // Calls the procedure of the message's window; thread messages go nowhere.
  virtual LRESULT DispatchMessage(const Message& message) = 0;
  virtual void PostQuitMessage(int exitCode) = 0;
  // The window's default processing (DefWindowProc): WM_CLOSE destroys the window.
  virtual LRESULT DefWindowProc(WindowId window, uint32_t message, WPARAM wParam,
                                LPARAM lParam) = 0;

  virtual uint64_t SetTimer(WindowId window, uint64_t id, uint32_t periodMs) = 0;
  virtual bool KillTimer(WindowId window, uint64_t id) = 0;
  virtual uint32_t RegisterWindowMessage(const std::u16string& name) = 0;
  // InSendMessage: whether the message the calling thread is handling was sent by
  // another thread or process, which waits for the answer (false for a posted one).
  virtual bool InSendMessage() = 0;

  // WTSRegisterSessionNotification(window, NOTIFY_FOR_THIS_SESSION) and its undoing.
  virtual bool RegisterSessionNotification(WindowId window) = 0;
  virtual bool UnregisterSessionNotification(WindowId window) = 0;
  virtual bool GetVersionEx(OsVersionInfo* info) = 0;
};

// HKEY_CURRENT_USER only; results are registry status codes.
class Registry {
 public:
  virtual ~Registry() = default;
  // ERROR_FILE_NOT_FOUND when the key does not exist.
  virtual long OpenKey(const std::u16string& subKey, uint32_t access, RegKey* key) = 0;
  // Creates the key and its missing parents, or opens it when it exists.
  virtual long CreateKey(const std::u16string& subKey, uint32_t access, RegKey* key,
                         bool* created) = 0;
  // On entry *size is the buffer's size (at most data.size()); on return the stored
  // size. A buffer shorter than the value gives ERROR_MORE_DATA and the buffer holds
  // nothing the caller can trust. `type` and `data` may be null/empty to ask the size.
  virtual long QueryValue(RegKey key, const std::u16string& name, uint32_t* type,
                          std::span<uint8_t> data, uint32_t* size) = 0;
  virtual long SetValue(RegKey key, const std::u16string& name, uint32_t type,
                        std::span<const uint8_t> data) = 0;
  virtual long CloseKey(RegKey key) = 0;
  // RegEnumValueW: the name of value `index` (0, 1, ...) of the key;
  // ERROR_NO_MORE_ITEMS past the last. The order is the store's own.
  virtual long EnumValue(RegKey key, uint32_t index, std::u16string* name) = 0;

  // One write or deletion of a value, for SetValues.
  struct ValueChange {
    std::u16string name;
    bool remove = false;  // delete the value (a missing value is no fault)
    uint32_t type = REG_NONE;
    std::vector<uint8_t> data;
  };
  // Applies every change to the key as one: either all of them are made or, on any
  // failure, none (the key keeps what it held). Readers never see a part of them.
  virtual long SetValues(RegKey key, std::span<const ValueChange> changes) = 0;

  // Runs `body` (on the calling thread) with the store held for it alone: no other
  // writer, thread or process, changes the store until it returns, so that what it
  // read is still what is stored when it writes. What `body` wrote is kept when it
  // returns ERROR_SUCCESS and undone otherwise; the result is body's, or a failure of
  // the store. Sections nest. A store that has only one user (the simulation) just
  // runs `body`.
  virtual long Exclusive(const std::function<long()>& body) { return body(); }
};

// The kernel driver: CreateFileW on a device path, DeviceIoControl, CloseHandle.
class DriverLink {
 public:
  virtual ~DriverLink() = default;
  // Null handle on failure, with the error code in *lastError when given
  // (ERROR_FILE_NOT_FOUND when no such device exists).
  virtual DriverHandle CreateFile(const std::u16string& path, uint32_t access, uint32_t shareMode,
                                  uint32_t disposition, long* lastError) = 0;
  virtual bool DeviceIoControl(DriverHandle handle, uint32_t code, std::span<const uint8_t> in,
                               std::span<uint8_t> out, uint32_t* bytesReturned) = 0;
  virtual bool CloseHandle(DriverHandle handle) = 0;
};

// Input synthesis and keyboard layouts.
class Input {
 public:
  virtual ~Input() = default;
  virtual void KeybdEvent(uint8_t virtualKey, uint8_t scan, uint32_t flags, uint64_t extra) = 0;
  virtual void MouseEvent(uint32_t flags, int32_t dx, int32_t dy, int32_t data,
                          uint64_t extra) = 0;
  virtual uint64_t GetMessageExtraInfo() = 0;
  // MapVirtualKeyW with the calling thread's layout.
  virtual uint32_t MapVirtualKey(uint32_t code, uint32_t mapType) = 0;
  virtual uint32_t MapVirtualKeyEx(uint32_t code, uint32_t mapType, KeyboardLayout layout) = 0;
  // The layout of the given thread (null thread: the calling thread).
  virtual KeyboardLayout GetKeyboardLayout(ThreadId thread) = 0;
};

struct ProcessEntry {
  uint32_t processId = 0;
  std::u16string exeFile;  // file name only, as a process snapshot gives it
  // Other names the program answers to where the system gives them: a sandboxed
  // program's application id, a game's id in its store.
  std::vector<std::u16string> otherNames = {};
};

// Foreground window and processes.
class Processes {
 public:
  virtual ~Processes() = default;
  virtual WindowId GetForegroundWindow() = 0;
  // CreateToolhelp32Snapshot and its walk; false when no snapshot could be taken.
  virtual bool SnapshotProcesses(std::vector<ProcessEntry>* processes) = 0;
  // The entry a snapshot gives for the one process `processId`, looking at no other
  // process where the system allows it; false when no snapshot could be taken or the
  // process is not in it.
  virtual bool FindProcess(uint32_t processId, ProcessEntry* entry) = 0;
  virtual bool AttachThreadInput(ThreadId attach, ThreadId attachTo, bool attachNow) = 0;
  virtual bool SetForegroundWindow(WindowId window) = 0;
};

// Starting programs and documents; the running executable's path.
class Shell {
 public:
  virtual ~Shell() = default;
  // ShellExecuteW: a value above 32 means success.
  virtual int64_t ShellExecute(WindowId owner, const std::u16string& verb,
                               const std::u16string& file, const std::u16string& parameters,
                               const std::u16string& directory, int showCommand) = 0;
  // WinExec: a value above 31 means success.
  virtual uint32_t WinExec(const std::u16string& commandLine, int showCommand) = 0;
  // Locks the user's session the way this platform does it.
  virtual bool LockWorkstation() = 0;
  // GetModuleFileNameW of the running executable.
  virtual std::u16string GetModuleFileName() = 0;
};

// An exported entry point of a loaded library; 0 means absent.
struct ProcAddress {
  uint64_t value = 0;
  explicit operator bool() const { return value != 0; }
};

class Libraries {
 public:
  virtual ~Libraries() = default;
  virtual LibraryHandle LoadLibrary(const std::u16string& path) = 0;
  virtual ProcAddress GetProcAddress(LibraryHandle library, std::string_view name) = 0;
  // Calls an export that takes up to four integer arguments (handles, ints).
  virtual int64_t CallProc(ProcAddress proc, std::span<const int64_t> arguments) = 0;
  virtual bool FreeLibrary(LibraryHandle library) = 0;
};

// Code-page conversion and the system's error texts.
class CodePages {
 public:
  virtual ~CodePages() = default;
  // MultiByteToWideChar: with an empty `out` returns the number of units needed;
  // otherwise the number written, 0 on failure (unknown code page, short buffer).
  virtual int MultiByteToWideChar(uint32_t codePage, uint32_t flags,
                                  std::span<const uint8_t> in, std::span<char16_t> out) = 0;
  // The system's ANSI code page.
  virtual uint32_t GetACP() = 0;
  // FormatMessageW of a system error code: the system's message text.
  virtual std::u16string SystemErrorText(uint32_t errorCode) = 0;
};

// Everything the service reaches the system through.
struct Platform {
  Clock& clock;
  Threads& threads;
  Desktop& desktop;
  Registry& registry;
  DriverLink& driver;
  Input& input;
  Processes& processes;
  Shell& shell;
  Libraries& libraries;
  CodePages& codePages;
  // Where the service says what it does; nowhere unless the backend keeps a log.
  Log& log = NoLog();
};

}  // namespace q63::platform
