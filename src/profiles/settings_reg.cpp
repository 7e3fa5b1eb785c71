#include "profiles/settings_reg.h"

#include <fstream>
#include <iterator>

#include "platform/text.h"
#include "profiles/reg_file.h"
#include "settings/registry_values.h"

namespace q63::profiles {

namespace s = q63::settings;

std::vector<uint8_t> WriteSettingsReg(const SettingsSnapshot& snapshot, bool utf16) {
  std::vector<RegValue> values;
  for (const StoredValue& v : snapshot.values()) {
    values.push_back(RegValue{std::u16string(s::kSettingsKey), v.name, v.type, v.data, 0});
  }
  if (values.empty()) {
    // The key alone, so that the file still names what it is of.
    std::u16string text = u"Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\" +
                          std::u16string(s::kSettingsKey) + u"]\r\n\r\n";
    std::vector<uint8_t> out;
    if (utf16) {
      out = {0xFF, 0xFE};
      for (char16_t c : text) {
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

bool ReadSettingsReg(std::span<const uint8_t> bytes, std::string_view fileName,
                     SettingsSnapshot* snapshot, std::string* error) {
  auto values = ParseRegFile(bytes, fileName, error);
  if (!values) return false;
  SettingsSnapshot result = *snapshot;
  std::vector<std::u16string> oldRecords;
  if (auto config = result.Configuration()) {
    for (size_t i = 0; i < config->UsedProfileCount(); ++i) {
      oldRecords.push_back(config->entryValueName(i));
    }
  }
  size_t taken = 0;
  for (const RegValue& v : *values) {
    std::u16string key = v.key;
    while (!key.empty() && key.back() == u'\\') key.pop_back();
    if (!text::EqualsIgnoreCase(key, s::kSettingsKey)) continue;
    ++taken;
    if (text::EqualsIgnoreCase(v.name, s::kDevicePlugValue)) continue;
    if (v.name.empty()) {
      *error = std::string(fileName) + ":" + std::to_string(v.line) +
               ": the settings key has no default value (\"@\")";
      return false;
    }
    result.Set(v.name, v.type, v.data);
  }
  if (taken == 0) {
    *error = std::string(fileName) + ": holds no values of HKEY_CURRENT_USER\\" +
             text::ToUtf8(s::kSettingsKey);
    return false;
  }
  if (auto config = result.Configuration()) {
    for (const std::u16string& old : oldRecords) {
      bool used = false;
      for (size_t i = 0; i < config->UsedProfileCount(); ++i) {
        used = used || text::EqualsIgnoreCase(config->entryValueName(i), old);
      }
      if (!used && !IsFixedValueName(old)) result.Remove(old);
    }
  }
  std::vector<std::string> faults = result.Validate();
  if (!faults.empty()) {
    *error = std::string(fileName) + ": " + faults.front();
    return false;
  }
  *snapshot = std::move(result);
  return true;
}

bool ReadSettingsRegFile(const std::string& path, SettingsSnapshot* snapshot, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = path + ": cannot read it";
    return false;
  }
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  return ReadSettingsReg(bytes, path, snapshot, error);
}

}  // namespace q63::profiles
