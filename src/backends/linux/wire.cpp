/*
 * Turns bus and driver datagrams into flat bytes and back. Each encoder writes header fields at
 * fixed offsets and appends the payload; its decoder reads the same offsets, so a layout change
 * must be made in both. Encoders answer an oversized payload with an empty vector, and decoders
 * answer input that fails a check with nullopt. Nothing is kept between calls.
 */
#include "backends/linux/wire.h"

#include <algorithm>

#include "platform/bytes.h"

namespace q63::linux_backend::wire {

namespace b = q63::bytes;

namespace {

// The low half goes first: 0x0000000100000002 puts 2 at `o` and 1 at `o + 4`.
void PutU64(std::span<uint8_t> d, size_t o, uint64_t v) {
  b::PutU32LE(d, o, static_cast<uint32_t>(v));
  b::PutU32LE(d, o + 4, static_cast<uint32_t>(v >> 32));
}

uint64_t GetU64(std::span<const uint8_t> d, size_t o) {
  // Each half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
  return uint64_t{b::GetU32LE(d, o)} | (uint64_t{b::GetU32LE(d, o + 4)} << 32);
}

}  // namespace

std::vector<uint8_t> EncodeBus(const BusDatagram& d) {
  const std::vector<uint8_t> none;
  // Without the flag, copy data and its tag are left out, because DecodeBus refuses either when
  // the flag is clear.
  const std::vector<uint8_t>& copy = d.hasCopyData ? d.copyData : none;
  if (copy.size() > kMaxCopyData) return {};
  std::vector<uint8_t> out(kBusHeaderSize + copy.size());
  b::PutU32LE(out, 0, kBusMagic);
  b::PutU32LE(out, 4, static_cast<uint32_t>(d.kind));
  b::PutU32LE(out, 8, d.window);
  b::PutU32LE(out, 12, d.message);
  b::PutU32LE(out, 16, d.status);
  b::PutU32LE(out, 20, d.hasCopyData ? 1u : 0u);
  PutU64(out, 24, d.wParam);
  // The cast keeps the bits, so a negative lParam comes back unchanged from DecodeBus.
  PutU64(out, 32, static_cast<uint64_t>(d.lParam));
  PutU64(out, 40, d.hasCopyData ? d.copyDataTag : 0);
  b::PutU32LE(out, 48, static_cast<uint32_t>(copy.size()));
  std::copy(copy.begin(), copy.end(), out.begin() + kBusHeaderSize);
  return out;
}

std::optional<BusDatagram> DecodeBus(std::span<const uint8_t> bytes) {
  // Checked first, so that the header reads and the subtraction from the size below stay in range.
  if (bytes.size() < kBusHeaderSize || bytes.size() > kMaxBusDatagram) return std::nullopt;
  if (b::GetU32LE(bytes, 0) != kBusMagic) return std::nullopt;
  const uint32_t kind = b::GetU32LE(bytes, 4);
  if (kind < 1 || kind > 5) return std::nullopt;
  const uint32_t flags = b::GetU32LE(bytes, 20);
  if ((flags & ~1u) != 0) return std::nullopt;
  const uint32_t length = b::GetU32LE(bytes, 48);
  // An exact match refuses both a cut-off payload and trailing bytes.
  if (length != bytes.size() - kBusHeaderSize) return std::nullopt;
  BusDatagram d;
  d.hasCopyData = (flags & 1u) != 0;
  // The flag with length 0 passes: empty copy data differs from none.
  if (!d.hasCopyData && (length != 0 || GetU64(bytes, 40) != 0)) return std::nullopt;
  d.kind = static_cast<BusKind>(kind);
  d.window = b::GetU32LE(bytes, 8);
  d.message = b::GetU32LE(bytes, 12);
  d.status = b::GetU32LE(bytes, 16);
  d.wParam = GetU64(bytes, 24);
  d.lParam = static_cast<int64_t>(GetU64(bytes, 32));
  d.copyDataTag = GetU64(bytes, 40);
  auto payload = bytes.subspan(kBusHeaderSize);
  d.copyData.assign(payload.begin(), payload.end());
  return d;
}

std::vector<uint8_t> EncodeDriver(const DriverDatagram& d) {
  // Only the size is checked here; `count` and `outLength` must already fit the kind, or
  // DecodeDriver refuses the result.
  if (d.bytes.size() > kMaxControlBuffer) return {};
  std::vector<uint8_t> out(kDriverHeaderSize + d.bytes.size());
  b::PutU32LE(out, 0, kDriverMagic);
  b::PutU32LE(out, 4, static_cast<uint32_t>(d.kind));
  b::PutU32LE(out, 8, d.sequence);
  b::PutU32LE(out, 12, d.value);
  b::PutU32LE(out, 16, d.count);
  b::PutU32LE(out, 20, d.outLength);
  std::copy(d.bytes.begin(), d.bytes.end(), out.begin() + kDriverHeaderSize);
  return out;
}

std::optional<DriverDatagram> DecodeDriver(std::span<const uint8_t> bytes) {
  if (bytes.size() < kDriverHeaderSize || bytes.size() > kMaxDriverDatagram) return std::nullopt;
  if (b::GetU32LE(bytes, 0) != kDriverMagic) return std::nullopt;
  DriverDatagram d;
  const uint32_t kind = b::GetU32LE(bytes, 4);
  d.sequence = b::GetU32LE(bytes, 8);
  d.value = b::GetU32LE(bytes, 12);
  d.count = b::GetU32LE(bytes, 16);
  d.outLength = b::GetU32LE(bytes, 20);
  const size_t length = bytes.size() - kDriverHeaderSize;
  switch (kind) {
    case static_cast<uint32_t>(DriverKind::Request):
      // The input travels; the output is only a length.
      if (d.count != length || d.outLength > kMaxControlBuffer) return std::nullopt;
      break;
    case static_cast<uint32_t>(DriverKind::Answer):
      // Here `outLength` is the payload's size and `count` may be smaller: 16 bytes with a count
      // of 10 pass, a count of 17 does not.
      if (d.outLength != length || d.count > d.outLength || d.value > 1) return std::nullopt;
      break;
    case static_cast<uint32_t>(DriverKind::Signal):
      // Bare, or with the event code it hands over.
      if ((length != 0 && length != 4) || d.count != length || d.outLength != 0) {
        return std::nullopt;
      }
      break;
    case static_cast<uint32_t>(DriverKind::Hello):
      // `count` is not checked for this kind.
      if (length != 0 || d.outLength != 0 || d.value > 1) return std::nullopt;
      break;
    default:
      return std::nullopt;
  }
  // Cast only now, when the switch has refused unknown kinds.
  d.kind = static_cast<DriverKind>(kind);
  auto payload = bytes.subspan(kDriverHeaderSize);
  d.bytes.assign(payload.begin(), payload.end());
  return d;
}

}  // namespace q63::linux_backend::wire
