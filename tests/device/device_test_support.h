// Helpers of the device tests: profile records built step by step, hex byte strings,
// and a DeviceIo over the simulated driver link (and so over the world's virtual
// mouse) that keeps every buffer it was handed.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "device/device_io.h"
#include "platform/driver_protocol.h"
#include "platform/platform.h"
#include "settings/records.h"

namespace q63::device::test {

// "84 04 01" -> {0x84, 0x04, 0x01}.
inline std::vector<uint8_t> Hex(std::string_view text) {
  std::vector<uint8_t> bytes;
  std::string digits;
  for (char c : text) {
    if (c == ' ') continue;
    digits.push_back(c);
    if (digits.size() == 2) {
      bytes.push_back(static_cast<uint8_t>(std::stoul(digits, nullptr, 16)));
      digits.clear();
    }
  }
  return bytes;
}

inline settings::MacroStep Press(uint8_t vk) {
  return {vk, 0, 1};
}
inline settings::MacroStep Release(uint8_t vk) {
  return {vk, 0, 0};
}
inline settings::MacroStep Wait(uint16_t ms) {
  return {255, 0, ms};
}
inline settings::MacroStep Step(uint8_t code) {
  return {code, 0, 0};
}

inline settings::ButtonRecord& SetMacro(settings::ProfileRecord& profile, size_t button,
                                        std::initializer_list<settings::MacroStep> steps,
                                        uint16_t endDelay = 0, uint8_t repeatMode = 0,
                                        uint16_t repeatCount = 0) {
  settings::ButtonRecord& r = profile.button(button);
  r.setButton(static_cast<uint8_t>(button));
  r.setFunction(settings::Macro);
  size_t i = 0;
  for (const settings::MacroStep& s : steps) r.setStep(i++, s);
  r.setEndDelay(endDelay);
  r.setRepeatMode(repeatMode);
  r.setRepeatCount(repeatCount);
  return r;
}

inline void SetKey(settings::ProfileRecord& profile, size_t button, uint8_t vk) {
  settings::ButtonRecord& r = profile.button(button);
  r.setButton(static_cast<uint8_t>(button));
  r.setFunction(settings::Key);
  r.setStep(0, Press(vk));
}

// A macro of `count` key events (press and release of A in turn): 3 bytes each.
inline void SetKeyEvents(settings::ProfileRecord& profile, size_t button, size_t count) {
  settings::ButtonRecord& r = profile.button(button);
  r.setButton(static_cast<uint8_t>(button));
  r.setFunction(settings::Macro);
  for (size_t i = 0; i < count; ++i) r.setStep(i, i % 2 ? Release('A') : Press('A'));
}

// A macro of `count` Ctrl+X chords: 12 bytes each.
inline void SetChords(settings::ProfileRecord& profile, size_t button, size_t count) {
  settings::ButtonRecord& r = profile.button(button);
  r.setButton(static_cast<uint8_t>(button));
  r.setFunction(settings::Macro);
  for (size_t i = 0; i < count; ++i) r.setStep(i, Step(193));
}

// Every button on its native function.
inline void FillNative(settings::ProfileRecord& profile) {
  for (size_t i = 0; i < settings::kButtonCount; ++i) {
    profile.button(i).setButton(static_cast<uint8_t>(i));
    profile.button(i).setFunction(settings::nativeFunction[i]);
  }
}

class SimDeviceIo : public DeviceIo {
 public:
  struct Call {
    uint32_t code;
    std::vector<uint8_t> in;
  };

  explicit SimDeviceIo(platform::DriverLink& driver) : driver_(driver) {}
  ~SimDeviceIo() override { Close(); }

  bool Open() {
    handle_ =
        driver_.CreateFile(driver::kDevicePath, platform::GENERIC_READ | platform::GENERIC_WRITE,
                           platform::FILE_SHARE_READ, platform::OPEN_EXISTING, nullptr);
    return static_cast<bool>(handle_);
  }
  void Close() {
    if (handle_) driver_.CloseHandle(handle_);
    handle_ = {};
  }

  bool HasDevice() override { return static_cast<bool>(handle_); }
  bool Control(uint32_t code, std::span<const uint8_t> in, std::span<uint8_t> out) override {
    if (!handle_) return false;
    calls.push_back({code, std::vector<uint8_t>(in.begin(), in.end())});
    if (code == failCode) return false;  // the driver refuses the call
    uint32_t returned = 0;
    return driver_.DeviceIoControl(handle_, code, in, out, &returned);
  }

  std::vector<Call> calls;
  // A control code whose calls fail while the device is open (0: none).
  uint32_t failCode = 0;

 private:
  platform::DriverLink& driver_;
  platform::DriverHandle handle_;
};

}  // namespace q63::device::test
