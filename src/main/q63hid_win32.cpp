// Q63Hid.exe: the Q63 mouse's device service as the Windows program, on the win32
// backend. It runs without a visible window in the user's session until its hidden
// main window is closed or the session ends.
#include "app/orvane_hid.h"
#include "backends/win32/win32_platform.h"
// The system's headers come last (windows_api.h).
#include "backends/win32/windows_api.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  q63::win32::Win32Platform backend;
  return q63::app::RunService(backend.platform());
}
