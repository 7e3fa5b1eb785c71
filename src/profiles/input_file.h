// Reading a settings file that a person names (a profile text, a registry export):
// only a plain file, and only up to a size no settings file comes near, so that a
// folder, a device such as /dev/zero or a pipe is refused with a message instead of
// being read without end.
#pragma once

#include <cstddef>
#include <string>

namespace q63::profiles {

// The largest profile text read: 16 MB (the text of 100 profiles whose every byte
// needs a raw patch is about 12 MB).
inline constexpr size_t kProfileTextLimit = size_t{16} << 20;
// The largest registry export read: 48 MB. The registry editor writes UTF-16 and
// three characters and a bit per byte, so that an export of 100 profiles (58,472
// bytes each) and the configuration record is about 37 MB.
inline constexpr size_t kRegFileLimit = size_t{48} << 20;

// Reads the file at `path` whole into *bytes. False, with "PATH: cannot read it (why)"
// in *error, for a file that is missing or unreadable, is not a plain file (a folder,
// a device, a pipe), holds more than `limit` bytes, or changes size while it is read.
bool ReadSettingsFile(const std::string& path, size_t limit, std::string* bytes,
                      std::string* error);

}  // namespace q63::profiles
