// The process table from /proc and the program in front from the session's
// foreground source: what the application watch asks (GetForegroundWindow, the
// window's process, the one process's entry) and the running-programs list.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "backends/linux/foreground/foreground.h"
#include "backends/linux/paths.h"
#include "platform/platform.h"

namespace q63::linux_backend {

// The process ids given for the program in front when its source names only its
// application id and title (wlr toplevel): one per application (by its id, or its title
// without one), so that another application in front is another program; at or above
// kApplicationOnlyProcesses, far above every pid the kernel hands out (at most 2^22).
inline constexpr uint32_t kApplicationOnlyProcesses = 0x40000000;
uint32_t ApplicationOnlyProcess(const std::string& appId, const std::string& title);

class LinuxProcesses final : public platform::Processes {
 public:
  LinuxProcesses() = default;
  // The source of the program in front; without one nothing is ever in front.
  void SetSource(std::unique_ptr<ForegroundSource> source);
  ForegroundSource* source() { return source_.get(); }

  platform::WindowId GetForegroundWindow() override;
  // The process of a window that is not the message bus's (GetWindowThreadProcessId):
  // the program in front's without asking anyone again, else the source's answer.
  uint32_t WindowProcess(uint32_t window);
  bool SnapshotProcesses(std::vector<platform::ProcessEntry>* processes) override;
  // Reads /proc/PID of that one process only: its executable's link, and for a
  // Windows program its command line, mappings and environment; a sandboxed
  // program's application id. The program in front's application id is added to
  // its names.
  bool FindProcess(uint32_t processId, platform::ProcessEntry* entry) override;
  bool AttachThreadInput(platform::ThreadId attach, platform::ThreadId attachTo,
                         bool attachNow) override;
  bool SetForegroundWindow(platform::WindowId window) override;

 private:
  std::mutex mutex_;
  std::unique_ptr<ForegroundSource> source_;
  ForegroundProgram front_;  // what the last GetForegroundWindow found
};

// The names a process answers to, read from a folder laid out as /proc/PID.
struct ProgramNames {
  std::string file;                 // as a process snapshot names it; "" for none
  std::vector<std::string> others;  // Flatpak or Snap name, steam_app_<id>
};
ProgramNames ProgramNamesAt(const std::string& procFolder);
// The names of a window known without its process (a wlr toplevel): its application id
// (or, without one, its title) as the file name; as other names the id's last part
// after a dot ("org.gnome.Nautilus": "Nautilus") and the title. A linked program name
// matches when it equals one of them, case ignored, as file names are compared.
ProgramNames ApplicationNames(const std::string& appId, const std::string& title);

// True when the executable is the compatibility layer's loader (wine, wine64 and their
// preloaders, whether installed or shipped inside a game launcher's runtime folder).
bool IsWindowsLoader(std::string_view executable);

// The executable's file name a process snapshot gives: the file name of the
// executable, or, for a Windows program run by the loader, the file name of the
// Windows executable. That is the first *.exe file the process maps (`maps` as
// /proc/PID/maps gives it), else the first word of its command line (`commandLine`,
// words separated by NULs) with a launcher's own words ("start /unix", "proton run")
// skipped and ".exe" added when the word has no extension.
std::string ProcessFileName(std::string_view executable, std::string_view commandLine,
                            std::string_view maps = {});

// The application id of a sandbox from a /proc/PID/cgroup text: a Flatpak's
// ("app-flatpak-org.example.App-1234.scope") or a Snap's snap name
// ("snap.firefox.firefox-….scope"); "" for any other process.
std::string SandboxIdFromCgroup(std::string_view cgroup);
// The application name in a Flatpak's .flatpak-info ([Application] name=...).
std::string FlatpakIdFromInfo(std::string_view info);
// steam_app_<id> from a process environment (NUL-separated, SteamAppId or
// STEAM_COMPAT_APP_ID), "" without one.
std::string SteamAppFromEnvironment(std::string_view environment);

// A program that has a window now, for the running-programs list.
struct RunningProgram {
  uint32_t processId = 0;
  std::string name;                 // the name to link (the snapshot's)
  std::vector<std::string> others;  // other names that match too
  std::string appId;                // the desktop's application id (an icon's name)
  std::string title;
};
// The programs with named windows that `source` knows of, one entry per process
// (per application id for windows without one), sorted by name. False when the
// source cannot list windows.
bool ListRunningPrograms(ForegroundSource& source, std::vector<RunningProgram>* programs);
// The same through the source the running service uses (`serviceSource`, the
// "foreground" line of its status file) where that source can list windows, else
// through the one this session offers (asked once, as a tool does); false, with the
// reason, when the desktop gives no list. On KDE Plasma's Wayland only X programs can
// be listed: its windows are shown to KWin scripts alone, and loading one would take
// the service's place.
bool ListProgramsWithWindows(std::vector<RunningProgram>* programs, std::string* why,
                             const std::string& serviceSource = {});
// The source the service that writes its status file under `paths` follows the program
// in front with (the file's "foreground" line); "" without one.
std::string ServiceForegroundSource(const Paths& paths);

}  // namespace q63::linux_backend
