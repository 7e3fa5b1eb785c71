/*
 * Reads and writes the settings records at fixed byte offsets. The button and configuration
 * records keep their stored bytes as they are, and each accessor decodes or encodes its field on
 * demand. A profile record is split into nine button records and two four-byte groups, which
 * ReadFrom fills and WriteTo joins again. Indexes are checked in the accessors: out of range, a
 * read gives zero or empty and a write leaves the stored data unchanged. Text goes in through
 * PutText, which cuts it to fit.
 */
#include "settings/records.h"

#include <algorithm>
#include <cstring>

#include "platform/bytes.h"

namespace q63::settings {

using namespace q63::bytes;

namespace {

// Writes a text into a 260-unit field: cut to 259 units (never inside a surrogate
// pair) so that a zero unit always ends it; the rest of the field is zeroed.
bool PutText(std::span<uint8_t> d, size_t o, std::u16string_view text) {
  // A text of 300 units is stored as 259, or 258 if the cut would split a pair, and the size
  // comparison below then returns false.
  std::u16string_view fitted = CutText(text, kStringUnits - 1);
  PutString16(d, o, kStringUnits, fitted);
  return fitted.size() == text.size();
}

}  // namespace

// The views point at string literals, so they stay valid for the whole run. Key, Macro and Launch
// fall to the default case.
std::u16string_view FunctionElementName(uint8_t function) {
  switch (function) {
    case No_Function:
      return u"No_Function";
    case Left:
      return u"Left";
    case Right:
      return u"Right";
    case Middle:
      return u"Middle";
    case Back:
      return u"Back";
    case Forward:
      return u"Forward";
    case DPI_Select:
      return u"DPI_Select";
    case DPI_Up:
      return u"DPI_Up";
    case DPI_Down:
      return u"DPI_Down";
    case Scroll_Up:
      return u"Scroll_Up";
    case Scroll_Down:
      return u"Scroll_Down";
    case Profile_Select:
      return u"Profile_Select";
    case Profile_Up:
      return u"Profile_Up";
    case Profile_Down:
      return u"Profile_Down";
    case Sniper:
      return u"Sniper";
    default:
      return {};
  }
}

// The result is a view into the caller's text, not a copy, and lives no longer than that text.
std::u16string_view CutText(std::u16string_view text, size_t maxUnits) {
  if (text.size() <= maxUnits) return text;
  // With a limit of 259, a high surrogate in text[258] brings the length down to 258. The n > 0
  // test keeps a limit of 0 from indexing before the start.
  size_t n = maxUnits;
  // Keep a pair whole: drop a high surrogate whose low half would be cut off.
  if (n > 0 && text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF) --n;
  return text.substr(0, n);
}

uint8_t ButtonRecord::button() const {
  return GetU8(bytes_, kButton);
}
void ButtonRecord::setButton(uint8_t v) {
  PutU8(bytes_, kButton, v);
}
uint8_t ButtonRecord::function() const {
  return GetU8(bytes_, kFunction);
}
void ButtonRecord::setFunction(uint8_t v) {
  PutU8(bytes_, kFunction, v);
}

// The steps are read and written in place: an index below 1360 keeps all four bytes
// inside the step list, which ends where the function name starts.
MacroStep ButtonRecord::step(size_t i) const {
  if (i >= kStepCount) return {};
  // Offsets count from the start of the step list here, whereas setStep counts from the start of
  // the record and adds kSteps.
  const std::span<const uint8_t> s = stepBytes().subspan(MacroStep::kSize * i, MacroStep::kSize);
  return MacroStep{s[0], s[1], GetU16LE(s, 2)};
}

void ButtonRecord::setStep(size_t i, MacroStep s) {
  if (i >= kStepCount) return;
  // The last step, 1359, starts at 2 + 4 * 1359 = 5438 and ends at 5441, one byte before the
  // function name.
  const size_t o = kSteps + MacroStep::kSize * i;
  PutU8(bytes_, o, s.code);
  PutU8(bytes_, o + 1, s.reserved);
  PutU16LE(bytes_, o + 2, s.value);
}

size_t ButtonRecord::StepListLength() const {
  const uint8_t* codes = stepBytes().data();
  // Codes 65, 255, 65, 0 give 3, whatever follows the 0. The count is tested before the code, so a
  // list with no 0 stops at 1360 and does not read into the function name.
  size_t n = 0;
  while (n < kStepCount && codes[MacroStep::kSize * n] != 0) ++n;
  return n;
}

std::u16string ButtonRecord::functionName() const {
  return GetString16(bytes_, kFunctionName, kStringUnits);
}
bool ButtonRecord::setFunctionName(std::u16string_view text) {
  return PutText(bytes_, kFunctionName, text);
}
std::u16string ButtonRecord::programPath() const {
  return GetString16(bytes_, kProgramPath, kStringUnits);
}
bool ButtonRecord::setProgramPath(std::u16string_view text) {
  return PutText(bytes_, kProgramPath, text);
}
uint8_t ButtonRecord::repeatMode() const {
  return GetU8(bytes_, kRepeatMode);
}
void ButtonRecord::setRepeatMode(uint8_t v) {
  PutU8(bytes_, kRepeatMode, v);
}
uint16_t ButtonRecord::repeatCount() const {
  // Byte 6483, between the repeat mode and this count, has no accessor of its own, but it is
  // copied and compared with the rest of the record. The same holds for byte 6489 after the option
  // mode.
  return GetU16LE(bytes_, kRepeatCount);
}
void ButtonRecord::setRepeatCount(uint16_t v) {
  PutU16LE(bytes_, kRepeatCount, v);
}
uint16_t ButtonRecord::endDelay() const {
  return GetU16LE(bytes_, kEndDelay);
}
void ButtonRecord::setEndDelay(uint16_t v) {
  PutU16LE(bytes_, kEndDelay, v);
}
uint8_t ButtonRecord::optionMode() const {
  return GetU8(bytes_, kOptionMode);
}
void ButtonRecord::setOptionMode(uint8_t v) {
  PutU8(bytes_, kOptionMode, v);
}
uint16_t ButtonRecord::optionValue(size_t i) const {
  // The three values sit at 6490, 6492 and 6494, so index 2 ends exactly at the record's end.
  return i < 3 ? GetU16LE(bytes_, kOptionValues + 2 * i) : 0;
}
void ButtonRecord::setOptionValue(size_t i, uint16_t v) {
  if (i < 3) PutU16LE(bytes_, kOptionValues + 2 * i, v);
}

// All members start zeroed: the button records through their own initializer, the two small arrays
// through theirs.
ProfileRecord::ProfileRecord() = default;

// The spare record is scratch space of each object and is not copied.
ProfileRecord::ProfileRecord(const ProfileRecord& other)
    : buttons_(other.buttons_),
      dpiLevels_(other.dpiLevels_),
      profileOptions_(other.profileOptions_) {}

// The spare record keeps its content, as in the copy constructor.
ProfileRecord& ProfileRecord::operator=(const ProfileRecord& other) {
  buttons_ = other.buttons_;
  dpiLevels_ = other.dpiLevels_;
  profileOptions_ = other.profileOptions_;
  return *this;
}

// Written out because a defaulted comparison would include the spare record: two equal profiles
// would differ once something was written through button(9) of one.
bool operator==(const ProfileRecord& a, const ProfileRecord& b) {
  return a.buttons_ == b.buttons_ && a.dpiLevels_ == b.dpiLevels_ &&
         a.profileOptions_ == b.profileOptions_;
}

const ButtonRecord& ProfileRecord::button(size_t i) const {
  // One shared constant for all profiles, so the returned reference never dangles.
  static const ButtonRecord kNoRecord{};
  return i < kButtonCount ? buttons_[i] : kNoRecord;
}

ButtonRecord& ProfileRecord::button(size_t i) {
  if (i < kButtonCount) return buttons_[i];
  // Zeroed on each call, so nothing written through one bad index is seen through the next. Both
  // calls return the same object, so an earlier reference sees the zeroing too.
  std::memset(spare_.bytes().data(), 0, ButtonRecord::kSize);
  return spare_;
}

void ProfileRecord::Clear() {
  // The spare record is left out, since button() zeroes it whenever it hands it out.
  for (auto& b : buttons_) std::memset(b.bytes().data(), 0, ButtonRecord::kSize);
  dpiLevels_.fill(0);
  profileOptions_.fill(0);
}

void ProfileRecord::ReadFrom(std::span<const uint8_t> data) {
  size_t n = std::min(data.size(), kSize);
  for (size_t i = 0; i < kButtonCount; ++i) {
    size_t start = kButtons + ButtonRecord::kSize * i;
    // Leaves before n - start could wrap below zero. With 10,000 bytes, record 0 takes 6496,
    // record 1 the remaining 3504, and record 2, which would start at 12,992, ends the loop.
    if (start >= n) break;
    size_t len = std::min(ButtonRecord::kSize, n - start);
    std::memcpy(buttons_[i].bytes().data(), data.data() + start, len);
  }
  for (size_t s = 0; s < 4; ++s) {
    // Each byte is tested by itself, so a value of 58,466 bytes sets levels 0 and 1 and keeps the
    // other levels and the options.
    if (kDpiLevels + s < n) dpiLevels_[s] = data[kDpiLevels + s];
    if (kProfileOptions + s < n) profileOptions_[s] = data[kProfileOptions + s];
  }
}

void ProfileRecord::WriteTo(std::span<uint8_t> out) const {
  // A span that is too short is left untouched, with no partial record in it. Bytes past kSize in
  // a longer one are not written.
  if (out.size() < kSize) return;
  for (size_t i = 0; i < kButtonCount; ++i) {
    std::memcpy(out.data() + kButtons + ButtonRecord::kSize * i, buttons_[i].bytes().data(),
                ButtonRecord::kSize);
  }
  for (size_t s = 0; s < 4; ++s) {
    out[kDpiLevels + s] = dpiLevels_[s];
    out[kProfileOptions + s] = profileOptions_[s];
  }
}

uint32_t ConfigurationRecord::onboardMode() const {
  return GetU32LE(bytes_, kOnboardMode);
}
void ConfigurationRecord::setOnboardMode(uint32_t v) {
  PutU32LE(bytes_, kOnboardMode, v);
}
uint32_t ConfigurationRecord::osdEnabled() const {
  return GetU32LE(bytes_, kOsdEnabled);
}
void ConfigurationRecord::setOsdEnabled(uint32_t v) {
  PutU32LE(bytes_, kOsdEnabled, v);
}
uint32_t ConfigurationRecord::profileCount() const {
  return GetU32LE(bytes_, kProfileCount);
}
void ConfigurationRecord::setProfileCount(uint32_t v) {
  PutU32LE(bytes_, kProfileCount, v);
}
size_t ConfigurationRecord::UsedProfileCount() const {
  // A stored count of 250 gives 100, so a loop up to this result stays inside the table.
  return std::min<size_t>(profileCount(), kProfileTableSize);
}

void ConfigurationRecord::ReadFrom(std::span<const uint8_t> data) {
  size_t n = std::min(data.size(), kSize);
  // A value of 12 bytes replaces just the three leading numbers and leaves the whole table as it
  // was.
  std::memcpy(bytes_.data(), data.data(), n);
}

std::u16string ConfigurationRecord::entryName(size_t i) const {
  if (i >= kProfileTableSize) return {};
  // Entry 2 starts at 12 + 1564 * 2 = 3140, so its name is there and its value name at 3660.
  return GetString16(bytes_, EntryOffset(i) + ProfileEntry::kName, kStringUnits);
}
std::u16string ConfigurationRecord::entryValueName(size_t i) const {
  if (i >= kProfileTableSize) return {};
  return GetString16(bytes_, EntryOffset(i) + ProfileEntry::kValueName, kStringUnits);
}
std::u16string ConfigurationRecord::entryApplication(size_t i) const {
  if (i >= kProfileTableSize) return {};
  return GetString16(bytes_, EntryOffset(i) + ProfileEntry::kApplication, kStringUnits);
}
uint32_t ConfigurationRecord::entryStayInProfile(size_t i) const {
  if (i >= kProfileTableSize) return 0;
  return GetU32LE(bytes_, EntryOffset(i) + ProfileEntry::kStayInProfile);
}

ProfileEntry ConfigurationRecord::entry(size_t i) const {
  // Needs no index check, since each of the four getters makes its own and gives empty text or 0.
  return ProfileEntry{entryName(i), entryValueName(i), entryApplication(i), entryStayInProfile(i)};
}

// Three texts of 520 bytes and one number of 4 fill all 1564 bytes, so nothing of the former entry
// remains. The profile count is not touched.
void ConfigurationRecord::setEntry(size_t i, const ProfileEntry& e) {
  if (i >= kProfileTableSize) return;
  size_t o = EntryOffset(i);
  PutText(bytes_, o + ProfileEntry::kName, e.name);
  PutText(bytes_, o + ProfileEntry::kValueName, e.valueName);
  PutText(bytes_, o + ProfileEntry::kApplication, e.application);
  PutU32LE(bytes_, o + ProfileEntry::kStayInProfile, e.stayInProfile);
}

void ConfigurationRecord::setEntryName(size_t i, std::u16string_view text) {
  if (i >= kProfileTableSize) return;
  // Only this field changes; the entry's other fields keep their bytes.
  PutText(bytes_, EntryOffset(i) + ProfileEntry::kName, text);
}

void ConfigurationRecord::setEntryValueName(size_t i, std::u16string_view text) {
  if (i >= kProfileTableSize) return;
  PutText(bytes_, EntryOffset(i) + ProfileEntry::kValueName, text);
}

void ConfigurationRecord::setEntryApplication(size_t i, std::u16string_view text) {
  if (i >= kProfileTableSize) return;
  PutText(bytes_, EntryOffset(i) + ProfileEntry::kApplication, text);
}

void ConfigurationRecord::setEntryStayInProfile(size_t i, uint32_t v) {
  if (i >= kProfileTableSize) return;
  // For entry 99 this is offset 154,848 + 1560 = 156,408, the last four bytes of the record.
  PutU32LE(bytes_, EntryOffset(i) + ProfileEntry::kStayInProfile, v);
}

}  // namespace q63::settings
