// The settings as a Windows registry export of the settings key (".reg"), so that
// a user moving from Windows keeps the profiles: exported from a snapshot, and
// imported into one.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "profiles/settings_snapshot.h"

namespace q63::profiles {

// Every value of the snapshot under HKEY_CURRENT_USER\SOFTWARE\Velmora\GamingDevice\Q63,
// in UTF-16LE with a byte-order mark as the registry editor writes it, or in UTF-8.
std::vector<uint8_t> WriteSettingsReg(const SettingsSnapshot& snapshot, bool utf16 = true);

// Takes the values of the settings key from a registry export (UTF-16LE with its
// mark, or UTF-8) into `snapshot`: each replaces the value of its name, except
// "DevicePlug", which only the running service writes; profile records that the
// imported configuration no longer names are removed. Values under other keys are
// not taken. On a fault: false, `snapshot` unchanged, *error "FILE:LINE: what is
// wrong" (or "FILE: ..." for a fault of the whole file).
bool ReadSettingsReg(std::span<const uint8_t> bytes, std::string_view fileName,
                     SettingsSnapshot* snapshot, std::string* error);
// The same for the file at `path`.
bool ReadSettingsRegFile(const std::string& path, SettingsSnapshot* snapshot, std::string* error);

}  // namespace q63::profiles
