/*
 * Simulates a mouse together with its driver: a client opens a handle, registers a semaphore and
 * then works through control codes. Button, wheel and plug changes become codes in one queue, each
 * matched by a semaphore signal or by a count of signals still owed, which later reads pay off.
 * Command reports pass from the control dispatcher to one handler that logs them, then either
 * answers from the stored state or replaces part of it. The DPI block and button map written that
 * way also decide what the buttons do by themselves. Closing the last handle drops the listener
 * and its queue but keeps the mouse's settings.
 */
#include "mouse/virtual_mouse.h"

#include <algorithm>
#include <cstdio>

#include "platform/bytes.h"

namespace q63::mouse {

using namespace q63::driver;
namespace b = q63::bytes;

// Only a reference is kept, so the host must outlive the mouse.
VirtualMouse::VirtualMouse(DeviceHost& host) : host_(host) {}

bool VirtualMouse::Open(long* error) {
  if (!driverInstalled_) {
    if (error) *error = 2;  // ERROR_FILE_NOT_FOUND
    return false;
  }
  ++openCount_;
  return true;
}

void VirtualMouse::Close() {
  // The count must not go below zero: Control refuses calls only when it is exactly 0, so a
  // negative count would pass as open.
  if (openCount_ > 0) --openCount_;
  if (openCount_ == 0) {
    // The driver forgets the listener with its last handle; queued codes go too.
    semaphore_ = 0;
    events_.clear();
    // A leftover debt would make Emit withhold signals from the next listener.
    unsignalled_ = 0;
  }
}

bool VirtualMouse::Busy() const {
  // The deadline itself is no longer busy: a write at 1000 with a 50 ms delay reads as busy
  // through 1049 and ready at 1050.
  return alwaysBusy_ || host_.NowMs() < busyUntil_;
}

uint16_t VirtualMouse::buttonMask() const {
  return b::GetU16LE(filter_, filter::kButtonMask);
}

void VirtualMouse::Emit(uint32_t code) {
  if (semaphore_ == 0) return;  // nobody listens: the driver keeps nothing
  events_.push_back(code);
  // The code is queued before the signal so that whoever is woken finds it. While any signal is
  // owed, new codes only add to the debt; IOCTL_READ_EVENT pays back at most one per read.
  if (unsignalled_ > 0 || !host_.SignalEvent(semaphore_)) ++unsignalled_;
}

void VirtualMouse::QueueEvent(uint32_t code) {
  Emit(code);
}

void VirtualMouse::Plug() {
  if (plugged_) return;
  plugged_ = true;
  Emit(EVENT_DEVICE_PRESENT);
}

void VirtualMouse::Unplug() {
  if (!plugged_) return;
  plugged_ = false;
  // ReleaseSlot does nothing while unplugged, so a bit left set here would still count as held
  // after the next Plug.
  bank1_ = 0;
  bank2_ = 0;
  sniperSlots_ = 0;
  Emit(EVENT_DEVICE_REMOVED);
}

uint8_t VirtualMouse::SlotFunction(int slot) const {
  // The mouse's factory map: left, right, middle, back, forward, DPI down, DPI up and
  // the wheel's two directions.
  static constexpr std::array<uint8_t, 9> kFactory{1, 2, 3, 4, 5, 50, 49, 56, 57};
  if (slot < 0 || slot > 8) return 0;
  // Entries are five bytes long and start at byte 5, with the function first: slot 0 is at 5, slot
  // 8 at 45. A map too short for a slot falls back to the factory function for that slot alone.
  const size_t at = 5 + 5 * static_cast<size_t>(slot);
  if (buttonMap_.size() > at) return buttonMap_[at];
  return kFactory[static_cast<size_t>(slot)];
}

void VirtualMouse::OwnFunction(int slot, bool pressed) {
  constexpr uint8_t kDpiSelect = 48, kDpiUp = 49, kDpiDown = 50, kSniper = 80;
  constexpr uint8_t kLastStage = 3;
  const uint16_t bit = static_cast<uint16_t>(1u << slot);
  const uint8_t function = SlotFunction(slot);
  if (function == kSniper) {
    // One bit per slot, so with two sniper buttons held, releasing one leaves the other in force.
    // This comes before the press check because the release matters too.
    sniperSlots_ = pressed ? static_cast<uint16_t>(sniperSlots_ | bit)
                           : static_cast<uint16_t>(sniperSlots_ & ~bit);
    return;
  }
  // The stage moves on the press only; acting on the release as well would step twice per click.
  if (!pressed) return;
  // A reference into the DPI block, so CMD_READ_DPI_STATE reports the new stage. A written block
  // may hold a stage above 3: from 7, up and down both give 3 and select gives 0.
  uint8_t& stage = dpiState_[1];
  const uint8_t before = stage;
  if (function == kDpiUp) {
    stage = stage >= kLastStage ? kLastStage : static_cast<uint8_t>(stage + 1);
  } else if (function == kDpiDown) {
    stage = stage == 0 ? 0 : static_cast<uint8_t>(stage > kLastStage ? kLastStage : stage - 1);
  } else if (function == kDpiSelect) {
    stage = stage >= kLastStage ? 0 : static_cast<uint8_t>(stage + 1);
  } else {
    return;
  }
  if (stage != before) {
    host_.Record("DPI stage " + std::to_string(before) + " -> " + std::to_string(stage));
  }
}

void VirtualMouse::PressSlot(int slot) {
  if (!plugged_) return;
  // Runs before the code is emitted, so a listener that wakes and reads the DPI state already sees
  // the new stage.
  if (slot >= 0 && slot <= 8) OwnFunction(slot, true);
  if (slot >= 0 && slot <= 6) {
    // A code carries the whole bank, not just the button that changed: slot 0 and then slot 2 held
    // give 0x01 and then 0x05.
    bank1_ = static_cast<uint8_t>(bank1_ | (1u << slot));
    Emit(bank1_);
  } else if (slot == 7 || slot == 8) {
    bank2_ = static_cast<uint8_t>(bank2_ | (1u << (slot - 7)));
    Emit(0x200u | bank2_);
  }
}

void VirtualMouse::ReleaseSlot(int slot) {
  if (!plugged_) return;
  if (slot >= 0 && slot <= 8) OwnFunction(slot, false);
  if (slot >= 0 && slot <= 6) {
    bank1_ = static_cast<uint8_t>(bank1_ & ~(1u << slot));
    // Releasing slot 0 while slot 2 is held emits 0x04; releasing the last button emits 0.
    Emit(bank1_);
  } else if (slot == 7 || slot == 8) {
    bank2_ = static_cast<uint8_t>(bank2_ & ~(1u << (slot - 7)));
    Emit(0x200u | bank2_);
  }
}

void VirtualMouse::WheelNotch(bool up) {
  int slot = up ? 7 : 8;
  // With nothing else held in the second bank, a notch up gives 0x201 then 0x200, and a notch down
  // 0x202 then 0x200.
  PressSlot(slot);
  ReleaseSlot(slot);
}

bool VirtualMouse::Control(uint32_t code, std::span<const uint8_t> in, std::span<uint8_t> out,
                           uint32_t* bytesReturned) {
  // Cleared first so that every failing path reports no bytes.
  if (bytesReturned) *bytesReturned = 0;
  if (openCount_ == 0) return false;
  switch (code) {
    case IOCTL_REGISTER_EVENT:
      if (in.size() != 4 || !out.empty() || registerFails_) return false;
      semaphore_ = b::GetU32LE(in, 0);
      return true;
    case IOCTL_RELEASE:
      if (!in.empty() || !out.empty()) return false;
      // Only counted: the semaphore stays registered until the last Close.
      ++releaseCount_;
      return true;
    case IOCTL_READ_EVENT: {
      // Sizes are checked before the pop, so a malformed call loses no code.
      if (in.size() != 4 || out.size() != 4) return false;
      if (events_.empty()) return false;
      uint32_t event = events_.front();
      events_.pop_front();
      b::PutU32LE(out, 0, event);
      if (bytesReturned) *bytesReturned = 4;
      // A wake-up that could not be given earlier is given now.
      if (unsignalled_ > 0 && host_.SignalEvent(semaphore_)) --unsignalled_;
      return true;
    }
    case IOCTL_SET_FILTER: {
      if (in.size() != kFilterBlockSize || !out.empty()) return false;
      std::copy(in.begin(), in.end(), filter_.begin());
      return true;
    }
    case IOCTL_SET_AUX_BLOCK:
      if (in.size() != kAuxBlockSize || !out.empty()) return false;
      std::copy(in.begin(), in.end(), aux_.begin());
      return true;
    case IOCTL_QUERY_PLUG:
      if (!in.empty() || out.size() != 4) return false;
      b::PutU32LE(out, 0, plugged_ ? 1 : 0);
      if (bytesReturned) *bytesReturned = 4;
      return true;
    case IOCTL_SEND_REPORT:
      if (in.size() != kReportSize || !out.empty()) return false;
      return HandleReport(in, out, false);
    case IOCTL_QUERY_REPORT:
      if (in.size() != kReportSize || out.size() != kReportSize) return false;
      if (!HandleReport(in, out, true)) return false;
      if (bytesReturned) *bytesReturned = kReportSize;
      return true;
    default:
      return false;
  }
}

bool VirtualMouse::ParseReport(std::span<const uint8_t> buffer, ReceivedReport* r) {
  if (buffer.size() != kReportSize) return false;
  r->command = b::GetU8(buffer, report::kCommand);
  r->value = b::GetU16LE(buffer, report::kValue);
  r->store = b::GetU16LE(buffer, report::kStore);
  r->payloadLength = b::GetU32LE(buffer, report::kPayloadLength);
  // The cap keeps the subspan within the payload area. The declared length is stored uncapped, so
  // payloadLength may exceed payload.size().
  size_t n = std::min<size_t>(r->payloadLength, kPayloadCapacity);
  auto payload = buffer.subspan(report::kPayload, n);
  r->payload.assign(payload.begin(), payload.end());
  return true;
}

const char* VirtualMouse::CommandName(uint8_t command) {
  switch (command) {
    case CMD_SET_MODE:
      return "CMD_SET_MODE";
    case CMD_WRITE_DPI_STATE:
      return "CMD_WRITE_DPI_STATE";
    case CMD_READ_DPI_STATE:
      return "CMD_READ_DPI_STATE";
    case CMD_READ_DEVICE_STATE:
      return "CMD_READ_DEVICE_STATE";
    case CMD_SET_POLLING_RATE:
      return "CMD_SET_POLLING_RATE";
    case CMD_SET_VALUE_13:
      return "CMD_SET_VALUE_13";
    case CMD_BUTTON_MAP:
      return "CMD_BUTTON_MAP";
    case CMD_MACRO_DATA:
      return "CMD_MACRO_DATA";
    case CMD_BUTTON_MODES:
      return "CMD_BUTTON_MODES";
    case CMD_SET_LIGHTING:
      return "CMD_SET_LIGHTING";
    case CMD_READ_DEVICE_INFO:
      return "CMD_READ_DEVICE_INFO";
    case CMD_DPI_LEVELS:
      return "CMD_DPI_LEVELS";
    default:
      return "CMD_UNKNOWN";
  }
}

std::string VirtualMouse::Describe(const ReceivedReport& r) {
  char line[128];
  std::snprintf(line, sizeof line, "%s %s value=%u store=%u", r.query ? "query" : "report",
                CommandName(r.command), r.value, r.store);
  std::string text = line;
  if (r.command == CMD_SET_MODE || r.command == CMD_SET_LIGHTING ||
      r.command == CMD_SET_POLLING_RATE || r.command == CMD_SET_VALUE_13 ||
      r.command == CMD_READ_DPI_STATE || r.command == CMD_READ_DEVICE_STATE ||
      r.command == CMD_READ_DEVICE_INFO) {
    return text;
  }
  text += " length=" + std::to_string(r.payloadLength);
  // Byte 1 is the stage, the same position as in dpiState_; a shorter payload has none to show.
  if (r.command == CMD_WRITE_DPI_STATE && r.payload.size() > 1) {
    text += " stage=" + std::to_string(r.payload[1]);
  }
  return text;
}

bool VirtualMouse::HandleReport(std::span<const uint8_t> in, std::span<uint8_t> out, bool query) {
  ReceivedReport r;
  // The result can be ignored because Control has already checked the size, the one thing
  // ParseReport rejects.
  ParseReport(in, &r);
  r.query = query;
  // The mouse keeps the latest reports for whoever reads them back, not all of a
  // long session's.
  if (reports_.size() >= kReportHistory) reports_.erase(reports_.begin());
  // Logged before the command is looked at, so reports refused below appear in the history too.
  reports_.push_back(r);
  if (query) {
    // Bytes the answer does not set read as zero, whatever the caller's buffer held.
    std::fill(out.begin(), out.end(), uint8_t{0});
    switch (r.command) {
      case CMD_READ_DPI_STATE:
        std::copy(dpiState_.begin(), dpiState_.end(), out.begin());
        return true;
      case CMD_READ_DEVICE_STATE:
        out[0] = stateCode_;
        out[1] = Busy() ? 0 : 1;
        return true;
      case CMD_READ_DEVICE_INFO:
        out[0] = deviceInfo_;
        return true;
      default:
        return false;
    }
  }
  lastStore_ = r.store;
  switch (r.command) {
    case CMD_SET_MODE:
      mode_ = r.value;
      break;
    case CMD_SET_POLLING_RATE:
      pollingRate_ = r.value;
      break;
    case CMD_SET_VALUE_13:
      value13_ = r.value;
      break;
    case CMD_SET_LIGHTING:
      lighting_ = r.value;
      break;
    case CMD_WRITE_DPI_STATE:
      // Only the overlap is written: a three-byte payload changes bytes 0 to 2 and keeps the rest,
      // and excess bytes are ignored.
      for (size_t i = 0; i < kDpiStateSize && i < r.payload.size(); ++i)
        dpiState_[i] = r.payload[i];
      break;
    case CMD_BUTTON_MAP:
      // An empty payload puts every slot back on its factory function.
      buttonMap_ = r.payload;
      // Only an upload's map goes into memory with its data; a host-mode map names
      // data that the service keeps and plays itself.
      if (r.store != 0) storedButtonMap_ = r.payload;
      break;
    case CMD_MACRO_DATA:
      macroData_ = r.payload;
      break;
    case CMD_BUTTON_MODES:
      buttonModes_ = r.payload;
      break;
    case CMD_DPI_LEVELS:
      dpiLevels_ = r.payload;
      break;
    default:
      return false;
  }
  // Reached only by accepted writes. The deadline is replaced, not extended, so quick successive
  // writes do not add up their delays.
  busyUntil_ = host_.NowMs() + busyAfterWriteMs_;
  return true;
}

}  // namespace q63::mouse
