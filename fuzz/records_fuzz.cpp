// libFuzzer target for the settings records as the registry hands them over (another
// program writes them, so every byte is outside input) and for the translation of a
// profile into the mouse's button map and key and macro data block. Besides the
// sanitizers it checks that reading never takes more than the record, that the
// accessors stay inside their fields, that the counting and writing passes of the
// translation agree, that the data block never passes the payload and matches the
// button map, and that the mouse reads the result back without a single complaint.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "device/reports.h"
#include "device/translation.h"
#include "fuzz_support.h"
#include "mouse/profile_decoder.h"
#include "platform/bytes.h"
#include "platform/driver_protocol.h"
#include "backends/sim/sim_world.h"
#include "settings/records.h"
#include "settings/settings_store.h"

namespace {

using namespace q63;
using namespace q63::settings;
namespace b = q63::bytes;

using q63::fuzz::Check;
using q63::fuzz::Input;

struct World {
  sim::SimWorld world;
  device::MacroTranslator translator{world.platform().input, world.platform().processes,
                                     world.platform().desktop};
  SettingsStore store{world.platform().threads};
};

World& TheWorld() {
  static World* world = new World;
  return *world;
}

// ---------------------------------------------------------------- records

void CheckButton(const ButtonRecord& r) {
  Check(r.StepListLength() <= kStepCount);
  Check(r.functionName().size() < kStringUnits + 1 && r.programPath().size() <= kStringUnits);
  (void)r.step(r.StepListLength());
  Check(r.step(kStepCount) == MacroStep{});
  Check(r.optionValue(3) == 0);
}

// A stored profile over a record that held something else: the first bytes are taken,
// the rest stays, and nothing lands outside the record.
void ReadProfile(std::span<const uint8_t> data, uint8_t fill) {
  // The two record-sized buffers are kept from run to run: fresh ones would cost more
  // in page faults than the checks themselves.
  static std::vector<uint8_t>& before = *new std::vector<uint8_t>(ProfileRecord::kSize);
  static std::vector<uint8_t>& out = *new std::vector<uint8_t>(ProfileRecord::kSize + 8);
  std::fill(before.begin(), before.end(), fill);
  std::fill(out.begin(), out.end(), uint8_t{0xEE});
  ProfileRecord profile;
  profile.ReadFrom(before);
  profile.ReadFrom(data);
  profile.WriteTo(out);
  const size_t n = std::min(data.size(), ProfileRecord::kSize);
  Check(n == 0 || std::memcmp(data.data(), out.data(), n) == 0);
  // Compared whole (a byte loop costs more than the rest of a run).
  Check(std::memcmp(out.data() + n, before.data() + n, ProfileRecord::kSize - n) == 0);
  static const uint8_t kGuard[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
  Check(std::memcmp(out.data() + ProfileRecord::kSize, kGuard, sizeof kGuard) == 0);
  for (size_t i = 0; i < kButtonCount; ++i) CheckButton(profile.button(i));
  Check(profile.button(kButtonCount) == ButtonRecord{});

  // The store takes it the same way, and copies what it holds whole.
  SettingsStore& store = TheWorld().store;
  store.ReadLiveProfileFrom(before);
  store.ReadLiveProfileFrom(data);
  Check(store.liveProfile() == profile);
  for (size_t i = 0; i < kButtonCount; ++i) {
    const std::optional<ButtonRecord> copy = store.CopyLiveButton(i);
    Check(copy.has_value() && *copy == profile.button(i));
  }
  Check(!store.CopyLiveButton(kButtonCount).has_value());
}

void ReadConfiguration(std::span<const uint8_t> data) {
  static ConfigurationRecord* config = new ConfigurationRecord;
  config->Clear();
  config->ReadFrom(data);
  const size_t n = std::min(data.size(), ConfigurationRecord::kSize);
  Check(n == 0 || std::memcmp(data.data(), config->bytes().data(), n) == 0);
  Check(config->UsedProfileCount() <= kProfileTableSize);
  // Entries past the used ones and past the table too: the service walks up to the
  // count it reads, and looks up the current profile by a stored index.
  const size_t last = std::min<size_t>(config->UsedProfileCount() + 2, kProfileTableSize + 3);
  for (size_t i = 0; i < last; ++i) {
    const ProfileEntry e = config->entry(i);
    Check(e.name == config->entryName(i) && e.valueName == config->entryValueName(i) &&
          e.application == config->entryApplication(i) &&
          e.stayInProfile == config->entryStayInProfile(i));
    Check(e.name.size() <= kStringUnits && e.valueName.size() <= kStringUnits &&
          e.application.size() <= kStringUnits);
    if (i >= kProfileTableSize) {
      Check(e.name.empty() && e.valueName.empty() && e.application.empty() && e.stayInProfile == 0);
      continue;
    }
    // Writing an entry back keeps it, cut to what a field can end with a zero unit.
    config->setEntry(i, e);
    const ProfileEntry again = config->entry(i);
    Check(again.name == CutText(e.name, kStringUnits - 1));
    Check(again.valueName == CutText(e.valueName, kStringUnits - 1));
    Check(again.application == CutText(e.application, kStringUnits - 1));
    Check(again.stayInProfile == e.stayInProfile);
  }
}

// ---------------------------------------------------------------- translation

constexpr uint8_t kFunctions[] = {Key,    Macro, Macro,  Launch,    No_Function,
                                  Left,   Back,  DPI_Up, Scroll_Up, Profile_Select,
                                  Sniper, Key,   Macro,  Macro};

// A profile built from the input: for each button a function, a repeat mode and count,
// an end delay and steps; a step run may be repeated to make long macros.
void BuildProfile(Input& in, ProfileRecord& profile) {
  for (size_t i = 0; i < kButtonCount && !in.empty(); ++i) {
    ButtonRecord& r = profile.button(i);
    const uint8_t f = in.U8();
    r.setButton(static_cast<uint8_t>(i));
    r.setFunction(f < 0xF0 ? kFunctions[f % std::size(kFunctions)] : in.U8());
    r.setRepeatMode(in.U8() % 5);
    r.setRepeatCount(in.U16());
    r.setEndDelay(in.U8() & 1 ? in.U16() : 0);
    const size_t runLength = in.U8() % 16;
    std::vector<MacroStep> run;
    for (size_t k = 0; k < runLength; ++k) {
      MacroStep s;
      const uint8_t pick = in.U8();
      // Chords, waits and keys most of the time; any code otherwise.
      if (pick < 0x40) {
        s.code = static_cast<uint8_t>(193 + pick % 20);
      } else if (pick < 0x60) {
        s.code = device::kStepWait;
      } else {
        s.code = in.U8();
      }
      s.value = in.U16();
      run.push_back(s);
    }
    const size_t repeats = 1 + (in.U8() & 0x80 ? in.U16() % kStepCount : 0);
    size_t at = 0;
    for (size_t k = 0; k < repeats && at < kStepCount; ++k) {
      for (const MacroStep& s : run) {
        if (at < kStepCount) r.setStep(at++, s);
      }
    }
  }
  for (size_t s = 0; s < 4; ++s) profile.setDpiLevel(s, in.U8());
}

void Translate(const ProfileRecord& profile) {
  device::MacroTranslator& translator = TheWorld().translator;
  const device::DataBlockPlan plan = device::PlanDataBlock(profile);
  Check(plan.total <= driver::kPayloadCapacity && plan.total <= plan.wanted);

  uint32_t running = 0, wanted = 0;
  // Each button's macro as the translator writes it on its own (behind one byte that
  // must stay), compared below with what the data block holds. Kept from run to run
  // with their storage, like the buffers of ReadProfile.
  static auto& written = *new std::array<std::vector<uint8_t>, kButtonCount>;
  for (size_t i = 0; i < kButtonCount; ++i) {
    const ButtonRecord& r = profile.button(i);
    const device::ButtonMapEntry& e = plan.entries[i];
    // The counting pass alone and the writing pass agree.
    const size_t counted = device::RecordDataLength(r);
    Check(counted <= device::kMaxMacroBytes && counted % 3 == (r.function() == Key ? 1 : 0));
    written[i].assign(1, 0x5A);
    const size_t n = translator.TranslateMacro(r, &written[i]);
    Check(n == written[i].size() - 1 && n == device::MacroLength(r) && written[i][0] == 0x5A);
    if (r.function() == Macro) Check(n == counted);
    const bool data = r.function() == Key || r.function() == Macro;
    if (data) wanted += static_cast<uint32_t>(counted);
    const bool dropped = (plan.droppedButtons >> i) & 1u;
    Check(!dropped || data);
    if (dropped) {
      Check(e.type == Macro && e.offset == running && e.length == 0);
      Check(counted > driver::kPayloadCapacity - running);
    } else if (data) {
      Check(e.type == r.function() && e.offset == running && e.length == counted);
      running += e.length;
    } else {
      Check(e.length == 0 && e.offset == 0);
      Check(e.type == (r.function() == Launch ? nativeFunction[i] : r.function()));
    }
  }
  Check(plan.droppedButtons < (1u << kButtonCount));
  Check(running == plan.total && wanted == plan.wanted);

  const auto map = device::BuildButtonMap(plan);
  const std::vector<uint8_t> block = device::BuildDataBlock(profile, plan, translator);
  Check(block.size() == plan.total);
  Check(b::GetU16BE(map, 3) == block.size());
  for (size_t i = 0; i < kButtonCount; ++i) {
    const device::ButtonMapEntry& e = plan.entries[i];
    if (e.length == 0) continue;
    const ButtonRecord& r = profile.button(i);
    // A macro as written above, a key's data afresh.
    static std::vector<uint8_t>& keyData = *new std::vector<uint8_t>;
    std::span<const uint8_t> expected;
    if (r.function() == Macro) {
      expected = std::span<const uint8_t>(written[i]).subspan(1);
    } else {
      keyData.clear();
      translator.AppendRecordData(r, keyData);
      expected = keyData;
    }
    Check(expected.size() == e.length);
    Check(std::equal(expected.begin(), expected.end(), block.begin() + e.offset));
  }

  // The mouse reads the map, the block and the modes back without a problem.
  const auto modes = device::BuildButtonModes(profile);
  const mouse::DecodedProfile decoded = mouse::DecodeProfile(map, block, modes);
  Check(decoded.problems.empty());
  for (size_t i = 0; i < kButtonCount; ++i) {
    const mouse::DecodedSlot& slot = decoded.ForButton(i);
    Check(slot.type == plan.entries[i].type && slot.offset == plan.entries[i].offset &&
          slot.length == plan.entries[i].length && slot.data.size() == slot.length);
    Check(slot.modeCode == device::RepeatModeCode(profile.button(i).repeatMode()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 2 * ConfigurationRecord::kSize) return 0;
  Input in(data, size);
  const uint8_t mode = in.U8();
  switch (mode % 3) {
    case 0: {
      // Raw bytes as a stored profile, then translated as they stand.
      const std::span<const uint8_t> bytes = in.Rest();
      ReadProfile(bytes, mode);
      ProfileRecord profile;
      profile.ReadFrom(bytes);
      Translate(profile);
      break;
    }
    case 1:
      ReadConfiguration(in.Rest());
      break;
    case 2: {
      ProfileRecord profile;
      BuildProfile(in, profile);
      Translate(profile);
      // Written whole on every run.
      static std::vector<uint8_t>& stored = *new std::vector<uint8_t>(ProfileRecord::kSize);
      profile.WriteTo(stored);
      ReadProfile(stored, mode);
      break;
    }
  }
  return 0;
}
