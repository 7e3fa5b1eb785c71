// Windows, messages and timers on the Windows API. A window of the service is a real
// top-level window (WS_POPUP, never shown) of a class registered under the given
// name; one window procedure hands every message to the owning Window object. A
// WM_COPYDATA travels as the system's COPYDATASTRUCT and reaches the Window object as
// the platform's CopyDataStruct.
#include <mutex>
#include <set>
#include <string>

#include "backends/win32/win32_platform.h"
#include "platform/window.h"
// The system's headers come last (windows_api.h).
#include "backends/win32/handles.h"
#include "backends/win32/windows_api.h"

namespace q63::win32 {

namespace p = q63::platform;

namespace {

// Window ids keep the low 32 bits of an HWND, and SystemHandle sign-extends them again on 64-bit
// Windows: 0xFFFF0001 becomes 0xFFFFFFFFFFFF0001.
HWND ToHwnd(p::WindowId window) {
  return SystemHandle<HWND>(window.value);
}

p::WindowId ToId(HWND window) {
  return p::WindowId{HandleValue(window)};
}

// The owner's pointer sits in the window's user data between WM_NCCREATE and WM_NCDESTROY. A
// message outside that span, such as the WM_GETMINMAXINFO that can precede WM_NCCREATE, finds null
// there and gets the default processing.
LRESULT CALLBACK ServiceWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    // lpCreateParams is the last argument of CreateWindowExW, which is the owner passed to
    // Win32Desktop::CreateWindow.
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
    auto* owner = static_cast<p::Window*>(create->lpCreateParams);
    ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(owner));
    // The id is attached while CreateWindowExW is still running, so the owner already knows its
    // window when WM_CREATE arrives.
    if (owner != nullptr) owner->AttachId(ToId(hwnd));
    return ::DefWindowProcW(hwnd, message, wParam, lParam);
  }
  auto* owner = reinterpret_cast<p::Window*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (owner == nullptr) return ::DefWindowProcW(hwnd, message, wParam, lParam);
  // WM_NCDESTROY is the last message a window gets. The user data is cleared first, so a nested
  // message can no longer reach the owner. PostNcDestroy comes last and nothing touches the owner
  // after it, which leaves the owner free to end its own life there.
  if (message == WM_NCDESTROY) {
    ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
    const LRESULT result = ::DefWindowProcW(hwnd, message, wParam, lParam);
    owner->DetachId();
    owner->PostNcDestroy();
    return result;
  }
  if (message == WM_COPYDATA) {
    const auto* system = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
    // The converted structure lives on this stack frame and lpData still points at the sender's
    // block, so the owner must copy what it wants to keep before WindowProc returns. With a null
    // lParam the owner gets a default-constructed structure instead of a null pointer.
    p::CopyDataStruct data;
    if (system != nullptr) {
      data.dwData = static_cast<uint64_t>(system->dwData);
      data.cbData = system->cbData;
      data.lpData = system->lpData;
    }
    return owner->WindowProc(message, static_cast<p::WPARAM>(wParam),
                             reinterpret_cast<p::LPARAM>(&data));
  }
  return owner->WindowProc(message, static_cast<p::WPARAM>(wParam), static_cast<p::LPARAM>(lParam));
}

// Registers each class name once per process.
bool EnsureClass(const std::u16string& className) {
  // The lock covers the lookup and the registration together, so two threads creating the first
  // window of a class do not both register it.
  static std::mutex mutex;
  static std::set<std::u16string> registered;
  std::lock_guard<std::mutex> lock(mutex);
  if (registered.count(className) != 0) return true;
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = ServiceWindowProc;
  windowClass.hInstance = ::GetModuleHandleW(nullptr);
  windowClass.lpszClassName = Wide(className);
  // A name that already exists in the process counts as registered. After another error the name
  // is not remembered, so the next CreateWindow tries again.
  if (::RegisterClassExW(&windowClass) == 0 && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    return false;
  }
  registered.insert(className);
  return true;
}

// A WM_COPYDATA from the service carries the platform's CopyDataStruct: the system
// wants its own.
template <typename Send>
LRESULT WithSystemCopyData(UINT message, p::LPARAM lParam, Send send) {
  // Other messages, and a WM_COPYDATA without a structure, pass their lParam through unchanged.
  if (message != WM_COPYDATA || lParam == 0) return send(static_cast<LPARAM>(lParam));
  const auto* data = reinterpret_cast<const p::CopyDataStruct*>(lParam);
  // The system's structure lives on this stack frame, which is long enough because both callers
  // pass a send that waits for the receiver or gives up before it returns. ServiceWindowProc does
  // the reverse conversion when the receiver is a service window.
  COPYDATASTRUCT system{};
  system.dwData = static_cast<ULONG_PTR>(data->dwData);
  system.cbData = data->cbData;
  system.lpData = const_cast<void*>(data->lpData);
  return send(reinterpret_cast<LPARAM>(&system));
}

}  // namespace

// Messages are already delivered to the owner inside this call, so it must be ready for them
// beforehand. The window belongs to the calling thread, which has to run the message loop for it.
// A failure gives the empty id.
p::WindowId Win32Desktop::CreateWindow(p::Window* owner, const std::u16string& className,
                                       const std::u16string& title) {
  if (!EnsureClass(className)) return {};
  // The parent is null and not HWND_MESSAGE: a message-only window would be missed by broadcasts
  // and by an ordinary FindWindow.
  HWND hwnd = ::CreateWindowExW(WS_EX_TOOLWINDOW, Wide(className), Wide(title), WS_POPUP, 0, 0, 0,
                                0, nullptr, nullptr, ::GetModuleHandleW(nullptr), owner);
  return ToId(hwnd);
}

// The system lets only the thread that created the window destroy it. WM_NCDESTROY is handled
// inside the call, so for a service window DetachId and PostNcDestroy have run when this returns
// true.
bool Win32Desktop::DestroyWindow(p::WindowId window) {
  return ::DestroyWindow(ToHwnd(window)) != 0;
}

// The system reuses handle values, so a true result can be about a newer window than the one the
// id was taken from.
bool Win32Desktop::IsWindow(p::WindowId window) {
  return window && ::IsWindow(ToHwnd(window)) != 0;
}

// A null pointer matches any class or any title, while an empty title matches only windows with an
// empty title. Child windows are not searched.
p::WindowId Win32Desktop::FindWindow(const std::u16string* className, const std::u16string* title) {
  return ToId(
      ::FindWindowW(className ? Wide(*className) : nullptr, title ? Wide(*title) : nullptr));
}

p::ThreadId Win32Desktop::GetWindowThreadProcessId(p::WindowId window, uint32_t* processId) {
  // Preset to 0, so a window that no longer exists reports process 0 along with thread 0.
  DWORD process = 0;
  const DWORD thread = ::GetWindowThreadProcessId(ToHwnd(window), &process);
  if (processId != nullptr) *processId = process;
  return p::ThreadId{thread};
}

// Returns before the message is handled, so lParam must not point to memory that the caller frees
// or leaves meanwhile.
bool Win32Desktop::PostMessage(p::WindowId window, uint32_t message, p::WPARAM wParam,
                               p::LPARAM lParam) {
  return ::PostMessageW(ToHwnd(window), message, static_cast<WPARAM>(wParam),
                        static_cast<LPARAM>(lParam)) != 0;
}

p::LRESULT Win32Desktop::SendMessage(p::WindowId window, uint32_t message, p::WPARAM wParam,
                                     p::LPARAM lParam) {
  // The lambda lets SendMessage and SendMessageTimeout share the WM_COPYDATA conversion while the
  // converted structure stays alive around the call.
  return WithSystemCopyData(message, lParam, [&](LPARAM systemLParam) {
    return ::SendMessageW(ToHwnd(window), message, static_cast<WPARAM>(wParam), systemLParam);
  });
}

bool Win32Desktop::SendMessageTimeout(p::WindowId window, uint32_t message, p::WPARAM wParam,
                                      p::LPARAM lParam, uint32_t timeoutMs, p::LRESULT* result) {
  // Stays 0 when nothing answered. The return value tells a receiver that answered 0 (true) from a
  // timeout or failure (false).
  DWORD_PTR answer = 0;
  const LRESULT sent = WithSystemCopyData(message, lParam, [&](LPARAM systemLParam) {
    return ::SendMessageTimeoutW(ToHwnd(window), message, static_cast<WPARAM>(wParam), systemLParam,
                                 SMTO_NORMAL | SMTO_ABORTIFHUNG, timeoutMs, &answer);
  });
  if (result != nullptr) *result = static_cast<p::LRESULT>(answer);
  return sent != 0;
}

// Fails when the target thread has no message queue yet; Win32Threads::CreateThread makes its
// threads create one at their start. The message arrives without a window, so the loop must handle
// it itself, as DispatchMessage drops it.
bool Win32Desktop::PostThreadMessage(p::ThreadId thread, uint32_t message, p::WPARAM wParam,
                                     p::LPARAM lParam) {
  return ::PostThreadMessageW(thread.value, message, static_cast<WPARAM>(wParam),
                              static_cast<LPARAM>(lParam)) != 0;
}

int Win32Desktop::GetMessage(p::Message* message) {
  MSG msg;
  // The null window takes messages for all windows of this thread as well as its thread messages.
  const BOOL got = ::GetMessageW(&msg, nullptr, 0, 0);
  if (got == -1) return -1;
  if (message != nullptr) {
    message->window = ToId(msg.hwnd);
    message->message = msg.message;
    message->wParam = static_cast<p::WPARAM>(msg.wParam);
    message->lParam = static_cast<p::LPARAM>(msg.lParam);
  }
  // GetMessageW returns 0 for WM_QUIT and some nonzero value for other messages; callers get
  // exactly 0, 1 or -1. The message is filled for WM_QUIT too, with the exit code in wParam.
  return got == 0 ? 0 : 1;
}

p::LRESULT Win32Desktop::DispatchMessage(const p::Message& message) {
  // A thread message has no window procedure to go to.
  if (!message.window) return 0;
  MSG msg{};
  msg.hwnd = ToHwnd(message.window);
  msg.message = message.message;
  msg.wParam = static_cast<WPARAM>(message.wParam);
  msg.lParam = static_cast<LPARAM>(message.lParam);
  // GetMessage copies no time into the platform's message. The system's value is that of the last
  // message this thread retrieved, which fits when dispatching directly follows GetMessage on the
  // same thread.
  msg.time = ::GetMessageTime();
  return ::DispatchMessageW(&msg);
}

// Ends the calling thread's loop: its GetMessage returns 0 once the messages already posted have
// been taken out.
void Win32Desktop::PostQuitMessage(int exitCode) {
  ::PostQuitMessage(exitCode);
}

p::LRESULT Win32Desktop::DefWindowProc(p::WindowId window, uint32_t message, p::WPARAM wParam,
                                       p::LPARAM lParam) {
  // WM_COPYDATA reached the window object as the platform's structure; the default
  // processing of it does nothing with lParam.
  return ::DefWindowProcW(ToHwnd(window), message, static_cast<WPARAM>(wParam),
                          message == WM_COPYDATA ? 0 : static_cast<LPARAM>(lParam));
}

// Without a callback the timer arrives as WM_TIMER with the id in wParam. Setting the same id on
// the same window again replaces the running timer. Returns 0 on failure.
uint64_t Win32Desktop::SetTimer(p::WindowId window, uint64_t id, uint32_t periodMs) {
  return static_cast<uint64_t>(
      ::SetTimer(ToHwnd(window), static_cast<UINT_PTR>(id), periodMs, nullptr));
}

// A WM_TIMER already in the queue is not removed, so the window can still see one after this.
bool Win32Desktop::KillTimer(p::WindowId window, uint64_t id) {
  return ::KillTimer(ToHwnd(window), static_cast<UINT_PTR>(id)) != 0;
}

// True while this thread handles a message sent from another thread; a send within the same thread
// does not count.
bool Win32Desktop::InSendMessage() {
  return ::InSendMessage() != FALSE;
}

// Each process that registers the same name in a session gets the same number, from 0xC000 to
// 0xFFFF, so the name is the contract between them. 0 means failure.
uint32_t Win32Desktop::RegisterWindowMessage(const std::u16string& name) {
  return ::RegisterWindowMessageW(Wide(name));
}

// The window then receives WM_WTSSESSION_CHANGE. Each successful call needs its own
// UnregisterSessionNotification before the window is destroyed.
bool Win32Desktop::RegisterSessionNotification(p::WindowId window) {
  return ::WTSRegisterSessionNotification(ToHwnd(window), NOTIFY_FOR_THIS_SESSION) != 0;
}

bool Win32Desktop::UnregisterSessionNotification(p::WindowId window) {
  return ::WTSUnRegisterSessionNotification(ToHwnd(window)) != 0;
}

bool Win32Desktop::GetVersionEx(p::OsVersionInfo* info) {
  OSVERSIONINFOW version{};
  // The system checks this size to learn which structure it was given, and fails if it is not set.
  version.dwOSVersionInfoSize = sizeof version;
  // Since Windows 8.1 the answer depends on the program's manifest: without an entry for a newer
  // system it stays at 6.2.
  if (::GetVersionExW(&version) == 0) return false;
  if (info != nullptr) {
    info->majorVersion = version.dwMajorVersion;
    info->minorVersion = version.dwMinorVersion;
    info->buildNumber = version.dwBuildNumber;
    info->platformId = version.dwPlatformId;
  }
  return true;
}

}  // namespace q63::win32
