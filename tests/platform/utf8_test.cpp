// The UTF-8 decoder behind code page 65001 takes ASCII a block at a time and runs of
// ASCII and two-byte letters sixteen or eight bytes at a time, and its counting call
// checks 64-byte blocks with vectors; these tests hold all of them, and every way of
// counting, to the plain byte-by-byte rule (one U+FFFD per maximal ill-formed
// subpart) wherever a sequence falls against the blocks, and check the conversion
// into a buffer too small for every byte, with room for the text alone or too little.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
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
  // Straight into room for the text alone, and into one unit less, where nothing may
  // be written past the room.
  std::u16string exact(expected.size() + 1, u'\x2222');
  const std::optional<size_t> within = Utf8ToUtf16Within(in, {exact.data(), expected.size()});
  ASSERT_TRUE(within.has_value());
  EXPECT_EQ(exact.substr(0, *within), expected);
  EXPECT_EQ(exact.back(), u'\x2222');
  if (!expected.empty()) {
    std::u16string shorter(expected.size(), u'\x2222');
    EXPECT_FALSE(Utf8ToUtf16Within(in, {shorter.data(), expected.size() - 1}).has_value());
    EXPECT_EQ(shorter.back(), u'\x2222');
  }
  EXPECT_EQ(Utf8ToUtf16Length(in), expected.size());
  for (Utf8Counting way :
       {Utf8Counting::Sequences, Utf8Counting::Vector16, Utf8Counting::Vector32}) {
    EXPECT_EQ(Utf8ToUtf16LengthBy(way, in), expected.size()) << static_cast<int>(way);
  }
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

// A well-formed sequence for code point `cp`.
void AppendUtf8(Bytes& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<uint8_t>(cp));
  } else if (cp < 0x800) {
    out.insert(out.end(),
               {static_cast<uint8_t>(0xC0 | (cp >> 6)), static_cast<uint8_t>(0x80 | (cp & 0x3F))});
  } else if (cp < 0x10000) {
    out.insert(out.end(), {static_cast<uint8_t>(0xE0 | (cp >> 12)),
                           static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F)),
                           static_cast<uint8_t>(0x80 | (cp & 0x3F))});
  } else {
    out.insert(out.end(), {static_cast<uint8_t>(0xF0 | (cp >> 18)),
                           static_cast<uint8_t>(0x80 | ((cp >> 12) & 0x3F)),
                           static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F)),
                           static_cast<uint8_t>(0x80 | (cp & 0x3F))});
  }
}

// The counting call takes well-formed text 64 bytes at a time: a sequence of every
// kind of lead, whole, cut or broken, just before, across and just after a block
// edge, behind ASCII or behind sequences that themselves cross edges, at the end of
// the input or with more text after it.
TEST(Utf8Test, SequencesAtCountingBlockEdgesMatchTheRule) {
  const Bytes leads = {0x80, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1,
                       0xED, 0xEF, 0xF0, 0xF1, 0xF4, 0xF5, 0xFF};
  const Bytes followers = {0x00, 0x41, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC2, 0xFF};
  const std::vector<uint32_t> fillers = {'a', 0xE9, 0x20AC, 0x1F600};
  for (uint32_t filler : fillers) {
    Bytes unit;
    AppendUtf8(unit, filler);
    Bytes after;
    while (after.size() < 70) after.insert(after.end(), unit.begin(), unit.end());
    for (size_t pad = 54; pad < 72; ++pad) {
      Bytes prefix;
      while (prefix.size() + unit.size() <= pad)
        prefix.insert(prefix.end(), unit.begin(), unit.end());
      prefix.resize(pad, 'a');
      for (uint8_t lead : leads) {
        for (uint8_t second : followers) {
          for (uint8_t third : {uint8_t{0x80}, uint8_t{0xBF}, uint8_t{0x41}}) {
            Bytes in = prefix;
            in.insert(in.end(), {lead, second, third, 0x80});
            for (size_t cut = pad; cut <= in.size(); ++cut) {
              Bytes part(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(cut));
              ExpectDecodes(part);
              part.insert(part.end(), after.begin(), after.end());
              ExpectDecodes(part);
              if (HasFatalFailure()) return;
            }
          }
        }
      }
    }
  }
}

// Text of two-byte letters with ASCII among them is converted sixteen or eight bytes
// at a time: a sequence of every kind, whole, cut or broken, at every offset of the
// vectors that such a run reads, behind two-byte letters, ASCII or both; and runs of
// every length around the vectors' size, the last letter cut short at the end.
TEST(Utf8Test, TwoByteTextAtEveryOffsetMatchesTheRule) {
  const Bytes odd = {0x80, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE2, 0xED, 0xF0, 0xF4, 0xFF, 0x00};
  const Bytes followers = {0x41, 0x80, 0xBF, 0xC0, 0xC2, 0xD0, 0xE2};
  // Cyrillic (U+0430...), Greek (U+03B1...) and their mix with blanks.
  const std::vector<Bytes> fillers = {{0xD0, 0xB0}, {0xCE, 0xB1, 0xCF, 0x89, ' '},
                                      {0xD0, 0x9F, 'a', 0xC3, 0xA9, ' ', ' '}};
  for (const Bytes& filler : fillers) {
    for (size_t pad = 0; pad < 26; ++pad) {
      Bytes prefix;
      while (prefix.size() + filler.size() <= pad)
        prefix.insert(prefix.end(), filler.begin(), filler.end());
      prefix.resize(pad, 'a');
      Bytes tail;
      while (tail.size() < 40) tail.insert(tail.end(), filler.begin(), filler.end());
      for (uint8_t byte : odd) {
        for (uint8_t second : followers) {
          Bytes in = prefix;
          in.insert(in.end(), {byte, second});
          ExpectDecodes(in);
          in.insert(in.end(), tail.begin(), tail.end());
          ExpectDecodes(in);
          // The end of the input at every place against the last vectors, behind a lead,
          // a continuation, a three-byte lead and a byte that is never in UTF-8.
          const bool atEnd = byte == 0xC2 || byte == 0x80 || byte == 0xE2 || byte == 0xFF;
          for (size_t cut = in.size() - 17; atEnd && cut < in.size(); ++cut) {
            ExpectDecodes(Bytes(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(cut)));
          }
          if (HasFatalFailure()) return;
        }
      }
    }
  }
  // Runs of 1 to 40 letters, whole or with the last lead alone at the end.
  for (const Bytes& filler : fillers) {
    Bytes in;
    for (int letters = 0; letters < 40; ++letters) {
      in.insert(in.end(), filler.begin(), filler.end());
      ExpectDecodes(in);
      Bytes cut = in;
      cut.push_back(0xD0);
      ExpectDecodes(cut);
      if (HasFatalFailure()) return;
    }
  }
}

// Random bytes, and well-formed text of every sequence length (the edges of each
// lead's range included) with a few bytes changed, dropped or cut off.
TEST(Utf8Test, RandomAndDamagedTextsCountAsTheyConvert) {
  std::mt19937 random(1818);
  const std::vector<uint32_t> edges = {0x7F,    0x80,    0x7FF,    0x800,    0xFFF,   0x1000,
                                       0xD7FF,  0xE000,  0xFFFD,   0xFFFF,   0x10000, 0x3FFFF,
                                       0x40000, 0xFFFFF, 0x100000, 0x10FFFF, 0xE9,    0x20AC};
  for (int round = 0; round < 3000; ++round) {
    Bytes in;
    const size_t length = random() % 700;
    switch (round % 3) {
      case 0:
        while (in.size() < length) in.push_back(static_cast<uint8_t>(random()));
        break;
      case 1:
        while (in.size() < length) in.push_back(static_cast<uint8_t>(0x80 | random()));
        break;
      default: {
        while (in.size() < length) {
          const uint32_t pick = random() % 8;
          uint32_t cp = pick == 0   ? edges[random() % edges.size()]
                        : pick == 1 ? 0x10000 + random() % 0x100000
                        : pick == 2 ? 0x800 + random() % 0xF800
                        : pick == 3 ? 0x80 + random() % 0x780
                                    : 0x20 + random() % 0x60;
          if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
          AppendUtf8(in, cp);
        }
        const size_t damage = in.empty() ? 0 : random() % 4;
        for (size_t k = 0; k < damage; ++k) {
          const size_t at = random() % in.size();
          switch (random() % 3) {
            case 0:
              in[at] = static_cast<uint8_t>(random());
              break;
            case 1:
              in.erase(in.begin() + static_cast<std::ptrdiff_t>(at));
              break;
            default:
              in.resize(at);
              break;
          }
          if (in.empty()) break;
        }
        break;
      }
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
