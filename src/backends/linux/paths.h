// Where the Linux backend keeps its files. Everything can be moved under one folder
// with the environment variable Q63_HOME (tests run isolated that way):
//
//   runtime  $XDG_RUNTIME_DIR/q63         or $Q63_HOME/run
//     bus/       one socket per window, named w<id in hex>
//     devices/   one socket per driver device, named as the device (VELQ63)
//     locks/     lock files of the named mutexes
//     windows    the table of windows (id, process, thread, class, title)
//     messages   the table of registered window messages
//     status     what the running service chose at start (input path, foreground
//                source), for q63ctl status and doctor
//   config   $XDG_CONFIG_HOME/q63           or $Q63_HOME/config
//     registry.sqlite   the settings store (HKEY_CURRENT_USER)
//
// Every folder of ours is made private (mode 0700) and must belong to the user.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace q63::linux_backend {

// The longest path a Unix socket can have (sun_path less its terminating zero).
inline constexpr size_t kMaxSocketPath = 107;

struct Paths {
  std::string runtimeDir;
  std::string busDir;
  std::string devicesDir;
  std::string locksDir;
  std::string configDir;

  std::string WindowTable() const { return runtimeDir + "/windows"; }
  std::string MessageTable() const { return runtimeDir + "/messages"; }
  std::string StatusFile() const { return runtimeDir + "/status"; }
  std::string RegistryDatabase() const { return configDir + "/registry.sqlite"; }
  std::string DeviceSocket(const std::string& name) const { return devicesDir + "/" + name; }

  // The folders for `home` when given, else for Q63_HOME when set, else the XDG
  // folders (with the usual fall-backs). False, with the reason, when no absolute
  // folder can be found or the sockets' paths would be too long.
  static bool Resolve(const std::optional<std::string>& home, Paths* out, std::string* error);
  // Creates the folders and makes them private. False, with the reason, when one
  // cannot be made, is not a folder, or belongs to another user.
  bool Prepare(std::string* error) const;
};

// Makes `path` and its missing parents; the last folder is made private (0700) and
// must be a real folder owned by the calling user.
bool MakePrivateDirectory(const std::string& path, std::string* error);

// A device name as it may appear after "\\.\": letters, digits, '_', '-' and '.',
// not starting with '.', at most 64 characters. Anything else could leave the
// devices folder.
bool IsValidDeviceName(const std::string& name);

}  // namespace q63::linux_backend
