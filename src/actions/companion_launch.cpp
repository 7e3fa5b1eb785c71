/*
 * Finds the companions through the path of the running executable and drives the hook library by
 * entry points looked up by name. Loading fills the handle and addresses that starting and
 * stopping share, so it has to come first. Where the library or an entry point is missing, the
 * calls that need it are skipped.
 */
#include "actions/companion_launch.h"

#include <array>

#include "shared/service_messages.h"
#include "settings/registry_values.h"

namespace q63::actions {

using namespace q63::platform;

ExecutableDirectory DirectoryOfExecutable(Shell& shell) {
  std::u16string path = shell.GetModuleFileName();
  if (path.size() > 260) path.resize(260);  // the path buffer holds 260 units
  size_t cut = path.find_last_of(u"\\/");
  if (cut == std::u16string::npos) return ExecutableDirectory{u"", u'\\'};
  // Cuts at the last separator of either kind and keeps that one for Join: "/usr/bin/x" gives
  // "/usr/bin" and '/'.
  return ExecutableDirectory{path.substr(0, cut), path[cut]};
}

void CompanionLaunch::LaunchTrayProgram() {
  uint32_t disabled = settings::ReadRegistryDword(platform_.registry, settings::kVendorKey,
                                                  settings::kDisableTrayValue, 0);
  if (disabled != 0) return;
  std::u16string program = DirectoryOfExecutable(platform_.shell).Join(shared::kTrayProgram);
  platform_.shell.ShellExecute(WindowId{}, u"open", program, u"", u"", SW_SHOW);
}

void CompanionLaunch::LoadKeyboardHookLibrary() {
  std::u16string path =
      DirectoryOfExecutable(platform_.shell).Join(std::u16string(shared::kHookLibraryName) + u".dll");
  library_ = platform_.libraries.LoadLibrary(path);
  // Without a library the addresses stay empty, so a later start calls nothing.
  if (!library_) return;
  installHook_ = platform_.libraries.GetProcAddress(library_, "installhook");
  removeHook_ = platform_.libraries.GetProcAddress(library_, "removehook");
  setHookStatus_ = platform_.libraries.GetProcAddress(library_, "SetHookStatus");
}

void CompanionLaunch::StartKeyboardHook(WindowId window) {
  if (installHook_) {
    std::array<int64_t, 1> args{static_cast<int64_t>(window.value)};
    platform_.libraries.CallProc(installHook_, args);
  }
  if (setHookStatus_) {
    std::array<int64_t, 1> args{1};
    platform_.libraries.CallProc(setHookStatus_, args);
  }
}

void CompanionLaunch::StopKeyboardHook() {
  if (setHookStatus_) {
    std::array<int64_t, 1> args{0};
    platform_.libraries.CallProc(setHookStatus_, args);
  }
  // The hook must be removed while the library holding its code is still loaded.
  if (removeHook_) platform_.libraries.CallProc(removeHook_, {});
  if (library_) {
    platform_.libraries.FreeLibrary(library_);
    library_ = LibraryHandle{};
  }
  // The addresses pointed into the unloaded library; cleared, they make a repeated stop do
  // nothing.
  installHook_ = removeHook_ = setHookStatus_ = ProcAddress{};
}

}  // namespace q63::actions
