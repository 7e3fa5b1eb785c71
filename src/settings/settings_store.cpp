/*
 * Loads the settings from the registry into a SettingsStore and puts defaults in place of what is
 * absent or damaged. LoadSettings works in a fixed order, because the configuration names the
 * registry value of each profile and the current index picks one of them: configuration, index,
 * then profile record. When the key cannot be opened or holds no configuration,
 * CreateDefaultSettings takes over. Changes to the live profile go through the store's locking
 * writers, so a thread calling CopyLiveButton sees the record either before or after a change.
 */
#include "settings/settings_store.h"

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "platform/text.h"
#include "settings/registry_values.h"

namespace q63::settings {

using platform::ERROR_SUCCESS;
using platform::RegKey;

SettingsStore::SettingsStore(platform::Threads& threads)
    : SettingsStore(threads.CreateCriticalSection()) {}

SettingsStore::SettingsStore(std::unique_ptr<platform::CriticalSection> liveLock)
    : liveLock_(std::move(liveLock)) {}

std::optional<ButtonRecord> SettingsStore::CopyLiveButton(size_t index) const {
  if (index >= kButtonCount) return std::nullopt;
  platform::Lock lock(*liveLock_);
  // The returned copy is built before `lock` is destroyed, so it is complete before a writer can
  // get in.
  return liveProfile_.button(index);
}

void SettingsStore::ReplaceLiveProfile(const ProfileRecord& profile) {
  platform::Lock lock(*liveLock_);
  liveProfile_ = profile;
}

void SettingsStore::ReadLiveProfileFrom(std::span<const uint8_t> data) {
  platform::Lock lock(*liveLock_);
  liveProfile_.ReadFrom(data);
}

// Reads into a local buffer first and takes the lock only inside ReadLiveProfileFrom, so a slow
// registry call does not hold up CopyLiveButton. `currentProfile` is not changed here.
bool SettingsStore::LoadLiveProfile(platform::Registry& registry, RegKey key, uint32_t index) {
  // An index outside the table names no entry and so no value.
  if (index >= kProfileTableSize) return false;
  std::vector<uint8_t> data(ProfileRecord::kSize);
  std::optional<size_t> taken =
      QueryRecordValue(registry, key, configuration.entryValueName(index), data);
  if (!taken) return false;
  ReadLiveProfileFrom(std::span<const uint8_t>(data).first(*taken));
  return true;
}

// The registry, the store and the log are held by reference and must outlive this object.
Settings::Settings(platform::Registry& registry, SettingsStore& store, StringLookup lookup,
                   platform::Log& log)
    : registry_(registry), store_(store), lookup_(std::move(lookup)), log_(log) {}

std::u16string Settings::Lookup(std::u16string_view section, std::u16string_view key) const {
  // Calling an empty std::function throws, so a missing lookup is answered here with the empty
  // text.
  return lookup_ ? lookup_(section, key) : std::u16string();
}

namespace {

// What a checked read of one value found.
struct CheckedValue {
  // Short: a record value shorter than its record; its bytes are taken over the start
  // of the copy, as the configuration program's records always were.
  enum Kind { Whole, Short, Missing, Damaged } kind = Missing;
  // Worded as the end of a sentence, because the callers put the name of the value in front of it:
  // "config" is empty.
  std::string problem;  // for Short and Damaged: what is wrong with it
  // Filled for Whole and Short only, and exactly as long as the stored value.
  std::vector<uint8_t> data;
};

// Reads value `name`, which must be of `type` and exactly `size` bytes (a REG_BINARY
// record may be shorter).
CheckedValue ReadChecked(platform::Registry& registry, RegKey key, std::u16string_view name,
                         uint32_t type, size_t size) {
  CheckedValue out;
  uint32_t storedType = 0;
  uint32_t storedSize = 0;
  // The empty buffer makes this a query for type and size only; the bytes are read further down,
  // once both have been accepted.
  const long status = registry.QueryValue(key, std::u16string(name), &storedType, {}, &storedSize);
  if (status == platform::ERROR_FILE_NOT_FOUND) return out;
  // From here on each early return reports damage; the kind is replaced only after the bytes have
  // been read in full.
  out.kind = CheckedValue::Damaged;
  if (status != ERROR_SUCCESS) {
    out.problem =
        "cannot be read (error " + platform::LogNumber(static_cast<unsigned long>(status)) + ")";
    return out;
  }
  if (storedType != type) {
    out.problem = "is of type " + platform::LogNumber(storedType) + " instead of " +
                  (type == platform::REG_DWORD ? "REG_DWORD" : "REG_BINARY");
    return out;
  }
  if (storedSize != size) {
    out.problem = storedSize == 0 ? "is empty"
                                  : "holds " + platform::LogNumber(storedSize) +
                                        " bytes instead of " + platform::LogNumber(size);
    // Only a REG_BINARY value that is too short but not empty goes on, with `problem` already set
    // for the caller's warning. A REG_DWORD of 2 bytes stays Damaged.
    if (storedSize == 0 || storedSize > size || type != platform::REG_BINARY) return out;
  }
  std::vector<uint8_t> data(size);
  std::optional<size_t> taken = QueryRecordValue(registry, key, name, data);
  // Another program can write the value between the two queries. A value that has since grown,
  // shrunk or gone gives a different count or none, and is not mixed with the size found earlier.
  if (!taken || *taken != storedSize) {
    out.problem = "changed while it was read";
    return out;
  }
  out.kind = storedSize == size ? CheckedValue::Whole : CheckedValue::Short;
  // Cuts off the zero padding of a short value, so that ReadFrom does not take it for stored data.
  data.resize(storedSize);
  out.data = std::move(data);
  return out;
}

std::string Quoted(std::u16string_view name) {
  return "\"" + text::ToUtf8(name) + "\"";
}

}  // namespace

void Settings::StoreRepair(RegKey key, std::u16string_view name, uint32_t type,
                           std::span<const uint8_t> data) {
  // The name is empty when a profile entry names no value; writing under an empty name would set
  // the default value of the key.
  if (!storeDefaults_ || name.empty()) return;
  // A failed write is only logged, since the caller already has the default in memory.
  if (registry_.SetValue(key, std::u16string(name), type, data) != ERROR_SUCCESS) {
    log_.Error("cannot store the repaired settings value " + Quoted(name));
  }
}

void Settings::LoadSettings() {
  RegKey key;
  if (!OpenSettingsKey(registry_, &key)) {
    CreateDefaultSettings();
    return;
  }
  // A key without "config" is a first run that was cut short before its values were
  // stored: finish it.
  uint32_t configSize = 0;
  // Only asks whether the value exists. Any other failure goes on to ReadChecked, which reports it
  // as damage and leads to a repair instead of a full first run.
  if (registry_.QueryValue(key, std::u16string(kConfigValue), nullptr, {}, &configSize) ==
      platform::ERROR_FILE_NOT_FOUND) {
    // CreateDefaultSettings opens a key of its own, so this one is closed first.
    registry_.CloseKey(key);
    CreateDefaultSettings();
    return;
  }

  CheckedValue config =
      ReadChecked(registry_, key, kConfigValue, platform::REG_BINARY, ConfigurationRecord::kSize);
  // Remembered for the index below: the default configuration has one profile, so a stored index
  // other than 0 no longer fits it.
  bool configRepaired = false;
  if (config.kind == CheckedValue::Short) {
    log_.Warning("the settings value \"config\" " + config.problem +
                 ": only its first bytes are taken");
  }
  if (config.kind == CheckedValue::Whole || config.kind == CheckedValue::Short) {
    store_.configuration.ReadFrom(config.data);
  } else {
    configRepaired = true;
    log_.Warning("the settings value \"config\" " + config.problem +
                 ": the default configuration (one profile) is used and stored in its place");
    BuildDefaultConfiguration(store_.configuration);
    StoreRepair(key, kConfigValue, platform::REG_BINARY, store_.configuration.bytes());
  }

  CheckedValue current = ReadChecked(registry_, key, kCurrentProfileValue, platform::REG_DWORD, 4);
  if (current.kind == CheckedValue::Whole) {
    const uint32_t index = bytes::GetU32LE(current.data, 0);
    // The index counts from 0, so 99 is the last one accepted and 100 is treated as damaged.
    if (index >= kProfileTableSize) {
      current.kind = CheckedValue::Damaged;
      current.problem = "is " + platform::LogNumber(index) + " (at most 99)";
    } else if (configRepaired && index != 0) {
      current.kind = CheckedValue::Damaged;
      current.problem = "names a profile of the damaged configuration";
    } else {
      store_.currentProfile = index;
    }
  }
  if (current.kind == CheckedValue::Damaged) {
    log_.Warning("the settings value \"currentprofile\" " + current.problem +
                 ": the first profile is used and stored in its place");
    store_.currentProfile = 0;
    std::array<uint8_t, 4> zero{};
    // A missing index is reset only if the configuration was replaced, and only in memory;
    // otherwise the index loaded before stays in use.
    StoreRepair(key, kCurrentProfileValue, platform::REG_DWORD, zero);
  } else if (current.kind == CheckedValue::Missing && configRepaired) {
    store_.currentProfile = 0;
  }

  // Must come after both steps above, as it depends on the final configuration and index. An empty
  // name gives a default CheckedValue, whose kind is Missing, so nothing is read or written under
  // it.
  const std::u16string profileName = store_.configuration.entryValueName(store_.currentProfile);
  CheckedValue profile =
      profileName.empty()
          ? CheckedValue{}
          : ReadChecked(registry_, key, profileName, platform::REG_BINARY, ProfileRecord::kSize);
  if (profile.kind == CheckedValue::Whole || profile.kind == CheckedValue::Short) {
    // The records a short value leaves out keep what the live profile holds.
    auto merged = std::make_unique<ProfileRecord>(store_.liveProfile());
    // The check runs on a copy, so a record with bad button numbers never reaches the live
    // profile, where another thread could pick it up.
    merged->ReadFrom(profile.data);
    for (size_t i = 0; i < kButtonCount; ++i) {
      const uint8_t index = merged->button(i).button();
      // With nine buttons, the number 8 passes and 9 marks the whole record as damaged.
      if (index >= kButtonCount) {
        profile.kind = CheckedValue::Damaged;
        profile.problem =
            "has a button record numbered " + platform::LogNumber(index) + " (0 to 8)";
        break;
      }
    }
  }
  // Profiles are counted from 1 in the log, so index 0 appears as profile 1. The `1ull` makes the
  // sum 64 bits wide, so even the largest index does not wrap to 0.
  const std::string what = "the profile record " + Quoted(profileName) + " of profile " +
                           platform::LogNumber(store_.currentProfile + 1ull);
  switch (profile.kind) {
    case CheckedValue::Short:
      log_.Warning(what + " " + profile.problem + ": only its first bytes are taken");
      [[fallthrough]];
    case CheckedValue::Whole:
      // Gives the same bytes as the checked copy, because only this thread changes the live
      // profile.
      store_.ReadLiveProfileFrom(profile.data);
      liveLoaded_ = true;
      break;
    case CheckedValue::Damaged: {
      log_.Warning(what + " " + profile.problem +
                   ": the default buttons are used and stored in its place");
      // Has to run before WriteTo, which takes the record to be stored from the live profile.
      FillDefaultProfile();
      std::vector<uint8_t> data(ProfileRecord::kSize);
      store_.liveProfile().WriteTo(data);
      StoreRepair(key, profileName, platform::REG_BINARY, data);
      liveLoaded_ = true;
      break;
    }
    case CheckedValue::Missing:
      // On a reload the buttons in use are worth keeping; before the first load the live profile
      // is still zero-filled and needs the defaults.
      if (liveLoaded_) {
        log_.Warning(what + " is missing: the buttons stay as they were");
      } else {
        log_.Warning(what + " is missing: the default buttons are used");
        FillDefaultProfile();
        liveLoaded_ = true;
      }
      break;
  }
  registry_.CloseKey(key);
}

void Settings::BuildDefaultConfiguration(ConfigurationRecord& config) const {
  config.setProfileCount(1);
  // The profile number stays whole when the localised word is too long for the field.
  static constexpr std::u16string_view kNumber = u" 1";
  // `kNumber` has 2 units, so the word is cut to kStringUnits - 3 and the finished name has at
  // most kStringUnits - 1. With no localised word the name is just " 1".
  std::u16string name(
      CutText(Lookup(u"ManageProfile", u"Profile"), kStringUnits - 1 - kNumber.size()));
  name += kNumber;
  config.setEntryName(0, name);
  // The name of the registry value that holds the record of this profile; CreateDefaultSettings
  // stores the record under it.
  config.setEntryValueName(0, u"1");
  config.setOsdEnabled(0);
}

void Settings::CreateDefaultSettings() {
  RegKey key;
  bool created = false;
  // Without a key every write below is skipped; the defaults are used in memory.
  if (!storeDefaults_ || registry_.CreateKey(std::u16string(kSettingsKey), kSettingsKeyAccess, &key,
                                             &created) != ERROR_SUCCESS) {
    // A null key makes the test below skip both the writes and the close.
    key = RegKey{};
  }

  ConfigurationRecord& config = store_.configuration;
  BuildDefaultConfiguration(config);
  store_.currentProfile = 0;

  FillDefaultProfile();
  liveLoaded_ = true;
  if (key) {
    // All four values at once, so that a first run cut short leaves none or all.
    auto dword = [](uint32_t value) {
      std::vector<uint8_t> data(4);
      bytes::PutU32LE(data, 0, value);
      return data;
    };
    // The store already holds the defaults here, so what is written matches what is in use.
    std::vector<uint8_t> profile(ProfileRecord::kSize);
    store_.liveProfile().WriteTo(profile);
    auto configBytes = config.bytes();
    using Change = platform::Registry::ValueChange;
    const Change values[] = {
        {std::u16string(kConfigValue), false, platform::REG_BINARY,
         std::vector<uint8_t>(configBytes.begin(), configBytes.end())},
        {std::u16string(kCurrentProfileValue), false, platform::REG_DWORD,
         dword(store_.currentProfile)},
        {std::u16string(kDpiStageValue), false, platform::REG_DWORD, dword(2)},
        {config.entryValueName(store_.currentProfile), false, platform::REG_BINARY,
         std::move(profile)},
    };
    registry_.SetValues(key, values);
    registry_.CloseKey(key);
  }
}

void Settings::BuildDefaultProfile(ProfileRecord& profile) const {
  // Clears the record first, because the setters below fill only some of its fields.
  profile.Clear();
  for (size_t i = 0; i < kButtonCount; ++i) {
    ButtonRecord& b = profile.button(i);
    // Each record carries its own position, which keeps it within the 0 to 8 that LoadSettings
    // accepts.
    b.setButton(static_cast<uint8_t>(i));
    b.setFunction(nativeFunction[i]);
    b.setRepeatMode(Once);
    b.setRepeatCount(1);
    b.setEndDelay(50);
    b.setOptionMode(2);
    b.setOptionValue(0, 50);
    b.setOptionValue(1, 50);
    b.setOptionValue(2, 1000);
    b.setFunctionName(DefaultFunctionName(nativeFunction[i]));
  }
  static constexpr uint8_t kDpiLevels[4] = {1, 1, 2, 4};
  static constexpr uint8_t kProfileOptions[4] = {0, 2, 0, 0};
  for (size_t s = 0; s < 4; ++s) {
    profile.setDpiLevel(s, kDpiLevels[s]);
    profile.setProfileOption(s, kProfileOptions[s]);
  }
}

void Settings::FillDefaultProfile() {
  // Built apart from the live profile, so the name lookups run without the lock and readers never
  // meet a half-filled record.
  auto profile = std::make_unique<ProfileRecord>();
  BuildDefaultProfile(*profile);
  store_.ReplaceLiveProfile(*profile);
}

std::u16string Settings::DefaultFunctionName(uint8_t function) const {
  std::u16string_view element = FunctionElementName(function);
  // A code without an element name has nothing to look up, so the string file is not asked.
  if (element.empty()) return {};
  return Lookup(u"FUNCTIONS", element);
}

}  // namespace q63::settings
