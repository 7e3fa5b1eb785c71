/*
 * Keeps an editable list of the stored settings values beside the list as Load read them, and
 * works from the difference between the two. Edits change only the first list; Store then checks
 * it with Faults, gathers what differs, and within one Registry::Exclusive section compares the
 * store with the loaded list before it writes the batch. The same difference decides which
 * oddities Faults lets pass, so that settings that were already irregular can still be edited.
 * EditStoredSettings wraps load, edit and store in one outer section, inside which Store opens its
 * own.
 */
#include "profiles/settings_snapshot.h"

#include <algorithm>
#include <cstdio>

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
  // A value that has grown at all four reads ends in ERROR_MORE_DATA, which the callers treat as a
  // failed load or store.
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
    // The value may have shrunk since the size query: 8 bytes asked for and 4 received leave 4,
    // without zeros behind them.
    data.resize(std::min(got, size));
    *out = StoredValue{name, type, std::move(data)};
    return ERROR_SUCCESS;
  }
  return ERROR_MORE_DATA;
}

}  // namespace

// Profile records lie under the same key as these values. Faults therefore refuses a changed
// profile table in which an entry uses one of the names, and the registry import spares them when
// it removes old records.
bool IsFixedValueName(std::u16string_view name) {
  for (std::u16string_view fixed : {s::kConfigValue, s::kCurrentProfileValue, s::kDpiStageValue,
                                    s::kLightValue, s::kPollingRateValue, s::kDevicePlugValue}) {
    if (text::EqualsIgnoreCase(name, fixed)) return true;
  }
  return false;
}

std::optional<SettingsSnapshot> SettingsSnapshot::Load(Registry& registry, std::string* error) {
  SettingsSnapshot snapshot;
  // An empty list, not nothing, marks the snapshot as loaded even when the key is missing. Store
  // then still checks that no other program has written its values meanwhile.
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
    // A name that comes up twice is kept as first read, so that names in the list stay unique
    // ignoring case.
    if (!FindIn(snapshot.values_, value.name)) snapshot.values_.push_back(std::move(value));
  }
  registry.CloseKey(key);
  // A full copy with the data, since later edits may write into the storage of values_ in place.
  snapshot.loaded_ = snapshot.values_;
  return snapshot;
}

const StoredValue* SettingsSnapshot::Find(std::u16string_view name) const {
  return FindIn(values_, name);
}

StoredValue* SettingsSnapshot::FindMutable(std::u16string_view name) {
  return const_cast<StoredValue*>(FindIn(values_, name));
}

// The reference points into values_, so the caller must use it before another value is added or
// removed. The type is set at once, and a value already there keeps the spelling of its name.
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

// A name that is not there is no error. Nothing marks the removal: Store sees it by the name
// missing from values_ while loaded_ has it.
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

// Builds a new record from the stored bytes at each call, so changes to it reach the snapshot only
// through SetConfiguration. Neither type nor size is checked here; Faults does that.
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
  // Equal sizes are not enough: with A and B loaded, removing B and adding C leaves 2 and 2, and
  // the loop finds that C was not loaded. Since names are unique, no loop the other way is needed.
  if (loaded_->size() != values_.size()) return true;
  for (const auto& v : values_) {
    const StoredValue* before = FindIn(*loaded_, v.name);
    if (!before || before->type != v.type || before->data != v.data) return true;
  }
  return false;
}

std::vector<std::string> SettingsSnapshot::Validate() const {
  std::vector<std::string> texts;
  for (const SettingsFault& f : Faults()) texts.push_back(f.text);
  return texts;
}

// Runs from the small values to the shape of the configuration record, then each profile, then the
// current profile. It stops early when the record is missing, malformed or counts too many
// profiles, because the later checks rely on its entries and count.
std::vector<SettingsFault> SettingsSnapshot::Faults() const {
  std::vector<SettingsFault> faults;
  auto fault = [&](std::u16string_view value, std::string text) {
    faults.push_back(SettingsFault{std::u16string(value), std::move(text)});
  };
  auto changed = [&](std::u16string_view name) {
    const StoredValue* now = Find(name);
    const StoredValue* before = loaded_ ? FindIn(*loaded_, name) : nullptr;
    // With one side missing the pointers differ and the value counts as changed; with both missing
    // they are equal. In a snapshot not loaded from a store `before` is null, so every value
    // present counts as changed and is checked in full.
    if (!now || !before) return now != before;
    return before->type != now->type || before->data != now->data;
  };
  auto dword = [&](std::u16string_view name) -> std::optional<uint32_t> {
    const StoredValue* v = Find(name);
    if (!v) return std::nullopt;
    if (v->type != REG_DWORD || v->data.size() != 4) {
      if (changed(name)) fault(name, Quoted(name) + " must be a 4-byte number");
      return std::nullopt;
    }
    return bytes::GetU32LE(v->data, 0);
  };
  for (std::u16string_view name :
       {s::kCurrentProfileValue, s::kLightValue, s::kPollingRateValue, s::kDevicePlugValue}) {
    dword(name);
  }
  // A stage of 4 that Load found passes while it stays 4; setting it to 5 is a fault.
  if (auto stage = dword(s::kDpiStageValue); stage && *stage > 3 && changed(s::kDpiStageValue)) {
    fault(s::kDpiStageValue, "the DPI stage is " + std::to_string(*stage) + "; it must be 0..3");
  }

  const StoredValue* config = Find(s::kConfigValue);
  if (!config) return faults;
  const bool configChanged = changed(s::kConfigValue);
  if (config->type != REG_BINARY || config->data.size() != s::ConfigurationRecord::kSize) {
    if (configChanged) {
      fault(s::kConfigValue, "the configuration record must be " +
                                 std::to_string(s::ConfigurationRecord::kSize) + " binary bytes");
    }
    return faults;
  }
  s::ConfigurationRecord record = *Configuration();
  if (record.profileCount() > s::kProfileTableSize) {
    if (configChanged) {
      fault(s::kConfigValue,
            "there are " + std::to_string(record.profileCount()) + " profiles; at most 100 fit");
    }
    return faults;
  }
  const size_t count = record.UsedProfileCount();
  if (count == 0 && configChanged) {
    fault(s::kConfigValue, "there are no profiles; there must be at least one");
  }
  // The names as Load found them: a store that already held an odd name can still be
  // edited, but no change brings in a new one.
  std::vector<std::u16string> loadedNames;
  if (loaded_) {
    if (const StoredValue* before = FindIn(*loaded_, s::kConfigValue);
        before && before->data.size() == s::ConfigurationRecord::kSize) {
      s::ConfigurationRecord old;
      old.ReadFrom(before->data);
      for (size_t i = 0; i < old.UsedProfileCount(); ++i) loadedNames.push_back(old.entryName(i));
    }
  }
  auto loadedCount = [&](std::u16string_view name) {
    size_t n = 0;
    for (const auto& old : loadedNames) n += text::EqualsIgnoreCase(old, name) ? 1 : 0;
    return n;
  };
  for (size_t i = 0; i < count; ++i) {
    const std::u16string valueName = record.entryValueName(i);
    const std::u16string name = record.entryName(i);
    const std::string which = "profile " + std::to_string(i + 1) + " (" + Quoted(name) + ")";
    if (configChanged) {
      // `same` counts the entry itself, so 1 is a unique name. Two profiles that already shared a
      // name when loaded may stay (2 is not above 2), but a third one is a fault (3 is above 2).
      size_t same = 0;
      for (size_t j = 0; j < count; ++j) same += text::EqualsIgnoreCase(record.entryName(j), name);
      if (name.empty() && loadedCount(name) == 0) {
        fault(s::kConfigValue, "profile " + std::to_string(i + 1) + " has no name");
      } else if (name.size() > s::kStringUnits - 1 && loadedCount(name) == 0) {
        fault(s::kConfigValue, which + ": a profile's name has at most " +
                                   std::to_string(s::kStringUnits - 1) + " characters");
      } else if (same > 1 && same > loadedCount(name) && !name.empty()) {
        // Only the first holder of the name reports: for a name at indexes 1, 4 and 6 the fault
        // comes once, from index 1.
        bool first = true;
        for (size_t j = 0; j < i; ++j) first = first && !text::EqualsIgnoreCase(record.entryName(j), name);
        if (first) {
          fault(s::kConfigValue, "the name " + Quoted(name) + " is given to " +
                                     std::to_string(same) +
                                     " profiles; names must differ (ignoring letter case)");
        }
      }
    }
    if (valueName.empty()) {
      if (configChanged) fault(s::kConfigValue, which + " names no record value");
      continue;
    }
    if (IsFixedValueName(valueName)) {
      if (configChanged) {
        fault(s::kConfigValue, which + " cannot keep its record in " + Quoted(valueName));
      }
      continue;
    }
    bool duplicate = false;
    // Only earlier entries are compared, so of two that share a value the later one is reported.
    for (size_t j = 0; j < i; ++j) {
      duplicate = duplicate || text::EqualsIgnoreCase(record.entryValueName(j), valueName);
    }
    if (duplicate) {
      if (configChanged) {
        fault(s::kConfigValue, which + " shares its record value " + Quoted(valueName) +
                                   " with another profile");
      }
      continue;
    }
    const StoredValue* profile = Find(valueName);
    // A record removed from the snapshot counts as changed, so deleting one that the table still
    // names is caught below.
    if (!configChanged && !changed(valueName)) continue;
    // A missing record is charged to the configuration that names it, since there is no value to
    // point at; an ill-formed one is charged to itself.
    if (!profile) {
      fault(s::kConfigValue, which + " has no record " + Quoted(valueName));
    } else if (profile->type != REG_BINARY || profile->data.size() != s::ProfileRecord::kSize) {
      fault(valueName, which + ": the record " + Quoted(valueName) + " must be " +
                           std::to_string(s::ProfileRecord::kSize) + " binary bytes");
    }
  }
  // With 3 profiles 0..2 pass and 3 does not; with none, 0 passes. Dword gives nothing for a
  // malformed value, which the first loop has already dealt with.
  if (auto current = Dword(s::kCurrentProfileValue);
      current && *current >= std::max<size_t>(count, 1) &&
      (configChanged || changed(s::kCurrentProfileValue))) {
    // The number as stored (counted from 0), and what it may be.
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", *current);
    fault(s::kCurrentProfileValue,
          "\"currentprofile\" is " + std::to_string(*current) + " (" + hex +
              "); it counts from 0, so with " +
              (count == 1 ? "1 profile it must be 0"
                          : std::to_string(count) + " profiles it must be 0.." +
                                std::to_string(count - 1)));
  }
  return faults;
}

namespace {

// A stored value for people: what it holds rather than its name.
std::string Describe(const SettingsSnapshot& snapshot, std::u16string_view name) {
  struct {
    std::u16string_view value;
    const char* words;
  } const fixed[] = {{s::kConfigValue, "the profile table"},
                     {s::kCurrentProfileValue, "the current profile"},
                     {s::kDpiStageValue, "the DPI stage"},
                     {s::kLightValue, "the lighting"},
                     {s::kPollingRateValue, "the polling rate"},
                     {s::kDevicePlugValue, "the mouse's presence"}};
  for (const auto& f : fixed) {
    if (text::EqualsIgnoreCase(name, f.value)) return f.words;
  }
  // The names come from this snapshot's own table, so a record whose profile was edited out is
  // described by its value name.
  if (auto config = snapshot.Configuration()) {
    for (size_t i = 0; i < config->UsedProfileCount() && i < s::kProfileTableSize; ++i) {
      if (text::EqualsIgnoreCase(config->entryValueName(i), name)) {
        return "profile " + Quoted(config->entryName(i));
      }
    }
  }
  return "the value " + Quoted(name);
}

// What Store gives back from its section when another program changed a value.
constexpr long kChangedMeanwhile = 0x20000001;

}  // namespace

// Leaves loaded_ as it was, being const. After a store that wrote something, load anew before
// storing again: a second Store would compare with the old values and take the first one's writes
// for another program's.
bool SettingsSnapshot::Store(Registry& registry, std::string* error, bool* changedMeanwhile) const {
  if (changedMeanwhile) *changedMeanwhile = false;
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
  // Nothing to write: the section is not entered, and a missing key is not created.
  if (changes.empty()) return true;
  std::string changed;  // what another program changed since Load
  // The comparison and the writing share one section; with a gap between them another program's
  // change could slip in after the check.
  const long status = registry.Exclusive([&]() -> long {
    if (loaded_) {
      RegKey key;
      long opened = registry.OpenKey(std::u16string(s::kSettingsKey), s::kSettingsKeyAccess, &key);
      if (opened != ERROR_SUCCESS && opened != ERROR_FILE_NOT_FOUND) return opened;
      for (const Registry::ValueChange& c : changes) {
        const StoredValue* before = FindIn(*loaded_, c.name);
        StoredValue now;
        long read = opened == ERROR_SUCCESS ? ReadValue(registry, key, c.name, &now)
                                            : ERROR_FILE_NOT_FOUND;
        if (read != ERROR_SUCCESS && read != ERROR_FILE_NOT_FOUND) {
          registry.CloseKey(key);
          return read;
        }
        // A value now present must equal the loaded one in type and data; one now missing is right
        // only if Load did not find it either. So a new value that another program has also
        // created counts as a change.
        const bool same = read == ERROR_SUCCESS
                              ? before && before->type == now.type && before->data == now.data
                              : before == nullptr;
        if (!same) changed += (changed.empty() ? "" : ", ") + Describe(*this, c.name);
      }
      if (opened == ERROR_SUCCESS) registry.CloseKey(key);
      // Returned after the whole loop so that the message names all that changed.
      if (!changed.empty()) return kChangedMeanwhile;
    }
    RegKey key;
    long written =
        registry.CreateKey(std::u16string(s::kSettingsKey), s::kSettingsKeyAccess, &key, nullptr);
    if (written == ERROR_SUCCESS) {
      written = registry.SetValues(key, changes);
      registry.CloseKey(key);
    }
    return written;
  });
  if (status == kChangedMeanwhile) {
    if (changedMeanwhile) *changedMeanwhile = true;
    *error = "another program changed the settings since they were read (" + changed +
             "); nothing was stored";
    return false;
  }
  if (status != ERROR_SUCCESS) {
    *error = "cannot store the settings (registry status " + std::to_string(status) +
             "); nothing was changed";
    return false;
  }
  return true;
}

bool EditStoredSettings(Registry& registry,
                        const std::function<bool(SettingsSnapshot&, std::string*)>& edit,
                        std::string* error) {
  bool said = false;  // the section's body has given its reason
  const long status = registry.Exclusive([&]() -> long {
    std::optional<SettingsSnapshot> snapshot = SettingsSnapshot::Load(registry, error);
    // Stops at the first step that fails, which has put its reason in *error. When `edit` changes
    // nothing, Store returns true without writing.
    said = !snapshot || !edit(*snapshot, error) || !snapshot->Store(registry, error);
    // ERROR_GEN_FAILURE only makes the section report failure; `said` keeps the reason from being
    // overwritten below.
    return said ? ERROR_GEN_FAILURE : ERROR_SUCCESS;
  });
  if (status == ERROR_SUCCESS) return true;
  if (!said) {
    // The section itself failed: the store was held by others for too long, or the
    // change could not be made lasting.
    *error = "cannot store the settings (registry status " + std::to_string(status) +
             "); nothing was changed";
  }
  return false;
}

}  // namespace q63::profiles
