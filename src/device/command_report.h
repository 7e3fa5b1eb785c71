// The 8204-byte command report handed to the driver with IOCTL_SEND_REPORT or
// IOCTL_QUERY_REPORT: header little-endian, payload as the command defines it,
// zero everywhere else.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "platform/driver_protocol.h"

namespace q63::device {

class CommandReport {
 public:
  CommandReport() = default;
  CommandReport(uint8_t command, uint16_t value, uint16_t store);

  void setCommand(uint8_t command);
  void setValue(uint16_t value);
  void setStore(uint16_t store);
  // Copies at most the payload's 8192 bytes and sets payloadLength to the bytes
  // copied; returns false when `payload` was longer (nothing past the payload).
  bool setPayload(std::span<const uint8_t> payload);
  // payloadLength alone, for commands whose length names an answer (queries).
  void setPayloadLength(uint32_t length);
  std::span<uint8_t> payload();
  std::span<const uint8_t> payload() const;

  uint8_t command() const;
  uint16_t value() const;
  uint16_t store() const;
  uint32_t payloadLength() const;

  std::span<const uint8_t> bytes() const { return bytes_; }
  std::span<uint8_t> bytes() { return bytes_; }

 private:
  std::array<uint8_t, driver::kReportSize> bytes_{};
};

}  // namespace q63::device
