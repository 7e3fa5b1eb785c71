/*
 * Settles where the backend's folders are and makes them private. Resolve works on strings and the
 * environment without creating anything; Prepare then creates the chosen folders through
 * MakePrivateDirectory. IsValidDeviceName holds device names to a form that stays a single path
 * component.
 */
#include "backends/linux/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace q63::linux_backend {

namespace {

// Unset, empty and relative values all count as missing. Closing slashes go, so "/run/user/1000//"
// gives "/run/user/1000", while "/" stays.
std::optional<std::string> AbsoluteEnv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  std::string path = value;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::optional<std::string> HomeDirectory() {
  if (auto home = AbsoluteEnv("HOME")) return home;
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir && pw->pw_dir[0] == '/') {
    return std::string(pw->pw_dir);
  }
  return std::nullopt;
}

bool MakeParents(const std::string& path, std::string* error) {
  // Starts past the root slash: for /a/b/c it makes /a and /a/b and leaves /a/b/c to the caller.
  for (size_t pos = 1; pos < path.size(); ++pos) {
    if (path[pos] != '/') continue;
    std::string part = path.substr(0, pos);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      *error = "cannot create " + part + ": " + std::strerror(errno);
      return false;
    }
  }
  return true;
}

}  // namespace

bool MakePrivateDirectory(const std::string& path, std::string* error) {
  if (!MakeParents(path, error)) return false;
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    *error = "cannot create " + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  // lstat looks at the entry itself, so a symbolic link fails the folder test even when it leads
  // to a folder.
  if (lstat(path.c_str(), &st) != 0) {
    *error = "cannot examine " + path + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    *error = path + " is not a folder";
    return false;
  }
  if (st.st_uid != getuid()) {
    *error = path + " belongs to another user";
    return false;
  }
  // 0755 & 077 is 055, so the mode is narrowed; 0700 gives 0 and needs no change.
  if ((st.st_mode & 077) != 0 && chmod(path.c_str(), 0700) != 0) {
    *error = "cannot make " + path + " private: " + std::strerror(errno);
    return false;
  }
  return true;
}

bool Paths::Resolve(const std::optional<std::string>& home, Paths* out, std::string* error) {
  Paths p;
  std::optional<std::string> base = home;
  if (!base) {
    // An empty Q63_HOME counts as unset, but an empty home from the caller is refused below.
    if (const char* value = std::getenv("Q63_HOME"); value != nullptr && value[0] != '\0') {
      base = value;
    }
  }
  if (base) {
    if (base->empty() || (*base)[0] != '/') {
      *error = "Q63_HOME must be an absolute path";
      return false;
    }
    while (base->size() > 1 && base->back() == '/') base->pop_back();
    p.runtimeDir = *base + "/run";
    p.configDir = *base + "/config";
  } else {
    if (auto runtime = AbsoluteEnv("XDG_RUNTIME_DIR")) {
      p.runtimeDir = *runtime + "/q63";
    } else {
      p.runtimeDir = "/tmp/q63-" + std::to_string(getuid());
    }
    if (auto config = AbsoluteEnv("XDG_CONFIG_HOME")) {
      p.configDir = *config + "/q63";
    } else if (auto userHome = HomeDirectory()) {
      p.configDir = *userHome + "/.config/q63";
    } else {
      *error = "neither XDG_CONFIG_HOME nor HOME names a folder for the settings";
      return false;
    }
  }
  p.busDir = p.runtimeDir + "/bus";
  p.devicesDir = p.runtimeDir + "/devices";
  p.locksDir = p.runtimeDir + "/locks";
  // The longest socket names: a window "bus/w<8 hex>" and the driver set up as
  // "devices/.VELQ63.<pid>". Unix sockets take at most 107 bytes of path.
  const size_t longest = std::max(p.busDir.size() + 10, p.devicesDir.size() + 19);
  // The 10 is "/w" plus eight digits; the 19 is "/.VELQ63." plus a process id of up to ten digits.
  // With "/devices" that makes 27 bytes, so runtimeDir can have 80.
  if (longest > kMaxSocketPath) {
    *error = "the folder " + p.runtimeDir + " is too long for sockets: their paths would be " +
             std::to_string(longest) + " bytes, over the " + std::to_string(kMaxSocketPath) +
             " that Unix sockets allow (shorten " +
             (base ? std::string("Q63_HOME") : std::string("XDG_RUNTIME_DIR")) + " by " +
             std::to_string(longest - kMaxSocketPath) + " characters)";
    return false;
  }
  *out = p;
  return true;
}

bool Paths::Prepare(std::string* error) const {
  // runtimeDir comes before its subfolders because they would create it as a mere parent, without
  // the owner and mode checks.
  for (const std::string* dir : {&runtimeDir, &busDir, &devicesDir, &locksDir, &configDir}) {
    if (!MakePrivateDirectory(*dir, error)) return false;
  }
  return true;
}

bool IsValidDeviceName(const std::string& name) {
  // With a leading dot refused, a name cannot be "..", nor match the hidden name under which
  // MouseServer sets up its socket.
  if (name.empty() || name.size() > 64 || name[0] == '.') return false;
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace q63::linux_backend
