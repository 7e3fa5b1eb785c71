// libFuzzer target for the files a user hands to the configuration tools: a profile
// text (TOML) and a registry export of the settings key. Besides the sanitizers it
// checks that a refused file leaves the settings as they were, and that whatever a
// file stores is written back as a text that reads back to the same stored values.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "platform/text.h"
#include "profiles/profile_text.h"
#include "profiles/settings_edit.h"
#include "profiles/settings_reg.h"

namespace {

using namespace q63::profiles;
using q63::fuzz::Check;
using q63::fuzz::Input;

// Value names reach the text as UTF-8; one with an unpaired surrogate cannot come back.
bool NamesSurviveUtf8(const SettingsSnapshot& snapshot) {
  for (const auto& v : snapshot.values()) {
    if (q63::text::FromUtf8(q63::text::ToUtf8(v.name)) != v.name) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input input(data, size);
  const uint8_t kind = input.U8();
  const auto rest = input.Rest();
  // The settings every run starts from are the same each time; they and the two
  // snapshots are kept from run to run, so that a run copies the large records into
  // storage it already has instead of mapping fresh memory for them.
  static const SettingsSnapshot& start = *[] {
    auto* settings = new SettingsSnapshot;
    EnsureSettings(*settings);
    return settings;
  }();
  static SettingsSnapshot& snapshot = *new SettingsSnapshot;
  static SettingsSnapshot& again = *new SettingsSnapshot;
  snapshot = start;
  std::string error;
  bool read = false;
  if (kind % 2 == 0) {
    const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
    read = ReadProfileText(text, "f.toml", kind % 4 == 0 ? TextImport::Replace : TextImport::Merge,
                           &snapshot, &error);
  } else {
    read = ReadSettingsReg(rest, "f.reg", &snapshot, &error);
  }
  if (!read) {
    Check(!error.empty());
    Check(snapshot.values() == start.values());
    return 0;
  }
  // What was stored comes back from its own text.
  again = snapshot;
  Check(ReadProfileText(WriteProfileText(snapshot), "again.toml", TextImport::Replace, &again,
                        &error));
  Check(again.values() == snapshot.values() || !snapshot.Validate().empty() ||
        !NamesSurviveUtf8(snapshot));
  return 0;
}
