// String fields read and written with bytes.h: a field is taken unit by unit, and a
// field that runs past the buffer is read and written only as far as whole units fit.
#include "platform/bytes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace q63::bytes {
namespace {

// A field as a unit-by-unit walk takes it: each unit that fits, up to the first zero.
std::u16string ReadUnitByUnit(const std::vector<uint8_t>& d, size_t o, size_t units) {
  std::u16string text;
  for (size_t i = 0; i < units && Fits(d, o + 2 * i, 2); ++i) {
    const auto c = static_cast<char16_t>(GetU16LE(d, o + 2 * i));
    if (c == 0) break;
    text.push_back(c);
  }
  return text;
}

struct FieldCase {
  size_t size;    // of the buffer
  size_t offset;  // of the field
  size_t units;   // of the field
  const char* what;
};

constexpr FieldCase kFields[] = {
    {40, 4, 8, "inside the buffer"},
    {20, 4, 8, "ends exactly at the buffer's end"},
    {19, 4, 8, "the last unit lacks its high byte"},
    {13, 4, 8, "cut after four and a half units"},
    {5, 4, 8, "a single byte of the field"},
    {4, 4, 8, "starts at the buffer's end"},
    {3, 4, 8, "starts past the buffer's end"},
    {0, 0, 8, "an empty buffer"},
    {40, 0, 0, "a field of no units"},
};

TEST(StringFields, ReadStopsAtTheFirstZeroUnitTheFieldEndOrTheBufferEnd) {
  for (const FieldCase& c : kFields) {
    SCOPED_TRACE(c.what);
    // Nonzero units, then the same with a zero unit at the field's third unit.
    std::vector<uint8_t> d(c.size);
    for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(0x41 + i);
    EXPECT_EQ(GetString16(d, c.offset, c.units), ReadUnitByUnit(d, c.offset, c.units));
    if (c.offset + 6 <= d.size()) {
      d[c.offset + 4] = d[c.offset + 5] = 0;
      const std::u16string text = GetString16(d, c.offset, c.units);
      EXPECT_EQ(text, ReadUnitByUnit(d, c.offset, c.units));
      EXPECT_EQ(text.size(), std::min<size_t>(c.units, 2));
    }
  }
  // A unit with a zero low byte or a zero high byte is no end.
  const std::vector<uint8_t> d = {0x00, 0x30, 0x41, 0x00, 0x00, 0x00};
  EXPECT_EQ(GetString16(d, 0, 3), u"\x3000\x0041");
}

TEST(StringFields, WriteCutsZeroFillsAndStaysInsideTheBuffer) {
  for (const FieldCase& c : kFields) {
    for (std::u16string_view text : {u"", u"abc", u"abcdefg", u"abcdefgh", u"abcdefghijk"}) {
      SCOPED_TRACE(testing::Message() << c.what << ", " << text.size() << " units");
      std::vector<uint8_t> d(c.size, 0xEE);
      const bool whole = PutString16(d, c.offset, c.units, text);
      EXPECT_EQ(whole, c.units == 0 ? text.empty() : text.size() <= c.units - 1);
      // Each unit that fits holds the text cut to units - 1, then zeros; nothing else
      // of the buffer changed.
      const size_t kept = c.units == 0 ? 0 : std::min(text.size(), c.units - 1);
      for (size_t i = 0; i < d.size(); ++i) {
        const bool inField = i >= c.offset && i < c.offset + 2 * c.units;
        const size_t unit = (i - c.offset) / 2;
        const bool unitFits = inField && c.offset + 2 * unit + 2 <= d.size();
        uint8_t expected = 0xEE;
        if (unitFits) {
          const char16_t u = unit < kept ? text[unit] : 0;
          expected = static_cast<uint8_t>((i - c.offset) % 2 == 0 ? u : u >> 8);
        }
        ASSERT_EQ(d[i], expected) << "byte " << i;
      }
    }
  }
}

}  // namespace
}  // namespace q63::bytes
