// Value types handed across the platform layer: typed handles, message parameters
// and the desktop's numeric constants that the service uses.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <string>

namespace q63::platform {

// A small typed handle. Zero is the null handle of every kind.
template <typename Tag>
struct Handle {
  uint32_t value = 0;
  constexpr Handle() = default;
  constexpr explicit Handle(uint32_t v) : value(v) {}
  constexpr explicit operator bool() const { return value != 0; }
  friend constexpr bool operator==(Handle, Handle) = default;
  friend constexpr auto operator<=>(Handle, Handle) = default;
};

struct WindowTag;
struct ThreadTag;
struct ThreadHandleTag;
struct SemaphoreTag;
struct MutexTag;
struct DriverTag;
struct RegKeyTag;
struct LibraryTag;
struct LayoutTag;

using WindowId = Handle<WindowTag>;            // HWND
using ThreadId = Handle<ThreadTag>;            // a thread id
using ThreadHandle = Handle<ThreadHandleTag>;  // the handle CreateThread returns
using SemaphoreHandle = Handle<SemaphoreTag>;
using MutexHandle = Handle<MutexTag>;
using DriverHandle = Handle<DriverTag>;  // an open device; null means none
using RegKey = Handle<RegKeyTag>;
using LibraryHandle = Handle<LibraryTag>;
using KeyboardLayout = Handle<LayoutTag>;  // HKL

using WPARAM = uint64_t;
using LPARAM = int64_t;
using LRESULT = int64_t;

struct Message {
  WindowId window;  // null for a thread message
  uint32_t message = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
};

// Window messages the service uses.
inline constexpr uint32_t WM_CREATE = 0x0001;
inline constexpr uint32_t WM_DESTROY = 0x0002;
inline constexpr uint32_t WM_CLOSE = 0x0010;
inline constexpr uint32_t WM_QUIT = 0x0012;
inline constexpr uint32_t WM_COPYDATA = 0x004A;
inline constexpr uint32_t WM_TIMER = 0x0113;
inline constexpr uint32_t WM_DEVICECHANGE = 0x0219;
inline constexpr uint32_t WM_WTSSESSION_CHANGE = 0x02B1;
inline constexpr uint32_t WM_USER = 0x0400;

// Session events (wParam of WM_WTSSESSION_CHANGE).
inline constexpr uint32_t WTS_CONSOLE_CONNECT = 1;
inline constexpr uint32_t WTS_CONSOLE_DISCONNECT = 2;
inline constexpr uint32_t WTS_REMOTE_CONNECT = 3;
inline constexpr uint32_t WTS_REMOTE_DISCONNECT = 4;
inline constexpr uint32_t WTS_SESSION_LOGON = 5;
inline constexpr uint32_t WTS_SESSION_LOGOFF = 6;
inline constexpr uint32_t WTS_SESSION_LOCK = 7;
inline constexpr uint32_t WTS_SESSION_UNLOCK = 8;

// The data of a WM_COPYDATA message; its address travels in lParam.
struct CopyDataStruct {
  uint64_t dwData = 0;
  uint32_t cbData = 0;
  const void* lpData = nullptr;
};

// Wait results.
inline constexpr uint32_t INFINITE = 0xFFFFFFFF;
inline constexpr uint32_t WAIT_OBJECT_0 = 0;
inline constexpr uint32_t WAIT_TIMEOUT = 258;
inline constexpr uint32_t WAIT_FAILED = 0xFFFFFFFF;

// Error and status codes (GetLastError and the registry's results).
inline constexpr long ERROR_SUCCESS = 0;
inline constexpr long ERROR_FILE_NOT_FOUND = 2;
inline constexpr long ERROR_PATH_NOT_FOUND = 3;
inline constexpr long ERROR_ACCESS_DENIED = 5;
inline constexpr long ERROR_INVALID_HANDLE = 6;
inline constexpr long ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr long ERROR_GEN_FAILURE = 31;
inline constexpr long ERROR_INVALID_PARAMETER = 87;
inline constexpr long ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr long ERROR_ALREADY_EXISTS = 183;
inline constexpr long ERROR_MORE_DATA = 234;
inline constexpr long ERROR_NO_MORE_ITEMS = 259;
inline constexpr long ERROR_NO_UNICODE_TRANSLATION = 1113;

// Registry.
inline constexpr uint32_t REG_NONE = 0;
inline constexpr uint32_t REG_SZ = 1;
inline constexpr uint32_t REG_BINARY = 3;
inline constexpr uint32_t REG_DWORD = 4;
inline constexpr uint32_t KEY_READ = 0x20019;
inline constexpr uint32_t KEY_WRITE = 0x20006;

// Driver access.
inline constexpr uint32_t GENERIC_READ = 0x80000000;
inline constexpr uint32_t GENERIC_WRITE = 0x40000000;
inline constexpr uint32_t FILE_SHARE_READ = 0x00000001;
inline constexpr uint32_t OPEN_EXISTING = 3;

// Input synthesis.
inline constexpr uint32_t KEYEVENTF_EXTENDEDKEY = 0x0001;
inline constexpr uint32_t KEYEVENTF_KEYUP = 0x0002;
inline constexpr uint32_t MOUSEEVENTF_LEFTDOWN = 0x0002;
inline constexpr uint32_t MOUSEEVENTF_LEFTUP = 0x0004;
inline constexpr uint32_t MOUSEEVENTF_RIGHTDOWN = 0x0008;
inline constexpr uint32_t MOUSEEVENTF_RIGHTUP = 0x0010;
inline constexpr uint32_t MOUSEEVENTF_MIDDLEDOWN = 0x0020;
inline constexpr uint32_t MOUSEEVENTF_MIDDLEUP = 0x0040;
inline constexpr uint32_t MOUSEEVENTF_XDOWN = 0x0080;
inline constexpr uint32_t MOUSEEVENTF_XUP = 0x0100;
inline constexpr uint32_t MOUSEEVENTF_WHEEL = 0x0800;
inline constexpr int32_t XBUTTON1 = 1;
inline constexpr int32_t XBUTTON2 = 2;
inline constexpr int32_t WHEEL_DELTA = 120;
inline constexpr uint32_t MAPVK_VK_TO_VSC = 0;
inline constexpr uint32_t MAPVK_VSC_TO_VK = 1;
inline constexpr uint32_t MAPVK_VK_TO_CHAR = 2;
inline constexpr uint32_t MAPVK_VSC_TO_VK_EX = 3;

// Show states.
inline constexpr int SW_HIDE = 0;
inline constexpr int SW_SHOWNORMAL = 1;
inline constexpr int SW_SHOW = 5;

// OSVERSIONINFOW as the service reads it.
inline constexpr uint32_t VER_PLATFORM_WIN32_WINDOWS = 1;
inline constexpr uint32_t VER_PLATFORM_WIN32_NT = 2;
struct OsVersionInfo {
  uint32_t majorVersion = 0;
  uint32_t minorVersion = 0;
  uint32_t buildNumber = 0;
  uint32_t platformId = 0;
};

}  // namespace q63::platform
