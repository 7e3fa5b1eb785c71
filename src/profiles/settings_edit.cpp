/*
 * Edits a SettingsSnapshot in memory by reading a record out as a copy, changing the copy and
 * setting it back. A profile has two parts: an entry in the configuration record's table, and a
 * button and DPI record stored under the value name which that entry holds. Edits to buttons and
 * DPI levels follow that value name to the record, while names, applications and order touch only
 * the table. The current and the fallback profile are kept as table indices, so deleting and
 * moving have to rewrite them when entries shift. Only the two fallback functions at the end work
 * on the registry directly.
 */
#include "profiles/settings_edit.h"

#include <charconv>

#include "platform/text.h"
#include "profiles/profile_text.h"
#include "settings/registry_values.h"

namespace q63::profiles {

namespace s = q63::settings;
using s::ConfigurationRecord;
using s::ProfileRecord;

namespace {

// Returns a copy, or a default record when the snapshot has none, so setters called on the result
// change nothing until SetConfiguration stores it.
ConfigurationRecord Config(const SettingsSnapshot& snapshot) {
  return snapshot.Configuration().value_or(ConfigurationRecord{});
}

std::string Quoted(std::u16string_view text) {
  return "\"" + text::ToUtf8(text) + "\"";
}

// `profile` counts from 0 but the message counts from 1: index 4 with three profiles gives "there
// is no profile 5; there are 3".
bool CheckProfile(const SettingsSnapshot& snapshot, size_t profile, std::string* error) {
  const size_t count = Config(snapshot).UsedProfileCount();
  if (profile < count) return true;
  *error = "there is no profile " + std::to_string(profile + 1) + "; there " +
           (count == 1 ? "is 1" : "are " + std::to_string(count));
  return false;
}

// A name for a profile: 1..259 characters, no zero, not another profile's name.
bool CheckName(const SettingsSnapshot& snapshot, std::u16string_view name,
               std::optional<size_t> self, std::string* error) {
  if (name.empty()) {
    *error = "a profile needs a name";
    return false;
  }
  // The length is counted in UTF-16 units, so a character outside the basic plane, such as an
  // emoji, uses up two.
  if (name.size() > s::kStringUnits - 1) {
    *error = "a profile's name has at most " + std::to_string(s::kStringUnits - 1) + " characters";
    return false;
  }
  if (name.find(u'\0') != std::u16string_view::npos) {
    *error = "a profile's name cannot hold a zero character";
    return false;
  }
  const ConfigurationRecord config = Config(snapshot);
  for (size_t i = 0; i < config.UsedProfileCount(); ++i) {
    // `self` is the profile being renamed. Skipping it lets a profile change just the letter case
    // of its own name. When `self` is empty the comparison holds for each index, so a new name is
    // checked against the whole table.
    if (i != self && text::EqualsIgnoreCase(config.entryName(i), name)) {
      *error = "there is already a profile called " + Quoted(config.entryName(i));
      return false;
    }
  }
  return true;
}

// Reads, changes and writes back the record of a profile.
template <typename Change>
bool EditProfileRecord(SettingsSnapshot& snapshot, size_t profile, std::string* error,
                       Change change) {
  if (!CheckProfile(snapshot, profile, error)) return false;
  const std::u16string valueName = Config(snapshot).entryValueName(profile);
  ProfileRecord record = snapshot.Profile(valueName).value_or(DefaultProfile());
  if (!change(record)) return false;
  snapshot.SetProfile(valueName, record);
  return true;
}

}  // namespace

std::vector<ProfileSummary> ListProfiles(const SettingsSnapshot& snapshot) {
  const ConfigurationRecord config = Config(snapshot);
  const std::optional<size_t> current = CurrentProfile(snapshot);
  std::vector<ProfileSummary> out;
  for (size_t i = 0; i < config.UsedProfileCount(); ++i) {
    // `current` may be empty, which equals no index, so then no profile is marked as current.
    out.push_back(ProfileSummary{
        i, text::ToUtf8(config.entryName(i)), text::ToUtf8(config.entryApplication(i)),
        config.entryStayInProfile(i) != 0, current == i, config.entryValueName(i)});
  }
  return out;
}

std::optional<size_t> FindProfile(const SettingsSnapshot& snapshot, std::string_view nameOrNumber,
                                  std::string* error) {
  const ConfigurationRecord config = Config(snapshot);
  const size_t count = config.UsedProfileCount();
  const std::u16string name = text::FromUtf8(nameOrNumber);
  // Names go before numbers, so a profile called "2" is found by "2" even when it is not the
  // second. The exact pass runs over the whole table first, so that an earlier name differing only
  // in case cannot win over an exact one.
  for (size_t i = 0; i < count; ++i) {
    if (config.entryName(i) == name) return i;
  }
  for (size_t i = 0; i < count; ++i) {
    if (text::EqualsIgnoreCase(config.entryName(i), name)) return i;
  }
  size_t number = 0;
  auto [end, ec] =
      std::from_chars(nameOrNumber.data(), nameOrNumber.data() + nameOrNumber.size(), number);
  // The whole text must be digits: "2x" stops before the end and is refused, as are an empty text
  // and a number too large for size_t. "0" is refused by the lower bound, which also keeps the
  // subtraction below from wrapping.
  if (ec == std::errc() && end == nameOrNumber.data() + nameOrNumber.size() && number >= 1 &&
      number <= count) {
    return number - 1;
  }
  *error = "no profile is called \"" + std::string(nameOrNumber) + "\"" +
           (count ? " (profiles: 1.." + std::to_string(count) + " or their names)" : "");
  return std::nullopt;
}

std::optional<size_t> CurrentProfile(const SettingsSnapshot& snapshot) {
  auto current = snapshot.Dword(s::kCurrentProfileValue);
  // A stored index past the used profiles counts as no current profile; with three profiles, 3
  // gives nothing.
  if (!current || *current >= Config(snapshot).UsedProfileCount()) return std::nullopt;
  return *current;
}

std::optional<size_t> SameProfile(const SettingsSnapshot& before, size_t index,
                                  const SettingsSnapshot& after) {
  const ConfigurationRecord old = Config(before);
  if (index >= old.UsedProfileCount()) return std::nullopt;
  const std::u16string name = old.entryName(index);
  const ConfigurationRecord now = Config(after);
  const size_t count = now.UsedProfileCount();
  // Two full passes again: if `after` holds both "game" and "Game", the exact spelling is taken
  // whichever comes first.
  for (size_t i = 0; i < count; ++i) {
    if (now.entryName(i) == name) return i;
  }
  for (size_t i = 0; i < count; ++i) {
    if (text::EqualsIgnoreCase(now.entryName(i), name)) return i;
  }
  return std::nullopt;
}

std::vector<std::string> RemovedProfiles(const SettingsSnapshot& before,
                                         const SettingsSnapshot& after) {
  std::vector<std::string> removed;
  const ConfigurationRecord old = Config(before);
  for (size_t i = 0; i < old.UsedProfileCount(); ++i) {
    if (!SameProfile(before, i, after)) removed.push_back(text::ToUtf8(old.entryName(i)));
  }
  return removed;
}

void EnsureSettings(SettingsSnapshot& snapshot) {
  // Both tests are needed, since a configuration record can exist without any used profile, and
  // that too must get the default one.
  if (snapshot.Configuration() && Config(snapshot).UsedProfileCount() > 0) return;
  ConfigurationRecord config = Config(snapshot);
  config.setProfileCount(1);
  config.setEntry(0, s::ProfileEntry{u"Profile 1", u"1", u"", 0});
  snapshot.SetConfiguration(config);
  snapshot.SetDword(s::kCurrentProfileValue, 0);
  // A DPI stage or a record "1" that is already there is kept; only what is absent gets a default.
  if (!snapshot.Dword(s::kDpiStageValue)) snapshot.SetDword(s::kDpiStageValue, 2);
  if (!snapshot.Find(u"1")) snapshot.SetProfile(u"1", DefaultProfile());
}

bool SetButton(SettingsSnapshot& snapshot, size_t profile, std::string_view button,
               std::string_view function, std::string* error) {
  auto index = ButtonByName(button);
  if (!index) {
    *error = "unknown button '" + std::string(button) +
             "' (left, right, middle, dpi-up, dpi-down, forward, back, wheel-up, wheel-down)";
    return false;
  }
  // SetButtonFunction's result is passed on as the result of the change, so function words it
  // refuses leave the stored record as it was.
  return EditProfileRecord(snapshot, profile, error, [&](ProfileRecord& record) {
    return SetButtonFunction(record, *index, function, error);
  });
}

bool SetDpiLevels(SettingsSnapshot& snapshot, size_t profile, const std::array<unsigned, 4>& levels,
                  std::string* error) {
  // All four levels are checked before the record is touched, because the cast to uint8_t below
  // would turn 256 into 0.
  for (unsigned level : levels) {
    if (level > 255) {
      *error = "a DPI level is 0..255, not " + std::to_string(level);
      return false;
    }
  }
  return EditProfileRecord(snapshot, profile, error, [&](ProfileRecord& record) {
    for (size_t i = 0; i < 4; ++i) record.setDpiLevel(i, static_cast<uint8_t>(levels[i]));
    return true;
  });
}

bool SetApplication(SettingsSnapshot& snapshot, size_t profile, std::string_view application,
                    std::string* error) {
  if (!CheckProfile(snapshot, profile, error)) return false;
  const std::u16string name = text::FromUtf8(application);
  // An empty name passes and clears the application.
  if (name.size() > s::kStringUnits - 1 || name.find(u'\0') != std::u16string::npos ||
      name.find_first_of(u"/\\") != std::u16string::npos) {
    *error = "an application is a program's file name without folder, at most " +
             std::to_string(s::kStringUnits - 1) + " characters";
    return false;
  }
  ConfigurationRecord config = Config(snapshot);
  config.setEntryApplication(profile, name);
  snapshot.SetConfiguration(config);
  return true;
}

bool SetStayInProfile(SettingsSnapshot& snapshot, size_t profile, bool stay, std::string* error) {
  if (!CheckProfile(snapshot, profile, error)) return false;
  ConfigurationRecord config = Config(snapshot);
  config.setEntryStayInProfile(profile, stay ? 1 : 0);
  snapshot.SetConfiguration(config);
  return true;
}

bool SetDpiStage(SettingsSnapshot& snapshot, unsigned stage, std::string* error) {
  if (stage > 3) {
    *error = "the DPI stage is 0..3, not " + std::to_string(stage);
    return false;
  }
  snapshot.SetDword(s::kDpiStageValue, stage);
  return true;
}

void SetLighting(SettingsSnapshot& snapshot, uint32_t value) {
  snapshot.SetDword(s::kLightValue, value);
}

void SetPollingRate(SettingsSnapshot& snapshot, uint32_t code) {
  snapshot.SetDword(s::kPollingRateValue, code);
}

void SetOnboardMode(SettingsSnapshot& snapshot, bool onboard) {
  ConfigurationRecord config = Config(snapshot);
  config.setOnboardMode(onboard ? 1 : 0);
  snapshot.SetConfiguration(config);
}

void SetOsdEnabled(SettingsSnapshot& snapshot, bool enabled) {
  ConfigurationRecord config = Config(snapshot);
  config.setOsdEnabled(enabled ? 1 : 0);
  snapshot.SetConfiguration(config);
}

bool SetCurrentProfile(SettingsSnapshot& snapshot, size_t profile, std::string* error) {
  if (!CheckProfile(snapshot, profile, error)) return false;
  snapshot.SetDword(s::kCurrentProfileValue, static_cast<uint32_t>(profile));
  return true;
}

std::optional<size_t> AddProfile(SettingsSnapshot& snapshot, std::string_view name,
                                 std::optional<size_t> copyOf, std::string* error) {
  // Runs first so that the name is also checked against the default profile, and so that `copyOf`
  // 0 is valid even in a snapshot that had no settings.
  EnsureSettings(snapshot);
  const std::u16string wide = text::FromUtf8(name);
  if (!CheckName(snapshot, wide, std::nullopt, error)) return std::nullopt;
  if (copyOf && !CheckProfile(snapshot, *copyOf, error)) return std::nullopt;
  ConfigurationRecord config = Config(snapshot);
  const size_t count = config.UsedProfileCount();
  if (count >= s::kProfileTableSize) {
    *error = "there are already 100 profiles, as many as fit";
    return std::nullopt;
  }
  std::u16string valueName;
  // Both places are searched because an entry can name a value that has no record yet; taking that
  // number would make two profiles share one record. With records "1" and "3" stored and entries
  // naming "1" and "2", the new value name is "4". After deletions the number need not match the
  // table position.
  for (size_t n = 1; valueName.empty(); ++n) {
    std::u16string candidate = text::FromUtf8(std::to_string(n));
    bool used = snapshot.Find(candidate) != nullptr;
    for (size_t i = 0; i < count; ++i) {
      used = used || text::EqualsIgnoreCase(config.entryValueName(i), candidate);
    }
    if (!used) valueName = candidate;
  }
  ProfileRecord record = DefaultProfile();
  if (copyOf) {
    // Only the record is copied. The new entry starts with no application and stay-in-profile off,
    // and a source without a record gives the default one.
    record = snapshot.Profile(config.entryValueName(*copyOf)).value_or(record);
  }
  config.setProfileCount(static_cast<uint32_t>(count + 1));
  config.setEntry(count, s::ProfileEntry{wide, valueName, u"", 0});
  snapshot.SetConfiguration(config);
  snapshot.SetProfile(valueName, record);
  return count;
}

bool RenameProfile(SettingsSnapshot& snapshot, size_t profile, std::string_view name,
                   std::string* error) {
  if (!CheckProfile(snapshot, profile, error)) return false;
  const std::u16string wide = text::FromUtf8(name);
  if (!CheckName(snapshot, wide, profile, error)) return false;
  ConfigurationRecord config = Config(snapshot);
  // Only the displayed name changes; the value name stays, so the profile keeps its record.
  config.setEntryName(profile, wide);
  snapshot.SetConfiguration(config);
  return true;
}

bool DeleteProfile(SettingsSnapshot& snapshot, size_t profile, std::string* error,
                   std::optional<uint32_t>* fallback) {
  if (!CheckProfile(snapshot, profile, error)) return false;
  ConfigurationRecord config = Config(snapshot);
  const size_t count = config.UsedProfileCount();
  if (count == 1) {
    *error = "the last profile cannot be deleted";
    return false;
  }
  const std::u16string valueName = config.entryValueName(profile);
  // Must be read before the shortened table is stored, since CurrentProfile checks against the
  // used count: with the last of three profiles current, index 2 would no longer count as valid.
  const std::optional<size_t> current = CurrentProfile(snapshot);
  // Going upwards reads each entry before it is overwritten. Deleting index 1 of 4 copies 2 to 1
  // and 3 to 2, then slot 3 is blanked.
  for (size_t i = profile; i + 1 < count; ++i) config.setEntry(i, config.entry(i + 1));
  config.setEntry(count - 1, s::ProfileEntry{});
  config.setProfileCount(static_cast<uint32_t>(count - 1));
  snapshot.SetConfiguration(config);
  // Another entry may name the same record, so it is removed only when none of the remaining
  // entries uses it and IsFixedValueName does not claim the name.
  bool shared = false;
  for (size_t i = 0; i + 1 < count; ++i) {
    shared = shared || text::EqualsIgnoreCase(config.entryValueName(i), valueName);
  }
  if (!shared && !IsFixedValueName(valueName)) snapshot.Remove(valueName);
  if (current) {
    // Deleting index 1 turns a current index of 3 into 2, leaves 0 alone, and turns 1 into 0.
    size_t next = *current == profile ? 0 : *current > profile ? *current - 1 : *current;
    snapshot.SetDword(s::kCurrentProfileValue, static_cast<uint32_t>(next));
  }
  // `count` is still the number before the deletion, so an index naming the old last profile is
  // adjusted too. This changes only the caller's copy, which must be stored separately from the
  // snapshot.
  if (fallback && *fallback && **fallback < count) {
    if (**fallback == profile) {
      fallback->reset();
    } else if (**fallback > profile) {
      *fallback = **fallback - 1;
    }
  }
  return true;
}

namespace {

// Where the profile at `index` is after the one at `from` moved to `to`.
size_t AfterMove(size_t index, size_t from, size_t to) {
  if (index == from) return to;
  if (from < index && to >= index) return index - 1;
  if (from > index && to <= index) return index + 1;
  return index;
}

}  // namespace

bool MoveProfile(SettingsSnapshot& snapshot, size_t profile, size_t to, std::string* error,
                 std::optional<uint32_t>* fallback) {
  if (!CheckProfile(snapshot, profile, error) || !CheckProfile(snapshot, to, error)) return false;
  ConfigurationRecord config = Config(snapshot);
  const std::optional<size_t> current = CurrentProfile(snapshot);
  std::vector<s::ProfileEntry> entries;
  for (size_t i = 0; i < config.UsedProfileCount(); ++i) entries.push_back(config.entry(i));
  s::ProfileEntry moved = entries[profile];
  entries.erase(entries.begin() + static_cast<ptrdiff_t>(profile));
  // `to` is the final position, because the insertion happens after the removal: moving 0 to 2 in
  // A B C D gives B C D, then B C A D. For the last position this inserts at the end.
  entries.insert(entries.begin() + static_cast<ptrdiff_t>(to), moved);
  for (size_t i = 0; i < entries.size(); ++i) config.setEntry(i, entries[i]);
  snapshot.SetConfiguration(config);
  if (current) {
    snapshot.SetDword(s::kCurrentProfileValue,
                      static_cast<uint32_t>(AfterMove(*current, profile, to)));
  }
  if (fallback && *fallback && **fallback < entries.size()) {
    *fallback = static_cast<uint32_t>(AfterMove(**fallback, profile, to));
  }
  return true;
}

std::optional<uint32_t> ReadFallbackProfile(platform::Registry& registry) {
  // kNoFallbackProfile is both the stored mark for none and the default handed to the read. The
  // index is not compared with the profile table here.
  const uint32_t index = s::ReadRegistryDword(registry, s::kExtrasKey, s::kFallbackProfileValue,
                                              kNoFallbackProfile);
  if (index == kNoFallbackProfile) return std::nullopt;
  return index;
}

bool StoreFallbackProfile(platform::Registry& registry, uint32_t index) {
  platform::RegKey key;
  if (registry.CreateKey(std::u16string(s::kExtrasKey), s::kSettingsKeyAccess, &key, nullptr) !=
      platform::ERROR_SUCCESS) {
    return false;
  }
  // The result is held so that the key is closed whether or not the write succeeded.
  const bool written = s::SetDword(registry, key, s::kFallbackProfileValue, index);
  registry.CloseKey(key);
  return written;
}

}  // namespace q63::profiles
