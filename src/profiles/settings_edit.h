// The everyday changes to the settings, shared by the command-line tool and the
// graphical program: a button's function, DPI levels and stage, lighting, polling
// rate, a profile's application, and adding, renaming, deleting and reordering
// profiles. Each works on a SettingsSnapshot and either makes its whole change or,
// with the reason in *error, none; the caller stores the snapshot afterwards.
//
// Profiles are found by name (exactly, else ignoring letter case) or by number
// (1 = the first). Names are 1..259 characters and differ from each other ignoring
// letter case; there are at most 100 profiles and never fewer than one once there
// are settings. "currentprofile" keeps naming the same profile through every
// reorder and delete (deleting the current one makes the first current).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "profiles/settings_snapshot.h"

namespace q63::profiles {

struct ProfileSummary {
  size_t index = 0;  // in the profile table
  std::string name;
  std::string application;
  bool stayInProfile = false;
  bool current = false;
  std::u16string valueName;
};

// The used profiles in table order.
std::vector<ProfileSummary> ListProfiles(const SettingsSnapshot& snapshot);
// The table index of a profile by name or number; nothing, with the reason
// ("no profile is called ..."), otherwise.
std::optional<size_t> FindProfile(const SettingsSnapshot& snapshot, std::string_view nameOrNumber,
                                  std::string* error);
// The current profile's index when "currentprofile" names a used profile.
std::optional<size_t> CurrentProfile(const SettingsSnapshot& snapshot);

// The index in `after` of the profile that is profile `index` of `before`, found by
// its name (exactly, else ignoring letter case); nothing when `after` has no profile
// of that name. Imports that rebuild the profile table keep the current profile and
// the fallback profile by this.
std::optional<size_t> SameProfile(const SettingsSnapshot& before, size_t index,
                                  const SettingsSnapshot& after);
// The names of the profiles of `before` that `after` has none of (by name, as above).
std::vector<std::string> RemovedProfiles(const SettingsSnapshot& before,
                                         const SettingsSnapshot& after);

// Makes sure the snapshot holds settings to edit: when the store had none, the
// defaults the service writes at its first start (one profile "Profile 1").
void EnsureSettings(SettingsSnapshot& snapshot);

// ---- buttons and DPI of a profile ----
// `button` is a button's name (left, right, middle, dpi-up, dpi-down, forward, back,
// wheel-up, wheel-down); `function` words as the profile text writes them.
bool SetButton(SettingsSnapshot& snapshot, size_t profile, std::string_view button,
               std::string_view function, std::string* error);
// Level codes of stages 0..3, each 0..255.
bool SetDpiLevels(SettingsSnapshot& snapshot, size_t profile, const std::array<unsigned, 4>& levels,
                  std::string* error);
bool SetApplication(SettingsSnapshot& snapshot, size_t profile, std::string_view application,
                    std::string* error);
bool SetStayInProfile(SettingsSnapshot& snapshot, size_t profile, bool stay, std::string* error);

// ---- values of the whole settings ----
bool SetDpiStage(SettingsSnapshot& snapshot, unsigned stage, std::string* error);  // 0..3
void SetLighting(SettingsSnapshot& snapshot, uint32_t value);
void SetPollingRate(SettingsSnapshot& snapshot, uint32_t code);
void SetOnboardMode(SettingsSnapshot& snapshot, bool onboard);
void SetOsdEnabled(SettingsSnapshot& snapshot, bool enabled);
bool SetCurrentProfile(SettingsSnapshot& snapshot, size_t profile, std::string* error);

// ---- the profile table ----
// Adds a profile with the default buttons (or a copy of profile `copyOf`) at the end;
// its record gets the lowest free number as value name. Gives its index.
std::optional<size_t> AddProfile(SettingsSnapshot& snapshot, std::string_view name,
                                 std::optional<size_t> copyOf, std::string* error);
bool RenameProfile(SettingsSnapshot& snapshot, size_t profile, std::string_view name,
                   std::string* error);
// Deleting and moving take `fallback`, the fallback profile's index (kept apart from
// the settings records, see ReadFallbackProfile), and keep it naming the same profile
// as "currentprofile" is kept; a deleted fallback profile leaves none (nothing).
//
// Removes the profile and its record; the last profile cannot go.
bool DeleteProfile(SettingsSnapshot& snapshot, size_t profile, std::string* error,
                   std::optional<uint32_t>* fallback = nullptr);
// Moves the profile to position `to` (a table index), shifting those between.
bool MoveProfile(SettingsSnapshot& snapshot, size_t profile, size_t to, std::string* error,
                 std::optional<uint32_t>* fallback = nullptr);

// ---- the fallback profile ----
// The profile the application watch makes current when no profile's program is in
// front, kept by its table index under a key of its own beside the settings key. The
// stored index, or nothing when none is set.
std::optional<uint32_t> ReadFallbackProfile(platform::Registry& registry);
// Stores it (kNoFallbackProfile: none); false when it cannot.
bool StoreFallbackProfile(platform::Registry& registry, uint32_t index);

}  // namespace q63::profiles
