// A copy of everything under the settings key: the configuration record, each
// profile record by its value name, "currentprofile", "DPIStage", "Light",
// "pollingrate", "DevicePlug" and any other value, each kept with its type and bytes
// exactly as stored. Tools load a snapshot, change it, and store it back; storing
// checks the whole result first and then writes only what changed since the load,
// in one batch that the store applies all at once or not at all, so values the
// service writes meanwhile ("DevicePlug", "currentprofile") are not overwritten
// with stale copies unless the snapshot itself changed them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "settings/records.h"

namespace q63::profiles {

// One stored value.
struct StoredValue {
  std::u16string name;  // as first written
  uint32_t type = platform::REG_NONE;
  std::vector<uint8_t> data;
  friend bool operator==(const StoredValue&, const StoredValue&) = default;
};

// A fault that keeps a snapshot from being stored, and the value it is about.
struct SettingsFault {
  std::u16string value;
  std::string text;
};

class SettingsSnapshot {
 public:
  // Reads every value under the settings key. A missing key gives an empty snapshot
  // (the service writes its defaults at its next start); any other failure gives
  // nothing, with the reason in *error.
  static std::optional<SettingsSnapshot> Load(platform::Registry& registry, std::string* error);

  // Checks the snapshot (Validate), then writes what changed since Load (or every
  // value, for a snapshot not loaded from a store) and deletes what was removed, as
  // one batch; creates the key when it is missing. It holds the store meanwhile
  // (Registry::Exclusive) and first checks that every value it changes or removes is
  // still as Load read it: when another program changed one since, nothing is
  // written, *error names what changed and *changedMeanwhile is set, so that the
  // caller can load again rather than overwrite that change. False, with nothing
  // written and the reason in *error, on any failure.
  bool Store(platform::Registry& registry, std::string* error,
             bool* changedMeanwhile = nullptr) const;

  // The faults that keep the snapshot from being stored, as sentences; empty when
  // it can be stored. Checked: the configuration record is REG_BINARY of its full
  // size with 1..100 profiles; their names are 1..259 characters and differ ignoring
  // letter case; every used profile entry names a value that
  // no other entry and no fixed value ("config", "DPIStage", ...) uses, holding a
  // REG_BINARY profile record of its full size; "currentprofile" names a used
  // entry; "DPIStage" is 0..3; the small values are REG_DWORD of 4 bytes. Values
  // the snapshot did not change since Load are checked only for their type, so that
  // a store that already held something odd can still be edited.
  std::vector<std::string> Validate() const;
  // The same, each with the value it is about (for messages that point into a file).
  std::vector<SettingsFault> Faults() const;

  // ---- values by name (names compare ignoring ASCII case) ----
  const std::vector<StoredValue>& values() const { return values_; }
  const StoredValue* Find(std::u16string_view name) const;
  // Replaces the value, keeping its place (a new value goes last).
  void Set(std::u16string_view name, uint32_t type, std::vector<uint8_t> data);
  void Remove(std::u16string_view name);
  // A REG_DWORD of 4 bytes, or nothing.
  std::optional<uint32_t> Dword(std::u16string_view name) const;
  void SetDword(std::u16string_view name, uint32_t value);

  // ---- records ----
  // The configuration record ("config"): nothing when the value is missing; a value
  // of another size is read as the service reads it (a shorter one fills the first
  // bytes of a zero record).
  std::optional<settings::ConfigurationRecord> Configuration() const;
  void SetConfiguration(const settings::ConfigurationRecord& record);
  // The profile record stored under `valueName`, read the same way.
  std::optional<settings::ProfileRecord> Profile(std::u16string_view valueName) const;
  void SetProfile(std::u16string_view valueName, const settings::ProfileRecord& record);

  // True when the snapshot differs from what Load read.
  bool Changed() const;

 private:
  StoredValue* FindMutable(std::u16string_view name);
  // The data of the value `name`, now of `type`: the stored value's own storage when
  // there is one (large records are written into it rather than into a fresh copy),
  // else a new empty value's.
  std::vector<uint8_t>& DataFor(std::u16string_view name, uint32_t type);
  std::vector<StoredValue> values_;
  std::optional<std::vector<StoredValue>> loaded_;  // as read by Load
};

// The value names of the fixed values under the settings key.
bool IsFixedValueName(std::u16string_view name);

// One read-modify-write of the stored settings: loads them, runs `edit` on them and
// stores the result (when `edit` changed something), all in one section that holds
// the store (Registry::Exclusive), so that a change another program makes meanwhile
// waits for it instead of being lost. False, with nothing written, when the settings
// cannot be read or stored (the reason in *error) or when `edit` returns false (its
// reason in *error).
bool EditStoredSettings(platform::Registry& registry,
                        const std::function<bool(SettingsSnapshot&, std::string*)>& edit,
                        std::string* error);

}  // namespace q63::profiles
