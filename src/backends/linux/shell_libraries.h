// Starting programs and documents, locking the session, and loading libraries.
// Executables start with posix_spawn, documents and addresses with xdg-open; both get
// an argument vector, never a shell command line. A program name the service gives
// with the ".exe" its companions carry elsewhere also finds the program without it
// ("VelmTra.exe" -> "VelmTra", then "velmtra"), and a library named "NAME.dll" also
// finds "NAME.so" and "libname.so" beside it. The companions' Windows names find the
// Linux programs that play their parts (CompanionProgram).
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace q63::linux_backend {

class LinuxShell final : public platform::Shell {
 public:
  int64_t ShellExecute(platform::WindowId owner, const std::u16string& verb,
                       const std::u16string& file, const std::u16string& parameters,
                       const std::u16string& directory, int showCommand) override;
  uint32_t WinExec(const std::u16string& commandLine, int showCommand) override;
  // The session manager's lock: loginctl lock-session.
  bool LockWorkstation() override;
  std::u16string GetModuleFileName() override;
};

class LinuxLibraries final : public platform::Libraries {
 public:
  ~LinuxLibraries() override;
  platform::LibraryHandle LoadLibrary(const std::u16string& path) override;
  platform::ProcAddress GetProcAddress(platform::LibraryHandle library,
                                       std::string_view name) override;
  // Calls an export taking up to four 64-bit integers and returning one.
  int64_t CallProc(platform::ProcAddress proc, std::span<const int64_t> arguments) override;
  bool FreeLibrary(platform::LibraryHandle library) override;

 private:
  std::mutex mutex_;
  std::map<uint32_t, void*> libraries_;
  std::map<uint64_t, uint32_t> procs_;  // address -> library handle
  uint32_t nextHandle_ = 1;
};

// The words of a command line as the desktop splits them: blanks separate, double
// quotes group, a backslash escapes a quote (2n backslashes before a quote give n
// and the quote groups; 2n+1 give n and a literal quote).
std::vector<std::string> SplitCommandLine(const std::string& commandLine);

// The program a name stands for: the file itself when it is executable, a name without
// '/' searched in PATH, else the same without a trailing ".exe" (as written, then in
// lower case). Empty when none is found.
std::string FindProgram(const std::string& name);

// The Linux program standing in for a companion the service starts by its Windows
// name ("DIR/Pellin.exe" -> the on-screen display q63-osd, "DIR/VelmTra.exe" -> the
// tray program q63-tray): looked for in DIR, in
// DIR/../libexec/q63, then in PATH. Empty for another name or when none is found.
std::string CompanionProgram(const std::string& name);

// Starts `argv` (argv[0] a path) in `directory` ("" to keep ours) in a session of its
// own, with default signal handling, reaped when it ends. 0 or an errno value.
int StartProgram(const std::vector<std::string>& argv, const std::string& directory);

}  // namespace q63::linux_backend
