// The loaded settings of the service: the configuration record, the index of the
// current profile and the live profile whose button records the button actions use,
// and the code that loads them from the registry or writes the first-run defaults.
//
// One `SettingsStore` exists per service object (no globals); it starts zero-filled.
// It is owned and written by the main thread.
//
// The live profile and the playback thread. The playback thread reads button
// records of the live profile while the main thread may replace the profile (a
// reload, a profile switch). Every replacement of the live profile goes through the
// writer calls below, which hold the store's live-profile lock while they change it;
// the playback thread takes its copy with CopyLiveButton(), which holds the same
// lock, so a copy is always of one whole state of the record. The lock is held only
// while bytes are copied in memory, never across registry calls. This lock is not
// `settingsLock`: callers that must hold `settingsLock` around a reload (the apply
// request) enter it themselves; both are re-entrant and may nest in that order.
//
// The main thread, the only writer, reads `liveProfile()` directly without the lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "settings/records.h"

namespace q63::settings {

class SettingsStore {
 public:
  // The store creates its live-profile lock through the platform.
  explicit SettingsStore(platform::Threads& threads);
  // The store takes the given lock as its live-profile lock.
  explicit SettingsStore(std::unique_ptr<platform::CriticalSection> liveLock);
  SettingsStore(const SettingsStore&) = delete;
  SettingsStore& operator=(const SettingsStore&) = delete;

  // Copy of "config". Changed only by a load and by the creation of the defaults.
  ConfigurationRecord configuration;
  // Copy of "currentprofile" as stored; it may lie outside the profile table, in
  // which case it names no entry (entry lookups give an empty entry).
  uint32_t currentProfile = 0;

  // The live profile, for the main thread (the only writer); other threads use
  // CopyLiveButton().
  const ProfileRecord& liveProfile() const { return liveProfile_; }

  // Any thread: a consistent copy of live button record `index`; empty for an index
  // of 9 or more, which names no record.
  std::optional<ButtonRecord> CopyLiveButton(size_t index) const;

  // ---- writers of the live profile (main thread; each holds the live-profile lock) ----
  void ReplaceLiveProfile(const ProfileRecord& profile);
  // Takes a stored profile record over the live profile: a shorter value fills only
  // the first bytes, bytes past the record's size are not taken.
  void ReadLiveProfileFrom(std::span<const uint8_t> data);
  // Reads the profile record value of profile entry `index` of `configuration` from
  // the open key over the live profile. Nothing changes, and false is returned, when
  // the index lies outside the table or the value cannot be read as a record (see
  // ReadProfileRecordValue in registry_values.h).
  bool LoadLiveProfile(platform::Registry& registry, platform::RegKey key, uint32_t index);

 private:
  std::unique_ptr<platform::CriticalSection> liveLock_;
  ProfileRecord liveProfile_;
};

// The localised text of child `key` under element `section` of the string file;
// the empty text when the file, the section or the key is missing.
using StringLookup =
    std::function<std::u16string(std::u16string_view section, std::u16string_view key)>;

// Loading of the settings and the first-run defaults, over one store.
class Settings {
 public:
  // `lookup` may be empty: every display name is then the empty text. `log` hears of
  // damaged values and their repair.
  Settings(platform::Registry& registry, SettingsStore& store, StringLookup lookup,
           platform::Log& log = platform::NoLog());

  // Fills the store from the settings key, or, when the key cannot be opened,
  // creates the default settings, stores them and keeps them in the store.
  //
  // Damaged values: "config", "currentprofile" and the current profile's record are
  // each checked for their type and exact size (a profile record also for its button
  // records' numbers, 0..8; "currentprofile" for lying below 100). A value that fails
  // is named in the log, its default is used in its place and stored back over it
  // (unless defaults are not to be stored), so that the buttons keep working. A
  // missing "currentprofile" or profile record is not written: the copy loaded before
  // is kept, or, before any, the default profile is used in memory. A profile count
  // above the table's 100 is kept: every walk over the table stops at its end.
  void LoadSettings();
  // Replaces the live profile with the default profile record.
  void FillDefaultProfile();
  // With false, default settings are created in memory only, never stored.
  void SetStoreDefaults(bool store) { storeDefaults_ = store; }
  // The display name of a function code from the string file (empty for codes
  // without a name and when the file has none).
  std::u16string DefaultFunctionName(uint8_t function) const;

 private:
  void BuildDefaultProfile(ProfileRecord& profile) const;
  // The first-run configuration record's fields over `config` (one profile, "1").
  void BuildDefaultConfiguration(ConfigurationRecord& config) const;
  void CreateDefaultSettings();
  // Stores a repaired value back when defaults may be stored.
  void StoreRepair(platform::RegKey key, std::u16string_view name, uint32_t type,
                   std::span<const uint8_t> data);
  std::u16string Lookup(std::u16string_view section, std::u16string_view key) const;

  platform::Registry& registry_;
  SettingsStore& store_;
  StringLookup lookup_;
  platform::Log& log_;
  bool storeDefaults_ = true;
  // The live profile holds a record that was loaded or made by default.
  bool liveLoaded_ = false;
};

}  // namespace q63::settings
