// Companions the service brings up itself: the tray program, started when the mouse
// is found present unless "DisableTray" forbids it, and the keyboard hook library,
// loaded with the hidden main window and called to install, switch and remove its
// hook. Both files lie beside the service's executable.
#pragma once

#include <string>

#include "platform/platform.h"

namespace q63::actions {

// The executable's directory and the separator it uses ("C:\dir" or "/usr/bin").
struct ExecutableDirectory {
  std::u16string directory;
  char16_t separator = u'\\';
  std::u16string Join(const std::u16string& file) const { return directory + separator + file; }
};
ExecutableDirectory DirectoryOfExecutable(platform::Shell& shell);

class CompanionLaunch {
 public:
  explicit CompanionLaunch(platform::Platform& platform) : platform_(platform) {}

  // Reads "DisableTray" and, unless it is set, starts "VelmTra.exe" beside the
  // service. Each call starts one; nobody looks whether one runs already.
  void LaunchTrayProgram();

  // Loads "Travik.dll" beside the service and looks up its three entry points.
  void LoadKeyboardHookLibrary();
  // "installhook" with the window, then "SetHookStatus" with 1, each if present.
  void StartKeyboardHook(platform::WindowId window);
  // "SetHookStatus" with 0, "removehook", then the library is unloaded.
  void StopKeyboardHook();

  bool hookLibraryLoaded() const { return static_cast<bool>(library_); }

 private:
  platform::Platform& platform_;
  platform::LibraryHandle library_;
  platform::ProcAddress installHook_;
  platform::ProcAddress removeHook_;
  platform::ProcAddress setHookStatus_;
};

}  // namespace q63::actions
