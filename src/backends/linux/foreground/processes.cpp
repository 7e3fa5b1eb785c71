#include "backends/linux/foreground/processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "backends/linux/status_file.h"
#include "backends/linux/tables.h"
#include "platform/text.h"

namespace q63::linux_backend {

using namespace q63::platform;

namespace {

std::string ReadSmallFile(const std::string& path, size_t limit = 65536) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string contents;
  char buffer[4096];
  while (contents.size() < limit) {
    ssize_t n = read(fd, buffer, std::min(sizeof buffer, limit - contents.size()));
    if (n <= 0) break;
    contents.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return contents;
}
std::string_view BaseName(std::string_view path, std::string_view separators) {
  size_t cut = path.find_last_of(separators);
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

bool SameAsciiIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 0x20) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool EndsWithIgnoringCase(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         SameAsciiIgnoringCase(text.substr(text.size() - suffix.size()), suffix);
}

// A file replaced or removed while in use keeps its old path with this mark.
std::string_view WithoutDeletedMark(std::string_view path) {
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.size() > kDeleted.size() && path.substr(path.size() - kDeleted.size()) == kDeleted) {
    path.remove_suffix(kDeleted.size());
  }
  return path;
}

// The file of one line of /proc/PID/maps: what follows its five fields (addresses,
// permissions, offset, device, inode); "" for an anonymous mapping.
std::string_view MappedPath(std::string_view line) {
  size_t at = 0;
  for (int field = 0; field < 5; ++field) {
    at = line.find_first_not_of(' ', at);
    if (at == std::string_view::npos) return {};
    at = line.find(' ', at);
    if (at == std::string_view::npos) return {};
  }
  at = line.find_first_not_of(' ', at);
  return at == std::string_view::npos ? std::string_view{} : line.substr(at);
}

// The first file named *.exe among the whole lines of `maps`, "" when there is none.
// The loader maps the program's image before any library it loads.
std::string_view MappedImage(std::string_view maps) {
  while (!maps.empty()) {
    const size_t end = maps.find('\n');
    if (end == std::string_view::npos) break;  // a cut-off line says nothing
    const std::string_view path = WithoutDeletedMark(MappedPath(maps.substr(0, end)));
    if (path.size() > 5 && path.front() == '/' && EndsWithIgnoringCase(path, ".exe")) return path;
    maps.remove_prefix(end + 1);
  }
  return {};
}

// /proc/PID/maps up to the line of the first *.exe file, or whole: the image comes
// early, and a big program's later mappings run to megabytes.
std::string ReadMapsToImage(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  constexpr size_t kLimit = 4 << 20;
  std::string contents;
  size_t scanned = 0;  // whole lines looked at so far
  char buffer[16384];
  while (contents.size() < kLimit) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    contents.append(buffer, static_cast<size_t>(n));
    const size_t lineEnd = contents.rfind('\n');
    if (lineEnd == std::string::npos || lineEnd < scanned) continue;
    const bool found =
        !MappedImage(std::string_view(contents).substr(scanned, lineEnd + 1 - scanned)).empty();
    scanned = lineEnd + 1;
    if (found) break;
  }
  close(fd);
  contents.resize(scanned);
  return contents;
}

// The words a launcher puts in front of the program it runs, when the loader runs the
// launcher's command line itself: "start [/unix|/wait|...] PROGRAM" and
// "proton run|waitforexitandrun PROGRAM".
size_t LauncherWords(const std::vector<std::string_view>& words, size_t at) {
  const std::string_view first = BaseName(words[at], "\\/");
  size_t next = at + 1;
  if (SameAsciiIgnoringCase(first, "start") || SameAsciiIgnoringCase(first, "start.exe")) {
    static constexpr std::string_view kSwitches[] = {
        "/unix",        "/wait",        "/w",      "/min",     "/max",  "/b",
        "/l",           "/exec",        "/low",    "/normal",  "/high", "/realtime",
        "/abovenormal", "/belownormal", "/shared", "/separate"};
    static constexpr std::string_view kSwitchesWithValue[] = {"/d", "/node", "/affinity"};
    while (next < words.size()) {
      auto is = [&](std::string_view s) { return SameAsciiIgnoringCase(words[next], s); };
      if (std::any_of(std::begin(kSwitches), std::end(kSwitches), is)) {
        next += 1;
      } else if (std::any_of(std::begin(kSwitchesWithValue), std::end(kSwitchesWithValue), is)) {
        next += 2;
      } else {
        break;
      }
    }
    return next - at;
  }
  if (first == "proton" && next < words.size()) {
    for (std::string_view verb : {"run", "waitforexitandrun", "runinprefix", "waitforexit"}) {
      if (words[next] == verb) return 2;
    }
  }
  return 0;
}

}  // namespace

bool IsWindowsLoader(std::string_view executable) {
  const std::string_view name = BaseName(WithoutDeletedMark(executable), "/");
  return name == "wine" || name == "wine64" || name == "wine-preloader" ||
         name == "wine64-preloader";
}

std::string ProcessFileName(std::string_view executable, std::string_view commandLine,
                            std::string_view maps) {
  const std::string_view name = BaseName(WithoutDeletedMark(executable), "/");
  if (!IsWindowsLoader(executable)) return std::string(name);
  if (std::string_view image = MappedImage(maps); !image.empty()) {
    return std::string(BaseName(image, "/"));
  }
  // The command line's words, without the empty ones the loader leaves behind.
  std::vector<std::string_view> words;
  for (size_t at = 0; at < commandLine.size();) {
    size_t end = commandLine.find('\0', at);
    if (end == std::string_view::npos) end = commandLine.size();
    if (end > at) words.push_back(commandLine.substr(at, end - at));
    at = end + 1;
  }
  size_t at = 0;
  while (at < words.size()) {
    const size_t skip = LauncherWords(words, at);
    if (skip == 0 || at + skip >= words.size()) break;  // a launcher alone is itself
    at += skip;
  }
  if (at >= words.size()) return std::string(name);
  std::string program(BaseName(words[at], "\\/"));
  if (program.empty()) return std::string(name);
  // As the system starts "game" as game.exe.
  if (program.find('.') == std::string::npos) program += ".exe";
  return program;
}

namespace {

// An application id as sandboxes write them: letters, digits, '.', '_' and '-'.
bool IsApplicationId(std::string_view id) {
  if (id.empty() || id.size() > 255) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

std::string SandboxIdFromCgroup(std::string_view cgroup) {
  while (!cgroup.empty()) {
    size_t end = cgroup.find('\n');
    const std::string_view line = cgroup.substr(0, end);
    cgroup = end == std::string_view::npos ? std::string_view{} : cgroup.substr(end + 1);
    std::string_view unit = BaseName(line, "/");
    // app-flatpak-ID-NUMBER.scope
    if (StartsWith(unit, "app-flatpak-") && EndsWith(unit, ".scope")) {
      unit.remove_prefix(12);
      unit.remove_suffix(6);
      const size_t dash = unit.rfind('-');
      if (dash == std::string_view::npos || dash + 1 == unit.size()) continue;
      const std::string_view number = unit.substr(dash + 1);
      if (!std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        continue;
      }
      unit = unit.substr(0, dash);
      if (IsApplicationId(unit)) return std::string(unit);
      continue;
    }
    // snap.NAME.APP-UUID.scope, snap.NAME.APP.service
    if (StartsWith(unit, "snap.")) {
      unit.remove_prefix(5);
      const std::string_view name = unit.substr(0, unit.find('.'));
      if (name.size() < unit.size() && IsApplicationId(name)) return std::string(name);
    }
  }
  return {};
}

std::string FlatpakIdFromInfo(std::string_view info) {
  bool inApplication = false;
  while (!info.empty()) {
    size_t end = info.find('\n');
    std::string_view line = info.substr(0, end);
    info = end == std::string_view::npos ? std::string_view{} : info.substr(end + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (StartsWith(line, "[")) {
      inApplication = line == "[Application]";
    } else if (inApplication && StartsWith(line, "name=")) {
      const std::string_view id = line.substr(5);
      return IsApplicationId(id) ? std::string(id) : std::string();
    }
  }
  return {};
}

std::string SteamAppFromEnvironment(std::string_view environment) {
  for (std::string_view key : {"SteamAppId=", "STEAM_COMPAT_APP_ID=", "SteamGameId="}) {
    size_t at = 0;
    while (at < environment.size()) {
      size_t end = environment.find('\0', at);
      if (end == std::string_view::npos) end = environment.size();
      const std::string_view entry = environment.substr(at, end - at);
      at = end + 1;
      if (!StartsWith(entry, key)) continue;
      const std::string_view id = entry.substr(key.size());
      if (id.empty() || id.size() > 12 || id == "0" ||
          !std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        continue;
      }
      return "steam_app_" + std::string(id);
    }
  }
  return {};
}

namespace {

// The file name a snapshot gives for /proc/PID (`base`); "" for a process that has
// ended or has no name. `loader` says whether the Windows loader runs it.
std::string ProcessNameAt(const std::string& base, bool* loader = nullptr) {
  char target[4096];
  ssize_t n = readlink((base + "/exe").c_str(), target, sizeof target - 1);
  std::string name;
  if (loader) *loader = false;
  if (n > 0) {
    const std::string_view executable(target, static_cast<size_t>(n));
    // Only a Windows program's name needs more than the link.
    if (IsWindowsLoader(executable)) {
      if (loader) *loader = true;
      name = ProcessFileName(executable, ReadSmallFile(base + "/cmdline"),
                             ReadMapsToImage(base + "/maps"));
    } else {
      name = ProcessFileName(executable, {});
    }
  } else {
    // Kernel threads and other users' processes: the short name the kernel keeps.
    name = ReadSmallFile(base + "/comm");
    while (!name.empty() && name.back() == '\n') name.pop_back();
  }
  return name;
}

void AddName(std::vector<std::string>* names, const std::string& file, std::string name) {
  if (name.empty() || name == file) return;
  if (std::find(names->begin(), names->end(), name) != names->end()) return;
  names->push_back(std::move(name));
}

}  // namespace

ProgramNames ProgramNamesAt(const std::string& base) {
  ProgramNames names;
  bool loader = false;
  names.file = ProcessNameAt(base, &loader);
  if (names.file.empty()) return names;
  std::string sandbox = SandboxIdFromCgroup(ReadSmallFile(base + "/cgroup"));
  if (sandbox.empty()) sandbox = FlatpakIdFromInfo(ReadSmallFile(base + "/root/.flatpak-info"));
  AddName(&names.others, names.file, sandbox);
  // A game under the compatibility layer as its store's window class names it.
  if (loader) {
    AddName(&names.others, names.file,
            SteamAppFromEnvironment(ReadSmallFile(base + "/environ", 1 << 20)));
  }
  return names;
}

uint32_t ApplicationOnlyProcess(const std::string& appId, const std::string& title) {
  // FNV-1a over the name, folded into the 2^30 ids from kApplicationOnlyProcesses on.
  uint32_t hash = 2166136261u;
  for (unsigned char c : appId.empty() ? title : appId) hash = (hash ^ c) * 16777619u;
  return kApplicationOnlyProcesses | (hash & (kApplicationOnlyProcesses - 1));
}

ProgramNames ApplicationNames(const std::string& appId, const std::string& title) {
  ProgramNames names;
  names.file = appId.empty() ? title : appId;
  if (names.file.empty()) return names;
  // A reverse-domain id ("org.gnome.Nautilus") also by its last part, which is
  // usually the program's own name.
  const size_t dot = appId.rfind('.');
  if (dot != std::string::npos && dot > 0 && dot + 1 < appId.size()) {
    AddName(&names.others, names.file, appId.substr(dot + 1));
  }
  AddName(&names.others, names.file, title);
  return names;
}

// ------------------------------------------------------------------ processes

void LinuxProcesses::SetSource(std::unique_ptr<ForegroundSource> source) {
  std::lock_guard lock(mutex_);
  source_ = std::move(source);
  front_ = {};
}

WindowId LinuxProcesses::GetForegroundWindow() {
  std::lock_guard lock(mutex_);
  ForegroundProgram program;
  if (!source_ || !source_->Current(&program) || program.window == 0 ||
      program.window > 0x1FFFFFFF) {
    front_ = {};
    return {};
  }
  front_ = std::move(program);
  return WindowId{front_.window};
}

uint32_t LinuxProcesses::WindowProcess(uint32_t window) {
  std::lock_guard lock(mutex_);
  if (window == 0) return 0;
  if (window == front_.window) {
    if (front_.processId != 0) return front_.processId;
    return front_.appId.empty() && front_.title.empty()
               ? 0
               : ApplicationOnlyProcess(front_.appId, front_.title);
  }
  return source_ ? source_->ProcessOf(window) : 0;
}

bool LinuxProcesses::SnapshotProcesses(std::vector<ProcessEntry>* processes) {
  processes->clear();
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return false;
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    unsigned long pid = std::strtoul(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || pid == 0 || pid > 0x7FFFFFFF) continue;
    std::string name = ProcessNameAt(std::string("/proc/") + entry->d_name);
    if (name.empty()) continue;
    processes->push_back(ProcessEntry{static_cast<uint32_t>(pid), text::FromUtf8(name), {}});
  }
  closedir(proc);
  return true;
}

bool LinuxProcesses::FindProcess(uint32_t processId, ProcessEntry* entry) {
  ForegroundProgram front;
  {
    std::lock_guard lock(mutex_);
    if (front_.window != 0 && (processId == front_.processId ||
                               (front_.processId == 0 &&
                                processId == ApplicationOnlyProcess(front_.appId, front_.title)))) {
      front = front_;
    }
  }
  if (processId >= kApplicationOnlyProcesses && processId <= 0x7FFFFFFF) {
    // Known by its application id and title alone.
    ProgramNames names = ApplicationNames(front.appId, front.title);
    if (names.file.empty()) return false;
    *entry = ProcessEntry{processId, text::FromUtf8(names.file), {}};
    for (const std::string& other : names.others)
      entry->otherNames.push_back(text::FromUtf8(other));
    return true;
  }
  // The snapshot lists no process 0 and none without a name.
  if (processId == 0 || processId > 0x7FFFFFFF) return false;
  ProgramNames names = ProgramNamesAt("/proc/" + std::to_string(processId));
  if (names.file.empty()) return false;
  AddName(&names.others, names.file, front.appId);
  *entry = ProcessEntry{processId, text::FromUtf8(names.file), {}};
  for (const std::string& other : names.others) entry->otherNames.push_back(text::FromUtf8(other));
  return true;
}

bool LinuxProcesses::AttachThreadInput(ThreadId attach, ThreadId attachTo, bool) {
  // The display keeps no per-thread input state to share; there is nothing to join.
  return attach && attachTo && attach != attachTo;
}

bool LinuxProcesses::SetForegroundWindow(WindowId window) {
  // The bus's windows have no surface on the display.
  if (!window || IsBusWindow(window.value)) return false;
  std::lock_guard lock(mutex_);
  return source_ && source_->Activate(window.value);
}

bool ListRunningPrograms(ForegroundSource& source, std::vector<RunningProgram>* programs) {
  programs->clear();
  std::vector<ForegroundProgram> windows;
  if (!source.Windows(&windows)) return false;
  std::map<std::string, RunningProgram> byKey;
  for (const ForegroundProgram& w : windows) {
    if (w.title.empty() && w.appId.empty()) continue;  // no name the desktop shows
    RunningProgram program;
    std::string key;
    if (w.processId != 0) {
      ProgramNames names = ProgramNamesAt("/proc/" + std::to_string(w.processId));
      if (names.file.empty()) continue;  // ended meanwhile
      key = "p" + std::to_string(w.processId);
      program.processId = w.processId;
      program.name = std::move(names.file);
      program.others = std::move(names.others);
      AddName(&program.others, program.name, w.appId);
    } else {
      // Known by its application id and title alone, as the application watch knows it.
      if (w.appId.empty()) continue;
      key = "a" + w.appId;
      ProgramNames names = ApplicationNames(w.appId, {});
      program.name = std::move(names.file);
      program.others = std::move(names.others);
    }
    program.appId = w.appId;
    program.title = w.title;
    byKey.emplace(key, std::move(program));  // the first window names a process
  }
  for (auto& [key, program] : byKey) programs->push_back(std::move(program));
  std::sort(programs->begin(), programs->end(),
            [](const RunningProgram& a, const RunningProgram& b) {
              return a.name != b.name ? a.name < b.name : a.processId < b.processId;
            });
  return true;
}

std::string ServiceForegroundSource(const Paths& paths) {
  const auto status = StatusFile::Read(paths.StatusFile());
  const auto it = status.find("foreground");
  return it == status.end() ? std::string() : it->second;
}

bool ListProgramsWithWindows(std::vector<RunningProgram>* programs, std::string* why,
                             const std::string& serviceSource) {
  programs->clear();
  SessionEnvironment session = SessionEnvironment::FromProcess();
  // The windows the service's own source sees, where that source can list them; the
  // KWin script cannot (and loading a second one would take the service's place).
  const std::string used = ForegroundSourceShortName(serviceSource);
  const bool followService = session.forced.empty() && !used.empty() && used != "kwin";
  if (followService) session.forced = used;
  if (session.Wayland() && session.DesktopIs("KDE")) session.currentDesktop.clear();
  ForegroundChoice choice = PickForegroundSource(session, nullptr, platform::NoLog());
  if (!choice.source && followService) {
    session.forced.clear();
    choice = PickForegroundSource(session, nullptr, platform::NoLog());
  }
  if (!choice.source) {
    *why = "cannot list the desktop's windows: " + choice.status;
    return false;
  }
  if (!ListRunningPrograms(*choice.source, programs)) {
    *why = choice.source->Name() + " gives no list of windows";
    return false;
  }
  return true;
}

}  // namespace q63::linux_backend
