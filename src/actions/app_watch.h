// The application watch: every tick of timer 1 it looks at the process that owns the
// foreground window and, when that program's file name is a profile's application,
// makes that profile current. There is no way back by itself: the profile stays
// when the application leaves the front, unless the user chose a fallback profile
// (our own addition, kept outside the settings records): that one becomes current
// whenever no profile's application is in front. A profile marked "stay in profile" keeps
// the watch still while it is current. A profile the user made current by hand holds
// while the same program stays in front: the watch acts again once another program
// comes to the front.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/platform.h"
#include "settings/records.h"
#include "settings/settings_store.h"

namespace q63::actions {

class DpiSwitching;

// File names compared ignoring case, as the desktop compares them: ASCII, Latin-1,
// Latin Extended-A, Greek and Cyrillic letters fold to one case.
bool SameFileName(std::u16string_view a, std::u16string_view b);

class AppWatch {
 public:
  AppWatch(platform::Platform& platform, const settings::SettingsStore& store,
           DpiSwitching& switching)
      : platform_(platform), store_(store), switching_(switching) {}

  // One check, on the main thread, with the hidden main window.
  void WatchForegroundApplication(platform::WindowId window);

 private:
  // The fallback profile's index when one is set and names a used profile.
  std::optional<uint32_t> FallbackProfile(const settings::ConfigurationRecord& config);

  platform::Platform& platform_;
  const settings::SettingsStore& store_;
  DpiSwitching& switching_;
  // The process in front at the last check (0: no window) and the profile current
  // after it; holding_ while a profile chosen since then by hand stays.
  std::optional<uint32_t> lastFront_;
  uint32_t currentAfterCheck_ = 0;
  bool holding_ = false;
};

}  // namespace q63::actions
