// Q63Hid.exe: the Q63 mouse's device service as the Windows program, on the win32
// backend. It runs without a visible window in the user's session until its hidden
// main window is closed or the session ends. It says what it does in
// %LOCALAPPDATA%\Q63\q63hid.log (and to a debugger).
#include "app/orvane_hid.h"
#include "backends/win32/file_log.h"
#include "backends/win32/win32_platform.h"
#include "platform/text.h"
// The system's headers come last (windows_api.h).
#include "backends/win32/windows_api.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  q63::win32::FileLog log(q63::win32::DefaultLogPath());
  q63::win32::Win32Platform backend(&log);
  log.Info("starting (log in " + q63::text::ToUtf8(log.path()) + ")");
  q63::app::RunOptions options;
  // Without String.xml the defaults would carry no names: they are used, not stored.
  options.storeUnnamedDefaults = false;
  const int exitCode = q63::app::RunService(backend.platform(), options);
  log.Info("stopped");
  return exitCode;
}
