/*
 * Starts programs and opens documents as child processes, and loads shared libraries whose exports
 * are called by address. A requested name goes through FindProgram, and the argument vector built
 * from the result goes to StartProgram, whose errno value ShellExecute and WinExec turn into
 * Windows result codes. The library class keeps two maps under one mutex, from handle to dlopen
 * pointer and from export address to handle. An address must therefore be looked up with
 * GetProcAddress before CallProc accepts it, and it stops being accepted once its library is
 * freed.
 */
#include "backends/linux/shell_libraries.h"

#include <dlfcn.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>
#include <utility>

#include "platform/text.h"

// Handed to posix_spawn so that a started program inherits this process's environment.
extern char** environ;

namespace q63::linux_backend {

using namespace q63::platform;

namespace {

// ShellExecuteW's results.
constexpr int64_t kStarted = 42;
// Windows callers take a result above 32 as success, so the failure codes stay below that while
// kStarted (42) and kWinExecStarted (33) lie above it.
constexpr int64_t SE_ERR_FNF = 2;
constexpr int64_t SE_ERR_ACCESSDENIED = 5;
constexpr int64_t SE_ERR_OOM = 8;
constexpr int64_t SE_ERR_NOASSOC = 31;
// WinExec's.
constexpr uint32_t kWinExecStarted = 33;

// Directories usually carry execute permission as well, so the regular-file test keeps them from
// being taken for programs.
bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

// Only `text` is folded, so `tail` must be given in lower case.
bool EndsWithIgnoreCase(const std::string& text, const std::string& tail) {
  if (text.size() < tail.size()) return false;
  for (size_t i = 0; i < tail.size(); ++i) {
    char a = text[text.size() - tail.size() + i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != tail[i]) return false;
  }
  return true;
}

// Folds ASCII letters only; the bytes of longer UTF-8 characters pass through unchanged.
std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// A name with a slash is checked as it stands and never searched for. Empty PATH entries are
// skipped, so they do not mean the current directory as they do in a shell. The built-in list
// serves only when PATH is unset; a PATH set to nothing finds nothing.
std::string SearchPath(const std::string& name) {
  if (name.empty()) return {};
  if (name.find('/') != std::string::npos) return IsExecutableFile(name) ? name : std::string();
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  for (;;) {
    size_t end = dirs.find(':', start);
    std::string dir =
        dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!dir.empty()) {
      std::string candidate = dir + "/" + name;
      if (IsExecutableFile(candidate)) return candidate;
    }
    if (end == std::string::npos) return {};
    start = end + 1;
  }
}

// Replaces the last path component's text with `name`.
std::string WithFileName(const std::string& path, const std::string& name) {
  size_t cut = path.find_last_of('/');
  return cut == std::string::npos ? name : path.substr(0, cut + 1) + name;
}

std::string FileNameOf(const std::string& path) {
  size_t cut = path.find_last_of('/');
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

}  // namespace

// A word begins at any non-blank, so a lone pair of quotes yields an empty word: a "b c" "" gives
// three words, the last one empty. A quote left open runs to the end of the line.
std::vector<std::string> SplitCommandLine(const std::string& line) {
  std::vector<std::string> words;
  size_t i = 0;
  const size_t n = line.size();
  for (;;) {
    while (i < n && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= n) break;
    std::string word;
    bool quoted = false;
    while (i < n && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      if (line[i] == '\\') {
        size_t slashes = 0;
        while (i < n && line[i] == '\\') {
          ++slashes;
          ++i;
        }
        if (i < n && line[i] == '"') {
          // Three backslashes before a quote give one backslash and a literal quote. Four give two
          // and leave the quote unread, so the next pass opens or closes a group with it.
          word.append(slashes / 2, '\\');
          if (slashes % 2 == 1) {
            word.push_back('"');
            ++i;
          }
        } else {
          // Backslashes that no quote follows are plain text, so C:\dir\file keeps both of its
          // own.
          word.append(slashes, '\\');
        }
      } else if (line[i] == '"') {
        // "" inside a quoted part is one literal quote.
        if (quoted && i + 1 < n && line[i + 1] == '"') {
          // The group stays open afterwards: "a""b c" is the single word a"b c.
          word.push_back('"');
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        word.push_back(line[i++]);
      }
    }
    words.push_back(std::move(word));
  }
  return words;
}

std::string CompanionProgram(const std::string& name) {
  // The companions the service starts by their Windows names, and the programs that
  // play their parts here.
  static constexpr std::pair<const char*, const char*> kCompanions[] = {
      {"pellin.exe", "q63-osd"},
      {"velmtra.exe", "q63-tray"},
  };
  // The file name is lowered before the comparison, so the names in the table must be in lower
  // case.
  const std::string file = Lower(FileNameOf(name));
  for (const auto& [windowsName, program] : kCompanions) {
    if (file != windowsName) continue;
    const size_t cut = name.find_last_of('/');
    const std::string dir = cut == std::string::npos ? std::string() : name.substr(0, cut);
    // A bare name leaves `dir` empty and goes straight to the PATH search.
    if (!dir.empty()) {
      // Beside the service (the build tree, or an install's bin/), or in the install's
      // libexec/q63/.
      for (const std::string& candidate :
           {dir + "/" + program, dir + "/../libexec/q63/" + program}) {
        if (IsExecutableFile(candidate)) return candidate;
      }
    }
    return SearchPath(program);
  }
  return {};
}

std::string FindProgram(const std::string& name) {
  if (std::string found = SearchPath(name); !found.empty()) return found;
  if (std::string found = CompanionProgram(name); !found.empty()) return found;
  if (!EndsWithIgnoreCase(name, ".exe")) return {};
  const std::string stem = name.substr(0, name.size() - 4);
  if (std::string found = SearchPath(stem); !found.empty()) return found;
  // Only the last component is lowered, because folder names are case-sensitive here:
  // "Dir/Foo.exe" tries "Dir/Foo", then "Dir/foo".
  return SearchPath(WithFileName(stem, Lower(FileNameOf(stem))));
}

int StartProgram(const std::vector<std::string>& argv, const std::string& directory) {
  if (argv.empty()) return EINVAL;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  if (!directory.empty()) posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
  // The program gets no blocked signals from our threads and lives in its own session,
  // so it outlives the service.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // Signals ignored in this process would stay ignored across exec, unlike handled ones, so these
  // are put back to their defaults by name.
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  // The mask and the default set take effect only when their flags are given.
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
  std::vector<char*> args;
  // The pointers refer to the strings in `argv`, which must stay unchanged until posix_spawn
  // returns; the list has to end with a null pointer.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn returns the error number itself instead of setting errno, and it does not search
  // PATH, so callers resolve argv[0] first.
  int rc = posix_spawn(&pid, argv[0].c_str(), &actions, &attributes, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) return rc;
  // Nobody waits for the program; this reaps it when it ends.
  try {
    // One detached thread per program sits in waitpid; an ended child that nobody waits for would
    // remain a zombie while this process runs.
    std::thread([pid] {
      // Signals go to the threads that ask for them, never here.
      sigset_t all;
      sigfillset(&all);
      pthread_sigmask(SIG_BLOCK, &all, nullptr);
      int status;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (...) {
  }
  // The program is already running here, so the result is success whether or not the waiting
  // thread could be made.
  return 0;
}

// ------------------------------------------------------------------ shell

int64_t LinuxShell::ShellExecute(WindowId, const std::u16string& verb, const std::u16string& file,
                                 const std::u16string& parameters, const std::u16string& directory,
                                 int) {
  // An empty verb counts as "open"; another one, such as "print", is refused before the file is
  // looked at.
  if (!verb.empty() && !text::EqualsIgnoreCase(verb, u"open")) return SE_ERR_NOASSOC;
  const std::string target = text::ToUtf8(file);
  if (target.empty()) return SE_ERR_FNF;
  const std::string dir = text::ToUtf8(directory);
  std::vector<std::string> argv;
  if (std::string program = FindProgram(target); !program.empty()) {
    argv.push_back(program);
    // Parameters reach programs only; a document or address is handed to the opener alone.
    for (std::string& word : SplitCommandLine(text::ToUtf8(parameters))) argv.push_back(word);
  } else if (Exists(target) || target.find("://") != std::string::npos) {
    // A document, folder or address: the desktop's preferred application opens it.
    std::string opener = SearchPath("xdg-open");
    if (opener.empty()) return SE_ERR_NOASSOC;
    argv = {opener, target};
  } else {
    return SE_ERR_FNF;
  }
  int rc = StartProgram(argv, dir);
  if (rc == 0) return kStarted;
  if (rc == ENOENT || rc == ENOTDIR) return SE_ERR_FNF;
  if (rc == EACCES || rc == EPERM) return SE_ERR_ACCESSDENIED;
  // Errors without a code of their own are reported as lack of memory, which callers still see as
  // a failure.
  return SE_ERR_OOM;
}

uint32_t LinuxShell::WinExec(const std::u16string& commandLine, int) {
  // The first word names the program, so a path with blanks needs quotes: /opt/my app/run would
  // look for /opt/my.
  std::vector<std::string> argv = SplitCommandLine(text::ToUtf8(commandLine));
  if (argv.empty()) return ERROR_FILE_NOT_FOUND;
  std::string program = FindProgram(argv[0]);
  if (program.empty()) return ERROR_FILE_NOT_FOUND;
  argv[0] = program;
  int rc = StartProgram(argv, {});
  if (rc == 0) return kWinExecStarted;
  return rc == ENOENT ? ERROR_FILE_NOT_FOUND : 0;
}

bool LinuxShell::LockWorkstation() {
  std::string loginctl = SearchPath("loginctl");
  if (loginctl.empty()) return false;
  // True means that loginctl was started, not that the session is locked: its exit status is not
  // passed back.
  return StartProgram({loginctl, "lock-session"}, {}) == 0;
}

std::u16string LinuxShell::GetModuleFileName() {
  char path[4096];
  // readlink writes no terminating null, so the text's length comes from its result.
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return {};
  return text::FromUtf8(std::string_view(path, static_cast<size_t>(n)));
}

// ------------------------------------------------------------------ libraries

LinuxLibraries::~LinuxLibraries() {
  for (auto& [handle, library] : libraries_) dlclose(library);
}

LibraryHandle LinuxLibraries::LoadLibrary(const std::u16string& path) {
  const std::string name = text::ToUtf8(path);
  if (name.empty()) return {};
  // Tried in order until one loads: "DIR/Foo.dll" is followed by "DIR/Foo.so" and "DIR/libfoo.so".
  // A file that exists but fails to load also falls through to the next.
  std::vector<std::string> candidates{name};
  if (EndsWithIgnoreCase(name, ".dll")) {
    const std::string stem = name.substr(0, name.size() - 4);
    candidates.push_back(stem + ".so");
    candidates.push_back(WithFileName(stem, "lib" + Lower(FileNameOf(stem)) + ".so"));
  }
  for (const std::string& candidate : candidates) {
    // A name with a folder is taken as it is; a bare name goes the loader's search.
    if (candidate.find('/') != std::string::npos && !Exists(candidate)) continue;
    void* library = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) continue;
    std::lock_guard lock(mutex_);
    // Loading the same library twice gives two handles, each with its own dlopen reference, so
    // each needs its own FreeLibrary.
    uint32_t handle = nextHandle_++;
    libraries_[handle] = library;
    return LibraryHandle{handle};
  }
  return {};
}

ProcAddress LinuxLibraries::GetProcAddress(LibraryHandle library, std::string_view name) {
  std::lock_guard lock(mutex_);
  auto it = libraries_.find(library.value);
  if (it == libraries_.end()) return {};
  // dlsym needs a null-terminated name, which a string_view does not promise, hence the copy.
  void* address = dlsym(it->second, std::string(name).c_str());
  if (address == nullptr) return {};
  const auto value = reinterpret_cast<uint64_t>(address);
  // Ties the address to this handle for CallProc's check; a later lookup of the same address
  // through another handle ties it to that one.
  procs_[value] = library.value;
  return ProcAddress{value};
}

int64_t LinuxLibraries::CallProc(ProcAddress proc, std::span<const int64_t> a) {
  {
    // Only an export of a library still loaded is ever called.
    std::lock_guard lock(mutex_);
    auto it = procs_.find(proc.value);
    // A refused call gives 0, which the caller cannot tell from an export that returned 0.
    if (it == procs_.end() || !libraries_.count(it->second) || a.size() > 4) return 0;
  }
  // The mutex is released before the call, so an export may run long or come back into this class.
  // The library must not be freed until the call returns.
  void* address = reinterpret_cast<void*>(proc.value);
  switch (a.size()) {
    case 0:
      return reinterpret_cast<int64_t (*)()>(address)();
    case 1:
      return reinterpret_cast<int64_t (*)(int64_t)>(address)(a[0]);
    case 2:
      return reinterpret_cast<int64_t (*)(int64_t, int64_t)>(address)(a[0], a[1]);
    case 3:
      return reinterpret_cast<int64_t (*)(int64_t, int64_t, int64_t)>(address)(a[0], a[1], a[2]);
    // Four arguments: larger counts were refused above.
    default:
      return reinterpret_cast<int64_t (*)(int64_t, int64_t, int64_t, int64_t)>(address)(a[0], a[1],
                                                                                        a[2], a[3]);
  }
}

bool LinuxLibraries::FreeLibrary(LibraryHandle library) {
  std::lock_guard lock(mutex_);
  auto it = libraries_.find(library.value);
  if (it == libraries_.end()) return false;
  dlclose(it->second);
  libraries_.erase(it);
  // Entries left behind would fail CallProc's handle check anyway, but they would pile up as
  // libraries come and go.
  std::erase_if(procs_, [&](const auto& p) { return p.second == library.value; });
  return true;
}

}  // namespace q63::linux_backend
