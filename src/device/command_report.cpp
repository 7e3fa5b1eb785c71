/*
 * Lays out one command report in a byte buffer: setters and getters use the same offsets, with the
 * 16-bit and 32-bit fields in little-endian order.
 */
#include "device/command_report.h"

#include <algorithm>

#include "platform/bytes.h"

namespace q63::device {

namespace b = q63::bytes;
namespace r = q63::driver::report;

CommandReport::CommandReport(uint8_t command, uint16_t value, uint16_t store) {
  setCommand(command);
  setValue(value);
  setStore(store);
}

void CommandReport::setCommand(uint8_t command) {
  b::PutU8(bytes_, r::kCommand, command);
}
void CommandReport::setValue(uint16_t value) {
  b::PutU16LE(bytes_, r::kValue, value);
}
void CommandReport::setStore(uint16_t store) {
  b::PutU16LE(bytes_, r::kStore, store);
}

// Copies what fits and records that length; false means the payload was cut short, yet the report
// still holds its first part. Bytes beyond a shorter payload keep their earlier contents.
bool CommandReport::setPayload(std::span<const uint8_t> payload) {
  size_t n = std::min(payload.size(), driver::kPayloadCapacity);
  std::copy_n(payload.begin(), n, bytes_.begin() + r::kPayload);
  setPayloadLength(static_cast<uint32_t>(n));
  return n == payload.size();
}

// Sets the field alone, without checking it against the capacity or touching the payload bytes.
void CommandReport::setPayloadLength(uint32_t length) {
  b::PutU32LE(bytes_, r::kPayloadLength, length);
}

// Spans the whole capacity, whatever payloadLength says.
std::span<uint8_t> CommandReport::payload() {
  return std::span<uint8_t>(bytes_).subspan(r::kPayload, driver::kPayloadCapacity);
}

std::span<const uint8_t> CommandReport::payload() const {
  return std::span<const uint8_t>(bytes_).subspan(r::kPayload, driver::kPayloadCapacity);
}

uint8_t CommandReport::command() const {
  return b::GetU8(bytes_, r::kCommand);
}
uint16_t CommandReport::value() const {
  return b::GetU16LE(bytes_, r::kValue);
}
uint16_t CommandReport::store() const {
  return b::GetU16LE(bytes_, r::kStore);
}
uint32_t CommandReport::payloadLength() const {
  return b::GetU32LE(bytes_, r::kPayloadLength);
}

}  // namespace q63::device
