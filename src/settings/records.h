// The settings records the configuration program and the service share, in their
// stored byte form. Each record owns its bytes; fields are read and written at
// explicit offsets, little-endian, and never past the record. String fields are
// 260 UTF-16 units, read up to their first zero unit or the field's end.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace q63::settings {

inline constexpr size_t kStringUnits = 260;
inline constexpr size_t kButtonCount = 9;
inline constexpr size_t kStepCount = 1360;
inline constexpr size_t kProfileTableSize = 100;

// Function codes of a button record.
enum ButtonFunction : uint8_t {
  No_Function = 0,
  Left = 1,
  Right = 2,
  Middle = 3,
  Back = 4,
  Forward = 5,
  Key = 16,
  Macro = 32,
  Launch = 33,
  DPI_Select = 48,
  DPI_Up = 49,
  DPI_Down = 50,
  Scroll_Up = 56,
  Scroll_Down = 57,
  Profile_Select = 64,
  Profile_Up = 65,
  Profile_Down = 66,
  Sniper = 80,
};

enum RepeatMode : uint8_t { Once = 0, Count = 1, WhileHeld = 2, Toggle = 3 };

// The element name under which the string file keeps a function code's display
// text (also the code's name); empty for codes without one (16, 32, 33, unknown).
std::u16string_view FunctionElementName(uint8_t function);

// `text` cut to at most `maxUnits` UTF-16 units without splitting a surrogate pair.
std::u16string_view CutText(std::u16string_view text, size_t maxUnits);

// The function each button has on the mouse by itself, by button index.
inline constexpr uint8_t nativeFunction[kButtonCount] = {1, 2, 3, 49, 50, 5, 4, 56, 57};
// The mouse's slot of each button index (its own inverse).
inline constexpr uint8_t deviceSlot[kButtonCount] = {0, 1, 2, 6, 5, 4, 3, 7, 8};

// One step of a macro: code 0 ends the list, 255 waits `value` ms, 193..212 are
// chords, any other code is a virtual key (`value` 1 = press).
struct MacroStep {
  uint8_t code = 0;
  uint8_t reserved = 0;
  uint16_t value = 0;
  static constexpr size_t kSize = 4;
  friend bool operator==(const MacroStep&, const MacroStep&) = default;
};

class ButtonRecord {
 public:
  static constexpr size_t kSize = 6496;
  static constexpr size_t kButton = 0;
  static constexpr size_t kFunction = 1;
  static constexpr size_t kSteps = 2;
  static constexpr size_t kFunctionName = 5442;
  static constexpr size_t kProgramPath = 5962;
  static constexpr size_t kRepeatMode = 6482;
  static constexpr size_t kRepeatCount = 6484;
  static constexpr size_t kEndDelay = 6486;
  static constexpr size_t kOptionMode = 6488;
  static constexpr size_t kOptionValues = 6490;

  uint8_t button() const;
  void setButton(uint8_t v);
  uint8_t function() const;
  void setFunction(uint8_t v);
  // Step i (0..1359); a step outside the list reads as all zero and is not written.
  MacroStep step(size_t i) const;
  void setStep(size_t i, MacroStep s);
  // The steps up to the first code 0, at most 1360.
  size_t StepListLength() const;
  // The stored step list for walks over many steps: 1360 steps of four bytes each,
  // the code, a reserved byte and the value (16-bit little-endian).
  std::span<const uint8_t, kStepCount * MacroStep::kSize> stepBytes() const {
    return std::span<const uint8_t, kSize>(bytes_).subspan<kSteps, kStepCount * MacroStep::kSize>();
  }
  std::u16string functionName() const;
  bool setFunctionName(std::u16string_view text);  // false when cut to fit
  std::u16string programPath() const;
  bool setProgramPath(std::u16string_view text);
  uint8_t repeatMode() const;
  void setRepeatMode(uint8_t v);
  uint16_t repeatCount() const;
  void setRepeatCount(uint16_t v);
  uint16_t endDelay() const;
  void setEndDelay(uint16_t v);
  uint8_t optionMode() const;
  void setOptionMode(uint8_t v);
  uint16_t optionValue(size_t i) const;  // i 0..2
  void setOptionValue(size_t i, uint16_t v);

  std::span<const uint8_t> bytes() const { return bytes_; }
  std::span<uint8_t> bytes() { return bytes_; }
  friend bool operator==(const ButtonRecord&, const ButtonRecord&) = default;

 private:
  std::array<uint8_t, kSize> bytes_{};
};

class ProfileRecord {
 public:
  static constexpr size_t kSize = 58472;
  static constexpr size_t kButtons = 0;
  static constexpr size_t kDpiLevels = 58464;
  static constexpr size_t kProfileOptions = 58468;

  ProfileRecord();
  ProfileRecord(const ProfileRecord& other);
  ProfileRecord& operator=(const ProfileRecord& other);

  // Record i of the nine. An index of 9 or more names no record of the profile: the
  // const form gives an all-zero record, the other form a spare record outside the
  // stored form (zeroed each time it is handed out), so nothing of the profile is
  // ever read or changed through such an index.
  const ButtonRecord& button(size_t i) const;
  ButtonRecord& button(size_t i);
  uint8_t dpiLevel(size_t stage) const { return stage < 4 ? dpiLevels_[stage] : 0; }
  void setDpiLevel(size_t stage, uint8_t v) {
    if (stage < 4) dpiLevels_[stage] = v;
  }
  uint8_t profileOption(size_t i) const { return i < 4 ? profileOptions_[i] : 0; }
  void setProfileOption(size_t i, uint8_t v) {
    if (i < 4) profileOptions_[i] = v;
  }

  void Clear();
  // Stored form. Reading takes min(size, kSize) bytes over the current content (a
  // shorter value fills only the first bytes); writing produces exactly kSize bytes.
  void ReadFrom(std::span<const uint8_t> data);
  void WriteTo(std::span<uint8_t> out) const;  // out.size() >= kSize
  // Equal stored forms.
  friend bool operator==(const ProfileRecord& a, const ProfileRecord& b);

 private:
  std::array<ButtonRecord, kButtonCount> buttons_;
  std::array<uint8_t, 4> dpiLevels_{};
  std::array<uint8_t, 4> profileOptions_{};
  ButtonRecord spare_;  // the target of button(i) for i >= 9; never stored
};

// One entry of the profile table.
struct ProfileEntry {
  static constexpr size_t kSize = 1564;
  static constexpr size_t kName = 0;
  static constexpr size_t kValueName = 520;
  static constexpr size_t kApplication = 1040;
  static constexpr size_t kStayInProfile = 1560;

  std::u16string name;
  std::u16string valueName;
  std::u16string application;
  uint32_t stayInProfile = 0;
};

class ConfigurationRecord {
 public:
  static constexpr size_t kSize = 156412;
  static constexpr size_t kOnboardMode = 0;
  static constexpr size_t kOsdEnabled = 4;
  static constexpr size_t kProfileCount = 8;
  static constexpr size_t kProfiles = 12;

  uint32_t onboardMode() const;
  void setOnboardMode(uint32_t v);
  uint32_t osdEnabled() const;
  void setOsdEnabled(uint32_t v);
  // As stored; it may exceed the table. Walks over the used entries go up to
  // UsedProfileCount(), which never passes the table's 100 entries.
  uint32_t profileCount() const;
  void setProfileCount(uint32_t v);
  size_t UsedProfileCount() const;
  // Entry i of the table; an index of 100 or more gives an empty entry.
  ProfileEntry entry(size_t i) const;
  std::u16string entryName(size_t i) const;
  std::u16string entryValueName(size_t i) const;
  std::u16string entryApplication(size_t i) const;
  uint32_t entryStayInProfile(size_t i) const;
  // Writes entry i (ignored for i >= 100); strings are cut to fit their field.
  void setEntry(size_t i, const ProfileEntry& e);
  void setEntryName(size_t i, std::u16string_view text);
  void setEntryValueName(size_t i, std::u16string_view text);
  void setEntryApplication(size_t i, std::u16string_view text);
  void setEntryStayInProfile(size_t i, uint32_t v);

  void Clear() { bytes_.fill(0); }
  // Stored form: reading takes min(size, kSize) bytes over the current content (a
  // shorter value fills only the first bytes).
  void ReadFrom(std::span<const uint8_t> data);
  std::span<const uint8_t> bytes() const { return bytes_; }
  std::span<uint8_t> bytes() { return bytes_; }

 private:
  static constexpr size_t EntryOffset(size_t i) { return kProfiles + ProfileEntry::kSize * i; }
  std::array<uint8_t, kSize> bytes_{};
};

static_assert(ConfigurationRecord::kProfiles + kProfileTableSize * ProfileEntry::kSize ==
              ConfigurationRecord::kSize);
static_assert(kButtonCount * ButtonRecord::kSize == ProfileRecord::kDpiLevels);
static_assert(ButtonRecord::kSteps + kStepCount * MacroStep::kSize == ButtonRecord::kFunctionName);
static_assert(ButtonRecord::kFunctionName + 2 * kStringUnits == ButtonRecord::kProgramPath);
static_assert(ButtonRecord::kProgramPath + 2 * kStringUnits == ButtonRecord::kRepeatMode);
static_assert(ButtonRecord::kOptionValues + 6 == ButtonRecord::kSize);

}  // namespace q63::settings
