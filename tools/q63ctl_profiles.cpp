/*
 * Registers q63ctl's profile and settings commands and carries them out. A parsed command line
 * fills shared strings, and the command's callback hands them to one Commands object. That object
 * loads a snapshot of the settings, edits it in memory and stores it inside one locked section,
 * and only after that asks the service to apply it. Every command leaves its exit status in the
 * caller's result.
 */
#include "q63ctl_profiles.h"

#include <array>
#include <cstdio>
#include <memory>

#include "config/value_words.h"
#include "platform/text.h"
#include "profiles/settings_edit.h"
#include "settings/records.h"
#include "settings/registry_values.h"

namespace q63::ctl {

namespace {

constexpr int kOk = 0;
constexpr int kFailure = 1;
// Written in place of an index when there is no fallback profile; see FollowFallback.
constexpr uint32_t kNoFallback = 0xFFFFFFFF;
// The service's kinds of update (lParam of its apply request).
constexpr uint32_t kApplyAll = 255;
// Enough when the profile in use stays the same; a change of the current profile or of the mode
// uses kApplyAll.
constexpr uint32_t kApplyReloadOnly = 4;

// Holds what one command loaded, so that the steps inside the locked section and the message
// printed after it speak of the same profile. Load must succeed before snap_, index_ and name_ are
// used.
class Commands {
 public:
  Commands(const ProfileCommandTools& tools, int* result) : t_(tools), result_(result) {}

  // Loads the settings and picks the profile `which` names; false with a message.
  // Inside a Stored section.
  bool Load(const std::string& which) {
    // Read afresh inside the section, so the edit starts from what is stored now and not from an
    // earlier copy.
    snap_ = t_.loadForEdit();
    if (!snap_) return false;
    std::optional<size_t> index = t_.chooseProfile(*snap_, which);
    if (!index) return false;
    index_ = *index;
    // Copied before the edit, so that a rename can still print the old name and a delete the name
    // of a profile that is gone.
    name_ = profiles::ListProfiles(*snap_)[index_].name;
    return true;
  }

  // Prints the error when an edit failed and passes the outcome on, so it fits into a chain of &&.
  // The text is taken by reference: an edit written as the first argument has filled it by the
  // time it is read here.
  bool Check(bool done, const std::string& error) {
    if (!done) std::fprintf(stderr, "q63ctl: %s\n", error.c_str());
    return done;
  }

  // Runs `change` (load, edit, store) as one read-modify-write of the store: another
  // program's change waits for it instead of being lost, and a step that fails undoes
  // what the others wrote. True when all of it was stored.
  bool Stored(const std::function<bool()>& change) {
    // Comes first because the backend must exist before the store can be locked.
    if (!t_.open()) return false;
    // Turns the change's true or false into the status that decides whether the writes are kept or
    // undone.
    return t_.locked([&] { return change() ? kOk : kFailure; }) == kOk;
  }

  // Gives the tool's status as a bool; a false ends the && chain and so fails the whole section.
  bool StoreSnapshot() { return t_.store(*snap_) == kOk; }

  void Rename(const std::string& which, const std::string& newName) {
    *result_ = kFailure;
    // The result is already set to failure, so each early return reports it without further work.
    // The lambda only runs inside Stored, which makes it fine to capture locals by reference.
    if (!Stored([&] {
          std::string error;
          return Load(which) &&
                 Check(profiles::RenameProfile(*snap_, index_, newName, &error), error) &&
                 StoreSnapshot();
        }))
      return;
    *result_ = t_.applyStored(kApplyReloadOnly);
    // The number printed is index_ + 1, because people count profiles from 1 and the code from 0.
    if (*result_ == kOk)
      std::printf("profile %zu \"%s\" is now \"%s\"\n", index_ + 1, name_.c_str(), newName.c_str());
  }

  // Deleting and moving shift the profiles behind; the fallback profile, kept apart
  // from the settings records by its number, follows its profile in the same section.
  void Delete(const std::string& which) {
    *result_ = kFailure;
    // Kept outside the lambda because the messages after the section need them.
    std::optional<uint32_t> was;
    std::optional<uint32_t> fallback;
    bool wasCurrent = false;
    if (!Stored([&] {
          if (!Load(which)) return false;
          // Must be read before DeleteProfile changes the snapshot. If the current profile goes,
          // another one takes its place and the service has to apply everything, not just reload.
          wasCurrent = profiles::CurrentProfile(*snap_) == index_;
          was = profiles::ReadFallbackProfile(t_.platform().registry);
          // DeleteProfile adjusts this copy, while `was` keeps the stored value to compare with.
          fallback = was;
          std::string error;
          // The settings are written before the fallback. If the fallback cannot be stored, the
          // false result makes the lock undo the settings too, so the two never disagree about
          // which profile is meant.
          return Check(profiles::DeleteProfile(*snap_, index_, &error, &fallback), error) &&
                 StoreSnapshot() && FollowFallback(was, fallback);
        }))
      return;
    *result_ = t_.applyStored(wasCurrent ? kApplyAll : kApplyReloadOnly);
    if (*result_ != kOk) return;
    // A fallback that existed before and is empty now means the deleted profile was the fallback
    // itself.
    if (was && !fallback) std::printf("it was the fallback profile: there is none now\n");
    std::printf("profile \"%s\" deleted\n", name_.c_str());
  }

  void Move(const std::string& which, const std::string& position) {
    *result_ = kFailure;
    size_t target = 0;
    if (!Stored([&] {
          if (!Load(which)) return false;
          // Counted in the same locked section as the move, so the limit fits the list that is
          // edited.
          const size_t count = profiles::ListProfiles(*snap_).size();
          std::string error;
          std::optional<uint32_t> to =
              config::ParseNumber(position, static_cast<uint32_t>(count), "the position", &error);
          // The upper limit goes to ParseNumber; 0 is refused here, as it would wrap around in the
          // subtraction below. Both cases give the same message.
          if (!to || *to == 0) {
            std::fprintf(stderr, "q63ctl: the position must be a number 1..%zu, not '%s'\n", count,
                         position.c_str());
            return false;
          }
          // From a position counted from 1 to an index counted from 0: "3" gives target 2, and the
          // last message adds the 1 again.
          target = *to - 1;
          const std::optional<uint32_t> was = profiles::ReadFallbackProfile(t_.platform().registry);
          std::optional<uint32_t> fallback = was;
          return Check(profiles::MoveProfile(*snap_, index_, target, &error, &fallback), error) &&
                 StoreSnapshot() && FollowFallback(was, fallback);
        }))
      return;
    *result_ = t_.applyStored(kApplyReloadOnly);
    if (*result_ == kOk)
      std::printf("profile \"%s\" is now number %zu\n", name_.c_str(), target + 1);
  }

  // Makes the profile current, as the tray does: stored, then applied with its name
  // on the on-screen display.
  void Use(const std::string& which) {
    *result_ = kFailure;
    if (!Stored([&] {
          std::string error;
          return Load(which) && Check(profiles::SetCurrentProfile(*snap_, index_, &error), error) &&
                 StoreSnapshot();
        }))
      return;
    // Without a service the stored choice is all that can be done, so this counts as success.
    if (!t_.client().ServiceRunning()) {
      std::printf(
          "profile %zu \"%s\" is current; the service is not running and takes it when "
          "it starts\n",
          index_ + 1, name_.c_str());
      *result_ = kOk;
      return;
    }
    // Asks the client directly instead of through applyStored, with true as the first argument,
    // which the other commands here have no way to pass. On failure the status stays 1 although
    // the new current profile remains stored.
    config::RequestStatus status = t_.client().ApplySettings(true, kApplyAll);
    if (status != config::RequestStatus::Ok) {
      std::fprintf(stderr, "q63ctl: use: stored, but the service did not apply it: %s\n",
                   std::string(config::StatusText(status)).c_str());
      return;
    }
    std::printf("profile %zu \"%s\" is current\n", index_ + 1, name_.c_str());
    *result_ = kOk;
  }

  // A value of the whole settings, stored and applied.
  void SetWhole(const std::function<void(profiles::SettingsSnapshot&)>& change, uint32_t kind,
                const std::string& said) {
    *result_ = kFailure;
    if (!Stored([&] {
          // No profile is chosen here, so index_ and name_ are not set and must not be used by
          // `change`.
          snap_ = t_.loadForEdit();
          if (!snap_) return false;
          change(*snap_);
          return StoreSnapshot();
        }))
      return;
    *result_ = t_.applyStored(kind);
    if (*result_ == kOk) std::printf("%s\n", said.c_str());
  }

 private:
  // Stores the fallback's new index when its profile moved; false with a message.
  bool FollowFallback(std::optional<uint32_t> was, std::optional<uint32_t> now) {
    // Equal also when both are empty; then nothing is written.
    if (now == was) return true;
    // If `was` is 2 and `now` is 1, 1 is stored; if `now` is empty, kNoFallback is stored in its
    // place.
    if (profiles::StoreFallbackProfile(t_.platform().registry, now.value_or(kNoFallback)))
      return true;
    // True for the settings as well, since the false below makes the locked section undo them.
    std::fprintf(stderr, "q63ctl: nothing was stored: cannot store the fallback profile\n");
    return false;
  }

  // A reference, not a copy: the caller's tools, like the result behind result_, must live until
  // the callbacks have run.
  const ProfileCommandTools& t_;
  int* result_;
  std::optional<profiles::SettingsSnapshot> snap_;
  size_t index_ = 0;
  std::string name_;
};

}  // namespace

void AddProfileCommands(CLI::App& app, CLI::App& set, const ProfileCommandTools& tools,
                        int* result) {
  // The callbacks run when the command line is parsed, after this function has returned. Each
  // holds its own share of the object and the strings, which keeps them alive until then.
  auto commands = std::make_shared<Commands>(tools, result);
  // The options write into these two strings by reference: the first is the profile or the
  // setting's value, the second the new name or position.
  auto words = std::make_shared<std::array<std::string, 2>>();

  CLI::App* rename = app.add_subcommand("rename", "Gives a profile another name");
  rename->add_option("PROFILE", (*words)[0], "the profile's name or number (1 = the first)")
      ->required();
  rename->add_option("NAME", (*words)[1], "its new name")->required();
  rename->callback([=] { commands->Rename((*words)[0], (*words)[1]); });

  CLI::App* remove = app.add_subcommand(
      "delete",
      "Deletes a profile (the last one stays; deleting the current one makes the "
      "first current)");
  remove->alias("remove");
  remove->add_option("PROFILE", (*words)[0], "the profile's name or number")->required();
  remove->callback([=] { commands->Delete((*words)[0]); });

  CLI::App* move = app.add_subcommand(
      "move", "Moves a profile to another place in the list: move Game 1 makes it the first");
  move->add_option("PROFILE", (*words)[0], "the profile's name or number")->required();
  move->add_option("POSITION", (*words)[1], "its new number, 1 = the first")->required();
  move->callback([=] { commands->Move((*words)[0], (*words)[1]); });

  CLI::App* use = app.add_subcommand(
      "use",
      "Makes a profile current now (its name shows on screen when the display is on); "
      "it holds until another program comes to the front");
  use->add_option("PROFILE", (*words)[0], "the profile's name or number")->required();
  use->callback([=] { commands->Use((*words)[0]); });

  CLI::App* mode = set.add_subcommand(
      "mode",
      "host: the service plays the buttons' functions; on-board: the mouse alone, by "
      "the profile uploaded into it");
  mode->add_option("MODE", (*words)[0], "host or on-board")->required();
  mode->callback([=] {
    const std::string& word = (*words)[0];
    // "onboard" is taken too, though the message names only the two main spellings. A wrong word
    // stops here, before the store is opened.
    if (word != "host" && word != "on-board" && word != "onboard") {
      std::fprintf(stderr, "q63ctl: the mode is host or on-board, not '%s'\n", word.c_str());
      *result = kFailure;
      return;
    }
    // Only the three accepted words get this far, so whatever is not "host" means on-board.
    const bool onboard = word != "host";
    commands->SetWhole(
        [=](profiles::SettingsSnapshot& snap) { profiles::SetOnboardMode(snap, onboard); },
        kApplyAll, onboard ? "mode: on-board" : "mode: host");
  });

  CLI::App* osd = set.add_subcommand(
      "osd", "Whether DPI and profile changes show on screen: set osd on, set osd off");
  osd->add_option("ON_OFF", (*words)[0], "on or off")->required();
  osd->callback([=] {
    std::string error;
    std::optional<bool> on = config::ParseOnOff((*words)[0], "the on-screen display", &error);
    if (!on) {
      std::fprintf(stderr, "q63ctl: %s\n", error.c_str());
      *result = kFailure;
      return;
    }
    // The inner lambda has its own copy of `on`, which was checked above and so holds a value.
    commands->SetWhole(
        [=](profiles::SettingsSnapshot& snap) { profiles::SetOsdEnabled(snap, *on); },
        kApplyReloadOnly, *on ? "on-screen display: on" : "on-screen display: off");
  });
}

}  // namespace q63::ctl
