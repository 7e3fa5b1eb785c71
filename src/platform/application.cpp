#include "platform/application.h"

namespace q63::platform {

int Application::Run() {
  if (!InitInstance() || mainWindow_ == nullptr || !mainWindow_->GetSafeHwnd()) {
    return ExitInstance();
  }
  Desktop& desktop = platform_.desktop;
  const WindowId main = mainWindow_->GetSafeHwnd();
  Message message;
  for (;;) {
    int got = desktop.GetMessage(&message);
    if (got <= 0) {
      if (got == 0) exitCode_ = static_cast<int>(message.wParam);
      break;
    }
    desktop.DispatchMessage(message);
    // The framework leaves its loop once the main window has been destroyed.
    if (!desktop.IsWindow(main)) break;
  }
  return ExitInstance();
}

}  // namespace q63::platform
