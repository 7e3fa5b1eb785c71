// Explicit little- and big-endian access to byte buffers. Every read and write is
// bounds-checked against the span: a field that does not fit reads as 0 and is not
// written, so no caller can touch memory past a record or a payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace q63::bytes {

inline bool Fits(std::span<const uint8_t> data, size_t offset, size_t width) {
  return offset <= data.size() && width <= data.size() - offset;
}

inline uint8_t GetU8(std::span<const uint8_t> d, size_t o) {
  return Fits(d, o, 1) ? d[o] : 0;
}
inline uint16_t GetU16LE(std::span<const uint8_t> d, size_t o) {
  return Fits(d, o, 2) ? static_cast<uint16_t>(d[o] | (d[o + 1] << 8)) : 0;
}
inline uint32_t GetU32LE(std::span<const uint8_t> d, size_t o) {
  return Fits(d, o, 4)
             ? static_cast<uint32_t>(d[o]) | (static_cast<uint32_t>(d[o + 1]) << 8) |
                   (static_cast<uint32_t>(d[o + 2]) << 16) | (static_cast<uint32_t>(d[o + 3]) << 24)
             : 0;
}
inline uint16_t GetU16BE(std::span<const uint8_t> d, size_t o) {
  return Fits(d, o, 2) ? static_cast<uint16_t>((d[o] << 8) | d[o + 1]) : 0;
}

inline bool PutU8(std::span<uint8_t> d, size_t o, uint8_t v) {
  if (!Fits(d, o, 1)) return false;
  d[o] = v;
  return true;
}
inline bool PutU16LE(std::span<uint8_t> d, size_t o, uint16_t v) {
  if (!Fits(d, o, 2)) return false;
  d[o] = static_cast<uint8_t>(v);
  d[o + 1] = static_cast<uint8_t>(v >> 8);
  return true;
}
inline bool PutU32LE(std::span<uint8_t> d, size_t o, uint32_t v) {
  if (!Fits(d, o, 4)) return false;
  for (int i = 0; i < 4; ++i) d[o + i] = static_cast<uint8_t>(v >> (8 * i));
  return true;
}
inline bool PutU16BE(std::span<uint8_t> d, size_t o, uint16_t v) {
  if (!Fits(d, o, 2)) return false;
  d[o] = static_cast<uint8_t>(v >> 8);
  d[o + 1] = static_cast<uint8_t>(v);
  return true;
}

// A UTF-16LE string field of `units` code units: read up to its first zero unit or
// the field's end, whichever comes first.
inline std::u16string GetString16(std::span<const uint8_t> d, size_t o, size_t units) {
  std::u16string text;
  for (size_t i = 0; i < units && Fits(d, o + 2 * i, 2); ++i) {
    char16_t c = static_cast<char16_t>(GetU16LE(d, o + 2 * i));
    if (c == 0) break;
    text.push_back(c);
  }
  return text;
}

// Writes `text` into a field of `units` units, cut to units - 1 so that a zero unit
// always ends it; the rest of the field is zeroed. Returns false when cut.
inline bool PutString16(std::span<uint8_t> d, size_t o, size_t units, std::u16string_view text) {
  if (units == 0) return text.empty();
  size_t n = text.size() < units - 1 ? text.size() : units - 1;
  for (size_t i = 0; i < units; ++i) PutU16LE(d, o + 2 * i, i < n ? text[i] : 0);
  return n == text.size();
}

}  // namespace q63::bytes
