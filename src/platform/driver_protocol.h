// What the service and the mouse's driver agree on: the device path, the control
// codes with their buffer sizes, the filter block, the command report's layout and
// commands, and the event codes. Both the service and the virtual mouse include it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace q63::driver {

inline constexpr char16_t kDevicePath[] = u"\\\\.\\VELQ63";

// Buffered control codes of device type 0x22, any access, functions 0x900..0x90A.
constexpr uint32_t ControlCode(uint32_t function) {
  return (0x22u << 16) | (function << 2);
}
inline constexpr uint32_t IOCTL_REGISTER_EVENT = 0x222400;  // in 4 (semaphore value), out 0
inline constexpr uint32_t IOCTL_RELEASE = 0x222404;         // in 0, out 0
inline constexpr uint32_t IOCTL_READ_EVENT = 0x222408;      // in 4, out 4 (event code)
inline constexpr uint32_t IOCTL_SET_FILTER = 0x22240C;      // in 52 (FilterBlock), out 0
inline constexpr uint32_t IOCTL_SEND_REPORT = 0x222414;     // in 8204, out 0
inline constexpr uint32_t IOCTL_QUERY_REPORT = 0x222418;    // in 8204, out 8204
inline constexpr uint32_t IOCTL_SET_AUX_BLOCK = 0x222424;   // in 588, out 0
inline constexpr uint32_t IOCTL_QUERY_PLUG = 0x222428;      // in 0, out 4 (1 = present)
static_assert(ControlCode(0x900) == IOCTL_REGISTER_EVENT);
static_assert(ControlCode(0x90A) == IOCTL_QUERY_PLUG);

inline constexpr size_t kEventCodeSize = 4;

// FilterBlock: 52 bytes, little-endian; all zero is the inactive form.
inline constexpr size_t kFilterBlockSize = 52;
namespace filter {
inline constexpr size_t kEnable0 = 0;      // 1 byte: 1
inline constexpr size_t kEnable1 = 1;      // 1 byte: 1
inline constexpr size_t kKind = 4;         // 4 bytes: 7
inline constexpr size_t kZero = 8;         // 4 bytes: 0
inline constexpr size_t kButtonMask = 12;  // 4 bytes: 16-bit mask
inline constexpr size_t kFlag32 = 32;      // 1 byte: 1
inline constexpr size_t kFlag36 = 36;      // 4 bytes: 1
}  // namespace filter

inline constexpr size_t kAuxBlockSize = 588;

// CommandReport: 8204 bytes; header little-endian, zero wherever nothing is named.
inline constexpr size_t kReportSize = 8204;
inline constexpr size_t kPayloadCapacity = 8192;
namespace report {
inline constexpr size_t kCommand = 0;           // uint8
inline constexpr size_t kReserved = 1;          // uint8
inline constexpr size_t kValue = 2;             // uint16
inline constexpr size_t kStore = 4;             // uint16
inline constexpr size_t kPayload = 6;           // 8192 bytes
inline constexpr size_t kPadding = 8198;        // 2 bytes
inline constexpr size_t kPayloadLength = 8200;  // uint32
}  // namespace report

enum ReportCommand : uint8_t {
  CMD_SET_MODE = 0x02,
  CMD_WRITE_DPI_STATE = 0x03,
  CMD_READ_DPI_STATE = 0x04,
  CMD_READ_DEVICE_STATE = 0x05,
  CMD_SET_POLLING_RATE = 0x0A,
  CMD_SET_VALUE_13 = 0x0D,
  CMD_BUTTON_MAP = 0x10,
  CMD_MACRO_DATA = 0x12,
  CMD_BUTTON_MODES = 0x16,
  CMD_SET_LIGHTING = 0x32,
  CMD_READ_DEVICE_INFO = 0x63,
  CMD_DPI_LEVELS = 0xAE,
};

inline constexpr uint16_t DEVICE_MODE_ONBOARD = 1;
inline constexpr uint16_t DEVICE_MODE_HOST = 2;

inline constexpr size_t kDpiStateSize = 10;
inline constexpr size_t kButtonMapSize = 50;
inline constexpr size_t kButtonModesSize = 19;
inline constexpr size_t kDpiLevelsSize = 4;

// Macro elements of the mouse's byte form: three bytes each, numbers big-endian.
inline constexpr uint8_t kMacroKeyEvent = 0x84;
inline constexpr uint8_t kMacroRepeat = 0x86;
inline constexpr uint8_t kMacroWait = 0x87;

// Event codes.
inline constexpr uint32_t EVENT_DEVICE_REMOVED = 0xFFFD;
inline constexpr uint32_t EVENT_DEVICE_PRESENT = 0xFFFE;

// The mouse's slot of each button index; the table is its own inverse.
inline constexpr uint8_t kDeviceSlot[9] = {0, 1, 2, 6, 5, 4, 3, 7, 8};

}  // namespace q63::driver
