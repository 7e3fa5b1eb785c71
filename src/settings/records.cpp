#include "settings/records.h"

#include <algorithm>
#include <cstring>

#include "platform/bytes.h"

namespace q63::settings {

using namespace q63::bytes;

uint8_t ButtonRecord::button() const { return GetU8(bytes_, kButton); }
void ButtonRecord::setButton(uint8_t v) { PutU8(bytes_, kButton, v); }
uint8_t ButtonRecord::function() const { return GetU8(bytes_, kFunction); }
void ButtonRecord::setFunction(uint8_t v) { PutU8(bytes_, kFunction, v); }

MacroStep ButtonRecord::step(size_t i) const {
  if (i >= kStepCount) return {};
  size_t o = kSteps + MacroStep::kSize * i;
  return MacroStep{GetU8(bytes_, o), GetU8(bytes_, o + 1), GetU16LE(bytes_, o + 2)};
}

void ButtonRecord::setStep(size_t i, MacroStep s) {
  if (i >= kStepCount) return;
  size_t o = kSteps + MacroStep::kSize * i;
  PutU8(bytes_, o, s.code);
  PutU8(bytes_, o + 1, s.reserved);
  PutU16LE(bytes_, o + 2, s.value);
}

size_t ButtonRecord::StepListLength() const {
  size_t n = 0;
  while (n < kStepCount && GetU8(bytes_, kSteps + MacroStep::kSize * n) != 0) ++n;
  return n;
}

std::u16string ButtonRecord::functionName() const {
  return GetString16(bytes_, kFunctionName, kStringUnits);
}
bool ButtonRecord::setFunctionName(std::u16string_view text) {
  return PutString16(bytes_, kFunctionName, kStringUnits, text);
}
std::u16string ButtonRecord::programPath() const {
  return GetString16(bytes_, kProgramPath, kStringUnits);
}
bool ButtonRecord::setProgramPath(std::u16string_view text) {
  return PutString16(bytes_, kProgramPath, kStringUnits, text);
}
uint8_t ButtonRecord::repeatMode() const { return GetU8(bytes_, kRepeatMode); }
void ButtonRecord::setRepeatMode(uint8_t v) { PutU8(bytes_, kRepeatMode, v); }
uint16_t ButtonRecord::repeatCount() const { return GetU16LE(bytes_, kRepeatCount); }
void ButtonRecord::setRepeatCount(uint16_t v) { PutU16LE(bytes_, kRepeatCount, v); }
uint16_t ButtonRecord::endDelay() const { return GetU16LE(bytes_, kEndDelay); }
void ButtonRecord::setEndDelay(uint16_t v) { PutU16LE(bytes_, kEndDelay, v); }
uint8_t ButtonRecord::optionMode() const { return GetU8(bytes_, kOptionMode); }
void ButtonRecord::setOptionMode(uint8_t v) { PutU8(bytes_, kOptionMode, v); }
uint16_t ButtonRecord::optionValue(size_t i) const {
  return i < 3 ? GetU16LE(bytes_, kOptionValues + 2 * i) : 0;
}
void ButtonRecord::setOptionValue(size_t i, uint16_t v) {
  if (i < 3) PutU16LE(bytes_, kOptionValues + 2 * i, v);
}

ProfileRecord::ProfileRecord() = default;

void ProfileRecord::Clear() {
  for (auto& b : buttons_) std::ranges::fill(b.bytes(), uint8_t{0});
  dpiLevels_.fill(0);
  profileOptions_.fill(0);
}

void ProfileRecord::ReadFrom(std::span<const uint8_t> data) {
  size_t n = std::min(data.size(), kSize);
  for (size_t i = 0; i < kButtonCount; ++i) {
    size_t start = kButtons + ButtonRecord::kSize * i;
    if (start >= n) break;
    size_t len = std::min(ButtonRecord::kSize, n - start);
    std::memcpy(buttons_[i].bytes().data(), data.data() + start, len);
  }
  for (size_t s = 0; s < 4; ++s) {
    if (kDpiLevels + s < n) dpiLevels_[s] = data[kDpiLevels + s];
    if (kProfileOptions + s < n) profileOptions_[s] = data[kProfileOptions + s];
  }
}

void ProfileRecord::WriteTo(std::span<uint8_t> out) const {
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

uint32_t ConfigurationRecord::onboardMode() const { return GetU32LE(bytes_, kOnboardMode); }
void ConfigurationRecord::setOnboardMode(uint32_t v) { PutU32LE(bytes_, kOnboardMode, v); }
uint32_t ConfigurationRecord::osdEnabled() const { return GetU32LE(bytes_, kOsdEnabled); }
void ConfigurationRecord::setOsdEnabled(uint32_t v) { PutU32LE(bytes_, kOsdEnabled, v); }
uint32_t ConfigurationRecord::profileCount() const { return GetU32LE(bytes_, kProfileCount); }
void ConfigurationRecord::setProfileCount(uint32_t v) { PutU32LE(bytes_, kProfileCount, v); }

std::u16string ConfigurationRecord::entryName(size_t i) const {
  if (i >= kProfileTableSize) return {};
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
  return ProfileEntry{entryName(i), entryValueName(i), entryApplication(i), entryStayInProfile(i)};
}

void ConfigurationRecord::setEntry(size_t i, const ProfileEntry& e) {
  if (i >= kProfileTableSize) return;
  size_t o = EntryOffset(i);
  PutString16(bytes_, o + ProfileEntry::kName, kStringUnits, e.name);
  PutString16(bytes_, o + ProfileEntry::kValueName, kStringUnits, e.valueName);
  PutString16(bytes_, o + ProfileEntry::kApplication, kStringUnits, e.application);
  PutU32LE(bytes_, o + ProfileEntry::kStayInProfile, e.stayInProfile);
}

void ConfigurationRecord::setEntryName(size_t i, std::u16string_view text) {
  if (i >= kProfileTableSize) return;
  PutString16(bytes_, EntryOffset(i) + ProfileEntry::kName, kStringUnits, text);
}

void ConfigurationRecord::setEntryValueName(size_t i, std::u16string_view text) {
  if (i >= kProfileTableSize) return;
  PutString16(bytes_, EntryOffset(i) + ProfileEntry::kValueName, kStringUnits, text);
}

}  // namespace q63::settings
