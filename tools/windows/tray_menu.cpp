/*
 * Builds the tray menu's profile entries from the stored configuration bytes, and words the
 * mouse's presence.
 */
#include "tray_menu.h"

#include <memory>

#include "settings/records.h"

namespace q63::companions {

std::vector<TrayProfile> TrayProfiles(std::span<const uint8_t> config, uint32_t current) {
  std::vector<TrayProfile> out;
  if (config.size() != settings::ConfigurationRecord::kSize) return out;
  auto record = std::make_unique<settings::ConfigurationRecord>();
  record->ReadFrom(config);
  // No profile is skipped, even a nameless one: the menu turns an entry's position into its
  // command id, and that back into the index stored as current.
  for (size_t i = 0; i < record->UsedProfileCount(); ++i) {
    TrayProfile profile;
    profile.label = record->entryName(i);
    if (profile.label.empty()) {
      const std::string number = std::to_string(i + 1);
      profile.label = u"Profile " + std::u16string(number.begin(), number.end());
    }
    // A `current` past the used profiles marks none.
    profile.current = i == current;
    out.push_back(std::move(profile));
  }
  return out;
}

std::u16string PresenceText(bool present) {
  return present ? u"Q63 mouse: connected" : u"Q63 mouse: not connected";
}

}  // namespace q63::companions
