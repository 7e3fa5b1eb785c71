// The application base: InitInstance creates the main window, Run pumps the main
// thread's messages until the main window is gone, ExitInstance gives the exit code.
#pragma once

#include "platform/platform.h"
#include "platform/window.h"

namespace q63::platform {

class Application {
 public:
  explicit Application(Platform& platform) : platform_(platform) {}
  virtual ~Application() = default;

  // False, or true without a main window, makes Run leave at once.
  virtual bool InitInstance() { return true; }
  virtual int ExitInstance() { return exitCode_; }

  // InitInstance, the message loop, ExitInstance; returns the process exit code.
  int Run();

  Window* mainWindow() const { return mainWindow_; }
  // Installs the main window; its destruction posts WM_QUIT to this thread.
  void SetMainWindow(Window* window) {
    if (mainWindow_) mainWindow_->SetQuitOnDestroy(false);
    mainWindow_ = window;
    if (window) window->SetQuitOnDestroy(true);
  }
  Platform& platform() { return platform_; }

 private:
  Platform& platform_;
  Window* mainWindow_ = nullptr;
  int exitCode_ = 0;
};

}  // namespace q63::platform
