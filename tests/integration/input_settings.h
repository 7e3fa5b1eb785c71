// The buttons the input tests give the user, on Wayland and on X11 alike.
#pragma once

#include "integration/integration_support.h"

namespace q63::linux_backend::testing {

// The user's buttons for these tests: back plays the macro "Y", "Z", "2" once; forward
// is the key A; middle is the right button; DPI up and down turn the wheel down and up.
inline void StoreButtons(Platform& p) {
  settings::SettingsStore scratch(p.threads);
  settings::Settings defaults(p.registry, scratch, {});
  defaults.FillDefaultProfile();
  settings::ProfileRecord profile = scratch.liveProfile();
  settings::ButtonRecord& back = profile.button(6);
  back.setFunction(settings::Macro);
  back.setRepeatMode(settings::Count);
  back.setRepeatCount(1);
  back.setEndDelay(0);
  const uint8_t keys[] = {'Y', 'Z', '2'};
  for (size_t i = 0; i < 3; ++i) {
    back.setStep(2 * i, settings::MacroStep{keys[i], 0, 1});
    back.setStep(2 * i + 1, settings::MacroStep{keys[i], 0, 0});
  }
  back.setStep(6, settings::MacroStep{0, 0, 0});
  settings::ButtonRecord& forward = profile.button(5);
  forward.setFunction(settings::Key);
  forward.setStep(0, settings::MacroStep{'A', 0, 1});
  profile.button(2).setFunction(settings::Right);
  profile.button(3).setFunction(settings::Scroll_Down);
  profile.button(4).setFunction(settings::Scroll_Up);
  settings::ConfigurationRecord config;
  config.setProfileCount(1);
  config.setEntry(0, settings::ProfileEntry{u"Demo", u"1", u"", 0});
  std::vector<uint8_t> record(settings::ProfileRecord::kSize);
  profile.WriteTo(record);
  RegKey key;
  ASSERT_EQ(p.registry.CreateKey(std::u16string(settings::kSettingsKey),
                                 settings::kSettingsKeyAccess, &key, nullptr),
            ERROR_SUCCESS);
  ASSERT_TRUE(settings::SetBinary(p.registry, key, settings::kConfigValue, config.bytes()));
  ASSERT_TRUE(settings::SetDword(p.registry, key, settings::kCurrentProfileValue, 0));
  ASSERT_TRUE(settings::SetBinary(p.registry, key, u"1", record));
  p.registry.CloseKey(key);
}

}  // namespace q63::linux_backend::testing
