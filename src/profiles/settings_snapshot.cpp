#include "profiles/settings_snapshot.h"

#include <algorithm>

#include "platform/bytes.h"
#include "platform/text.h"
#include "settings/registry_values.h"

namespace q63::profiles {

using namespace q63::platform;
namespace s = q63::settings;

namespace {

std::string Quoted(std::u16string_view name) {
  return "\"" + text::ToUtf8(name) + "\"";
}

const StoredValue* FindIn(const std::vector<StoredValue>& values, std::u16string_view name) {
  for (const auto& v : values) {
    if (text::EqualsIgnoreCase(v.name, name)) return &v;
  }
  return nullptr;
}

// Reads one value whole; a value that grows between the size query and the read is
// asked for again.
long ReadValue(Registry& registry, RegKey key, const std::u16string& name, StoredValue* out) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    uint32_t type = REG_NONE;
    uint32_t size = 0;
    long status = registry.QueryValue(key, name, &type, {}, &size);
    if (status != ERROR_SUCCESS) return status;
    std::vector<uint8_t> data(size);
    uint32_t got = size;
    status = registry.QueryValue(key, name, &type, data, &got);
    if (status == ERROR_MORE_DATA) continue;
    if (status != ERROR_SUCCESS) return status;
    data.resize(std::min(got, size));
    *out = StoredValue{name, type, std::move(data)};
    return ERROR_SUCCESS;
  }
  return ERROR_MORE_DATA;
}

}  // namespace

bool IsFixedValueName(std::u16string_view name) {
  for (std::u16string_view fixed : {s::kConfigValue, s::kCurrentProfileValue, s::kDpiStageValue,
                                    s::kLightValue, s::kPollingRateValue, s::kDevicePlugValue}) {
    if (text::EqualsIgnoreCase(name, fixed)) return true;
  }
  return false;
}

std::optional<SettingsSnapshot> SettingsSnapshot::Load(Registry& registry, std::string* error) {
  SettingsSnapshot snapshot;
  snapshot.loaded_.emplace();
  RegKey key;
  long status = registry.OpenKey(std::u16string(s::kSettingsKey), s::kSettingsKeyAccess, &key);
  if (status == ERROR_FILE_NOT_FOUND) return snapshot;
  if (status != ERROR_SUCCESS) {
    *error = "cannot open the settings (registry status " + std::to_string(status) + ")";
    return std::nullopt;
  }
  std::u16string name;
  for (uint32_t i = 0;; ++i) {
    status = registry.EnumValue(key, i, &name);
    if (status == ERROR_NO_MORE_ITEMS) break;
    StoredValue value;
    if (status == ERROR_SUCCESS) status = ReadValue(registry, key, name, &value);
    if (status == ERROR_FILE_NOT_FOUND) continue;  // deleted meanwhile
    if (status != ERROR_SUCCESS) {
      registry.CloseKey(key);
      *error = "cannot read the settings value " + Quoted(name) + " (registry status " +
               std::to_string(status) + ")";
      return std::nullopt;
    }
    if (!FindIn(snapshot.values_, value.name)) snapshot.values_.push_back(std::move(value));
  }
  registry.CloseKey(key);
  snapshot.loaded_ = snapshot.values_;
  return snapshot;
}

const StoredValue* SettingsSnapshot::Find(std::u16string_view name) const {
  return FindIn(values_, name);
}

StoredValue* SettingsSnapshot::FindMutable(std::u16string_view name) {
  return const_cast<StoredValue*>(FindIn(values_, name));
}

std::vector<uint8_t>& SettingsSnapshot::DataFor(std::u16string_view name, uint32_t type) {
  if (StoredValue* v = FindMutable(name)) {
    v->type = type;
    return v->data;
  }
  return values_.emplace_back(StoredValue{std::u16string(name), type, {}}).data;
}

void SettingsSnapshot::Set(std::u16string_view name, uint32_t type, std::vector<uint8_t> data) {
  DataFor(name, type) = std::move(data);
}

void SettingsSnapshot::Remove(std::u16string_view name) {
  std::erase_if(values_,
                [&](const StoredValue& v) { return text::EqualsIgnoreCase(v.name, name); });
}

std::optional<uint32_t> SettingsSnapshot::Dword(std::u16string_view name) const {
  const StoredValue* v = Find(name);
  if (!v || v->type != REG_DWORD || v->data.size() != 4) return std::nullopt;
  return bytes::GetU32LE(v->data, 0);
}

void SettingsSnapshot::SetDword(std::u16string_view name, uint32_t value) {
  std::vector<uint8_t> data(4);
  bytes::PutU32LE(data, 0, value);
  Set(name, REG_DWORD, std::move(data));
}

std::optional<s::ConfigurationRecord> SettingsSnapshot::Configuration() const {
  const StoredValue* v = Find(s::kConfigValue);
  if (!v) return std::nullopt;
  s::ConfigurationRecord record;
  record.ReadFrom(v->data);
  return record;
}

void SettingsSnapshot::SetConfiguration(const s::ConfigurationRecord& record) {
  DataFor(s::kConfigValue, REG_BINARY).assign(record.bytes().begin(), record.bytes().end());
}

std::optional<s::ProfileRecord> SettingsSnapshot::Profile(std::u16string_view valueName) const {
  const StoredValue* v = Find(valueName);
  if (!v) return std::nullopt;
  s::ProfileRecord record;
  record.ReadFrom(v->data);
  return record;
}

void SettingsSnapshot::SetProfile(std::u16string_view valueName, const s::ProfileRecord& record) {
  std::vector<uint8_t>& data = DataFor(valueName, REG_BINARY);
  data.resize(s::ProfileRecord::kSize);
  record.WriteTo(data);  // every byte
}

bool SettingsSnapshot::Changed() const {
  if (!loaded_) return true;
  if (loaded_->size() != values_.size()) return true;
  for (const auto& v : values_) {
    const StoredValue* before = FindIn(*loaded_, v.name);
    if (!before || before->type != v.type || before->data != v.data) return true;
  }
  return false;
}

std::vector<std::string> SettingsSnapshot::Validate() const {
  std::vector<std::string> faults;
  auto changed = [&](std::u16string_view name) {
    const StoredValue* now = Find(name);
    const StoredValue* before = loaded_ ? FindIn(*loaded_, name) : nullptr;
    if (!now || !before) return now != before;
    return before->type != now->type || before->data != now->data;
  };
  auto dword = [&](std::u16string_view name) -> std::optional<uint32_t> {
    const StoredValue* v = Find(name);
    if (!v) return std::nullopt;
    if (v->type != REG_DWORD || v->data.size() != 4) {
      if (changed(name)) faults.push_back(Quoted(name) + " must be a 4-byte number");
      return std::nullopt;
    }
    return bytes::GetU32LE(v->data, 0);
  };
  for (std::u16string_view name :
       {s::kCurrentProfileValue, s::kLightValue, s::kPollingRateValue, s::kDevicePlugValue}) {
    dword(name);
  }
  if (auto stage = dword(s::kDpiStageValue); stage && *stage > 3 && changed(s::kDpiStageValue)) {
    faults.push_back("the DPI stage is " + std::to_string(*stage) + "; it must be 0..3");
  }

  const StoredValue* config = Find(s::kConfigValue);
  if (!config) return faults;
  const bool configChanged = changed(s::kConfigValue);
  if (config->type != REG_BINARY || config->data.size() != s::ConfigurationRecord::kSize) {
    if (configChanged) {
      faults.push_back("the configuration record must be " +
                       std::to_string(s::ConfigurationRecord::kSize) + " binary bytes");
    }
    return faults;
  }
  s::ConfigurationRecord record = *Configuration();
  if (record.profileCount() > s::kProfileTableSize) {
    if (configChanged) {
      faults.push_back("there are " + std::to_string(record.profileCount()) +
                       " profiles; at most 100 fit");
    }
    return faults;
  }
  const size_t count = record.UsedProfileCount();
  for (size_t i = 0; i < count; ++i) {
    const std::u16string valueName = record.entryValueName(i);
    const std::string which =
        "profile " + std::to_string(i + 1) + " (" + Quoted(record.entryName(i)) + ")";
    if (valueName.empty()) {
      if (configChanged) faults.push_back(which + " names no record value");
      continue;
    }
    if (IsFixedValueName(valueName)) {
      if (configChanged) {
        faults.push_back(which + " cannot keep its record in " + Quoted(valueName));
      }
      continue;
    }
    bool duplicate = false;
    for (size_t j = 0; j < i; ++j) {
      duplicate = duplicate || text::EqualsIgnoreCase(record.entryValueName(j), valueName);
    }
    if (duplicate) {
      if (configChanged) {
        faults.push_back(which + " shares its record value " + Quoted(valueName) +
                         " with another profile");
      }
      continue;
    }
    const StoredValue* profile = Find(valueName);
    if (!configChanged && !changed(valueName)) continue;
    if (!profile) {
      faults.push_back(which + " has no record " + Quoted(valueName));
    } else if (profile->type != REG_BINARY || profile->data.size() != s::ProfileRecord::kSize) {
      faults.push_back(which + ": the record " + Quoted(valueName) + " must be " +
                       std::to_string(s::ProfileRecord::kSize) + " binary bytes");
    }
  }
  if (auto current = Dword(s::kCurrentProfileValue);
      current && *current >= std::max<size_t>(count, 1) &&
      (configChanged || changed(s::kCurrentProfileValue))) {
    faults.push_back("the current profile is number " + std::to_string(*current + 1) +
                     ", but there " +
                     (count == 1 ? "is 1 profile" : "are " + std::to_string(count) + " profiles"));
  }
  return faults;
}

bool SettingsSnapshot::Store(Registry& registry, std::string* error) const {
  std::vector<std::string> faults = Validate();
  if (!faults.empty()) {
    *error = faults.front();
    for (size_t i = 1; i < faults.size(); ++i) *error += "; " + faults[i];
    return false;
  }
  std::vector<Registry::ValueChange> changes;
  for (const auto& v : values_) {
    const StoredValue* before = loaded_ ? FindIn(*loaded_, v.name) : nullptr;
    if (before && before->type == v.type && before->data == v.data) continue;
    changes.push_back(Registry::ValueChange{v.name, false, v.type, v.data});
  }
  if (loaded_) {
    for (const auto& v : *loaded_) {
      if (!Find(v.name)) changes.push_back(Registry::ValueChange{v.name, true, REG_NONE, {}});
    }
  }
  if (changes.empty()) return true;
  RegKey key;
  long status =
      registry.CreateKey(std::u16string(s::kSettingsKey), s::kSettingsKeyAccess, &key, nullptr);
  if (status == ERROR_SUCCESS) {
    status = registry.SetValues(key, changes);
    registry.CloseKey(key);
  }
  if (status != ERROR_SUCCESS) {
    *error = "cannot store the settings (registry status " + std::to_string(status) +
             "); nothing was changed";
    return false;
  }
  return true;
}

}  // namespace q63::profiles
