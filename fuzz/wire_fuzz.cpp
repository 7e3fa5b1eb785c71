// libFuzzer target for the datagrams of the message bus and the driver socket, as a
// peer on either socket can send them. Besides the sanitizers it checks that every
// datagram the decoders take re-encodes to the very same bytes, that what they take
// stays within the limits, and that an encoded datagram decodes back to its fields.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "fuzz_support.h"
#include "platform/bytes.h"
#include "backends/linux/wire.h"

namespace {

using namespace q63::linux_backend::wire;
namespace b = q63::bytes;

using q63::fuzz::Check;

uint64_t GetU64(std::span<const uint8_t> d, size_t o) {
  return uint64_t{b::GetU32LE(d, o)} | (uint64_t{b::GetU32LE(d, o + 4)} << 32);
}

void DecodeBusAndCheck(std::span<const uint8_t> bytes) {
  const std::optional<BusDatagram> d = DecodeBus(bytes);
  if (!d) return;
  Check(bytes.size() >= kBusHeaderSize && bytes.size() <= kMaxBusDatagram);
  Check(d->copyData.size() == bytes.size() - kBusHeaderSize);
  Check(d->copyData.size() <= kMaxCopyData);
  const uint32_t kind = static_cast<uint32_t>(d->kind);
  Check(kind >= 1 && kind <= 5);
  if (!d->hasCopyData) Check(d->copyData.empty() && d->copyDataTag == 0);
  const std::vector<uint8_t> again = EncodeBus(*d);
  Check(again.size() == bytes.size() && std::equal(again.begin(), again.end(), bytes.begin()));
}

void DecodeDriverAndCheck(std::span<const uint8_t> bytes) {
  const std::optional<DriverDatagram> d = DecodeDriver(bytes);
  if (!d) return;
  Check(bytes.size() >= kDriverHeaderSize && bytes.size() <= kMaxDriverDatagram);
  Check(d->bytes.size() == bytes.size() - kDriverHeaderSize);
  Check(d->bytes.size() <= kMaxControlBuffer);
  switch (d->kind) {
    case DriverKind::Request:
      Check(d->count == d->bytes.size() && d->outLength <= kMaxControlBuffer);
      break;
    case DriverKind::Answer:
      // What the driver says it returned lies inside the bytes that came with it.
      Check(d->outLength == d->bytes.size() && d->count <= d->bytes.size() && d->value <= 1);
      break;
    case DriverKind::Signal:
      // Bare, or with the 4-byte event code it hands over.
      Check((d->bytes.empty() || d->bytes.size() == 4) && d->count == d->bytes.size() &&
            d->outLength == 0);
      break;
    case DriverKind::Hello:
      Check(d->bytes.empty() && d->outLength == 0 && d->value <= 1);
      break;
    default:
      Check(false);
  }
  const std::vector<uint8_t> again = EncodeDriver(*d);
  Check(again.size() == bytes.size() && std::equal(again.begin(), again.end(), bytes.begin()));
}

// Fields taken from the input, encoded, then decoded again.
void EncodeBusAndCheck(std::span<const uint8_t> in) {
  BusDatagram d;
  d.kind = static_cast<BusKind>(1 + b::GetU8(in, 0) % 5);
  d.window = b::GetU32LE(in, 1);
  d.message = b::GetU32LE(in, 5);
  d.status = b::GetU32LE(in, 9);
  d.wParam = GetU64(in, 13);
  d.lParam = static_cast<int64_t>(GetU64(in, 21));
  d.hasCopyData = (b::GetU8(in, 29) & 1) != 0;
  d.copyDataTag = d.hasCopyData ? GetU64(in, 30) : 0;
  if (d.hasCopyData && in.size() > 38) d.copyData.assign(in.begin() + 38, in.end());
  const std::vector<uint8_t> bytes = EncodeBus(d);
  if (d.copyData.size() > kMaxCopyData) {
    Check(bytes.empty());
    return;
  }
  Check(bytes.size() == kBusHeaderSize + d.copyData.size());
  const std::optional<BusDatagram> back = DecodeBus(bytes);
  Check(back.has_value());
  Check(back->kind == d.kind && back->window == d.window && back->message == d.message &&
        back->status == d.status && back->wParam == d.wParam && back->lParam == d.lParam &&
        back->hasCopyData == d.hasCopyData && back->copyDataTag == d.copyDataTag &&
        back->copyData == d.copyData);
}

void EncodeDriverAndCheck(std::span<const uint8_t> in) {
  DriverDatagram d;
  d.kind = static_cast<DriverKind>(1 + b::GetU8(in, 0) % 4);
  d.sequence = b::GetU32LE(in, 1);
  d.value = b::GetU32LE(in, 5);
  const uint32_t count = b::GetU32LE(in, 9);
  const uint32_t outLength = b::GetU32LE(in, 13);
  std::vector<uint8_t> rest;
  if (in.size() > 17) rest.assign(in.begin() + 17, in.end());
  // Fields as a well-behaved sender sets them for each kind.
  switch (d.kind) {
    case DriverKind::Request:
      d.bytes = rest;
      d.count = static_cast<uint32_t>(rest.size());
      d.outLength = outLength % (kMaxControlBuffer + 1);
      break;
    case DriverKind::Answer:
      d.bytes = rest;
      d.value &= 1;
      d.outLength = static_cast<uint32_t>(rest.size());
      d.count = static_cast<uint32_t>(count % (rest.size() + 1));
      break;
    case DriverKind::Signal:
      if ((count & 1) != 0 && rest.size() >= 4) {
        d.bytes.assign(rest.begin(), rest.begin() + 4);
        d.count = 4;
      }
      break;
    case DriverKind::Hello:
      d.value &= 1;
      d.count = count;
      break;
  }
  const std::vector<uint8_t> bytes = EncodeDriver(d);
  if (d.bytes.size() > kMaxControlBuffer) {
    Check(bytes.empty());
    return;
  }
  Check(bytes.size() == kDriverHeaderSize + d.bytes.size());
  const std::optional<DriverDatagram> back = DecodeDriver(bytes);
  Check(back.has_value());
  Check(back->kind == d.kind && back->sequence == d.sequence && back->value == d.value &&
        back->count == d.count && back->outLength == d.outLength && back->bytes == d.bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 2 * kMaxBusDatagram) return 0;
  const uint8_t mode = data[0];
  std::vector<uint8_t> rest(data + 1, data + size);
  // The first byte picks a magic to put in front (the decoders refuse anything else,
  // so most inputs get past it this way) and, for the bus, a matching length field.
  switch (mode % 4) {
    case 1:
      b::PutU32LE(rest, 0, kBusMagic);
      if (mode & 0x10) b::PutU32LE(rest, 48, static_cast<uint32_t>(rest.size() - kBusHeaderSize));
      break;
    case 2:
      b::PutU32LE(rest, 0, kDriverMagic);
      if (mode & 0x10)
        b::PutU32LE(rest, 16, static_cast<uint32_t>(rest.size() - kDriverHeaderSize));
      if (mode & 0x20)
        b::PutU32LE(rest, 20, static_cast<uint32_t>(rest.size() - kDriverHeaderSize));
      break;
    default:
      break;
  }
  DecodeBusAndCheck(rest);
  DecodeDriverAndCheck(rest);
  EncodeBusAndCheck(rest);
  EncodeDriverAndCheck(rest);
  return 0;
}
