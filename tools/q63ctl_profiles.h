// q63ctl's commands on the profile table and the everyday switches: rename, delete and
// move a profile, make one current (use), host or on-board mode, the on-screen display.
// q63ctl.cpp registers them and lends them its helpers through ProfileCommandTools.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "config/service_client.h"
#include "platform/platform.h"
#include "profiles/settings_snapshot.h"

namespace q63::ctl {

struct ProfileCommandTools {
  // Makes the backend and the client; false (with a message) when it cannot.
  std::function<bool()> open;
  std::function<platform::Platform&()> platform;
  std::function<config::ServiceClient&()> client;
  // The stored settings to change (the first-run defaults when none are stored).
  std::function<std::optional<profiles::SettingsSnapshot>()> loadForEdit;
  // The profile a word names (name or number, 1 = the first), with a message if none.
  std::function<std::optional<size_t>(const profiles::SettingsSnapshot&, const std::string&)>
      chooseProfile;
  // Runs `body`, a read-modify-write of the stored settings, with the store held for it
  // alone; what it wrote is kept when it gives 0, else undone. Gives body's status.
  std::function<int(const std::function<int()>& body)> locked;
  // Stores the settings (all or nothing, only over what was read); 0 when stored.
  std::function<int(const profiles::SettingsSnapshot&)> store;
  // Has a running service apply the stored settings (`kind` as it knows it) and says so.
  std::function<int(uint32_t kind)> applyStored;
};

// Adds the commands to `app` (rename, delete, move, use) and to its `set` (mode, osd);
// each command's exit status goes to *result.
void AddProfileCommands(CLI::App& app, CLI::App& set, const ProfileCommandTools& tools,
                        int* result);

}  // namespace q63::ctl
