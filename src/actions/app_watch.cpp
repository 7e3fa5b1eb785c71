#include "actions/app_watch.h"

#include <optional>

#include "actions/dpi_switching.h"
#include "platform/text.h"
#include "settings/records.h"
#include "settings/registry_values.h"
#include "shared/service_messages.h"

namespace q63::actions {

using namespace q63::platform;

namespace {

// The lower-case form of a letter of the scripts file names mostly use; every other
// unit stands for itself.
char16_t FoldUnit(char16_t c) {
  if (c >= u'A' && c <= u'Z') return static_cast<char16_t>(c + 0x20);
  if (c < 0xC0) return c;
  // Latin-1: À..Þ without ×.
  if (c <= 0xDE) return c == 0xD7 ? c : static_cast<char16_t>(c + 0x20);
  if (c >= 0x0100 && c <= 0x017F) {
    // Latin Extended-A pairs upper and lower case side by side; the dotted and
    // dotless i have no partner in the pair scheme.
    if (c == 0x0130 || c == 0x0131 || c == 0x0138 || c == 0x0149 || c == 0x017F) return c;
    if (c == 0x0178) return 0x00FF;
    const bool upperIsOdd = (c >= 0x0139 && c <= 0x0148) || (c >= 0x0179 && c <= 0x017E);
    const bool isOdd = (c & 1) != 0;
    return isOdd == upperIsOdd ? static_cast<char16_t>(c + 1) : c;
  }
  // Greek.
  if (c >= 0x0391 && c <= 0x03A9 && c != 0x03A2) return static_cast<char16_t>(c + 0x20);
  if (c == 0x0386) return 0x03AC;
  if (c >= 0x0388 && c <= 0x038A) return static_cast<char16_t>(c + 0x25);
  if (c == 0x038C) return 0x03CC;
  if (c == 0x038E || c == 0x038F) return static_cast<char16_t>(c + 0x3F);
  if (c == 0x03C2) return 0x03C3;  // final sigma
  // Cyrillic.
  if (c >= 0x0410 && c <= 0x042F) return static_cast<char16_t>(c + 0x20);
  if (c >= 0x0400 && c <= 0x040F) return static_cast<char16_t>(c + 0x50);
  return c;
}

}  // namespace

bool SameFileName(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldUnit(a[i]) != FoldUnit(b[i])) return false;
  }
  return true;
}

void AppWatch::WatchForegroundApplication(WindowId window) {
  Platform& p = platform_;
  const settings::SettingsStore& store = store_;
  const settings::ConfigurationRecord& config = store.configuration;
  if (config.entryStayInProfile(store.currentProfile) != 0) return;

  const WindowId front = p.processes.GetForegroundWindow();
  uint32_t processId = 0;
  if (front) p.desktop.GetWindowThreadProcessId(front, &processId);
  // A profile made current by hand (the tray, the configuration program) while the
  // same program stays in front holds until another program comes to the front.
  const bool sameFront = lastFront_ && *lastFront_ == processId;
  if (!sameFront) {
    holding_ = false;
  } else if (store.currentProfile != currentAfterCheck_) {
    holding_ = true;
  }
  lastFront_ = processId;
  struct Remember {
    uint32_t& slot;
    const settings::SettingsStore& store;
    ~Remember() { slot = store.currentProfile; }
  } remember{currentAfterCheck_, store};
  if (holding_) return;

  if (!front) {
    // Nothing in front (the bare desktop): no watched application either.
    if (std::optional<uint32_t> fallback = FallbackProfile(config);
        fallback && *fallback != store.currentProfile) {
      switching_.SwitchProfile(window, *fallback);
    }
    return;
  }

  // Only the front window's process is looked at; a process missing from the
  // snapshot, or no snapshot at all, leaves everything as it is.
  ProcessEntry process;
  if (!p.processes.FindProcess(processId, &process)) return;
  const std::u16string& name = process.exeFile;
  // The display and the service itself never switch the profile.
  if (SameFileName(name, shared::kOsdProgram) || SameFileName(name, shared::kServiceProgram)) {
    return;
  }
  std::optional<uint32_t> found;
  std::u16string foundName;
  // The table holds at most 100 entries whatever the count says.
  const size_t used = config.UsedProfileCount();
  for (size_t i = 0; i < used; ++i) {
    const std::u16string application = config.entryApplication(i);
    if (application.empty()) continue;
    if (SameFileName(name, application)) {
      found = static_cast<uint32_t>(i);  // the first matching profile wins
      foundName = name;
      break;
    }
    // A program is also found by the other names the system gives it.
    for (const std::u16string& other : process.otherNames) {
      if (SameFileName(other, application)) {
        found = static_cast<uint32_t>(i);
        foundName = other;
        break;
      }
    }
    if (found) break;
  }

  // No watched application in front: the fallback profile, when the user set one.
  if (!found) found = FallbackProfile(config);
  if (found && *found != store.currentProfile) {
    if (Log& log = platform_.log; log.Enabled(LogLevel::Info)) {
      log.Info((foundName.empty() ? std::string("no linked application in front")
                                  : text::ToUtf8(foundName) + " is in front") +
               ": switching to profile " + LogNumber(*found + 1) + " (" +
               text::ToUtf8(config.entryName(*found)) + ")");
    }
    switching_.SwitchProfile(window, *found);
  }
}

std::optional<uint32_t> AppWatch::FallbackProfile(const settings::ConfigurationRecord& config) {
  constexpr uint32_t kNone = 0xFFFFFFFF;
  const uint32_t index = settings::ReadRegistryDword(platform_.registry, settings::kExtrasKey,
                                                     settings::kFallbackProfileValue, kNone);
  if (index >= config.UsedProfileCount()) return std::nullopt;
  return index;
}

}  // namespace q63::actions
