// Clock, threads, the registry, input, processes, the shell and libraries on the
// Windows API.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "backends/win32/win32_platform.h"
// The system's headers come last (windows_api.h).
#include "backends/win32/handles.h"
#include "backends/win32/windows_api.h"

namespace q63::win32 {

namespace p = q63::platform;

// ------------------------------------------------------------------ clock

void Win32Clock::Sleep(uint32_t ms) {
  ::Sleep(ms);
}

// Milliseconds from an unspecified start, fit for differences and for SleepUntil deadlines but not
// for the time of day.
uint64_t Win32Clock::NowMs() {
  // The performance counter: monotonic and finer than the tick count's 15.6 ms steps.
  static const int64_t frequency = [] {
    LARGE_INTEGER f;
    // 0 marks a counter that cannot be used, and NowMs then falls back to the tick count for good.
    return ::QueryPerformanceFrequency(&f) && f.QuadPart > 0 ? f.QuadPart : int64_t{0};
  }();
  LARGE_INTEGER counter;
  if (frequency == 0 || !::QueryPerformanceCounter(&counter)) return ::GetTickCount64();
  const int64_t c = counter.QuadPart;
  // Whole seconds and the remainder are converted apart, because c * 1000 could overflow on a
  // large counter. With a frequency of 10000000 and c = 123456789 this gives 12 * 1000 + 345 =
  // 12345.
  return static_cast<uint64_t>(c / frequency * 1000 + c % frequency * 1000 / frequency);
}

namespace {

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
// For SDK headers that do not define the flag yet.
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

// A waitable timer of the calling thread, high-resolution where the system has them;
// null when it has none at all.
HANDLE ThreadTimer() {
  struct Timer {
    HANDLE handle = nullptr;
    Timer() {
      handle = ::CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
                                        TIMER_ALL_ACCESS);
      // Systems that do not know the high-resolution flag refuse the first call, so an ordinary
      // timer is tried.
      if (!handle) handle = ::CreateWaitableTimerExW(nullptr, nullptr, 0, TIMER_ALL_ACCESS);
    }
    ~Timer() {
      if (handle) ::CloseHandle(handle);
    }
  };
  // One timer for each thread: with a shared one, a second SleepUntil would re-arm the timer that
  // the first still waits on. It is closed when its thread ends.
  thread_local Timer timer;
  return timer.handle;
}

}  // namespace

void Win32Clock::SleepUntil(uint64_t deadlineMs) {
  const uint64_t now = NowMs();
  // A deadline already reached returns at once; going on would make the unsigned subtraction wrap
  // to a huge wait.
  if (deadlineMs <= now) return;
  const uint64_t remaining = deadlineMs - now;
  HANDLE timer = ThreadTimer();
  LARGE_INTEGER due;
  // A negative due time is relative: 5 ms becomes -50000 units.
  due.QuadPart = -static_cast<LONGLONG>(remaining * 10000);  // relative, in 100 ns
  if (timer && ::SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE) &&
      ::WaitForSingleObject(timer, INFINITE) == WAIT_OBJECT_0) {
    return;
  }
  ::Sleep(static_cast<DWORD>(remaining));
}

// ------------------------------------------------------------------ threads

namespace {

// Handed from CreateThread to ThreadMain, which frees it. queueReady stays the creator's to close.
struct ThreadStart {
  std::function<uint32_t()> body;
  HANDLE queueReady = nullptr;
};

DWORD WINAPI ThreadMain(void* parameter) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(parameter));
  // The thread has a message queue before its creator goes on, so that a thread
  // message posted right after CreateThread is not lost.
  MSG message;
  ::PeekMessageW(&message, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
  ::SetEvent(start->queueReady);
  // Once the event is set the creator may close queueReady, so it is not touched from here on. The
  // body moves to a local and the record is freed before what may be a long run.
  std::function<uint32_t()> body = std::move(start->body);
  start.reset();
  return body();
}

// The same thread may enter again without blocking, and must then leave as many times as it
// entered.
class Win32CriticalSection final : public p::CriticalSection {
 public:
  Win32CriticalSection() { ::InitializeCriticalSection(&section_); }
  ~Win32CriticalSection() override { ::DeleteCriticalSection(&section_); }
  void Enter() override { ::EnterCriticalSection(&section_); }
  void Leave() override { ::LeaveCriticalSection(&section_); }

 private:
  CRITICAL_SECTION section_;
};

}  // namespace

// The body's return value becomes the thread's exit code. On success the caller owns the handle
// and releases it with CloseThread; on failure the handle is empty and id is not written.
p::ThreadHandle Win32Threads::CreateThread(std::function<uint32_t()> body, p::ThreadId* id) {
  HANDLE ready = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (ready == nullptr) return {};
  auto* start = new ThreadStart{std::move(body), ready};
  DWORD tid = 0;
  HANDLE thread = ::CreateThread(nullptr, 0, ThreadMain, start, 0, &tid);
  if (thread == nullptr) {
    // No thread took over the record, so it is still this function's to free.
    delete start;
    ::CloseHandle(ready);
    return {};
  }
  ::WaitForSingleObject(ready, 5000);
  ::CloseHandle(ready);
  if (id != nullptr) *id = p::ThreadId{tid};
  return p::ThreadHandle{HandleValue(thread)};
}

// Gives up the handle only; the thread itself runs on.
bool Win32Threads::CloseThread(p::ThreadHandle thread) {
  return thread && ::CloseHandle(SystemHandle(thread.value)) != 0;
}

// Returns the system's wait codes unchanged, with WAIT_FAILED for an empty handle. A timeout of
// 0xFFFFFFFF waits without limit.
uint32_t Win32Threads::WaitForThread(p::ThreadHandle thread, uint32_t timeoutMs) {
  if (!thread) return WAIT_FAILED;
  return ::WaitForSingleObject(SystemHandle(thread.value), timeoutMs);
}

p::ThreadId Win32Threads::CurrentThreadId() {
  return p::ThreadId{::GetCurrentThreadId()};
}

p::SemaphoreHandle Win32Threads::CreateSemaphore(int32_t initialCount, int32_t maximumCount) {
  HANDLE semaphore = ::CreateSemaphoreW(nullptr, initialCount, maximumCount, nullptr);
  // A failed creation yields the value 0, which is the empty handle that the other semaphore
  // methods reject.
  return p::SemaphoreHandle{HandleValue(semaphore)};
}

// If the count would pass the semaphore's maximum, the call fails and adds nothing.
bool Win32Threads::ReleaseSemaphore(p::SemaphoreHandle semaphore, int32_t count) {
  return semaphore && ::ReleaseSemaphore(SystemHandle(semaphore.value), count, nullptr) != 0;
}

// A successful wait takes one from the semaphore's count.
uint32_t Win32Threads::WaitForSingleObject(p::SemaphoreHandle semaphore, uint32_t timeoutMs) {
  if (!semaphore) return WAIT_FAILED;
  return ::WaitForSingleObject(SystemHandle(semaphore.value), timeoutMs);
}

bool Win32Threads::CloseSemaphore(p::SemaphoreHandle semaphore) {
  return semaphore && ::CloseHandle(SystemHandle(semaphore.value)) != 0;
}

std::unique_ptr<p::CriticalSection> Win32Threads::CreateCriticalSection() {
  return std::make_unique<Win32CriticalSection>();
}

p::MutexHandle Win32Threads::CreateNamedMutex(const std::u16string& name, bool* alreadyExisted) {
  // The mutex is created without being owned: what counts here is that the name exists. The name
  // vanishes with its last handle, so the caller must keep the handle for as long as the name
  // should be found.
  HANDLE mutex = ::CreateMutexW(nullptr, FALSE, Wide(name));
  // Read at once, before another call can change it. An existing mutex still gives a valid handle,
  // and only this code tells the two cases apart.
  const DWORD error = ::GetLastError();
  if (alreadyExisted != nullptr)
    *alreadyExisted = mutex != nullptr && error == ERROR_ALREADY_EXISTS;
  return p::MutexHandle{HandleValue(mutex)};
}

bool Win32Threads::CloseMutex(p::MutexHandle mutex) {
  return mutex && ::CloseHandle(SystemHandle(mutex.value)) != 0;
}

// ------------------------------------------------------------------ registry

long Win32Registry::OpenKey(const std::u16string& subKey, uint32_t access, p::RegKey* key) {
  HKEY opened = nullptr;
  const LONG status = ::RegOpenKeyExW(HKEY_CURRENT_USER, Wide(subKey), 0, access, &opened);
  // A failed open leaves the caller with an empty key, not with an old value.
  if (key != nullptr) *key = status == ERROR_SUCCESS ? p::RegKey{HandleValue(opened)} : p::RegKey{};
  return status;
}

long Win32Registry::CreateKey(const std::u16string& subKey, uint32_t access, p::RegKey* key,
                              bool* created) {
  // The path is below HKEY_CURRENT_USER, and missing keys along it are created as well. `created`
  // tells a new key from one that was already there.
  HKEY opened = nullptr;
  DWORD disposition = 0;
  const LONG status =
      ::RegCreateKeyExW(HKEY_CURRENT_USER, Wide(subKey), 0, nullptr, REG_OPTION_NON_VOLATILE,
                        access, nullptr, &opened, &disposition);
  if (key != nullptr) *key = status == ERROR_SUCCESS ? p::RegKey{HandleValue(opened)} : p::RegKey{};
  if (created != nullptr) *created = status == ERROR_SUCCESS && disposition == REG_CREATED_NEW_KEY;
  return status;
}

// With an empty `data` and a `size` this asks for the value's length. When the buffer is too small
// the status is ERROR_MORE_DATA, and for an ordinary value `size` holds the bytes needed.
long Win32Registry::QueryValue(p::RegKey key, const std::u16string& name, uint32_t* type,
                               std::span<uint8_t> data, uint32_t* size) {
  if (!key) return ERROR_INVALID_HANDLE;
  DWORD valueType = 0;
  // The smaller of the stated size and the real buffer counts, so a size of 100 with a 64-byte
  // span lets the system write at most 64 bytes.
  DWORD bytes = size != nullptr ? std::min<uint32_t>(*size, static_cast<uint32_t>(data.size())) : 0;
  const LONG status =
      ::RegQueryValueExW(SystemHandle<HKEY>(key.value), Wide(name), nullptr, &valueType,
                         data.empty() ? nullptr : data.data(), size != nullptr ? &bytes : nullptr);
  if (type != nullptr) *type = valueType;
  if (size != nullptr) *size = bytes;
  return status;
}

// The bytes are stored as given, so for string types the caller includes the terminator in `data`.
long Win32Registry::SetValue(p::RegKey key, const std::u16string& name, uint32_t type,
                             std::span<const uint8_t> data) {
  if (!key) return ERROR_INVALID_HANDLE;
  return ::RegSetValueExW(SystemHandle<HKEY>(key.value), Wide(name), 0, type, data.data(),
                          static_cast<DWORD>(data.size()));
}

long Win32Registry::CloseKey(p::RegKey key) {
  if (!key) return ERROR_INVALID_HANDLE;
  return ::RegCloseKey(SystemHandle<HKEY>(key.value));
}

// Callers count the index up from 0 until ERROR_NO_MORE_ITEMS. Adding or deleting values during
// the walk shifts the indices.
long Win32Registry::EnumValue(p::RegKey key, uint32_t index, std::u16string* name) {
  if (!key) return ERROR_INVALID_HANDLE;
  std::vector<wchar_t> buffer(16384);  // the longest value name, with its terminator
  // In characters: the buffer's size with the terminator on the way in, the name's length without
  // it on the way out.
  DWORD length = static_cast<DWORD>(buffer.size());
  const LONG status = ::RegEnumValueW(SystemHandle<HKEY>(key.value), index, buffer.data(), &length,
                                      nullptr, nullptr, nullptr, nullptr);
  if (status == ERROR_SUCCESS && name != nullptr) {
    name->assign(reinterpret_cast<const char16_t*>(buffer.data()), length);
  }
  return status;
}

// Applies the changes in order and, when one fails, puts back the values saved so far. Other
// readers of the key can see the steps in between, and errors while putting back are not reported.
long Win32Registry::SetValues(p::RegKey key, std::span<const p::Registry::ValueChange> changes) {
  if (!key) return ERROR_INVALID_HANDLE;
  HKEY hkey = SystemHandle<HKEY>(key.value);
  struct Saved {
    std::u16string name;
    bool existed = false;
    DWORD type = 0;
    std::vector<uint8_t> data;
  };
  std::vector<Saved> saved;
  auto restore = [&] {
    // Backwards, because one name may occur twice: if a value goes from 1 to 2 and then to 3, the
    // undo writes 2 first and then 1.
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
      if (it->existed) {
        ::RegSetValueExW(hkey, Wide(it->name), 0, it->type, it->data.data(),
                         static_cast<DWORD>(it->data.size()));
      } else {
        ::RegDeleteValueW(hkey, Wide(it->name));
      }
    }
  };
  for (const p::Registry::ValueChange& change : changes) {
    // `existed` stays false unless the query below succeeds, and restore then deletes the value
    // instead of writing it.
    Saved before{change.name};
    DWORD size = 0;
    // The first query has no buffer and yields just the size; the second one reads the data.
    if (::RegQueryValueExW(hkey, Wide(change.name), nullptr, &before.type, nullptr, &size) ==
        ERROR_SUCCESS) {
      before.existed = true;
      before.data.resize(size);
      if (::RegQueryValueExW(hkey, Wide(change.name), nullptr, &before.type, before.data.data(),
                             &size) != ERROR_SUCCESS) {
        // This change has not been made yet, so undoing the earlier ones is enough.
        restore();
        return ERROR_GEN_FAILURE;
      }
      // The value may have become shorter between the two queries.
      before.data.resize(size);
    }
    // Saved before the change is tried, so that restore covers it too.
    saved.push_back(std::move(before));
    LONG status = ERROR_SUCCESS;
    if (change.remove) {
      status = ::RegDeleteValueW(hkey, Wide(change.name));
      // A value that is already gone is what the removal wanted.
      if (status == ERROR_FILE_NOT_FOUND) status = ERROR_SUCCESS;
    } else {
      status = ::RegSetValueExW(hkey, Wide(change.name), 0, change.type, change.data.data(),
                                static_cast<DWORD>(change.data.size()));
    }
    if (status != ERROR_SUCCESS) {
      restore();
      return status;
    }
  }
  return ERROR_SUCCESS;
}

// ------------------------------------------------------------------ input

void Win32Input::KeybdEvent(uint8_t virtualKey, uint8_t scan, uint32_t flags, uint64_t extra) {
  ::keybd_event(virtualKey, scan, flags, static_cast<ULONG_PTR>(extra));
}

// Negative movements and wheel steps keep their bits through the casts: -5 travels as 0xFFFFFFFB
// and the system reads it as signed again.
void Win32Input::MouseEvent(uint32_t flags, int32_t dx, int32_t dy, int32_t data, uint64_t extra) {
  ::mouse_event(flags, static_cast<DWORD>(dx), static_cast<DWORD>(dy), static_cast<DWORD>(data),
                static_cast<ULONG_PTR>(extra));
}

// Belongs to the last message this thread retrieved. For injected input it is the `extra` given to
// KeybdEvent or MouseEvent, which lets a receiver recognise it.
uint64_t Win32Input::GetMessageExtraInfo() {
  return static_cast<uint64_t>(::GetMessageExtraInfo());
}

// 0 means that there is no translation.
uint32_t Win32Input::MapVirtualKey(uint32_t code, uint32_t mapType) {
  return ::MapVirtualKeyW(code, mapType);
}

uint32_t Win32Input::MapVirtualKeyEx(uint32_t code, uint32_t mapType, p::KeyboardLayout layout) {
  return ::MapVirtualKeyExW(code, mapType, SystemHandle<HKL>(layout.value));
}

// Thread 0 stands for the calling thread.
p::KeyboardLayout Win32Input::GetKeyboardLayout(p::ThreadId thread) {
  return p::KeyboardLayout{HandleValue(::GetKeyboardLayout(thread.value))};
}

// ------------------------------------------------------------------ processes

p::WindowId Win32Processes::GetForegroundWindow() {
  return p::WindowId{HandleValue(::GetForegroundWindow())};
}

// The list is the state at the moment of the snapshot; a process in it may have ended before the
// caller looks. The vector is emptied only once the snapshot exists, so on failure it keeps its
// old content.
bool Win32Processes::SnapshotProcesses(std::vector<p::ProcessEntry>* processes) {
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return false;
  PROCESSENTRY32W entry;
  // Process32FirstW fails unless this size is set.
  entry.dwSize = sizeof entry;
  if (processes != nullptr) processes->clear();
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more;
       more = ::Process32NextW(snapshot, &entry)) {
    if (processes != nullptr) {
      processes->push_back({entry.th32ProcessID, FromWide(entry.szExeFile)});
    }
  }
  ::CloseHandle(snapshot);
  return true;
}

// `found` is written only on a match and must not be null then.
bool Win32Processes::FindProcess(uint32_t processId, p::ProcessEntry* found) {
  // Toolhelp has no query for one process; the walk ends at it.
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return false;
  PROCESSENTRY32W entry;
  entry.dwSize = sizeof entry;
  bool present = false;
  // The step after a match reads one more entry before `present` ends the loop; by then the match
  // has been copied out.
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more && !present;
       more = ::Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID != processId) continue;
    *found = {entry.th32ProcessID, FromWide(entry.szExeFile)};
    present = true;
  }
  ::CloseHandle(snapshot);
  return present;
}

// Attached threads share input state such as focus and key state, so each attach needs a matching
// call with attachNow false.
bool Win32Processes::AttachThreadInput(p::ThreadId attach, p::ThreadId attachTo, bool attachNow) {
  return ::AttachThreadInput(attach.value, attachTo.value, attachNow ? TRUE : FALSE) != 0;
}

// Windows restricts which process may take the foreground, so false is an ordinary outcome here.
bool Win32Processes::SetForegroundWindow(p::WindowId window) {
  return ::SetForegroundWindow(SystemHandle<HWND>(window.value)) != 0;
}

// ------------------------------------------------------------------ shell

int64_t Win32Shell::ShellExecute(p::WindowId owner, const std::u16string& verb,
                                 const std::u16string& file, const std::u16string& parameters,
                                 const std::u16string& directory, int showCommand) {
  // An empty verb is passed as null, which selects the file type's default action.
  HINSTANCE result =
      ::ShellExecuteW(SystemHandle<HWND>(owner.value), verb.empty() ? nullptr : Wide(verb),
                      Wide(file), parameters.empty() ? nullptr : Wide(parameters),
                      directory.empty() ? nullptr : Wide(directory), showCommand);
  // The HINSTANCE is no real handle: a value above 32 means success, a smaller one is an error
  // code.
  return static_cast<int64_t>(reinterpret_cast<intptr_t>(result));
}

uint32_t Win32Shell::WinExec(const std::u16string& commandLine, int showCommand) {
  // WinExec takes the command line in the ANSI code page.
  const int bytes =
      ::WideCharToMultiByte(CP_ACP, 0, Wide(commandLine), -1, nullptr, 0, nullptr, nullptr);
  // With -1 as the input length the count includes the terminator, so even an empty command line
  // gives 1 and 0 can only mean failure.
  if (bytes <= 0) return 0;
  std::string ansi(static_cast<size_t>(bytes), '\0');
  ::WideCharToMultiByte(CP_ACP, 0, Wide(commandLine), -1, ansi.data(), bytes, nullptr, nullptr);
  // A result above 31 means that the program was started.
  return ::WinExec(ansi.c_str(), static_cast<UINT>(showCommand));
}

// The lock happens asynchronously: true says that it was started, not that the screen is locked
// already.
bool Win32Shell::LockWorkstation() {
  return ::LockWorkStation() != 0;
}

std::u16string Win32Shell::GetModuleFileName() {
  std::vector<wchar_t> path(MAX_PATH);
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    // A truncated path returns the full buffer size, so only a smaller count is the whole path.
    if (n < path.size()) return std::u16string(reinterpret_cast<const char16_t*>(path.data()), n);
    // The buffer doubles from 260 up to 33280, which is beyond the longest path Windows allows,
    // and then the search ends.
    if (path.size() >= 32768) return {};
    path.resize(path.size() * 2);
  }
}

// ------------------------------------------------------------------ libraries

Win32Libraries::~Win32Libraries() {
  // Releases the libraries that the caller did not free.
  for (auto& [handle, module] : modules_) ::FreeLibrary(static_cast<HMODULE>(module));
}

p::LibraryHandle Win32Libraries::LoadLibrary(const std::u16string& path) {
  // Loaded outside the lock, since the library's DllMain runs inside this call and may take long
  // or load further libraries.
  HMODULE module = ::LoadLibraryW(Wide(path));
  if (module == nullptr) return {};
  std::lock_guard<std::mutex> lock(mutex_);
  // A module handle is a full 64-bit address and does not fit the platform's 32-bit handle, so a
  // running number stands for it. Loading one file twice gives two numbers, and each needs its own
  // FreeLibrary.
  const uint32_t handle = nextHandle_++;
  modules_[handle] = module;
  return p::LibraryHandle{handle};
}

p::ProcAddress Win32Libraries::GetProcAddress(p::LibraryHandle library, std::string_view name) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = modules_.find(library.value);
  if (found == modules_.end()) return {};
  // A string_view need not end in a terminator, which the system's function requires.
  const std::string entry(name);
  FARPROC proc = ::GetProcAddress(static_cast<HMODULE>(found->second), entry.c_str());
  return p::ProcAddress{reinterpret_cast<uint64_t>(proc)};
}

int64_t Win32Libraries::CallProc(p::ProcAddress proc, std::span<const int64_t> arguments) {
  // The result 0 for an empty address or more than four arguments looks the same as an export that
  // returned 0.
  if (!proc || arguments.size() > 4) return 0;
  // The x64 calling convention passes the first four integer arguments in registers and
  // the caller cleans up: an export taking fewer arguments ignores the extra ones.
  using Entry = intptr_t (*)(intptr_t, intptr_t, intptr_t, intptr_t);
  // Unused places are passed as 0.
  intptr_t a[4] = {0, 0, 0, 0};
  for (size_t i = 0; i < arguments.size(); ++i) a[i] = static_cast<intptr_t>(arguments[i]);
  auto entry = reinterpret_cast<Entry>(static_cast<uintptr_t>(proc.value));
  return static_cast<int64_t>(entry(a[0], a[1], a[2], a[3]));
}

bool Win32Libraries::FreeLibrary(p::LibraryHandle library) {
  void* module = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = modules_.find(library.value);
    if (found == modules_.end()) return false;
    module = found->second;
    // The entry goes before the module does, so a second call with the same handle returns false.
    // The system's call follows outside the lock, as the library's DllMain may run in it.
    // Addresses taken from the library must not be called afterwards.
    modules_.erase(found);
  }
  return ::FreeLibrary(static_cast<HMODULE>(module)) != 0;
}

}  // namespace q63::win32
