// Explicit little- and big-endian access to byte buffers. Every read and write is
// bounds-checked against the span: a field that does not fit reads as 0 and is not
// written, so no caller can touch memory past a record or a payload.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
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

// How many whole 16-bit units of a field of `units` units at `o` lie inside the span.
inline size_t UnitsInside(std::span<const uint8_t> d, size_t o, size_t units) {
  if (o > d.size()) return 0;
  const size_t room = (d.size() - o) / 2;
  return room < units ? room : units;
}

// A UTF-16LE string field of `units` code units: read up to its first zero unit or
// the field's end, whichever comes first.
inline std::u16string GetString16(std::span<const uint8_t> d, size_t o, size_t units) {
  const size_t inside = UnitsInside(d, o, units);
  if (inside == 0) return {};
  const uint8_t* field = d.data() + o;
  size_t length = 0;
  while (length < inside && (field[2 * length] | field[2 * length + 1]) != 0) ++length;
  std::u16string text(length, u'\0');
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(text.data(), field, 2 * length);
  } else {
    char16_t* out = text.data();
    for (size_t i = 0; i < length; ++i) {
      out[i] = static_cast<char16_t>(field[2 * i] | (field[2 * i + 1] << 8));
    }
  }
  return text;
}

// Writes `text` into a field of `units` units, cut to units - 1 so that a zero unit
// always ends it; the rest of the field is zeroed. Returns false when cut. Units past
// the span's end are not written.
inline bool PutString16(std::span<uint8_t> d, size_t o, size_t units, std::u16string_view text) {
  if (units == 0) return text.empty();
  const size_t n = text.size() < units - 1 ? text.size() : units - 1;
  const size_t inside = UnitsInside(d, o, units);
  if (inside > 0) {
    uint8_t* field = d.data() + o;
    const size_t copied = n < inside ? n : inside;
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(field, text.data(), 2 * copied);
    } else {
      for (size_t i = 0; i < copied; ++i) {
        field[2 * i] = static_cast<uint8_t>(text[i]);
        field[2 * i + 1] = static_cast<uint8_t>(text[i] >> 8);
      }
    }
    std::memset(field + 2 * copied, 0, 2 * (inside - copied));
  }
  return n == text.size();
}

}  // namespace q63::bytes
