// The driver handle as every sender of a control code sees it. The device channel
// owns the handle and implements this; a sender never issues a code while no handle
// is open.
#pragma once

#include <cstdint>
#include <span>

namespace q63::device {

class DeviceIo {
 public:
  virtual ~DeviceIo() = default;
  // True while a driver handle is open.
  virtual bool HasDevice() = 0;
  // One control code on the open handle. False when none is open (nothing is sent)
  // or when the driver fails the call.
  virtual bool Control(uint32_t code, std::span<const uint8_t> in, std::span<uint8_t> out) = 0;
};

}  // namespace q63::device
