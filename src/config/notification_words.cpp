/*
 * Turns notifications into short English lines. Device events carry button states as bits, so the
 * object remembers the last bits of two banks and reports what changed, while the other kinds map
 * straight to one line. Events must therefore be passed in the order they arrived, and one device
 * event may give several lines or none.
 */
#include "config/notification_words.h"

#include <cstdio>

#include "platform/driver_protocol.h"
#include "profiles/profile_text.h"

namespace q63::config {

namespace {

constexpr uint32_t kDeviceRemoved = 0xFFFD;
constexpr uint32_t kDevicePresent = 0xFFFE;

std::string ButtonName(size_t index) {
  return index < settings::kButtonCount ? profiles::kButtonNames[index]
                                        : "button " + std::to_string(index + 1);
}

}  // namespace

// Falls back to the one-based number when the index is out of range or the name is empty: index 2
// gives "3".
std::string NotificationWords::Profile(uint64_t index) const {
  if (index < profileNames_.size() && !profileNames_[index].empty()) {
    return profileNames_[index];
  }
  return std::to_string(index + 1);
}

std::vector<std::string> NotificationWords::Describe(const Notification& n) {
  const uint64_t w = n.wParam;
  switch (n.kind) {
    case Notification::Kind::UploadProgress:
      return {"upload " + std::to_string(w) + "%"};
    case Notification::Kind::ProfileChanged:
      return {"profile " + Profile(w) + " is current"};
    case Notification::Kind::Playback:
      return {"macro on " + ButtonName(w) + (n.lParam ? " started" : " ended")};
    case Notification::Kind::Presence:
      return {w ? "mouse present" : "mouse removed"};
    case Notification::Kind::DpiStage:
      return {w == 4 ? "DPI stage sniper" : "DPI stage " + std::to_string(w + 1)};
    case Notification::Kind::DeviceEvent:
      break;
  }
  const uint32_t code = static_cast<uint32_t>(w);
  std::vector<std::string> lines;
  if (code == kDeviceRemoved) {
    // Forgets held buttons, so the next event is compared with nothing pressed.
    bank1_ = bank2_ = 0;
    return {"mouse removed"};
  }
  if (code == kDevicePresent) return {"mouse present"};
  if (code <= 0xFF) {
    // First bank: bit s is the button in device slot s.
    const uint32_t changed = (bank1_ ^ code) & 0x7F;
    // With 0x01 stored, code 0x03 differs in 0x02 and gives one press, for slot 1; a following
    // 0x02 releases slot 0.
    for (size_t slot = 0; slot < 7; ++slot) {
      if (!(changed & (1u << slot))) continue;
      lines.push_back(ButtonName(driver::kDeviceSlot[slot]) +
                      (code & (1u << slot) ? " pressed" : " released"));
    }
    bank1_ = code;
  } else if (code >= 0x200 && code <= 0x4FF) {
    // Second bank: the wheel's notches; only a bit going to 1 counts.
    const uint32_t bits = code & 0x7F;
    // After 0x201 a second 0x201 yields nothing; a code such as 0x200 must clear the bit before it
    // counts again.
    const uint32_t rising = bits & ~bank2_;
    if (rising & 1u) lines.push_back("wheel up");
    if (rising & 2u) lines.push_back("wheel down");
    for (size_t bit = 2; bit < 7; ++bit) {
      if (rising & (1u << bit)) lines.push_back("extra button " + std::to_string(bit) + " pressed");
    }
    bank2_ = bits;
  } else {
    char raw[32];
    std::snprintf(raw, sizeof raw, "device event 0x%04X", code);
    lines.push_back(raw);
  }
  return lines;
}

}  // namespace q63::config
