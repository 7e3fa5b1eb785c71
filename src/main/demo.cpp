/*
 * Plays a fixed demonstration: the service runs on a simulated desktop while scripted button
 * presses drive it, and the journal of effects is printed at the end. The settings go into the
 * simulated registry before the service's thread is spawned, so the service finds them at
 * start-up. The script advances virtual time itself between its steps. PrintJournal also serves
 * the scenario runs, and its verdict outranks the service's own exit code.
 */
#include "main/demo.h"

#include <vector>

#include "shared/service_messages.h"
#include "app/orvane_hid.h"
#include "backends/sim/sim_world.h"
#include "platform/text.h"
#include "settings/records.h"
#include "settings/registry_values.h"
#include "settings/settings_store.h"

namespace q63::demo {

using namespace q63::platform;

namespace {

// The settings a user made with the configuration program: the right button acts
// as a left button, the back button plays "hi" three times, the DPI-up button types
// the key A with auto-repeat.
void StoreUserSettings(sim::SimWorld& world) {
  // A throwaway store is filled with the default profile, so only the buttons that differ have to
  // be set below. The copy taken from it is what gets written to the registry.
  settings::SettingsStore scratch(world.platform().threads);
  settings::Settings defaults(world.platform().registry, scratch, {});
  defaults.FillDefaultProfile();
  settings::ProfileRecord profile = scratch.liveProfile();

  profile.button(1).setFunction(settings::Left);

  settings::ButtonRecord& back = profile.button(6);
  back.setFunction(settings::Macro);
  back.setRepeatMode(settings::Count);
  back.setRepeatCount(3);
  back.setEndDelay(0);
  // In a key step the last number is 1 for down and 0 for up, so each pass types H and then I.
  const settings::MacroStep steps[] = {
      {'H', 0, 1}, {'H', 0, 0}, {255, 0, 30}, {'I', 0, 1}, {'I', 0, 0}};
  for (size_t i = 0; i < std::size(steps); ++i) back.setStep(i, steps[i]);

  settings::ButtonRecord& dpiUp = profile.button(3);
  dpiUp.setFunction(settings::Key);
  dpiUp.setStep(0, settings::MacroStep{'A', 0, 1});

  settings::ConfigurationRecord config;
  config.setProfileCount(1);
  // The entry's second text names the registry value that holds the profile. It has to match the
  // name the record is stored under below, here "1".
  config.setEntry(0, settings::ProfileEntry{u"Demo", u"1", u"", 0});
  std::vector<uint8_t> record(settings::ProfileRecord::kSize);
  profile.WriteTo(record);
  const std::u16string key(settings::kSettingsKey);
  world.registry().Put(key, u"config", REG_BINARY,
                       std::vector<uint8_t>(config.bytes().begin(), config.bytes().end()));
  world.registry().PutDword(key, u"currentprofile", 0);
  world.registry().PutDword(key, u"DPIStage", 2);
  world.registry().Put(key, u"1", REG_BINARY, record);
}

}  // namespace

bool PrintJournal(sim::SimWorld& world, bool verbose, std::FILE* out) {
  for (const auto& e : world.journal().Entries()) {
    if (!verbose && (e.category == "ioctl" && e.text.starts_with("IOCTL_READ_EVENT"))) {
      continue;
    }
    if (e.category == "demo") {
      std::fprintf(out, "%8llu  ----- %s\n", static_cast<unsigned long long>(e.time),
                   e.text.c_str());
      continue;
    }
    std::fprintf(out, "%8llu  %-8s %s%s\n", static_cast<unsigned long long>(e.time),
                 e.category.c_str(), verbose ? ("[" + e.thread + "] ").c_str() : "",
                 e.text.c_str());
  }
  // The faults are printed after the whole journal, with or without verbose, so the lines leading
  // up to them can be read first.
  if (!world.violations().empty()) {
    for (const auto& v : world.violations()) std::fprintf(out, "BUG: %s\n", v.c_str());
    return false;
  }
  return true;
}

int RunSimDemo(const Options& options, std::FILE* out) {
  sim::SimWorld world;
  std::string directory = options.stringFileDirectory.empty() ? "." : options.stringFileDirectory;
  world.SetModulePath(text::FromUtf8(directory) + u"/Q63Hid.exe");
  world.StartConfigProgram(8);
  StoreUserSettings(world);

  world.journal().Add("demo", "the service starts; the virtual mouse is plugged in");
  // Stays -1 when the service does not return before the final wait runs out.
  int exitCode = -1;
  uint32_t main = world.Spawn("main", [&] {
    exitCode = app::RunService(world.platform());
    return static_cast<uint32_t>(exitCode);
  });

  // The main window exists only once the service has started, so it is looked up after this time
  // has passed.
  world.RunFor(3000);  // start-up and the mouse's arrival
  WindowId window = world.FindWindowByTitle(shared::kMainWindowTitle);

  // Holds a button for the given virtual time, then lets another 500 ms pass so that what it set
  // off shows in the journal before the next heading.
  auto press = [&](int button, uint64_t holdMs) {
    world.mouse().PressButton(button);
    world.RunFor(holdMs);
    world.mouse().ReleaseButton(button);
    world.RunFor(500);
  };
  world.journal().Add("demo", "right button (re-assigned to Left) clicked");
  press(1, 100);
  world.journal().Add("demo", "back button (a Count macro, 3 passes) pressed");
  press(6, 100);
  world.journal().Add("demo", "DPI-up button (the key A) held for a second");
  press(3, 1000);
  world.journal().Add("demo", "wheel turned one notch down (its own function)");
  world.mouse().WheelNotch(false);
  world.RunFor(100);

  world.journal().Add("demo", "WM_CLOSE to the hidden main window");
  world.PostFromOutside(window, WM_CLOSE, 0, 0);
  // Ends as soon as the service's thread is done, and after 10 virtual seconds at the latest.
  world.RunUntil([&] { return world.ThreadFinished(main); }, 10000);

  // Faults seen by the world give 1 even when the service itself ended with 0.
  if (!PrintJournal(world, options.verbose, out)) return 1;
  std::fprintf(out, "service ended with exit code %d\n", exitCode);
  return exitCode;
}

}  // namespace q63::demo
