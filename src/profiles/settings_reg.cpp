/*
 * Turns a settings snapshot into the bytes of a registry export, and lays the values of such an
 * export over a snapshot. An import works on a copy: the parsed values go in first, a merge then
 * appends the old profiles the file does not name, the current profile is set, and records that
 * lost their profile are removed. That order matters, because the later steps read the profile
 * table the earlier ones left. The copy replaces the caller's snapshot only after its faults and
 * the fallback profile have been checked.
 */
#include "profiles/settings_reg.h"

#include <fstream>
#include <iterator>

#include "platform/bytes.h"
#include "platform/text.h"
#include "profiles/input_file.h"
#include "profiles/reg_file.h"
#include "profiles/settings_edit.h"
#include "settings/registry_values.h"

namespace q63::profiles {

namespace s = q63::settings;

std::vector<uint8_t> WriteSettingsReg(const SettingsSnapshot& snapshot, bool utf16,
                                      std::optional<uint32_t> fallback) {
  std::vector<RegValue> values;
  for (const StoredValue& v : snapshot.values()) {
    values.push_back(RegValue{std::u16string(s::kSettingsKey), v.name, v.type, v.data, 0});
  }
  const size_t count = snapshot.Configuration() ? ListProfiles(snapshot).size() : 0;
  if (fallback && count > 0) {
    // With 3 profiles an index of 2 is written as it is, while 3 or more becomes
    // kNoFallbackProfile.
    const uint32_t index = *fallback < count ? *fallback : kNoFallbackProfile;
    std::vector<uint8_t> data(4);
    bytes::PutU32LE(data, 0, index);
    values.push_back(RegValue{std::u16string(s::kExtrasKey), std::u16string(s::kFallbackProfileValue),
                              platform::REG_DWORD, std::move(data), 0});
  }
  if (values.empty()) {
    // The key alone, so that the file still names what it is of.
    std::u16string text = u"Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\" +
                          std::u16string(s::kSettingsKey) + u"]\r\n\r\n";
    std::vector<uint8_t> out;
    if (utf16) {
      out = {0xFF, 0xFE};
      for (char16_t c : text) {
        // Low byte first, to match the FF FE mark: '[' (0x005B) becomes 5B 00.
        out.push_back(static_cast<uint8_t>(c));
        out.push_back(static_cast<uint8_t>(c >> 8));
      }
    } else {
      std::string narrow = text::ToUtf8(text);
      out.assign(narrow.begin(), narrow.end());
    }
    return out;
  }
  return WriteRegFile(values, utf16);
}

namespace {

// The profile of `before` current before the import, followed to its place in `after` by
// its name; the first profile when `after` has none of that name.
void KeepCurrentByName(const SettingsSnapshot& before, SettingsSnapshot& after) {
  const std::optional<size_t> current = CurrentProfile(before);
  if (!current) return;
  const size_t now = SameProfile(before, *current, after).value_or(0);
  // A missing or malformed value compares unequal to every number, so it is written even when the
  // place is 0.
  if (after.Dword(s::kCurrentProfileValue) != now) {
    after.SetDword(s::kCurrentProfileValue, static_cast<uint32_t>(now));
  }
}

}  // namespace

bool ReadSettingsReg(std::span<const uint8_t> bytes, std::string_view fileName,
                     SettingsSnapshot* snapshot, std::string* error, TextImport mode,
                     std::optional<uint32_t>* fallback) {
  auto values = ParseRegFile(bytes, fileName, error);
  if (!values) return false;
  const std::string file(fileName);
  auto at = [&](int line, const std::string& what) {
    *error = file + ":" + std::to_string(line) + ": " + what;
    return false;
  };
  // Stays the state before the import throughout, since *snapshot is assigned only after the last
  // check.
  const SettingsSnapshot& before = *snapshot;
  SettingsSnapshot result = *snapshot;
  // Gathered now because the file's configuration record may replace the table that names them.
  std::vector<std::u16string> oldRecords;
  if (auto config = result.Configuration()) {
    for (size_t i = 0; i < config->UsedProfileCount(); ++i) {
      oldRecords.push_back(config->entryValueName(i));
    }
  }
  // The file's values of the settings key (the last of a name counts, as in the editor).
  std::vector<const RegValue*> taken;
  const RegValue* fileFallback = nullptr;  // under the extras key
  for (const RegValue& v : *values) {
    std::u16string key = v.key;
    while (!key.empty() && key.back() == u'\\') key.pop_back();
    if (text::EqualsIgnoreCase(key, s::kExtrasKey) &&
        text::EqualsIgnoreCase(v.name, s::kFallbackProfileValue)) {
      fileFallback = &v;
      continue;
    }
    if (!text::EqualsIgnoreCase(key, s::kSettingsKey)) continue;
    // This test comes before the size check and counts the value, so a file holding only
    // DevicePlug is not refused as empty.
    if (text::EqualsIgnoreCase(v.name, s::kDevicePlugValue)) {
      taken.push_back(&v);  // counted, not taken: only the running service writes it
      continue;
    }
    if (v.name.empty()) return at(v.line, "the settings key has no default value (\"@\")");
    if (v.data.size() > s::ConfigurationRecord::kSize) {
      return at(v.line, "the value \"" + text::ToUtf8(v.name) + "\" holds " +
                            std::to_string(v.data.size()) +
                            " bytes; no value of the settings is larger than " +
                            std::to_string(s::ConfigurationRecord::kSize) +
                            " (the configuration record)");
    }
    taken.push_back(&v);
  }
  if (taken.empty()) {
    *error = file + ": holds no values of HKEY_CURRENT_USER\\" + text::ToUtf8(s::kSettingsKey);
    return false;
  }
  // The last match wins, as in the loop of Set calls below, so the line given in an error is that
  // of the value in effect.
  auto given = [&](std::u16string_view name) -> const RegValue* {
    const RegValue* found = nullptr;
    for (const RegValue* v : taken) {
      if (text::EqualsIgnoreCase(v->name, name)) found = v;
    }
    return found;
  };
  for (const RegValue* v : taken) {
    if (!text::EqualsIgnoreCase(v->name, s::kDevicePlugValue)) result.Set(v->name, v->type, v->data);
  }
  const RegValue* fileConfig = given(s::kConfigValue);

  // Merge: the profiles the file does not name stay, after the file's.
  std::optional<s::ConfigurationRecord> oldConfig = before.Configuration();
  std::optional<s::ConfigurationRecord> merged = result.Configuration();
  // A configuration record of another size, or with more profiles than the table holds, is not
  // merged into; it goes on to the Faults check as it is.
  if (mode == TextImport::Merge && fileConfig && oldConfig && merged &&
      fileConfig->data.size() == s::ConfigurationRecord::kSize &&
      merged->profileCount() <= s::kProfileTableSize) {
    auto usedByFile = [&](std::u16string_view name) {
      if (given(name)) return true;
      for (size_t i = 0; i < merged->UsedProfileCount(); ++i) {
        if (text::EqualsIgnoreCase(merged->entryValueName(i), name)) return true;
      }
      return false;
    };
    size_t count = merged->UsedProfileCount();
    // Fixed before anything is appended: names are compared with the file's profiles only, so two
    // old profiles of one name do not displace each other.
    const size_t fileCount = count;
    for (size_t i = 0; i < oldConfig->UsedProfileCount(); ++i) {
      const std::u16string name = oldConfig->entryName(i);
      bool named = false;
      for (size_t j = 0; j < fileCount && !named; ++j) {
        named = text::EqualsIgnoreCase(merged->entryName(j), name);
      }
      if (named) continue;  // the file's profile of that name replaces it
      // With a table of 100 and 60 profiles in the file, 40 old ones still fit and the 41st stops
      // the import.
      if (count >= s::kProfileTableSize) {
        return at(fileConfig->line, "with the profiles it does not name there would be more than " +
                                        std::to_string(s::kProfileTableSize) + " profiles");
      }
      s::ProfileEntry entry = oldConfig->entry(i);
      // Looked up in `before` and under the old value name: `result` may already hold the file's
      // record there, and entry.valueName may change below.
      const StoredValue* record = before.Find(entry.valueName);
      if (usedByFile(entry.valueName)) {
        // Its record value is the file's now: a free one for it.
        std::u16string fresh;
        // Counts up from 1 to the first free name: with "1" in the file and "2" in the old table
        // it is "3". The old table is searched too, so that the name is not one that an old
        // profile still to come would keep.
        for (size_t n = 1; fresh.empty(); ++n) {
          std::u16string candidate = text::FromUtf8(std::to_string(n));
          bool used = result.Find(candidate) != nullptr || usedByFile(candidate);
          for (size_t j = 0; j < count; ++j) {
            used = used || text::EqualsIgnoreCase(merged->entryValueName(j), candidate);
          }
          for (size_t j = 0; j < oldConfig->UsedProfileCount(); ++j) {
            used = used || text::EqualsIgnoreCase(oldConfig->entryValueName(j), candidate);
          }
          if (!used) fresh = candidate;
        }
        entry.valueName = fresh;
      }
      if (record) result.Set(entry.valueName, record->type, record->data);
      // With 3 profiles so far, the count becomes 4 and the entry goes to index 3.
      merged->setProfileCount(static_cast<uint32_t>(count + 1));
      merged->setEntry(count++, entry);
    }
    result.SetConfiguration(*merged);
  }
  // Follows the merge so that a kept profile can be found by name. A "currentprofile" from the
  // file needs no such step: the file's profiles come first in the table, so its number still
  // means the same profile.
  if (fileConfig && !given(s::kCurrentProfileValue)) KeepCurrentByName(before, result);

  if (auto config = result.Configuration()) {
    for (const std::u16string& old : oldRecords) {
      // A record goes only when the file does not supply it, the final table does not name it and
      // it is no fixed value. The last test keeps, say, "Light" when an old entry named it as its
      // record.
      bool used = given(old) != nullptr;
      for (size_t i = 0; i < config->UsedProfileCount(); ++i) {
        used = used || text::EqualsIgnoreCase(config->entryValueName(i), old);
      }
      if (!used && !IsFixedValueName(old)) result.Remove(old);
    }
  }
  // `result` still carries the list that Load read, so oddities that were there before and are
  // untouched are judged more leniently. Only the first fault is reported.
  std::vector<SettingsFault> faults = result.Faults();
  if (!faults.empty()) {
    // The line of the value at fault; a fault of a value the file does not give comes
    // from the file's configuration record.
    const RegValue* where = given(faults.front().value);
    if (!where) where = fileConfig;
    if (!where) where = taken.front();
    return at(where->line, faults.front().text);
  }
  // The fallback profile, one of the profiles as imported (or none).
  std::optional<uint32_t> fallbackIndex;
  if (fileFallback) {
    // Counted after the merge, so the index may name a kept profile: with 3 profiles 0..2 pass,
    // and 3 is refused as number 4.
    const size_t count = result.Configuration() ? ListProfiles(result).size() : 0;
    const std::optional<uint32_t> index =
        fileFallback->type == platform::REG_DWORD && fileFallback->data.size() == 4
            ? std::optional<uint32_t>(bytes::GetU32LE(fileFallback->data, 0))
            : std::nullopt;
    if (!index) return at(fileFallback->line, "the fallback profile is a dword (dword:NUMBER)");
    if (*index != kNoFallbackProfile && *index >= count) {
      return at(fileFallback->line,
                "the fallback profile is number " + std::to_string(uint64_t{*index} + 1) +
                    ", and there " + (count == 1 ? "is 1 profile" : "are " + std::to_string(count) +
                                                                          " profiles") +
                    " (dword:ffffffff: none)");
    }
    fallbackIndex = index;
  }
  *snapshot = std::move(result);
  // kNoFallbackProfile is handed on as a value, so the caller can tell a file that says none from
  // one that does not say.
  if (fallback && fallbackIndex) *fallback = fallbackIndex;
  return true;
}

bool ReadSettingsRegFile(const std::string& path, SettingsSnapshot* snapshot, std::string* error,
                         TextImport mode, std::optional<uint32_t>* fallback) {
  std::string bytes;
  if (!ReadSettingsFile(path, kRegFileLimit, &bytes, error)) return false;
  return ReadSettingsReg(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
                         path, snapshot, error, mode, fallback);
}

}  // namespace q63::profiles
