// The UTF-8 decoder behind code page 65001 takes ASCII a block at a time; these tests
// hold it to the plain byte-by-byte rule (one U+FFFD per maximal ill-formed subpart)
// wherever a sequence falls against the blocks, and check the counting call and the
// conversion into a buffer too small for every byte.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "platform/code_pages.h"
#include "platform/text.h"

namespace q63::text {
namespace {

using Bytes = std::vector<uint8_t>;

// The rule written out one byte at a time.
std::u16string Reference(const Bytes& in) {
  std::u16string out;
  size_t i = 0;
  while (i < in.size()) {
    const uint8_t lead = in[i];
    int need = 0;
    uint32_t cp = 0;
    uint8_t low = 0x80, high = 0xBF;
    if (lead < 0x80) {
      out.push_back(lead);
      ++i;
      continue;
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
      need = 1, cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      need = 2, cp = lead & 0x0F;
      low = lead == 0xE0 ? 0xA0 : 0x80;
      high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      need = 3, cp = lead & 0x07;
      low = lead == 0xF0 ? 0x90 : 0x80;
      high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    size_t j = i + 1;
    int taken = 0;
    for (; taken < need && j < in.size() && in[j] >= low && in[j] <= high; ++taken, ++j) {
      cp = (cp << 6) | (in[j] & 0x3F);
      low = 0x80, high = 0xBF;
    }
    i = j;
    if (taken < need) {
      out.push_back(0xFFFD);
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char16_t>(cp));
    } else {
      out.push_back(static_cast<char16_t>(0xD800 | ((cp - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 | (cp & 0x3FF)));
    }
  }
  return out;
}

void ExpectDecodes(const Bytes& in) {
  const std::u16string expected = Reference(in);
  std::u16string out(in.size() + 1, u'\x2222');
  const size_t n = Utf8ToUtf16(in, out.data());
  ASSERT_EQ(n, expected.size());
  EXPECT_EQ(out.substr(0, n), expected);
  EXPECT_EQ(Utf8ToUtf16Length(in), expected.size());
}

// Every lead byte and the bytes after it, at every offset against a 16-byte block, cut
// at every length.
TEST(Utf8Test, EverySequenceAtEveryOffsetMatchesTheRule) {
  const Bytes followers = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC2, 0xFF};
  for (size_t pad = 0; pad < 18; ++pad) {
    for (int lead = 0x80; lead <= 0xFF; ++lead) {
      for (uint8_t second : followers) {
        for (uint8_t third : {uint8_t{0x80}, uint8_t{0xBF}, uint8_t{0x41}}) {
          Bytes in(pad, 'a');
          in.insert(in.end(), {static_cast<uint8_t>(lead), second, third, 0x80});
          for (size_t cut = pad; cut <= in.size(); ++cut) {
            const Bytes part(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(cut));
            ExpectDecodes(part);
            if (HasFatalFailure()) return;
          }
        }
      }
    }
  }
}

// Long texts mixing ASCII runs of every length with well-formed and broken sequences.
TEST(Utf8Test, MixedTextsMatchTheRule) {
  std::mt19937 random(18);
  const std::vector<Bytes> pieces = {
      {0xC3, 0xA9},       {0xE2, 0x82, 0xAC},       {0xF0, 0x9F, 0x98, 0x80}, {0xED, 0xA0, 0x80},
      {0xF4, 0x90, 0x80}, {0xE0, 0x80},             {0xC0, 0xAF},             {0x80},
      {0xFF},             {0xE2, 0x82},             {0xF0, 0x9F, 0x98},       {0x00},
      {0xEF, 0xBB, 0xBF}, {0xF4, 0x8F, 0xBF, 0xBF}, {0xC2},
  };
  for (int round = 0; round < 400; ++round) {
    Bytes in;
    while (in.size() < 300) {
      const size_t ascii = random() % 40;
      for (size_t k = 0; k < ascii; ++k) in.push_back(static_cast<uint8_t>(0x20 + random() % 95));
      const Bytes& piece = pieces[random() % pieces.size()];
      in.insert(in.end(), piece.begin(), piece.end());
    }
    ExpectDecodes(in);
    if (HasFatalFailure()) return;
  }
}

// Through the code page: counting, converting, and an output buffer shorter than the
// input (but long enough for the text) still converts.
TEST(Utf8Test, CodePage65001CountsAndConverts) {
  auto pages = platform::MakeSystemCodePages(1252);
  Bytes in;
  for (int i = 0; i < 40; ++i) in.insert(in.end(), {'<', 'a', '>', 0xE2, 0x82, 0xAC, 0xC3});
  const std::u16string expected = Reference(in);
  ASSERT_LT(expected.size(), in.size());
  EXPECT_EQ(pages->MultiByteToWideChar(65001, 0, in, {}), static_cast<int>(expected.size()));
  for (size_t room : {in.size(), expected.size()}) {
    std::u16string out(room, u'\0');
    ASSERT_EQ(pages->MultiByteToWideChar(65001, 0, in, out), static_cast<int>(expected.size()));
    EXPECT_EQ(out.substr(0, expected.size()), expected);
  }
  std::u16string small(expected.size() - 1, u'\0');
  EXPECT_EQ(pages->MultiByteToWideChar(65001, 0, in, small), 0);
}

}  // namespace
}  // namespace q63::text
