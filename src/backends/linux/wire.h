// The datagrams of the message bus and of the driver socket. Every field sits at a
// fixed offset, little-endian; a datagram whose sizes do not add up is refused whole.
//
// Bus datagram (52-byte header, then the WM_COPYDATA bytes):
//    0 u32 magic "Q63B"        4 u32 kind            8 u32 window (the target)
//   12 u32 message / event    16 u32 status         20 u32 flags (1: copy data)
//   24 u64 wParam             32 u64 lParam / result
//   40 u64 copy-data tag (dwData)                   48 u32 copy-data length
//
// Driver datagram (24-byte header, then bytes):
//    0 u32 magic "Q63D"        4 u32 kind            8 u32 sequence
//   12 u32 value: request: control code; answer, hello: status (1 ok);
//              signal: the semaphore value the service registered
//   16 u32 count: request: input length; answer: bytes returned; hello: error code;
//              signal: 0, or 4 when the event code follows
//   20 u32 output length (request: wanted; answer: the length of the bytes)
//   24 bytes: request: the input; answer: the output; signal: the event code
//
// IOCTL_REGISTER_EVENT may carry a descriptor (SCM_RIGHTS): a socket of the service's
// own on which the driver then sends its signals, each with the event code, which the
// driver thereby hands over (IOCTL_READ_EVENT no longer returns it). The service's
// waiting thread reads that socket itself. Without a descriptor the signals come bare
// on the connection and each code is fetched with IOCTL_READ_EVENT.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace q63::linux_backend::wire {

// ---------------------------------------------------------------- message bus
enum class BusKind : uint32_t {
  Post = 1,     // a posted message; answered with Ack
  Send = 2,     // a sent message; answered with Reply once the window has handled it
  Reply = 3,    // status 1 and the result, or status 0 when nobody handled it
  Ack = 4,      // status 1 when queued (or delivered), 0 when refused
  Session = 5,  // a session event (in `message`) for a window registered for them
};

inline constexpr uint32_t kBusMagic = 0x42333651;  // "Q63B"
inline constexpr size_t kBusHeaderSize = 52;
inline constexpr size_t kMaxCopyData = 64 * 1024;
inline constexpr size_t kMaxBusDatagram = kBusHeaderSize + kMaxCopyData;

struct BusDatagram {
  BusKind kind = BusKind::Post;
  uint32_t window = 0;
  uint32_t message = 0;
  uint32_t status = 0;
  uint64_t wParam = 0;
  int64_t lParam = 0;
  bool hasCopyData = false;
  uint64_t copyDataTag = 0;
  std::vector<uint8_t> copyData;
};

// Empty when the copy data is larger than kMaxCopyData.
std::vector<uint8_t> EncodeBus(const BusDatagram& datagram);
std::optional<BusDatagram> DecodeBus(std::span<const uint8_t> bytes);

// ---------------------------------------------------------------- driver socket
enum class DriverKind : uint32_t {
  Request = 1,  // a control code from the service
  Answer = 2,   // the driver's answer to the request with the same sequence
  Signal = 3,   // the driver released the event semaphore once (and maybe hands a code)
  Hello = 4,    // first datagram of a connection: the device opened (status 1) or not
};

inline constexpr uint32_t kDriverMagic = 0x44333651;  // "Q63D"
inline constexpr size_t kDriverHeaderSize = 24;
inline constexpr size_t kMaxControlBuffer = 16 * 1024;
inline constexpr size_t kMaxDriverDatagram = kDriverHeaderSize + kMaxControlBuffer;

struct DriverDatagram {
  DriverKind kind = DriverKind::Request;
  uint32_t sequence = 0;
  uint32_t value = 0;
  uint32_t count = 0;
  uint32_t outLength = 0;
  std::vector<uint8_t> bytes;
};

// Empty when a buffer is larger than kMaxControlBuffer.
std::vector<uint8_t> EncodeDriver(const DriverDatagram& datagram);
std::optional<DriverDatagram> DecodeDriver(std::span<const uint8_t> bytes);

}  // namespace q63::linux_backend::wire
