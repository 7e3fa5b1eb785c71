#include "settings/settings_store.h"

#include <vector>

#include "platform/bytes.h"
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

Settings::Settings(platform::Registry& registry, SettingsStore& store, StringLookup lookup)
    : registry_(registry), store_(store), lookup_(std::move(lookup)) {}

std::u16string Settings::Lookup(std::u16string_view section, std::u16string_view key) const {
  return lookup_ ? lookup_(section, key) : std::u16string();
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
  if (registry_.QueryValue(key, std::u16string(kConfigValue), nullptr, {}, &configSize) ==
      platform::ERROR_FILE_NOT_FOUND) {
    registry_.CloseKey(key);
    CreateDefaultSettings();
    return;
  }
  // A value that cannot be read leaves its copy as it was.
  QueryRecordValue(registry_, key, kConfigValue, store_.configuration.bytes());
  store_.currentProfile = QueryDword(registry_, key, kCurrentProfileValue, store_.currentProfile);
  store_.LoadLiveProfile(registry_, key, store_.currentProfile);
  registry_.CloseKey(key);
}

void Settings::CreateDefaultSettings() {
  RegKey key;
  bool created = false;
  // Without a key every write below is skipped; the defaults are used in memory.
  if (!storeDefaults_ || registry_.CreateKey(std::u16string(kSettingsKey), kSettingsKeyAccess, &key,
                                             &created) != ERROR_SUCCESS) {
    key = RegKey{};
  }

  ConfigurationRecord& config = store_.configuration;
  config.setProfileCount(1);
  // The profile number stays whole when the localised word is too long for the field.
  static constexpr std::u16string_view kNumber = u" 1";
  std::u16string name(
      CutText(Lookup(u"ManageProfile", u"Profile"), kStringUnits - 1 - kNumber.size()));
  name += kNumber;
  config.setEntryName(0, name);
  config.setEntryValueName(0, u"1");
  config.setOsdEnabled(0);
  store_.currentProfile = 0;

  FillDefaultProfile();
  if (key) {
    // All four values at once, so that a first run cut short leaves none or all.
    auto dword = [](uint32_t value) {
      std::vector<uint8_t> data(4);
      bytes::PutU32LE(data, 0, value);
      return data;
    };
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
  profile.Clear();
  for (size_t i = 0; i < kButtonCount; ++i) {
    ButtonRecord& b = profile.button(i);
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
  auto profile = std::make_unique<ProfileRecord>();
  BuildDefaultProfile(*profile);
  store_.ReplaceLiveProfile(*profile);
}

std::u16string Settings::DefaultFunctionName(uint8_t function) const {
  std::u16string_view element = FunctionElementName(function);
  if (element.empty()) return {};
  return Lookup(u"FUNCTIONS", element);
}

}  // namespace q63::settings
