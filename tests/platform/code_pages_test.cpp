// The Linux code-page conversion: the characters of the named code pages, bytes they
// leave undefined, multi-byte code pages, UTF-8 repair, counting and buffer sizes.
#include "platform/code_pages.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace q63::platform {
namespace {

using Bytes = std::vector<uint8_t>;

// Asks twice, as callers of the API do: an empty output span only counts the units, then a string
// of exactly that size is filled. A result of zero or less gives an empty string, so a refused
// code page and an empty text look alike here; refusals are checked by direct calls instead.
std::u16string Convert(CodePages& pages, uint32_t codePage, const Bytes& bytes) {
  const int n = pages.MultiByteToWideChar(codePage, 0, bytes, {});
  std::u16string out(static_cast<size_t>(n > 0 ? n : 0), u'\0');
  if (n > 0) {
    // The room is exactly n units, so a count that is too low shows up here as a failed
    // conversion, and one that is too high as a different result.
    EXPECT_EQ(pages.MultiByteToWideChar(codePage, 0, bytes, out), n);
  }
  return out;
}

// Writes each UTF-16 unit as four hex digits and a blank, so U+20AC becomes "20AC ". Controls,
// private-use characters and surrogate halves then stay readable in a failure message. Six bytes
// with the terminator fit the buffer.
std::string Hex(std::u16string_view text) {
  std::string out;
  char buf[8];
  for (char16_t c : text) {
    std::snprintf(buf, sizeof buf, "%04X ", static_cast<unsigned>(c));
    out += buf;
  }
  return out;
}

// The expected text is a view of a literal, which lives as long as the program. Built from a plain
// literal it ends at the first zero unit, so a text that contains U+0000 must give its length, as
// the US-ASCII row does.
struct Case {
  const char* name;
  uint32_t codePage;
  Bytes bytes;
  std::u16string_view text;
};

// Each row names its own code page, so the ANSI page chosen here plays no part. In the ill-formed
// UTF-8 row, C0 and AF give one U+FFFD each, E2 82 gives one together, 41 stays "A", and each of
// the last six bytes gives its own: ten units from eleven bytes.
TEST(CodePagesTest, CharactersOfTheNamedCodePages) {
  auto pages = MakeSystemCodePages(1252);
  const Case cases[] = {
      // Bytes 1252 leaves undefined map to the C1 control of the same value.
      {"1252 undefined",
       1252,
       {0x80, 0x81, 0x8D, 0x8F, 0x90, 0x9D, 0x9F, 0xE9},
       u"\u20AC\u0081\u008D\u008F\u0090\u009D\u0178\u00E9"},
      {"1250 undefined",
       1250,
       {0x81, 0x83, 0x88, 0x90, 0x98, 0x8A},
       u"\u0081\u0083\u0088\u0090\u0098\u0160"},
      {"1251", 1251, {0x98, 0xC0, 0xFF}, u"\u0098\u0410\u044F"},
      // 1253 maps three undefined bytes to private-use characters.
      {"1253 undefined", 1253, {0xAA, 0xD2, 0xFF, 0x81, 0xC1}, u"\uF8F9\uF8FA\uF8FB\u0081\u0391"},
      // 1255: no composition of a letter with the point after it; 0xCA is a point.
      {"1255",
       1255,
       {0xE0, 0xC8, 0xCA, 0xD9, 0xFB, 0xFC, 0xFF},
       u"\u05D0\u05B8\u05BA\uF88D\uF894\uF895\uF896"},
      {"1257 undefined", 1257, {0xA1, 0xA5, 0x8D}, u"\uF8FC\uF8FD\u00A8"},
      {"1258 no composition", 1258, {0x41, 0xEC, 0x8A}, u"\u0041\u0301\u008A"},
      {"874 undefined", 874, {0xA1, 0xDB, 0xFF, 0x81}, u"\u0E01\uF8C1\uF8C8\u0081"},
      {"ISO-8859-1", 28591, {0x80, 0xE9}, u"\u0080\u00E9"},
      // ISO 8859 pages: undefined bytes become private-use characters.
      {"ISO-8859-3", 28593, {0xA5, 0xA6, 0xF0}, u"\uF7F5\u0124\uF7FB"},
      {"ISO-8859-6", 28596, {0xA1, 0xAC, 0xC1, 0xFF}, u"\uF7C8\u060C\u0621\uF7F4"},
      {"ISO-8859-8", 28598, {0xAF, 0xBF, 0xDF, 0xE0, 0xFD}, u"\u203E\uF79D\u2017\u05D0\uF7BF"},
      {"ISO-8859-15", 28605, {0xA4}, u"\u20AC"},
      {"KOI8-R", 20866, {0xC1, 0xE1}, u"\u0430\u0410"},
      {"OEM 437", 437, {0x01, 0x82, 0xDB}, u"\u0001\u00E9\u2588"},
      {"EBCDIC 37", 37, {0xC1, 0x81, 0x40, 0x25}, u"Aa \n"},
      {"EBCDIC 1140", 1140, {0x9F}, u"\u20AC"},
      {"Mac Roman", 10000, {0x80, 0xDB}, u"\u00C4\u20AC"},
      // 20127 drops the top bit.
      {"US-ASCII", 20127, {0x41, 0xC1, 0x80}, std::u16string_view(u"AA\0", 3)},
      {"IA5 German", 20106, {0x5B, 0x7E}, u"\u00C4\u00DF"},
      // Shift-JIS: two-byte kanji, a one-byte katakana, the code page's own extras, and
      // a lead byte without its trail byte.
      {"932",
       932,
       {0x93, 0xFA, 0x96, 0x7B, 0xB1, 0x80, 0xA0, 0xFD, 0x5C, 0x81},
       u"\u65E5\u672C\uFF71\u0080\uF8F0\uF8F1\u005C\u30FB"},
      // A lead byte followed by "<" keeps the "<".
      {"932 bad pair", 932, {0x81, 0x3C}, u"\u30FB<"},
      {"936", 936, {0xC4, 0xE3, 0xBA, 0xC3, 0x80, 0xFF}, u"\u4F60\u597D\u20AC\uF8F5"},
      {"949", 949, {0xC7, 0xD1, 0x41}, u"\uD55CA"},
      {"950", 950, {0xA4, 0xA4, 0x41}, u"\u4E2DA"},
      {"EUC-JP", 51932, {0xC6, 0xFC, 0x8E, 0xB1}, u"\u65E5\uFF71"},
      {"ISO-2022-JP", 50220, {0x1B, 0x24, 0x42, 0x46, 0x7C, 0x1B, 0x28, 0x42, 0x41}, u"\u65E5A"},
      {"UTF-7", 65000, {'a', '+', 'A', 'K', 'w', '-'}, u"a\u00AC"},
      // UTF-8: one U+FFFD per maximal ill-formed subpart.
      {"UTF-8", 65001, {0x41, 0xC3, 0xA9, 0xF0, 0x9F, 0x98, 0x80}, u"A\u00E9\xD83D\xDE00"},
      {"UTF-8 ill-formed",
       65001,
       {0xC0, 0xAF, 0xE2, 0x82, 0x41, 0xED, 0xA0, 0x80, 0xF4, 0x90, 0xFF},
       u"\uFFFD\uFFFD\uFFFDA\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"UTF-8 cut at the end", 65001, {0x41, 0xE2, 0x82}, u"A\uFFFD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Hex(Convert(*pages, c.codePage, c.bytes)), Hex(c.text));
  }
}

// Runs every byte value through each page at once. No byte may be dropped, merged with its
// neighbour or turned into U+FFFD, not even one the page leaves undefined.
TEST(CodePagesTest, SingleByteCodePagesGiveOneCharacterPerByte) {
  auto pages = MakeSystemCodePages(1252);
  Bytes all(256);
  // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
  for (int i = 0; i < 256; ++i) all[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
  for (uint32_t codePage : {1250u, 1251u, 1252u, 1253u, 1254u, 1255u, 1256u, 1257u, 1258u, 874u,
                            437u, 850u, 866u, 37u, 28593u, 28596u, 28598u, 10000u}) {
    SCOPED_TRACE(codePage);
    const std::u16string text = Convert(*pages, codePage, all);
    ASSERT_EQ(text.size(), 256u);
    // Byte 0 is converted like any other and does not end the input.
    EXPECT_EQ(text[0], 0);
    EXPECT_EQ(text.find(u'\uFFFD'), std::u16string::npos);
  }
}

// Failure is reported as 0, both when counting and when converting.
TEST(CodePagesTest, RefusedCodePagesAndBufferSizes) {
  auto pages = MakeSystemCodePages(1252);
  const Bytes bytes = {0x41, 0x42, 0x43};
  std::u16string out(8, u'\0');
  for (uint32_t codePage : {1200u, 1201u, 12345u, 57002u, 52936u, 720u}) {
    // Eight units are ample for three bytes, so the 0 can only mean that the code page is refused.
    EXPECT_EQ(pages->MultiByteToWideChar(codePage, 0, bytes, out), 0) << codePage;
    EXPECT_EQ(pages->MultiByteToWideChar(codePage, 0, bytes, {}), 0) << codePage;
  }
  EXPECT_EQ(pages->MultiByteToWideChar(1252, 0, {}, out), 0);  // no input
  // Three ASCII bytes need three units and only two are there. The result must be 0, not a partial
  // count of 2, for a single-byte page, for UTF-8 and for a double-byte page alike.
  std::u16string small(2, u'\0');
  EXPECT_EQ(pages->MultiByteToWideChar(1252, 0, bytes, small), 0);
  EXPECT_EQ(pages->MultiByteToWideChar(65001, 0, bytes, small), 0);
  EXPECT_EQ(pages->MultiByteToWideChar(932, 0, bytes, small), 0);
  // With room for eight the same call returns the three units written, not the size of the buffer.
  EXPECT_EQ(pages->MultiByteToWideChar(932, 0, bytes, out), 3);
}

// Code page 0 stands for the ANSI page the object was made with, and 1 for the OEM page that goes
// with it.
TEST(CodePagesTest, TheAnsiCodePage) {
  auto western = MakeSystemCodePages(1252);
  EXPECT_EQ(western->GetACP(), 1252u);
  EXPECT_EQ(Hex(Convert(*western, 0, {0xC0, 0x80})), Hex(u"\u00C0\u20AC"));
  auto cyrillic = MakeSystemCodePages(1251);
  EXPECT_EQ(cyrillic->GetACP(), 1251u);
  EXPECT_EQ(Hex(Convert(*cyrillic, 0, {0xC0})), Hex(u"\u0410"));
  // Byte 0x80 tells the two pages apart: it is U+0410 in 866 but U+0402 in 1251.
  EXPECT_EQ(Hex(Convert(*cyrillic, 1, {0x80})), Hex(u"\u0410"));  // its OEM code page, 866
  auto unknown = MakeSystemCodePages(4242);
  // A number that is no known code page falls back to 1252 rather than failing.
  EXPECT_EQ(unknown->GetACP(), 1252u);

  ::setenv("Q63_ANSI_CODEPAGE", "1253", 1);
  // The variable is changed between calls in the same process, so the setting has to be read
  // afresh each time and not cached.
  EXPECT_EQ(AnsiCodePageSetting(), 1253u);
  ::setenv("Q63_ANSI_CODEPAGE", "1200", 1);  // not a code page to read text with
  EXPECT_EQ(AnsiCodePageSetting(), 1252u);
  ::setenv("Q63_ANSI_CODEPAGE", "12x", 1);
  EXPECT_EQ(AnsiCodePageSetting(), 1252u);
  ::unsetenv("Q63_ANSI_CODEPAGE");
  // With the variable gone the default is back, and later tests in this process do not see a value
  // set here.
  EXPECT_EQ(AnsiCodePageSetting(), 1252u);
}

TEST(CodePagesTest, SystemErrorTextIsTheSystemsMessage) {
  auto pages = MakeSystemCodePages(1252);
  EXPECT_TRUE(pages->SystemErrorText(ENOENT) == u"No such file or directory");
  EXPECT_TRUE(pages->SystemErrorText(EACCES) == u"Permission denied");
  // For a number that is no errno value only some text is required; its wording is left open.
  EXPECT_FALSE(pages->SystemErrorText(99999).empty());
}

}  // namespace
}  // namespace q63::platform
