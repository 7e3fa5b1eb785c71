// VelmTra.exe: the Q63 mouse's tray program on Windows. The service (Q63Hid.exe)
// starts it from its own folder each time the mouse arrives; only the first start in a
// session stays, every later one ends at once. It shows an icon in the notification
// area whose tooltip tells whether the mouse is connected (the service's message 2055,
// posted to the window titled "VelmoraTrayIcon"), and a menu, on either mouse button,
// with the stored profiles (choosing one makes it current, as the configuration
// program does: "currentprofile" is written and the service is asked to apply it),
// "Open configuration" (q63ctl's status in a console window, or the program's folder)
// and "Quit".
//
// The status text is also the text of the window's one child (class "Static"), where
// tests and accessibility tools can read it.
#include <cstdint>
#include <string>
#include <vector>

#include "settings/records.h"
#include "shared/messages.h"
#include "tray_menu.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// windows.h first: the others rely on its types.
#include <shellapi.h>

namespace {

namespace c = q63::companions;
namespace shared = q63::shared;

constexpr wchar_t kClass[] = L"VelmoraTrayIconWindow";
constexpr wchar_t kSettingsKey[] = L"Software\\Velmora\\GamingDevice\\Q63";
constexpr UINT kIconMessage = WM_APP + 1;
constexpr UINT kIconId = 1;

struct Tray {
  HINSTANCE instance = nullptr;
  HWND window = nullptr;
  HWND status = nullptr;
  UINT taskbarCreated = 0;
  bool present = false;
  bool iconShown = false;
};

Tray tray;

std::wstring Wide(const std::u16string& text) {
  return std::wstring(text.begin(), text.end());
}

std::wstring ProgramFolder() {
  wchar_t path[MAX_PATH];
  const DWORD n = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring folder(path, n);
  const size_t slash = folder.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : folder.substr(0, slash);
}

bool ReadDword(const wchar_t* name, DWORD* value) {
  DWORD size = sizeof *value;
  return ::RegGetValueW(HKEY_CURRENT_USER, kSettingsKey, name, RRF_RT_REG_DWORD, nullptr, value,
                        &size) == ERROR_SUCCESS;
}

std::vector<uint8_t> ReadConfig() {
  std::vector<uint8_t> data(q63::settings::ConfigurationRecord::kSize);
  DWORD size = static_cast<DWORD>(data.size());
  if (::RegGetValueW(HKEY_CURRENT_USER, kSettingsKey, L"config", RRF_RT_REG_BINARY, nullptr,
                     data.data(), &size) != ERROR_SUCCESS) {
    return {};
  }
  data.resize(size);
  return data;
}

NOTIFYICONDATAW IconData() {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = tray.window;
  data.uID = kIconId;
  data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  data.uCallbackMessage = kIconMessage;
  data.hIcon = ::LoadIconW(tray.instance, MAKEINTRESOURCEW(1));
  if (data.hIcon == nullptr) data.hIcon = ::LoadIconW(nullptr, IDI_APPLICATION);
  const std::wstring tip = Wide(c::PresenceText(tray.present));
  tip.copy(data.szTip, std::size(data.szTip) - 1);
  return data;
}

// Adds the icon, or updates its tooltip; a notification area that is not there yet
// (Explorer starting) brings "TaskbarCreated" later, which adds it then.
void ShowIcon() {
  NOTIFYICONDATAW data = IconData();
  if (tray.iconShown) {
    tray.iconShown = ::Shell_NotifyIconW(NIM_MODIFY, &data) != 0;
  }
  if (!tray.iconShown) tray.iconShown = ::Shell_NotifyIconW(NIM_ADD, &data) != 0;
}

void SetPresence(bool present) {
  tray.present = present;
  ::SetWindowTextW(tray.status, Wide(c::PresenceText(present)).c_str());
  ShowIcon();
}

// As the configuration program switches: the new index is stored, then the service
// reloads the settings, sends the profile to the mouse and shows its name.
void SwitchProfile(uint32_t index) {
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_CURRENT_USER, kSettingsKey, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) {
    return;
  }
  const DWORD value = index;
  const bool written =
      ::RegSetValueExW(key, L"currentprofile", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                       sizeof value) == ERROR_SUCCESS;
  ::RegCloseKey(key);
  const std::wstring title = Wide(shared::kMainWindowTitle);
  if (HWND service = ::FindWindowW(nullptr, title.c_str()); written && service != nullptr) {
    ::PostMessageW(service, shared::MSG_APPLY_SETTINGS, 1, 255);
  }
}

void OpenConfiguration() {
  const std::wstring folder = ProgramFolder();
  const std::wstring ctl = folder + L"\\q63ctl.exe";
  if (::GetFileAttributesW(ctl.c_str()) != INVALID_FILE_ATTRIBUTES) {
    const std::wstring arguments = L"/k \"\"" + ctl + L"\" status\"";
    ::ShellExecuteW(tray.window, L"open", L"cmd.exe", arguments.c_str(), folder.c_str(),
                    SW_SHOWNORMAL);
  } else {
    ::ShellExecuteW(tray.window, L"open", folder.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  }
}

void ShowMenu() {
  HMENU menu = ::CreatePopupMenu();
  DWORD current = 0;
  ReadDword(L"currentprofile", &current);
  const std::vector<c::TrayProfile> profiles = c::TrayProfiles(ReadConfig(), current);
  for (size_t i = 0; i < profiles.size(); ++i) {
    ::AppendMenuW(menu, MF_STRING | (profiles[i].current ? MF_CHECKED : 0U), c::kProfileCommand + i,
                  Wide(profiles[i].label).c_str());
  }
  if (!profiles.empty()) ::AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
  ::AppendMenuW(menu, MF_STRING, c::kOpenConfigurationCommand, L"Open configuration");
  ::AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
  ::AppendMenuW(menu, MF_STRING, c::kQuitCommand, L"Quit");
  POINT at{};
  ::GetCursorPos(&at);
  // The menu closes when the user clicks elsewhere only if our window is in front.
  ::SetForegroundWindow(tray.window);
  ::TrackPopupMenu(menu, TPM_RIGHTBUTTON, at.x, at.y, 0, tray.window, nullptr);
  ::PostMessageW(tray.window, WM_NULL, 0, 0);
  ::DestroyMenu(menu);
}

void OnCommand(unsigned id) {
  if (id == c::kQuitCommand) {
    ::DestroyWindow(tray.window);
  } else if (id == c::kOpenConfigurationCommand) {
    OpenConfiguration();
  } else if (id >= c::kProfileCommand && id < c::kProfileCommand + 100) {
    SwitchProfile(id - c::kProfileCommand);
  }
}

LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == shared::MSG_CFG_DEVICE_PRESENCE) {
    SetPresence(wParam == 1);
    return 0;
  }
  if (tray.taskbarCreated != 0 && message == tray.taskbarCreated) {
    tray.iconShown = false;
    ShowIcon();
    return 0;
  }
  switch (message) {
    case kIconMessage:
      if (LOWORD(lParam) == WM_RBUTTONUP || LOWORD(lParam) == WM_LBUTTONUP ||
          LOWORD(lParam) == WM_CONTEXTMENU) {
        ShowMenu();
      }
      return 0;
    case WM_COMMAND:
      OnCommand(LOWORD(wParam));
      return 0;
    case WM_CLOSE:
      ::DestroyWindow(window);
      return 0;
    case WM_DESTROY: {
      NOTIFYICONDATAW data = IconData();
      if (tray.iconShown) ::Shell_NotifyIconW(NIM_DELETE, &data);
      ::PostQuitMessage(0);
      return 0;
    }
    default:
      return ::DefWindowProcW(window, message, wParam, lParam);
  }
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
  // One tray per session, however often the service starts it.
  HANDLE single = ::CreateMutexW(nullptr, FALSE, L"Velmora_GamingDevice_Q63Tray");
  if (single == nullptr || ::GetLastError() == ERROR_ALREADY_EXISTS) {
    if (single != nullptr) ::CloseHandle(single);
    return 0;
  }
  tray.instance = instance;
  tray.taskbarCreated = ::RegisterWindowMessageW(L"TaskbarCreated");
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = Procedure;
  windowClass.hInstance = instance;
  windowClass.lpszClassName = kClass;
  if (::RegisterClassExW(&windowClass) == 0) return 1;
  const std::wstring title = Wide(shared::kTrayWindowTitle);
  // A hidden top-level window (not message-only: the service finds it by its title).
  tray.window = ::CreateWindowExW(WS_EX_TOOLWINDOW, kClass, title.c_str(), WS_POPUP, 0, 0, 0, 0,
                                  nullptr, nullptr, instance, nullptr);
  if (tray.window == nullptr) return 1;
  tray.status = ::CreateWindowExW(0, L"Static", L"", WS_CHILD, 0, 0, 0, 0, tray.window, nullptr,
                                  instance, nullptr);
  DWORD plugged = 0;
  SetPresence(ReadDword(L"DevicePlug", &plugged) && plugged == 1);

  MSG message;
  while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
  ::CloseHandle(single);
  return 0;
}
