// Pellin.exe: the Q63 mouse's on-screen display on Windows. The service (Q63Hid.exe)
// starts it from its own folder when it has a text to show (the DPI after a DPI
// button, the profile's name after a switch), finds its window by the title
// "VelmoraOSDMain" and sends each text as a 1044-byte WM_COPYDATA request. The text
// appears topmost over the monitor under the pointer, in the request's colour and font
// height (scaled for that monitor's DPI), lets every click through, stays for the
// request's duration and then fades out. WM_CLOSE, posted by the service when it
// shuts down, ends it. Only one runs per session: a second start ends at once.
//
// The shown text is also the text of the window's one child (class "Static"), where
// tests and accessibility tools can read it.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "osd_view.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace {

using q63::companions::OsdShow;

constexpr wchar_t kTitle[] = L"VelmoraOSDMain";
constexpr wchar_t kClass[] = L"VelmoraOSDWindow";
constexpr UINT_PTR kFadeTimer = 1;
constexpr int kPadding = 12;  // around the text, at 96 DPI
constexpr int kTextId = 1;

struct Display {
  HWND window = nullptr;
  HWND label = nullptr;
  HFONT font = nullptr;
  HBRUSH background = nullptr;
  COLORREF key = 0;
  std::optional<OsdShow> shown;
  ULONGLONG shownAt = 0;
};

Display display;

// The DPI of the window's monitor where the system says (Windows 10 and later),
// otherwise the desktop's.
UINT WindowDpi(HWND window) {
  using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
  static const auto getDpi = reinterpret_cast<GetDpiForWindowFn>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
  if (getDpi != nullptr) {
    if (const UINT dpi = getDpi(window); dpi != 0) return dpi;
  }
  HDC screen = ::GetDC(nullptr);
  const int dpi = ::GetDeviceCaps(screen, LOGPIXELSY);
  ::ReleaseDC(nullptr, screen);
  return dpi > 0 ? static_cast<UINT>(dpi) : 96;
}

// The colour keyed out as transparent: never the text's own.
COLORREF KeyFor(COLORREF text) {
  return (text & 0x00FFFFFF) == RGB(1, 1, 1) ? RGB(2, 2, 2) : RGB(1, 1, 1);
}

void ApplyAlpha(BYTE alpha) {
  ::SetLayeredWindowAttributes(display.window, display.key, alpha, LWA_COLORKEY | LWA_ALPHA);
}

// Sizes and places the window for the shown text on the monitor under the pointer.
void Layout() {
  if (!display.shown) return;
  const OsdShow& show = *display.shown;
  POINT pointer{};
  ::GetCursorPos(&pointer);
  MONITORINFO monitor{};
  monitor.cbSize = sizeof monitor;
  if (!::GetMonitorInfoW(::MonitorFromPoint(pointer, MONITOR_DEFAULTTOPRIMARY), &monitor)) {
    monitor.rcWork = RECT{0, 0, ::GetSystemMetrics(SM_CXSCREEN), ::GetSystemMetrics(SM_CYSCREEN)};
  }
  // Moved onto that monitor first, so that its DPI is the one asked for.
  ::SetWindowPos(display.window, HWND_TOPMOST, monitor.rcWork.left, monitor.rcWork.top, 1, 1,
                 SWP_NOACTIVATE);
  const UINT dpi = WindowDpi(display.window);

  if (display.font != nullptr) ::DeleteObject(display.font);
  const std::wstring face(show.fontFace.begin(), show.fontFace.end());
  display.font =
      ::CreateFontW(-q63::companions::ScaleForDpi(show.fontHeight, dpi), 0, 0, 0, FW_BOLD, FALSE,
                    FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                    NONANTIALIASED_QUALITY, DEFAULT_PITCH, face.empty() ? nullptr : face.c_str());
  ::SendMessageW(display.label, WM_SETFONT, reinterpret_cast<WPARAM>(display.font), FALSE);

  const std::wstring text(show.text.begin(), show.text.end());
  SIZE extent{0, 0};
  HDC dc = ::GetDC(display.label);
  HGDIOBJ old = ::SelectObject(dc, display.font);
  ::GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &extent);
  ::SelectObject(dc, old);
  ::ReleaseDC(display.label, dc);
  const int padding = q63::companions::ScaleForDpi(kPadding, dpi);
  const int width = std::max<int>(extent.cx + 2 * padding, 1);
  const int height = std::max<int>(extent.cy + 2 * padding, 1);
  const RECT& work = monitor.rcWork;
  const int x = work.left + (work.right - work.left - width) / 2;
  const int y = work.top + (work.bottom - work.top) * 3 / 4 - height / 2;
  ::SetWindowPos(display.window, HWND_TOPMOST, x, y, width, height,
                 SWP_NOACTIVATE | SWP_SHOWWINDOW);
  ::MoveWindow(display.label, 0, 0, width, height, TRUE);
}

void Show(const OsdShow& show) {
  display.shown = show;
  display.key = KeyFor(show.color);
  if (display.background != nullptr) ::DeleteObject(display.background);
  display.background = ::CreateSolidBrush(display.key);
  const std::wstring text(show.text.begin(), show.text.end());
  ::SetWindowTextW(display.label, text.c_str());
  ApplyAlpha(255);
  Layout();
  ::InvalidateRect(display.label, nullptr, TRUE);
  display.shownAt = ::GetTickCount64();
  ::SetTimer(display.window, kFadeTimer, q63::companions::kOsdTickMs, nullptr);
}

void OnFadeTick() {
  if (!display.shown) return;
  const ULONGLONG elapsed = ::GetTickCount64() - display.shownAt;
  if (q63::companions::OsdFinished(elapsed, display.shown->durationMs)) {
    ::KillTimer(display.window, kFadeTimer);
    ::ShowWindow(display.window, SW_HIDE);
    return;
  }
  ApplyAlpha(q63::companions::OsdAlpha(elapsed, display.shown->durationMs));
}

LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_COPYDATA: {
      // Outside input: taken only when it is exactly one request.
      const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
      if (data == nullptr || data->lpData == nullptr) return FALSE;
      std::optional<OsdShow> show = q63::companions::ParseOsdRequest(
          std::span<const uint8_t>(static_cast<const uint8_t*>(data->lpData), data->cbData));
      if (!show) return FALSE;
      Show(*show);
      return TRUE;
    }
    case WM_TIMER:
      if (wParam == kFadeTimer) OnFadeTick();
      return 0;
    case WM_CTLCOLORSTATIC: {
      HDC dc = reinterpret_cast<HDC>(wParam);
      ::SetTextColor(dc, display.shown ? display.shown->color : 0);
      ::SetBkColor(dc, display.key);
      return reinterpret_cast<LRESULT>(display.background);
    }
    case WM_ERASEBKGND: {
      RECT area;
      ::GetClientRect(window, &area);
      ::FillRect(reinterpret_cast<HDC>(wParam), &area, display.background);
      return 1;
    }
    case 0x02E0:  // WM_DPICHANGED: the window went to a monitor of another DPI
      Layout();
      return 0;
    case WM_MOUSEACTIVATE:
      return MA_NOACTIVATE;
    case WM_NCHITTEST:
      return HTTRANSPARENT;
    case WM_CLOSE:
      ::DestroyWindow(window);
      return 0;
    case WM_DESTROY:
      ::PostQuitMessage(0);
      return 0;
    default:
      return ::DefWindowProcW(window, message, wParam, lParam);
  }
}

// Per-monitor DPI awareness where the manifest was not read (a copy renamed, an old
// loader): asked for in code as well.
void BecomeDpiAware() {
  using SetContextFn = BOOL(WINAPI*)(HANDLE);
  const auto setContext = reinterpret_cast<SetContextFn>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"user32.dll"), "SetProcessDpiAwarenessContext")));
  // DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2
  if (setContext != nullptr) setContext(reinterpret_cast<HANDLE>(static_cast<intptr_t>(-4)));
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
  // One display per session: the service finds the first by its title.
  HANDLE single = ::CreateMutexW(nullptr, FALSE, L"Velmora_GamingDevice_Q63OSD");
  if (single != nullptr && ::GetLastError() == ERROR_ALREADY_EXISTS) {
    ::CloseHandle(single);
    return 0;
  }
  if (::FindWindowW(nullptr, kTitle) != nullptr) return 0;
  BecomeDpiAware();

  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = Procedure;
  windowClass.hInstance = instance;
  windowClass.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
  windowClass.lpszClassName = kClass;
  if (::RegisterClassExW(&windowClass) == 0) return 1;
  display.key = KeyFor(0);
  display.background = ::CreateSolidBrush(display.key);
  display.window = ::CreateWindowExW(
      WS_EX_LAYERED | WS_EX_TRANSPARENT | WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE,
      kClass, kTitle, WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, instance, nullptr);
  if (display.window == nullptr) return 1;
  display.label = ::CreateWindowExW(
      0, L"Static", L"", WS_CHILD | WS_VISIBLE | SS_CENTER | SS_CENTERIMAGE | SS_NOPREFIX, 0, 0, 1,
      1, display.window, reinterpret_cast<HMENU>(static_cast<INT_PTR>(kTextId)), instance, nullptr);
  ApplyAlpha(0);

  MSG message;
  while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
  if (display.font != nullptr) ::DeleteObject(display.font);
  if (display.background != nullptr) ::DeleteObject(display.background);
  if (single != nullptr) ::CloseHandle(single);
  return 0;
}
