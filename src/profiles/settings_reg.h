// The settings as a Windows registry export of the settings key (".reg"), so that
// a user moving from Windows keeps the profiles: exported from a snapshot, and
// imported into one.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "profiles/profile_text.h"
#include "profiles/settings_snapshot.h"

namespace q63::profiles {

// Every value of the snapshot under HKEY_CURRENT_USER\SOFTWARE\Velmora\GamingDevice\Q63,
// in UTF-16LE with a byte-order mark as the registry editor writes it, or in UTF-8.
// With `fallback` (the fallback profile's index, kNoFallbackProfile for none) and
// settings that have profiles, the file also holds the key that keeps it apart from
// the settings records, ...\Q63Extras, with its "FallbackProfile" (a REG_DWORD; an
// index that names no profile is written as none).
std::vector<uint8_t> WriteSettingsReg(const SettingsSnapshot& snapshot, bool utf16 = true,
                                      std::optional<uint32_t> fallback = std::nullopt);

// Takes the values of the settings key from a registry export (UTF-16LE with its
// mark, or UTF-8) into `snapshot`: each replaces the value of its name, except
// "DevicePlug", which only the running service writes. Values of names the settings
// do not know are kept as they are (other programs may read them), but none larger
// than the largest record (the configuration record, 156,412 bytes). Values under
// other keys are not taken.
//
// With the file's configuration record, the file's profiles replace the profiles
// (Replace: profile records that the imported configuration no longer names are
// removed), or (Merge) the profiles of the snapshot that the file does not name (by
// name, ignoring letter case) are kept after the file's, each with its record, under
// a new record value when the file uses its old one. Without "currentprofile" in the
// file the current profile stays the profile of its name (the first one when the
// file has none of that name).
//
//
// The fallback profile, when the file has "FallbackProfile" under ...\Q63Extras (a
// REG_DWORD naming one of the imported profiles, or 0xFFFFFFFF for none), goes to
// *fallback; a file without it (one written before it travelled) leaves *fallback as
// it was, and the caller keeps the fallback profile by name.
//
// On a fault: false, `snapshot` unchanged, *error "FILE:LINE: what is wrong" (the line
// of the value at fault) or "FILE: ..." for a fault of the whole file.
bool ReadSettingsReg(std::span<const uint8_t> bytes, std::string_view fileName,
                     SettingsSnapshot* snapshot, std::string* error,
                     TextImport mode = TextImport::Replace,
                     std::optional<uint32_t>* fallback = nullptr);
// The same for the file at `path`.
bool ReadSettingsRegFile(const std::string& path, SettingsSnapshot* snapshot, std::string* error,
                         TextImport mode = TextImport::Replace,
                         std::optional<uint32_t>* fallback = nullptr);

}  // namespace q63::profiles
