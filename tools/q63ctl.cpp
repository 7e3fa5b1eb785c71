// q63ctl: the Q63 mouse from the command line. It reads and changes the settings the
// service keeps, and talks to the running service (q63hid) through its own window
// messages: apply settings, upload a profile into the mouse, watch what the service
// reports, stop macros, reopen the driver, quit.
#include <signal.h>
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <CLI/CLI.hpp>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#ifndef _WIN32
#include "backends/linux/linux_platform.h"
#include "backends/linux/status_file.h"
#endif
#include "config/notification_words.h"
#include "config/service_client.h"
#include "config/value_words.h"
#include "platform/text.h"
#include "profiles/device_values.h"
#include "profiles/input_file.h"
#include "profiles/profile_text.h"
#include "profiles/settings_edit.h"
#include "profiles/settings_reg.h"
#include "profiles/settings_snapshot.h"
#include "q63ctl_profiles.h"
#include "settings/records.h"
#include "settings/registry_values.h"
#include "q63ctl_session.h"
#ifndef _WIN32
#include "backends/linux/linux_platform.h"
#include "q63ctl_foreground.h"
#endif

namespace {

using namespace q63;
using config::RequestStatus;
using config::ServiceClient;

constexpr int kOk = 0;
constexpr int kFailure = 1;
constexpr int kUsage = 2;

using ctl::Session;

#ifdef _WIN32
// A command of the Linux desktop that has no meaning on Windows.
int NotOnWindows(const char* command) {
  std::fprintf(stderr, "q63ctl: %s is not available on Windows\n", command);
  return kFailure;
}
#endif

// Turns the outcome of a request into an exit status. Success prints nothing, so a command that
// wants to confirm it does so itself. The text is a string view, which need not end in a zero,
// hence the length passed with %.*s.
int Report(RequestStatus status, const char* what) {
  if (status == RequestStatus::Ok) return kOk;
  std::fprintf(stderr, "q63ctl: %s: %.*s\n", what, static_cast<int>(ctl::StatusText(status).size()),
               ctl::StatusText(status).data());
  return kFailure;
}

// ---------------------------------------------------------------- settings

constexpr uint32_t kNoFallback = 0xFFFFFFFF;
// The service's kinds of update (lParam of its apply request).
constexpr uint32_t kApplyAll = 255;
// Sent after a change of the DPI stage.
constexpr uint32_t kApplyDpi = 3;
// Sent where the profile in use keeps its buttons and DPI: after a profile is added, a program is
// linked, or a profile that is not current is changed.
constexpr uint32_t kApplyReloadOnly = 4;

// The fallback profile's index, when one is set.
std::optional<uint32_t> ReadFallback(platform::Registry& registry) {
  return profiles::ReadFallbackProfile(registry);
}

// The stored settings, loaded whole; nothing (and a message) when they cannot be read.
std::optional<profiles::SettingsSnapshot> LoadSettings(Session& s) {
  std::string error;
  std::optional<profiles::SettingsSnapshot> snapshot =
      profiles::SettingsSnapshot::Load(s.platform().registry, &error);
  if (!snapshot) std::fprintf(stderr, "q63ctl: cannot read the settings: %s\n", error.c_str());
  return snapshot;
}

// The settings to change: the stored ones, or the service's first-run defaults.
std::optional<profiles::SettingsSnapshot> LoadForEdit(Session& s) {
  // The defaults go into the loaded copy and reach the store when the caller stores it. A failed
  // read gives nothing instead of defaults, so settings that could not be read are not overwritten
  // with fresh ones.
  std::optional<profiles::SettingsSnapshot> snapshot = LoadSettings(s);
  if (snapshot) profiles::EnsureSettings(*snapshot);
  return snapshot;
}

// The profile `which` names, or the current one when it is empty.
std::optional<size_t> ChooseProfile(const profiles::SettingsSnapshot& snap,
                                    const std::string& which) {
  std::string error;
  if (which.empty()) {
    // With no name given, the current profile is taken, else the first one if there is any. The
    // index returned counts from 0, one less than the number that people see and type.
    if (std::optional<size_t> current = profiles::CurrentProfile(snap)) return current;
    if (!profiles::ListProfiles(snap).empty()) return 0;
    std::fprintf(stderr, "q63ctl: there are no profiles yet (see: q63ctl add)\n");
    return std::nullopt;
  }
  std::optional<size_t> index = profiles::FindProfile(snap, which, &error);
  if (!index) std::fprintf(stderr, "q63ctl: %s\n", error.c_str());
  return index;
}

// Runs `body`, a read-modify-write of the stored settings, holding the store for it
// alone (Registry::Exclusive): a change another program makes meanwhile waits for it
// instead of being lost. What `body` wrote is kept when it gives kOk, else undone.
int Locked(Session& s, const std::function<int()>& body) {
  // Starts as a failure so that a store that could not be held, where the body does not run,
  // cannot pass for success.
  int result = kFailure;
  bool ran = false;
  const long status = s.platform().registry.Exclusive([&]() -> long {
    ran = true;
    result = body();
    // Each result other than kOk, kUsage included, has to become an error here, since this status
    // is what tells Exclusive whether to keep the writes.
    return result == kOk ? platform::ERROR_SUCCESS : platform::ERROR_GEN_FAILURE;
  });
  // Speaks up just where the body could not: it did not run, or it ended well and keeping its
  // writes failed afterwards. A body that returned kFailure has already printed its reason; then
  // status is an error, ran is true and result is 1, so the message is skipped and 1 is returned.
  if (status != platform::ERROR_SUCCESS && (!ran || result == kOk)) {
    std::fprintf(stderr,
                 "q63ctl: nothing was stored: the settings store is held by another program or "
                 "cannot be written (registry status %ld)\n",
                 status);
    return kFailure;
  }
  return result;
}

// Stores the changed settings (all or nothing).
int StoreSettings(Session& s, const profiles::SettingsSnapshot& snap) {
  // Meant to be the last step of a Locked body: its kFailure also undoes what the body wrote
  // before it, such as the fallback profile of an import.
  std::string error;
  bool changedMeanwhile = false;  // then the message says itself that nothing was stored
  if (!snap.Store(s.platform().registry, &error, &changedMeanwhile)) {
    std::fprintf(stderr, changedMeanwhile ? "q63ctl: %s\n" : "q63ctl: nothing was stored: %s\n",
                 error.c_str());
    return kFailure;
  }
  return kOk;
}

// Has a running service apply the stored settings (`kind` as the service knows it) and
// says what happened; a failed apply is a failure, with the settings stored.
int ApplyStored(Session& s, uint32_t kind = kApplyAll) {
  // Without a service there is nothing to apply now, which counts as success. The commands here
  // call this after Locked has returned, so the service finds the new settings already stored and
  // the store free.
  if (!s.client().ServiceRunning()) {
    std::printf("stored; the service is not running and takes them when it starts\n");
    return kOk;
  }
  const RequestStatus status = s.client().ApplySettings(false, kind);
  if (status != RequestStatus::Ok) {
    const std::string_view why = config::StatusText(status);
    std::fprintf(stderr, "q63ctl: stored, but the service did not apply them: %.*s\n",
                 static_cast<int>(why.size()), why.data());
    return kFailure;
  }
  std::printf("stored and applied\n");
  return kOk;
}

// After an import that rebuilt the profile table (`before` as it was, `after` as it
// is to be stored): the fallback profile stays the profile of its name, and what went
// is said in `notes`. Inside the import's Locked section.
bool KeepFallbackByName(Session& s, const profiles::SettingsSnapshot& before,
                        const profiles::SettingsSnapshot& after, const std::string& file,
                        std::vector<std::string>* notes) {
  const std::optional<uint32_t> fallback = ReadFallback(s.platform().registry);
  const std::vector<profiles::ProfileSummary> was = profiles::ListProfiles(before);
  // With no fallback, or an index past the old table (kNoFallback is one), there is nothing to
  // carry over.
  if (!fallback || *fallback >= was.size()) return true;
  // The stored fallback is a bare index, which points at another profile once the table is rebuilt
  // in a new order. If it was 2 for "Game" and "Game" is now at 0, then 0 is stored; if "Game" is
  // still at 2, nothing is written.
  const std::optional<size_t> same = profiles::SameProfile(before, *fallback, after);
  // An empty optional is unequal to any number, so a profile that is gone passes this test and
  // reaches the note below.
  if (same == *fallback) return true;
  if (!same) {
    notes->push_back("the fallback profile \"" + was[*fallback].name + "\" is not in " + file +
                     ": there is no fallback profile now");
  }
  // This write comes before that of the settings themselves. On false the caller returns kFailure
  // from its Locked body, and on a later failure to store the settings the same path takes this
  // write back.
  if (!profiles::StoreFallbackProfile(s.platform().registry,
                                 same ? static_cast<uint32_t>(*same) : kNoFallback)) {
    std::fprintf(stderr, "q63ctl: nothing was stored: cannot store the fallback profile\n");
    return false;
  }
  return true;
}

// The current profile of `before` that `after` (from `file`) no longer has, said.
void NoteCurrentGone(const profiles::SettingsSnapshot& before,
                     const profiles::SettingsSnapshot& after, const std::string& file,
                     std::vector<std::string>* notes) {
  const std::optional<size_t> current = profiles::CurrentProfile(before);
  // Silent when no profile was current or when it lives on in the new table, even at another
  // index.
  if (!current || profiles::SameProfile(before, *current, after)) return;
  // The new table may have no current profile at all, and then the note ends after the file's
  // name.
  const std::optional<size_t> now = profiles::CurrentProfile(after);
  notes->push_back("the current profile \"" + profiles::ListProfiles(before)[*current].name +
                   "\" is not in " + file +
                   (now ? ": \"" + profiles::ListProfiles(after)[*now].name + "\" is current now"
                        : std::string()));
}

// ---------------------------------------------------------------- status

// The exit status of `status` when the service does not run (as systemctl is-active).
constexpr int kNotRunning = 3;

// The exit status tells whether the service runs, not just whether the report could be made: 0
// when it runs, 3 when it does not although the stored settings were printed, and 1 when the store
// cannot be opened or read.
int Status(Session& s) {
  if (!s.Open()) return kFailure;
  const bool running = s.client().ServiceRunning();
  std::printf("service:       %s\n",
              running ? "running"
                      : ctl::kNotRunningText);
#ifndef _WIN32
  // What the running service chose at its start, one line a topic ("input: uinput").
  if (running) {
    for (const auto& [topic, choice] :
         linux_backend::StatusFile::Read(s.backend().paths().StatusFile())) {
      // The label is padded to 14 columns and followed by a blank, which lines these rows up with
      // the fixed labels of 15 columns around them.
      const std::string label = topic + ":";
      std::printf("%-14s %s\n", label.c_str(), choice.c_str());
    }
  }
#endif
  std::optional<profiles::SettingsSnapshot> snap = LoadSettings(s);
  if (!snap) return kFailure;
  // Only a running service knows the mouse: a stored presence may be long out of date.
  if (!running) {
  } else if (std::optional<uint32_t> plug = snap->Dword(settings::kDevicePlugValue)) {
    std::printf("mouse:         %s\n", *plug ? "present" : "not present");
  } else {
    std::printf("mouse:         unknown (the service has not seen it yet)\n");
  }
  std::optional<settings::ConfigurationRecord> config = snap->Configuration();
  // The profile, the mode and the lines after them are all read through this record, so the report
  // ends here without it.
  if (!config) {
    std::printf("profile:       no settings stored yet (the service writes them at its start)\n");
    return running ? kOk : kNotRunning;
  }
  std::optional<size_t> current = profiles::CurrentProfile(*snap);
  if (current) {
    std::printf("profile:       %zu \"%s\"\n", *current + 1,
                text::ToUtf8(config->entryName(*current)).c_str());
  } else {
    std::printf("profile:       none\n");
  }
  // An index at or past the number of used profiles, kNoFallback among them, counts as no fallback
  // and prints no line.
  if (std::optional<uint32_t> fallback = ReadFallback(s.platform().registry);
      fallback && *fallback < config->UsedProfileCount()) {
    std::printf("fallback:      %u \"%s\"\n", *fallback + 1,
                text::ToUtf8(config->entryName(*fallback)).c_str());
  }
  std::printf("mode:          %s\n", config->onboardMode() ? "on-board" : "host");
  std::printf("on-screen:     %s\n", config->osdEnabled() ? "on" : "off");
  // Stages as people count them, 1..4, with the resolution of the current profile's level.
  auto stageLine = [&](uint32_t stage, const char* note) {
    // The stage comes in counted from 0: stage 1, whose level in the current profile stands for
    // 1600 DPI, is printed as "2 (1600 DPI)". Stage 4 is the sniper and gets its name instead of a
    // number. Without a current profile the number stands alone.
    std::string line = std::to_string(stage + 1);
    if (stage < 4 && current) {
      std::optional<settings::ProfileRecord> profile =
          snap->Profile(config->entryValueName(*current));
      if (profile)
        line += " (" + std::to_string(profiles::DpiOfLevel(profile->dpiLevel(stage))) + " DPI)";
    } else if (stage == 4) {
      line = "sniper";
    }
    std::printf("DPI stage:     %s%s\n", line.c_str(), note);
  };
  uint32_t stage = 0;
  // The live stage is asked of the running service first. If it does not run or does not answer,
  // the stored stage is shown and marked as such, since it may differ from what the mouse uses.
  if (running && s.client().QueryDpiStage(&stage) == RequestStatus::Ok) {
    stageLine(stage, "");
  } else if (std::optional<uint32_t> stored = snap->Dword(settings::kDpiStageValue)) {
    stageLine(*stored, " (stored)");
  }
  // A value that was not stored yet prints no line, here and for the polling rate.
  if (std::optional<uint32_t> light = snap->Dword(settings::kLightValue)) {
    std::printf("lighting:      %s\n", profiles::DescribeLighting(*light).c_str());
  }
  if (std::optional<uint32_t> rate = snap->Dword(settings::kPollingRateValue)) {
    std::printf("polling rate:  %s\n", profiles::DescribeReportRate(*rate).c_str());
  }
  return running ? kOk : kNotRunning;
}

// ---------------------------------------------------------------- requests

// A progress bar on a terminal, plain lines otherwise.
class Progress {
 public:
  // Whether the output is a terminal is found out once, so one bar does not change its form half
  // way.
  explicit Progress(std::string label)
      : label_(std::move(label)), terminal_(ctl::StdoutIsTerminal()) {}
  void Show(uint32_t percent) {
    // The cap keeps the count of blanks below from going negative.
    if (percent > 100) percent = 100;
    if (!terminal_) {
      std::printf("%s %u%%\n", label_.c_str(), percent);
      std::fflush(stdout);
      return;
    }
    constexpr int kWidth = 30;
    const int filled = static_cast<int>(percent) * kWidth / 100;
    // Two strings of 30 characters are cut to length by %.*s, so they must be at least kWidth
    // long. At 50 percent filled is 15, giving 15 marks and 15 blanks. The carriage return draws
    // each state over the one before, and the line is ended when 100 is reached.
    std::printf("\r%s [%.*s%.*s] %3u%%", label_.c_str(), filled, "##############################",
                kWidth - filled, "                              ", percent);
    if (percent == 100) std::printf("\n");
    std::fflush(stdout);
  }
  // Ends the line of a bar that stopped part way, so that an error message does not land on it. In
  // plain mode each step has ended its own line already.
  void End() {
    if (terminal_) std::printf("\n");
  }

 private:
  std::string label_;
  bool terminal_;
};

int Upload(Session& s, const std::string& which) {
  if (!s.Open()) return kFailure;
  // Asked before the settings are loaded, as nothing can be uploaded without the service.
  if (!s.client().ServiceRunning()) return Report(RequestStatus::NotRunning, "upload");
  std::optional<profiles::SettingsSnapshot> snap = LoadSettings(s);
  if (!snap) return kFailure;
  std::optional<size_t> index = ChooseProfile(*snap, which);
  if (!index) return kFailure;
  Progress bar("uploading");
  uint32_t last = 0;
  RequestStatus status =
      s.client().UploadProfile(static_cast<uint32_t>(*index), [&](uint32_t percent) {
        last = percent;
        bar.Show(percent);
      });
  // At 100 Show has ended the line itself, and a second End would leave an empty line.
  if (status != RequestStatus::Ok && last > 0 && last < 100) bar.End();
  return Report(status, "upload");
}

// ---------------------------------------------------------------- watch

volatile sig_atomic_t stopWatching = 0;

// The profile names for the words of `watch`.
std::vector<std::string> ProfileNames(Session& s) {
  std::vector<std::string> names;
  std::string error;
  // A failed read gives an empty list and prints nothing: watch goes on without the names instead
  // of ending.
  if (auto snap = profiles::SettingsSnapshot::Load(s.platform().registry, &error)) {
    for (const profiles::ProfileSummary& p : profiles::ListProfiles(*snap)) {
      // Names are placed by their profile's index, not in the order listed, so that a profile
      // number in a notification finds its own name. An index that the list skips keeps an empty
      // name.
      if (names.size() <= p.index) names.resize(p.index + 1);
      names[p.index] = p.name;
    }
  }
  return names;
}

int Watch(Session& s, int count, double seconds, bool raw) {
  if (!s.Open()) return kFailure;
  if (!s.client().ServiceRunning()) return Report(RequestStatus::NotRunning, "watch");
  if (!s.client().Listen()) return Report(RequestStatus::NoListener, "watch");
  // The handler does no more than set a flag of the type that a signal handler may write; the loop
  // tests it on each round and returns in the normal way.
  ctl::OnInterrupt([] { stopWatching = 1; });
  std::printf("watching the service (Ctrl-C ends)\n");
  std::fflush(stdout);
  config::NotificationWords words;
  if (!raw) words.SetProfileNames(ProfileNames(s));
  platform::Clock& clock = s.platform().clock;
  // 0 stands for no time limit. For --seconds 1.5 the end is 1500 ms from now.
  const uint64_t end = seconds > 0 ? clock.NowMs() + static_cast<uint64_t>(seconds * 1000) : 0;
  int seen = 0;
  // A count of 0, the default, means no limit.
  while (!stopWatching && (count <= 0 || seen < count)) {
    if (end && clock.NowMs() >= end) break;
    // Waits in slices of 200 ms, so that an interrupt, the time limit and the end of the service
    // are noticed while nothing arrives. The time limit can therefore be passed by about one
    // slice.
    std::optional<config::Notification> n = s.client().WaitNotification(200);
    if (!n) {
      // Asked after a slice that brought nothing, so notifications that are still waiting are
      // printed before the end is announced. A service that ended is a normal end of watching.
      if (!s.client().ServiceRunning()) {
        std::printf("the service has ended\n");
        return kOk;
      }
      continue;
    }
    std::vector<std::string> lines;
    if (raw) {
      lines.push_back(config::DescribeNotification(*n));
    } else {
      // A profile may have been renamed or added since.
      if (n->kind == config::Notification::Kind::ProfileChanged) {
        words.SetProfileNames(ProfileNames(s));
      }
      lines = words.Describe(*n);
    }
    // The limit counts lines, not notifications. With --count 3 and two lines printed, a
    // notification that gives two lines prints its first one alone, and then the outer loop ends.
    for (size_t i = 0; i < lines.size() && (count <= 0 || seen < count); ++i, ++seen) {
      std::printf("%s\n", lines[i].c_str());
    }
    // Lets a program reading through a pipe see the lines as they happen instead of when a buffer
    // fills.
    std::fflush(stdout);
  }
  return kOk;
}

// ---------------------------------------------------------------- profiles

int List(Session& s) {
  if (!s.Open()) return kFailure;
  auto snap = LoadSettings(s);
  if (!snap) return kFailure;
  std::vector<profiles::ProfileSummary> all = profiles::ListProfiles(*snap);
  // An empty store is a normal state before the service's first start and not a failure.
  if (all.empty()) {
    std::printf("no settings stored yet (the service writes them at its start)\n");
    return kOk;
  }
  const std::optional<uint32_t> fallback = ReadFallback(s.platform().registry);
  for (const profiles::ProfileSummary& p : all) {
    // The number printed is the index plus one. A full line looks like "* 2  Game  (with game.exe)
    // (fallback)".
    std::string line = (p.current ? "* " : "  ") + std::to_string(p.index + 1) + "  " + p.name;
    if (!p.application.empty()) line += "  (with " + p.application + ")";
    if (fallback && *fallback == p.index) line += "  (fallback)";
    std::printf("%s\n", line.c_str());
  }
  return kOk;
}

int Show(Session& s, const std::string& which) {
  if (!s.Open()) return kFailure;
  auto snap = LoadSettings(s);
  if (!snap) return kFailure;
  std::optional<size_t> index = ChooseProfile(*snap, which);
  if (!index) return kFailure;
  // Prints the text of one profile, the same form that edit opens for a single profile and reads
  // back by merging.
  std::fputs(profiles::WriteProfileText(*snap, *index).c_str(), stdout);
  return kOk;
}

bool WriteFile(const std::string& path, const std::string& bytes) {
  // Binary mode keeps the bytes as they were built, which matters for the UTF-16 of a registry
  // file. A file already there is replaced.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  // Tested after the close, because buffered bytes may fail to be written just then. The one test
  // covers a failed open, write and close alike.
  if (!out) {
    std::fprintf(stderr, "q63ctl: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  return true;
}

int Export(Session& s, const std::string& file, bool reg) {
  if (!s.Open()) return kFailure;
  auto snap = LoadSettings(s);
  if (!snap) return kFailure;
  // This means standard output of any sort, a pipe included, and not just a terminal.
  const bool toTerminal = file.empty() || file == "-";
  std::string bytes;
  if (reg) {
    // A file as the registry editor writes it (UTF-16); UTF-8 on standard output.
    // The fallback profile travels in its own key (none written as none).
    std::vector<uint8_t> encoded = profiles::WriteSettingsReg(
        *snap, !toTerminal, ReadFallback(s.platform().registry).value_or(kNoFallback));
    bytes.assign(encoded.begin(), encoded.end());
  } else {
    // No profile index means all the settings. kNoFallback is passed when no fallback is set, so
    // the text can say so.
    bytes = profiles::WriteProfileText(*snap, std::nullopt,
                                       ReadFallback(s.platform().registry).value_or(kNoFallback));
  }
  if (toTerminal) {
    // Written by length, as the bytes need not be plain text ending in a zero. The line "exported
    // to" is left out here because it would mix with the exported data.
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    return kOk;
  }
  if (!WriteFile(file, bytes)) return kFailure;
  std::printf("exported to %s\n", file.c_str());
  return kOk;
}

// Reports the faults that keep `snap` from being stored; true when there are none.
bool Valid(const profiles::SettingsSnapshot& snap, const std::string& where) {
  // Reports all the faults at once, so that the user can mend the file in one go. Callers check
  // before they store and store nothing when this is false.
  std::vector<std::string> faults = snap.Validate();
  for (const std::string& fault : faults) {
    std::fprintf(stderr, "q63ctl: %s: %s\n", where.c_str(), fault.c_str());
  }
  return faults.empty();
}

// Whether the file is a registry export rather than the profile text: by its name
// (.reg, .toml), else by its first bytes (a UTF-16 byte-order mark, or the registry
// editor's first line).
bool IsRegFile(const std::string& path, std::string_view bytes) {
  std::string lower = path;
  // The cast to unsigned char is required: tolower has undefined behaviour for the negative values
  // that a plain char can hold.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The name decides before the content: a .toml file is taken as text whatever its first bytes
  // are, and a .reg file as a registry export.
  if (lower.ends_with(".reg")) return true;
  if (lower.ends_with(".toml")) return false;
  // 64 bytes hold a byte-order mark and the start of the first line, which is all that the tests
  // below look at.
  std::string head(bytes.substr(0, 64));
  if (head.starts_with("\xFF\xFE") || head.starts_with("\xFE\xFF")) return true;
  // A UTF-8 mark says nothing about the format, so it is taken off to let the first line be
  // compared from its start.
  if (head.starts_with("\xEF\xBB\xBF")) head.erase(0, 3);
  return head.starts_with("Windows Registry Editor") || head.starts_with("REGEDIT4");
}

// Settles the file's size and format before the settings are opened, then reads, compares, checks
// and stores within one Locked section, and has the service apply the result after that section
// has ended.
int Import(Session& s, const std::string& file, bool reg, bool merge, bool replace) {
  if (merge && replace) {
    std::fprintf(stderr, "q63ctl: import takes --merge or --replace, not both\n");
    return kUsage;
  }
  // The file first (a folder, a device or a huge file is refused here), then the
  // settings, read, changed and stored in one section.
  std::string bytes, error;
  // A file named as a text is read up to the text's limit; any other up to a .reg's,
  // and then, known by its bytes to be a text, held to the text's.
  std::string lower = file;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // With --reg given, the name does not matter and the limit for registry files applies.
  const bool textByName = !reg && lower.ends_with(".toml");
  if (!profiles::ReadSettingsFile(
          file, textByName ? profiles::kProfileTextLimit : profiles::kRegFileLimit, &bytes,
          &error)) {
    std::fprintf(stderr, "q63ctl: %s\n", error.c_str());
    return kFailure;
  }
  // --reg forces the registry format; without it the name and the bytes decide.
  if (!reg) reg = IsRegFile(file, bytes);
  // Concerns a file such as "backup", read under the registry limit and then found to be text. The
  // second read is there for its refusal and the message that goes with it.
  if (!reg && bytes.size() > profiles::kProfileTextLimit &&
      !profiles::ReadSettingsFile(file, profiles::kProfileTextLimit, &bytes, &error)) {
    std::fprintf(stderr, "q63ctl: %s\n", error.c_str());
    return kFailure;
  }
  if (!s.Open()) return kFailure;
  // Replace is also the mode when neither flag was given. The test for removed profiles below then
  // keeps such an import from dropping any unasked.
  const auto mode = merge ? profiles::TextImport::Merge : profiles::TextImport::Replace;
  std::vector<std::string> notes;
  const int stored = Locked(s, [&]() -> int {
    auto snap = LoadSettings(s);
    if (!snap) return kFailure;
    // The readers change the snapshot in place, so the stored state is kept aside to tell
    // afterwards which profiles went and where the fallback and the current profile were.
    const profiles::SettingsSnapshot before = *snap;
    std::optional<uint32_t> fallback;  // as the file gives it
    const bool read =
        reg ? profiles::ReadSettingsReg(
                  std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), file,
                  &*snap, &error, mode, &fallback)
            : profiles::ReadProfileText(bytes, file, mode, &*snap, &error, &fallback);
    if (!read) {
      std::fprintf(stderr, "q63ctl: %s\n", error.c_str());
      return kFailure;
    }
    // An import that would remove profiles says which and wants --replace.
    const std::vector<std::string> removed = profiles::RemovedProfiles(before, *snap);
    if (!removed.empty()) {
      std::string names;
      for (const std::string& name : removed) names += (names.empty() ? "\"" : ", \"") + name + "\"";
      if (!replace) {
        std::fprintf(stderr,
                     "q63ctl: %s does not name %s %s: importing it would remove %s. Import "
                     "with --replace to replace all the profiles with the file's, or with "
                     "--merge to keep them; nothing was stored\n",
                     file.c_str(), removed.size() == 1 ? "the profile" : "the profiles",
                     names.c_str(), removed.size() == 1 ? "it" : "them");
        return kFailure;
      }
      notes.push_back((removed.size() == 1 ? "removed the profile " : "removed the profiles ") +
                      names);
    }
    // Checked after the file is merged in, so the faults found are those of the whole settings as
    // they would be stored.
    if (!Valid(*snap, file)) return kFailure;
    NoteCurrentGone(before, *snap, file, &notes);
    // A fallback that the file gives is stored as it stands, since it refers to the file's own
    // table. If the file gives none, the old one is carried over by its profile's name.
    if (fallback) {
      if (!profiles::StoreFallbackProfile(s.platform().registry, *fallback)) {
        std::fprintf(stderr, "q63ctl: nothing was stored: cannot store the fallback profile\n");
        return kFailure;
      }
    } else if (!KeepFallbackByName(s, before, *snap, file, &notes)) {
      return kFailure;
    }
    // Comes last on purpose: if it fails, Locked undoes the fallback written just above, and the
    // two cannot drift apart.
    return StoreSettings(s, *snap);
  });
  if (stored != kOk) return stored;
  // The notes wait until the store has succeeded, as they tell of profiles that are gone.
  for (const std::string& note : notes) std::printf("%s\n", note.c_str());
  return ApplyStored(s);
}

int Edit(Session& s, const std::string& which) {
#ifdef _WIN32
  // No editor to wait for and no POSIX temporary files: the same work in two steps.
  (void)s;
  (void)which;
  std::fprintf(stderr,
               "q63ctl: edit is not available on Windows: use export FILE, change the file, "
               "then import FILE\n");
  return kFailure;
#else
  // The editor: the user's own, else vi, which needs a terminal. Without a terminal
  // only an editor the user named can run (one that edits the file by itself), and
  // there is no one to ask whether to edit again after an error.
  const char* chosen = std::getenv("VISUAL");
  // A variable that is set but empty counts as not set, for VISUAL as for EDITOR.
  if (!chosen || !*chosen) chosen = std::getenv("EDITOR");
  const bool named = chosen && *chosen;
  const std::string editor = named ? chosen : "vi";
  const bool terminal = ctl::StdinIsTerminal();
  if (!terminal && !named) {
    std::fprintf(stderr,
                 "q63ctl: edit runs an editor on a terminal, and the standard input is none: run "
                 "it on a terminal, set VISUAL or EDITOR to a program that edits the file by "
                 "itself, or use 'q63ctl export FILE', change FILE and 'q63ctl import FILE'; "
                 "nothing was changed\n");
    return kFailure;
  }
  if (!s.Open()) return kFailure;
  // Read without holding the store, since an editor may stay open for hours and other programs
  // would have to wait that long. The Store call at the end finds out whether the settings have
  // changed since.
  auto snap = LoadForEdit(s);
  if (!snap) return kFailure;
  std::optional<size_t> only;
  if (!which.empty()) {
    only = ChooseProfile(*snap, which);
    if (!only) return kFailure;
  }
  char path[] = "/tmp/q63ctl-XXXXXX.toml";
  // The 5 is the length of ".toml", which mkstemps leaves in place while it fills in the six X.
  // The ending has to stay: it makes a kept file pass as text when it is imported later.
  const int fd = mkstemps(path, 5);
  if (fd < 0) {
    std::fprintf(stderr, "q63ctl: cannot make a temporary file: %s\n", std::strerror(errno));
    return kFailure;
  }
  // The call was needed for a new file under a name of its own. The text is written by path, so
  // the descriptor is not used further.
  close(fd);
  // The text of a single profile carries no fallback. For the whole settings kNoFallback stands
  // for "none", so that the comparison after the edit can tell a changed value from an untouched
  // one.
  const std::optional<uint32_t> fallbackBefore =
      only ? std::nullopt
           : std::optional<uint32_t>(ReadFallback(s.platform().registry).value_or(kNoFallback));
  const std::string original = profiles::WriteProfileText(*snap, only, fallbackBefore);
  int result = kFailure;
  if (!WriteFile(path, original)) {
    unlink(path);
    return kFailure;
  }
  bool keepText = false;  // the user's text stays in the file for another try
  std::string shown = original;  // what the file held when the editor opened it
  // Each round runs the editor on the same file. The loop is left by a break, with result and
  // keepText deciding the exit status and the fate of the file, or by the return below, which
  // leaves the file in place.
  for (int round = 0;; ++round) {
    // $EDITOR is a command of the user's own, which may carry options ("code --wait");
    // the file's name is ours (letters, digits, '-', '.', '/').
    const std::string command = editor + " '" + std::string(path) + "'";
    const int ran = std::system(command.c_str());
    if (ran != 0) {
      // system gives -1 when it could not run anything and a wait status otherwise, so the exit
      // code is taken out just when the command ended by itself. 127 is what the shell returns for
      // a command it cannot find.
      const int code = ran > 0 && WIFEXITED(ran) ? WEXITSTATUS(ran) : -1;
      if (code == 127) {
        std::fprintf(stderr,
                     "q63ctl: cannot run the editor '%s': set VISUAL or EDITOR to an editor that "
                     "is installed; nothing was changed\n",
                     editor.c_str());
      } else {
        std::fprintf(stderr, "q63ctl: the editor (%s) failed; nothing was changed\n",
                     editor.c_str());
      }
      // From the second round on the file holds text that the user wrote in an earlier one, so it
      // is kept.
      keepText = round > 0;
      break;
    }
    std::ifstream in(path, std::ios::binary);
    const std::string edited((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
    // Compared with the first text in each round, so undoing all the edits after an error also
    // ends as "no changes", with status 0.
    if (edited == original) {
      std::printf("no changes\n");
      result = kOk;
      break;
    }
    if (round > 0 && edited == shown) {
      // Reopened on a text with an error and left without a change: the user gives up.
      std::fprintf(stderr, "q63ctl: the editor was left without a change; nothing was changed\n");
      keepText = true;
      break;
    }
    shown = edited;
    // Each try starts from a fresh copy of the settings, so a text that failed half way leaves
    // nothing behind for the next round.
    profiles::SettingsSnapshot changed = *snap;
    std::string error;
    std::optional<uint32_t> fallback;
    // The text of one profile has to be merged: read as a replacement, it would drop all the other
    // profiles.
    if (profiles::ReadProfileText(
            edited, path, only ? profiles::TextImport::Merge : profiles::TextImport::Replace,
            &changed, &error, &fallback)) {
      if (Valid(changed, path)) {
        // The settings were read before the editor ran: a change another program made
        // meanwhile is not overwritten (the text is kept for another try).
        std::vector<std::string> notes;
        bool changedMeanwhile = false;
        result = Locked(s, [&]() -> int {
          if (!only) NoteCurrentGone(*snap, changed, "the text", &notes);
          // The fallback is stored directly when the user changed it. If it was left alone or
          // taken out, it follows its profile's name, because the edit may have reordered the
          // profiles and made the old index point at another one.
          if (fallback && fallback != fallbackBefore) {
            if (!profiles::StoreFallbackProfile(s.platform().registry, *fallback)) {
              std::fprintf(stderr, "q63ctl: nothing was stored: cannot store the fallback profile\n");
              return kFailure;
            }
          } else if (!only && !KeepFallbackByName(s, *snap, changed, "the text", &notes)) {
            return kFailure;
          }
          std::string why;
          // Stored here without StoreSettings, because the code after the section must know
          // whether it failed over a change by another program. A failure also undoes the fallback
          // written above.
          if (!changed.Store(s.platform().registry, &why, &changedMeanwhile)) {
            std::fprintf(stderr, changedMeanwhile ? "q63ctl: %s\n" : "q63ctl: nothing was stored: %s\n",
                         why.c_str());
            return kFailure;
          }
          return kOk;
        });
        if (changedMeanwhile) {
          std::fprintf(stderr, "q63ctl: your text is kept in %s\n", path);
          // Returns past the unlink at the end, so that the file named in the message stays.
          return kFailure;
        }
        if (result == kOk) {
          // Removing a profile in the editor is taken as meant: it is reported here and not
          // refused as in an import without --replace.
          for (const std::string& name : profiles::RemovedProfiles(*snap, changed)) {
            std::printf("removed the profile \"%s\"\n", name.c_str());
          }
          for (const std::string& note : notes) std::printf("%s\n", note.c_str());
          // The apply step has the last word on the exit status: settings that were stored but not
          // taken by a running service give a failure.
          result = ApplyStored(s);
        }
        break;
      }
    } else {
      std::fprintf(stderr, "q63ctl: %s\n", error.c_str());
    }
    if (!terminal) {
      // No one to ask: the text stays for the user to mend and import.
      std::fprintf(stderr,
                   "q63ctl: nothing was changed: with no terminal, edit cannot reopen the "
                   "editor\n");
      keepText = true;
      break;
    }
    std::fprintf(stderr, "Edit again? [Y/n] ");
    std::string answer;
    // An empty answer means yes, as the capital Y in the question shows. The end of the input
    // means no, which keeps the loop from asking for ever.
    if (!std::getline(std::cin, answer) ||
        (!answer.empty() && (answer[0] == 'n' || answer[0] == 'N'))) {
      std::fprintf(stderr, "q63ctl: nothing was changed\n");
      keepText = true;
      break;
    }
  }
  // The command suggested for a single profile includes --merge, without which an import would
  // treat the other profiles as removed and refuse.
  if (keepText) {
    std::fprintf(stderr, "q63ctl: your text is kept in %s ('q63ctl import%s %s' takes it once "
                 "it is mended)\n", path, only ? " --merge" : "", path);
  } else {
    unlink(path);
  }
  return result;
#endif
}

int Add(Session& s, const std::string& name, const std::string& copyOf) {
  if (!s.Open()) return kFailure;
  const int stored = Locked(s, [&]() -> int {
    auto snap = LoadForEdit(s);
    if (!snap) return kFailure;
    // The profile to copy is looked up in the same snapshot that the new one is added to, while
    // the store is held, so its index still fits when AddProfile uses it. It stays empty without
    // --copy.
    std::optional<size_t> source;
    if (!copyOf.empty()) {
      source = ChooseProfile(*snap, copyOf);
      if (!source) return kFailure;
    }
    std::string error;
    if (!profiles::AddProfile(*snap, name, source, &error)) {
      std::fprintf(stderr, "q63ctl: %s\n", error.c_str());
      return kFailure;
    }
    return StoreSettings(s, *snap);
  });
  if (stored != kOk) return stored;
  return ApplyStored(s, kApplyReloadOnly);
}

// ---------------------------------------------------------------- set

struct SetArgs {
  std::string profile;             // --profile; empty: the current one
  std::string button;              // set button
  std::vector<std::string> words;  // the function, the levels, the value
};

// Lets a function be given as one quoted argument or as several words: "key F5" and key F5 both
// come out as the same text. No words give an empty text.
std::string Joined(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// Loads the settings, picks the profile, runs `change` on them and stores. Only the
// current profile is live in the service: a change to another one just reloads.
int ChangeProfile(
    Session& s, const std::string& which,
    const std::function<bool(profiles::SettingsSnapshot&, size_t, std::string*)>& change,
    uint32_t kind = kApplyAll) {
  if (!s.Open()) return kFailure;
  // Set inside the section and used after it, when the kind of update is chosen.
  bool live = false;
  const int stored = Locked(s, [&]() -> int {
    auto snap = LoadForEdit(s);
    if (!snap) return kFailure;
    std::optional<size_t> index = ChooseProfile(*snap, which);
    if (!index) return kFailure;
    std::string error;
    if (!change(*snap, *index, &error)) {
      std::fprintf(stderr, "q63ctl: %s\n", error.c_str());
      return kFailure;
    }
    // Taking 0 when no profile is current matches ChooseProfile, which falls back on the first
    // profile in the same case.
    live = profiles::CurrentProfile(*snap).value_or(0) == *index;
    return StoreSettings(s, *snap);
  });
  if (stored != kOk) return stored;
  return ApplyStored(s, live ? kind : kApplyReloadOnly);
}

int SetButton(Session& s, const SetArgs& a) {
  // The name is tested before anything is opened, so a mistyped button is bad usage with status 2,
  // while a function that cannot be understood is found in the locked section and gives 1.
  if (!profiles::ButtonByName(a.button)) {
    std::fprintf(stderr,
                 "q63ctl: unknown button '%s' (left, right, middle, dpi-up, dpi-down, forward, "
                 "back, wheel-up, wheel-down)\n",
                 a.button.c_str());
    return kUsage;
  }
  const std::string function = Joined(a.words);
  return ChangeProfile(s, a.profile,
                       [&](profiles::SettingsSnapshot& snap, size_t p, std::string* e) {
                         return profiles::SetButton(snap, p, a.button, function, e);
                       });
}

int SetDpi(Session& s, const SetArgs& a) {
  if (a.words.size() != 4) {
    std::fprintf(stderr, "q63ctl: set dpi wants four levels, one per stage 1..4\n");
    return kUsage;
  }
  // All four levels are parsed before the settings are opened, so a mistake in the third does not
  // leave the first two stored.
  std::array<unsigned, 4> levels{};
  for (size_t i = 0; i < 4; ++i) {
    std::string error;
    std::optional<uint8_t> level = config::ParseDpiLevel(a.words[i], &error);
    if (!level) {
      std::fprintf(stderr, "q63ctl: stage %zu: %s\n", i + 1, error.c_str());
      return kFailure;
    }
    levels[i] = *level;
  }
  return ChangeProfile(s, a.profile,
                       [&](profiles::SettingsSnapshot& snap, size_t p, std::string* e) {
                         return profiles::SetDpiLevels(snap, p, levels, e);
                       });
}

int SetApplication(Session& s, const SetArgs& a) {
  const std::string program = Joined(a.words);
  // Linking a program leaves the buttons and the DPI alone, so a reload is asked for even when the
  // profile is the current one. An empty PROGRAM joins to an empty text, which takes the link
  // away.
  return ChangeProfile(
      s, a.profile,
      [&](profiles::SettingsSnapshot& snap, size_t p, std::string* e) {
        return profiles::SetApplication(snap, p, program, e);
      },
      kApplyReloadOnly);
}

// A value of the whole settings: parsed, stored, then sent by `send` when the service runs.
// The words of a value as the stored settings `snap` make them a number; nothing,
// with the reason in *error, when they do not.
using ValueWords =
    std::function<std::optional<uint32_t>(const profiles::SettingsSnapshot& snap, std::string*)>;

// A plain number 0..max.
ValueWords NumberWords(const std::string& word, uint32_t max, const char* what) {
  // The lambda copies the word, so it can outlive the caller's string. Of what it copies the
  // pointer alone, so that has to be text that lasts, such as a literal.
  return [=](const profiles::SettingsSnapshot&, std::string* error) {
    return config::ParseNumber(word, max, what, error);
  };
}

// Shared course of the settings that belong to no profile. The words are turned into a number, set
// changes the snapshot, the snapshot is stored, and send then passes the number to a running
// service. Each step that fails ends the command, and a failed send leaves the value stored.
int SetValue(Session& s, const ValueWords& words,
             const std::function<bool(profiles::SettingsSnapshot&, uint32_t, std::string*)>& set,
             const std::function<RequestStatus(uint32_t)>& send,
             const std::function<std::string(uint32_t)>& describe = {}) {
  std::string error;
  // Words that no settings make a value are refused before anything is opened.
  if (!words(profiles::SettingsSnapshot{}, &error)) {
    std::fprintf(stderr, "q63ctl: %s\n", error.c_str());
    return kFailure;
  }
  if (!s.Open()) return kFailure;
  std::optional<uint32_t> value;
  const int stored = Locked(s, [&]() -> int {
    auto snap = LoadForEdit(s);
    if (!snap) return kFailure;
    // Converted a second time, now against the stored settings, because the result can depend on
    // them: a lighting effect given without a colour keeps the stored colour.
    value = words(*snap, &error);
    if (!value) {
      std::fprintf(stderr, "q63ctl: %s\n", error.c_str());
      return kFailure;
    }
    if (!set(*snap, *value, &error)) {
      std::fprintf(stderr, "q63ctl: %s\n", error.c_str());
      return kFailure;
    }
    return StoreSettings(s, *snap);
  });
  if (stored != kOk) return stored;
  // The description is optional: an empty function tests as false and is skipped. The value is set
  // here, as the section does not end with kOk without one.
  if (describe) std::printf("%s\n", describe(*value).c_str());
  if (!s.client().ServiceRunning()) {
    std::printf("stored; the service is not running and takes it when it starts\n");
    return kOk;
  }
  // Sent after the section has ended, so a mouse that takes seconds to answer does not keep other
  // programs from the store.
  const RequestStatus status = send(*value);
  if (status != RequestStatus::Ok) {
    const std::string_view why = config::StatusText(status);
    std::fprintf(stderr, "q63ctl: stored, but the service did not send it to the mouse: %.*s\n",
                 static_cast<int>(why.size()), why.data());
    return kFailure;
  }
  std::printf("stored and sent to the mouse\n");
  return kOk;
}

int StoreFallback(Session& s, const std::string& which);

int SetFallback(Session& s, const std::string& which) {
  if (!s.Open()) return kFailure;
  return Locked(s, [&] { return StoreFallback(s, which); });
}

// The fallback profile by name or number, stored (inside SetFallback's section).
int StoreFallback(Session& s, const std::string& which) {
  // Stays at this value for the word "none", which is tested before any name: a profile called
  // "none" has to be given by its number.
  uint32_t stored = kNoFallback;
  std::string said = "no fallback profile";
  if (which != "none") {
    auto snap = LoadSettings(s);
    if (!snap) return kFailure;
    std::optional<size_t> index = ChooseProfile(*snap, which);
    if (!index) return kFailure;
    stored = static_cast<uint32_t>(*index);
    said = "fallback profile: " + std::to_string(*index + 1) + " \"" +
           profiles::ListProfiles(*snap)[*index].name +
           "\" (current when no profile's program is in front)";
  }
  platform::Registry& registry = s.platform().registry;
  platform::RegKey key;
  // Its own key, apart from the settings key, so that the settings records stay as
  // they are. "none" is an index past every profile.
  if (registry.CreateKey(std::u16string(settings::kExtrasKey), settings::kSettingsKeyAccess, &key,
                         nullptr) != platform::ERROR_SUCCESS) {
    std::fprintf(stderr, "q63ctl: cannot open the settings store\n");
    return kFailure;
  }
  const bool written = settings::SetDword(registry, key, settings::kFallbackProfileValue, stored);
  // Closed before the result is looked at, so that the key is released on success and on failure.
  registry.CloseKey(key);
  if (!written) {
    std::fprintf(stderr, "q63ctl: cannot store the fallback profile\n");
    return kFailure;
  }
  std::printf("%s\n", said.c_str());
  return kOk;
}

}  // namespace

int main(int argc, char** argv) try {
  CLI::App app{
      "q63ctl: the Q63 mouse's settings and its service (q63hid) from the command line.\n"
      "Exit status: 0 done, 1 failure, 2 bad usage."};
  app.require_subcommand(1);
  // Opened by the commands themselves, so that help and bad usage need neither the store nor the
  // message bus. The callbacks below capture it and result by reference, and both outlive the
  // parse that runs them.
  Session session;
  int result = kOk;

  CLI::App* status = app.add_subcommand(
      "status",
      "Whether the service runs, the mouse is present, the active profile, DPI stage, "
      "mode and polling rate");
  status->callback([&] { result = Status(session); });

  CLI::App* running = app.add_subcommand(
      "running", "Lists the programs that have windows now, with the name to link each by");
  running->callback([&] {
#ifdef _WIN32
    result = NotOnWindows("running");
#else
    // The running service's choice, where the settings can be opened at all.
    const bool open = session.Open();
    linux_backend::Paths paths;
    if (open) paths = session.backend().paths();
    result = ctl::Running(paths, open && session.client().ServiceRunning());
#endif
  });
  CLI::App* doctor = app.add_subcommand(
      "doctor", "Checks what the service needs of this machine and session, and says what fixes "
                "each failure");
  doctor->callback([&] {
#ifdef _WIN32
    result = NotOnWindows("doctor");
#else
    // Without the backend (its store or folders broken) the rest is still checked.
    const bool open = session.Open();
    linux_backend::Paths paths;
    std::string error;
    if (open) paths = session.backend().paths();
    else linux_backend::Paths::Resolve(std::nullopt, &paths, &error);
    result = ctl::Doctor(paths, open && session.client().ServiceRunning());
    // Settings that cannot be opened are a failure in themselves, whatever the other checks found.
    if (!open) result = kFailure;
#endif
  });

  CLI::App* list = app.add_subcommand("list", "Lists the profiles; * marks the current one");
  list->callback([&] { result = List(session); });

  std::string showWhich;
  CLI::App* show = app.add_subcommand("show", "Prints a profile in the text format");
  show->add_option("PROFILE", showWhich, "the profile's name or number (default: the current one)");
  show->callback([&] { result = Show(session, showWhich); });

  std::string editWhich;
  CLI::App* edit = app.add_subcommand(
      "edit",
      "Opens $VISUAL or $EDITOR (default vi) on the settings (or one profile) as text and "
      "stores and applies them when saved and valid. On an error it shows the line and "
      "offers to reopen the editor on your text; without a terminal it needs VISUAL or "
      "EDITOR set to a program that edits the file by itself, and keeps a text with an "
      "error in its file");
  edit->add_option("PROFILE", editWhich, "only this profile (default: all the settings)");
  edit->callback([&] { result = Edit(session, editWhich); });

  std::string exportFile;
  bool exportReg = false;
  CLI::App* exportCommand = app.add_subcommand(
      "export",
      "Writes all the settings as text (or as a Windows .reg file) to FILE or the "
      "terminal");
  exportCommand->add_option("FILE", exportFile, "the file (default: standard output)");
  exportCommand->add_flag("--reg", exportReg, "the Windows registry editor's format");
  exportCommand->callback([&] { result = Export(session, exportFile, exportReg); });

  std::string importFile;
  bool importReg = false, importMerge = false, importReplace = false;
  CLI::App* importCommand = app.add_subcommand(
      "import", "Reads settings from a text (or .reg) file, checks them, stores and applies them");
  importCommand->add_option("FILE", importFile, "the file")->required();
  importCommand->add_flag("--reg", importReg,
                          "a Windows .reg file (also known by its name or first bytes)");
  importCommand->add_flag("--merge", importMerge,
                          "keep the profiles the file does not name, after the file's");
  importCommand->add_flag("--replace", importReplace,
                          "the file's profiles replace all the profiles, also when that removes "
                          "some (without it an import that would remove profiles is refused)");
  importCommand->callback(
      [&] { result = Import(session, importFile, importReg, importMerge, importReplace); });

  std::string addName, addCopy;
  CLI::App* add = app.add_subcommand(
      "add", "Adds a profile whose buttons all keep their own function (or a copy of another)");
  add->add_option("NAME", addName, "the new profile's name")->required();
  add->add_option("--copy", addCopy, "copy this profile's buttons and DPI");
  add->callback([&] { result = Add(session, addName, addCopy); });

  // One set of arguments serves button, dpi and application. That works because exactly one
  // subcommand of set is accepted in a run.
  SetArgs setArgs;
  CLI::App* set = app.add_subcommand("set", "Changes one setting, stores it and applies it");
  set->require_subcommand(1);
  CLI::App* setButton = set->add_subcommand(
      "button",
      "A button's function: set button back \"key F5\", set button forward \"macro once "
      "+Ctrl C -Ctrl\", set button middle native");
  setButton
      ->add_option("BUTTON", setArgs.button,
                   "left, right, middle, dpi-up, dpi-down, forward, back, wheel-up, wheel-down")
      ->required();
  setButton
      ->add_option("FUNCTION", setArgs.words,
                   "native, disabled, key KEY, macro MODE STEPS..., click BUTTON, launch "
                   "PROGRAM, dpi up|down|cycle, sniper, wheel up|down, a chord (copy, ...)")
      ->required();
  setButton->add_option("--profile", setArgs.profile, "the profile (default: the current one)");
  setButton->callback([&] { result = SetButton(session, setArgs); });

  CLI::App* setDpi = set->add_subcommand("dpi",
                                         "The DPI of the four stages: set dpi 800 1600 3200 4000 "
                                         "(800, 1600, 3200, 4000, 4800, or level codes 1..6)");
  setDpi->add_option("LEVELS", setArgs.words, "four levels, stage 1 first")->required();
  setDpi->add_option("--profile", setArgs.profile, "the profile (default: the current one)");
  setDpi->callback([&] { result = SetDpi(session, setArgs); });

  CLI::App* setApplication =
      set->add_subcommand("application",
                          "The program that makes a profile current while it is in front (\"\" for "
                          "none): set application game.exe --profile Game");
  setApplication->add_option("PROGRAM", setArgs.words, "the program's file name")->required();
  setApplication->add_option("--profile", setArgs.profile,
                             "the profile (default: the current one)");
  setApplication->callback([&] { result = SetApplication(session, setArgs); });

  // Shared by dpi-stage and fallback, of which one at most runs.
  std::string setWord;
  CLI::App* setStage = set->add_subcommand("dpi-stage", "The DPI stage, 1..4");
  setStage->add_option("STAGE", setWord, "1..4")->required();
  setStage->callback([&] {
    // People count the stages from 1, as the configuration program shows them.
    std::string error;
    // The parser accepts 0 to 4, so 0 has to be refused separately.
    std::optional<uint32_t> stage = config::ParseNumber(setWord, 4, "the DPI stage", &error);
    if (!stage || *stage == 0) {
      std::fprintf(stderr, "q63ctl: the DPI stage must be a number 1..4, not '%s'\n",
                   setWord.c_str());
      result = kFailure;
      return;
    }
    // The stage is stored counting from 0: "3" on the command line becomes 2. The number is not
    // sent along; the service is asked to apply the DPI from the stored settings.
    result = SetValue(
        session, NumberWords(std::to_string(*stage - 1), 3, "the DPI stage"),
        [](profiles::SettingsSnapshot& snap, uint32_t v, std::string* e) {
          return profiles::SetDpiStage(snap, v, e);
        },
        [&](uint32_t) { return session.client().ApplySettings(false, kApplyDpi); });
  });
  std::vector<std::string> lightWords;
  CLI::App* setLighting = set->add_subcommand(
      "lighting",
      "The mouse's lighting: an effect (off, static, breathing, spectrum) and a colour (#rgb, "
      "#rrggbb or a name: red, green, blue, white, yellow, cyan, magenta, orange, purple, pink): "
      "set lighting breathing #f80. A colour left out stays; \"code N\" sends a code as it is");
  setLighting->add_option("LIGHTING", lightWords, "EFFECT [COLOUR], or code N")->required();
  setLighting->callback([&] {
    const std::string words = Joined(lightWords);
    // The stored lighting code is handed to the parser for the parts that the user left out. In
    // the first check of SetValue, on empty settings, there is no such code.
    result = SetValue(
        session,
        [&](const profiles::SettingsSnapshot& snap, std::string* error) {
          return profiles::ParseLighting(words, snap.Dword(settings::kLightValue), error);
        },
        [](profiles::SettingsSnapshot& snap, uint32_t v, std::string*) {
          profiles::SetLighting(snap, v);
          return true;
        },
        [&](uint32_t v) { return session.client().SetLighting(v); },
        [](uint32_t v) { return "lighting: " + profiles::DescribeLighting(v); });
  });
  std::vector<std::string> rateWords;
  CLI::App* setPolling = set->add_subcommand(
      "polling-rate",
      "The mouse's report rate: 125, 250, 500 or 1000 Hz (\"code N\" sends a code as it is); "
      "the mouse takes up to 8 s to be ready again");
  setPolling->add_option("RATE", rateWords, "125, 250, 500 or 1000 [Hz], or code N")->required();
  setPolling->callback([&] {
    const std::string words = Joined(rateWords);
    result = SetValue(
        session,
        [&](const profiles::SettingsSnapshot&, std::string* error) {
          return profiles::ParseReportRate(words, error);
        },
        [](profiles::SettingsSnapshot& snap, uint32_t v, std::string*) {
          profiles::SetPollingRate(snap, v);
          return true;
        },
        [&](uint32_t v) {
          // The service waits for the mouse to be ready again, up to 8 s: say so first.
          std::printf("sending the polling rate (%s); the mouse takes up to 8 s to be ready "
                      "again...\n",
                      profiles::DescribeReportRate(v).c_str());
          // Without the flush the line could stay in the buffer until the wait that it announces
          // is over.
          std::fflush(stdout);
          return session.client().SetPollingRate(v);
        });
  });
  CLI::App* setFallback = set->add_subcommand(
      "fallback", "The profile made current when no profile's program is in front (none: off)");
  setFallback->add_option("PROFILE", setWord, "a profile's name or number, or none")->required();
  setFallback->callback([&] { result = SetFallback(session, setWord); });

  // Hands the helpers of this program to the profile commands as callables. The two that give
  // references need their return types written out, as a plain lambda would return a copy. A
  // default argument does not pass through a callable, so the kind of update has to be given each
  // time.
  ctl::ProfileCommandTools profileTools{
      .open = [&] { return session.Open(); },
      .platform = [&]() -> platform::Platform& { return session.platform(); },
      .client = [&]() -> ServiceClient& { return session.client(); },
      .loadForEdit = [&] { return LoadForEdit(session); },
      .chooseProfile = [](const profiles::SettingsSnapshot& snap,
                          const std::string& which) { return ChooseProfile(snap, which); },
      .locked = [&](const std::function<int()>& body) { return Locked(session, body); },
      .store = [&](const profiles::SettingsSnapshot& snap) { return StoreSettings(session, snap); },
      .applyStored = [&](uint32_t kind) { return ApplyStored(session, kind); },
  };
  // Has to come before the parse, like the other subcommands, for its commands to be known.
  ctl::AddProfileCommands(app, *set, profileTools, &result);

  CLI::App* apply = app.add_subcommand(
      "apply", "Has the service reload the stored settings and send them to the mouse");
  apply->callback([&] {
    if (!session.Open()) {
      result = kFailure;
      return;
    }
    // Asks for the same full update as kApplyAll, whose value is 255, and reports a service that
    // does not run as a failure, since there is nothing to store here.
    result = Report(session.client().ApplySettings(true, 255), "apply");
    if (result == kOk) std::printf("applied\n");
  });

  std::string uploadWhich;
  CLI::App* upload = app.add_subcommand(
      "upload", "Writes a profile into the mouse's own memory, with a progress bar");
  upload->add_option("PROFILE", uploadWhich, "the profile's name or number (1 = the first)")
      ->required();
  upload->callback([&] { result = Upload(session, uploadWhich); });

  // The check for a positive number applies to values that the user gives; the 0 that stays
  // without the option means no limit to Watch.
  int watchCount = 0;
  double watchSeconds = 0;
  CLI::App* watch = app.add_subcommand(
      "watch",
      "Acts as the configuration program and prints what the service reports: buttons "
      "pressed and released, macros started and ended, DPI stage, profile switches, "
      "presence");
  watch->add_option("--count", watchCount, "end after this many lines")->check(CLI::PositiveNumber);
  watch->add_option("--seconds", watchSeconds, "end after this many seconds")
      ->check(CLI::PositiveNumber);
  bool watchRaw = false;
  watch->add_flag("--raw", watchRaw,
                  "the notifications as the service sends them: message codes, device event "
                  "codes, buttons and profiles by their numbers from 0");
  watch->callback([&] { result = Watch(session, watchCount, watchSeconds, watchRaw); });

  CLI::App* stopMacros =
      app.add_subcommand("stop-macros", "Stops every macro the service plays or repeats");
  stopMacros->callback([&] {
    result = session.Open() ? Report(session.client().StopMacros(), "stop-macros") : kFailure;
  });

  CLI::App* reopen =
      app.add_subcommand("reopen", "Has the service close and reopen the mouse's driver");
  reopen->callback([&] {
    result = session.Open() ? Report(session.client().ReopenDevice(), "reopen") : kFailure;
  });

  CLI::App* quit = app.add_subcommand("quit", "Closes the service");
  quit->callback(
      [&] { result = session.Open() ? Report(session.client().Quit(), "quit") : kFailure; });

  try {
    // The callback of the chosen subcommand runs within this call and leaves its exit status in
    // result.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    // The two help cases are kinds of ParseError, so they must be caught before it. Here exit
    // prints the help and gives 0.
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // Called for the message it prints. Its own code is dropped, as the library has a different
    // one for each kind of error and this program promises 2.
    app.exit(e);
    return kUsage;
  }
  return result;
} catch (const std::exception& e) {
  // Nothing may end the program unexplained (no exception is expected here).
  std::fprintf(stderr, "q63ctl: %s\n", e.what());
  return kFailure;
}
