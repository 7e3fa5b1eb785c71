// Reading files of every supported encoding into a document, with the status texts.
#include "xml/decoding.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <memory>
#include <string>
#include <vector>

#include "platform/code_pages.h"
#include "platform/memory.h"
#include "xml/charsets.h"
#include "xml/decoding_fixtures.h"
#include "xml/parser.h"

namespace q63::xml {
namespace {

using namespace q63::xml::testing;

std::u16string Repeat(std::u16string_view piece, size_t n) {
  std::u16string out;
  for (size_t i = 0; i < n; ++i) out.append(piece);
  return out;
}

std::string Narrow(std::u16string_view s) {
  std::string out;
  for (char16_t c : s) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

class DecodingTest : public ::testing::Test {
 protected:
  std::unique_ptr<platform::CodePages> pages = platform::MakeSystemCodePages(1252);
  ScratchDir scratch;
  MarkupDocument document;

  bool Load(const Bytes& bytes) {
    return LoadDocumentFile(document, scratch.Write("String.xml", bytes), *pages);
  }
};

struct LoadCase {
  const char* name;
  std::u16string text;             // what the document's text must become
  Bytes bytes;                     // the file
  std::u16string_view resultText;  // after the load
};

// The examples of the status texts, one file each.
TEST_F(DecodingTest, ResultTextOfEachKindOfFile) {
  const std::u16string mark8 = u"<r>" + Repeat(u"é", 7) + Repeat(u"x", 976) + u"</r>";
  const std::u16string wide = u"<r>" + Repeat(u"x", 993) + u"</r>";
  const std::u16string declared = u"<?xml version=\"1.0\" encoding=\"utf-8\"?><r>" +
                                  Repeat(u"é", 20) + Repeat(u"x", 415) + u"</r>";
  const std::u16string plain = u"<r>" + Repeat(u"x", 493) + u"</r>";
  const std::u16string blank = u" <r>" + Repeat(u"x", 492) + u"</r>";
  const std::u16string latin = u" <r>" + Repeat(u"éx", 246) + u"</r>";
  ASSERT_EQ(mark8.size(), 990u);
  ASSERT_EQ(declared.size(), 480u);

  const LoadCase cases[] = {
      {"UTF-8 with mark", mark8, Concat({kBomUtf8, Utf8(mark8)}),
       u"UTF-8 BOM + length 997 to 990 wide chars "},
      {"UTF-16LE with mark", wide, Concat({kBomUtf16LE, Utf16(wide, false)}),
       u"UTF-16LE BOM + length 1000 "},
      {"UTF-16BE with mark", wide, Concat({kBomUtf16BE, Utf16(wide, true)}),
       u"UTF-16BE BOM + length 1000 endian swap "},
      {"declared utf-8", declared, Utf8(declared), u"utf-8 length 500 to 480 wide chars "},
      {"first byte <", plain, Utf8(plain), u"UTF-8 length 500 to 500 wide chars "},
      {"valid UTF-8", blank, Utf8(blank),
       u"UTF-8 length 500 (used UTF-8 detection) to 500 wide chars "},
      {"ANSI", latin, Cp1252(latin), u"ANSI length 500 (used UTF-8 detection) to 500 wide chars "},
      {"empty file", u"", {}, u"ANSI 0 length "},
  };
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(Load(c.bytes));
    EXPECT_EQ(Narrow(document.resultText), Narrow(c.resultText));
    EXPECT_TRUE(document.text == c.text);
  }
}

TEST_F(DecodingTest, MissingFileLeavesTheSystemMessageAlone) {
  document.text = u"old";
  EXPECT_FALSE(LoadDocumentFile(document, scratch.Path("absent.xml"), *pages));
  EXPECT_TRUE(document.resultText == u"No such file or directory");
  EXPECT_TRUE(document.text.empty());
}

TEST_F(DecodingTest, ADirectoryCannotBeRead) {
  EXPECT_FALSE(LoadDocumentFile(document, scratch.Path(""), *pages));
  EXPECT_TRUE(document.resultText == u"Is a directory");
}

// A file with fewer bytes than its size says (as one shortened while it is read, or
// a kernel file) is reported for what it is, not with the text of error 0.
TEST_F(DecodingTest, AFileShorterThanItsSizeSaysSo) {
  const char16_t* kernelFile = u"/sys/kernel/uevent_seqnum";
  if (!std::filesystem::exists("/sys/kernel/uevent_seqnum")) GTEST_SKIP() << "no /sys";
  EXPECT_FALSE(LoadDocumentFile(document, kernelFile, *pages));
  EXPECT_EQ(Narrow(document.resultText), "the file was shortened while it was read");
}

TEST_F(DecodingTest, MarkAloneGivesEmptyTextAndTheParserAddsItsMessage) {
  EXPECT_TRUE(Load(kBomUtf8));
  EXPECT_TRUE(document.text.empty());
  EXPECT_TRUE(document.resultText == u"UTF-8 BOM + 0 length ");
  EXPECT_FALSE(ParseDocument(document));
  EXPECT_TRUE(document.resultText == u"UTF-8 BOM + 0 length  Empty document");
}

// A long UTF-8 file is converted straight into room for the counted text alone;
// whatever it holds (sequences of every length, sequences cut short, stray
// continuation bytes, runs of them) and wherever they fall, the text is what one
// conversion of the whole into room for every byte gives. The last file is large
// enough for its buffers to be given huge pages.
TEST_F(DecodingTest, LongUtf8FileConvertsAsOneWhole) {
  const std::vector<Bytes> pieces = {Ascii("<a>x</a>"),
                                     {0xC3, 0xA9},
                                     {0xE2, 0x82, 0xAC},
                                     {0xF0, 0x9F, 0x98, 0x80},
                                     {0xE2, 0x82},
                                     {0xF0, 0x9F},
                                     {0x80},
                                     {0x80, 0x80, 0x80, 0x80, 0x80},
                                     {0xED, 0xA0, 0x80},
                                     {0xFF},
                                     Ascii("y")};
  for (size_t shift = 0; shift < 9; ++shift) {
    const size_t size = shift < 8 ? 20000 : platform::kLargeBlockBytes + 100000;
    Bytes body =
        Concat({Ascii("<?xml version=\"1.0\" encoding=\"utf-8\"?><r>"), Bytes(shift, 'z')});
    for (size_t k = 0; body.size() < size; ++k) {
      const Bytes& piece = pieces[(k * 7 + k / 5) % pieces.size()];
      body.insert(body.end(), piece.begin(), piece.end());
    }
    const Bytes file = Concat({body, Ascii("</r>")});
    std::u16string whole(file.size(), u'\0');
    whole.resize(static_cast<size_t>(pages->MultiByteToWideChar(65001, 0, file, whole)));
    ASSERT_TRUE(Load(file));
    EXPECT_TRUE(document.text == whole) << shift;
  }
}

// UTF-8 files of ASCII alone are widened byte for byte; one byte of another kind
// anywhere, before or after a zero byte and wherever it falls in a block of bytes,
// sends the file through the conversion. Either way the text is what one conversion of
// the bytes left after zero removal gives.
TEST_F(DecodingTest, AsciiAndOneOtherByteAnywhere) {
  const size_t large = platform::kLargeBlockBytes / 2 + 3;  // a text of huge pages
  for (const size_t size : {size_t{100}, size_t{1000}, size_t{70000}, large}) {
    const Bytes head = Ascii("<?xml version=\"1.0\" encoding=\"utf-8\"?><r>");
    Bytes body = head;
    for (size_t k = 0; body.size() < size; ++k) body.push_back(static_cast<uint8_t>('a' + k % 26));
    const Bytes ascii = Concat({body, Ascii("</r>")});
    for (const size_t at : {head.size(), head.size() + 17, body.size() - 1}) {
      for (const int zero : {0, -1, 1, 5}) {  // no zero byte, or one before or after it
        SCOPED_TRACE(::testing::Message() << size << " " << at << " " << zero);
        Bytes file = ascii;
        if (at != head.size() || zero != 0) file[at] = 0xE9;
        if (zero == -1) file[at - 1] = 0;
        if (zero > 0 && at + static_cast<size_t>(zero) < body.size()) {
          file[at + static_cast<size_t>(zero)] = 0;
        }
        Bytes kept;
        for (uint8_t b : file) {
          if (b != 0) kept.push_back(b);
        }
        std::u16string whole(kept.size(), u'\0');
        whole.resize(static_cast<size_t>(pages->MultiByteToWideChar(65001, 0, kept, whole)));
        ASSERT_TRUE(Load(file));
        EXPECT_TRUE(document.text == whole);
        const std::string length = std::to_string(file.size());
        const std::string nulls =
            kept.size() < file.size()
                ? "(" + std::to_string(file.size() - kept.size()) + " nulls removed) "
                : "";
        EXPECT_EQ(Narrow(document.resultText), "utf-8 length " + length + " " + nulls + "to " +
                                                   std::to_string(whole.size()) + " wide chars ");
      }
    }
  }
}

struct EdgeCase {
  const char* name;
  Bytes bytes;
  std::u16string text;
  std::u16string_view resultText;
};

TEST_F(DecodingTest, EdgeCases) {
  const std::u16string ascii = u"<r>ab</r>";
  const std::u16string bmp = u"<r>Grüße €</r>";
  const EdgeCase cases[] = {
      // EF alone is no mark: a byte text of length 1, not UTF-8, so ANSI.
      {"one byte", {0xEF}, u"\u00EF", u"ANSI length 1 (used UTF-8 detection) to 1 wide chars "},
      // FF FE 00 00 is taken as UTF-16LE; removing the zero units restores the text.
      {"UTF-32LE mark", Concat({{0xFF, 0xFE, 0x00, 0x00}, Utf32LE(bmp)}), bmp,
       u"UTF-16LE BOM + length 29 (15 nulls removed) "},
      // The first block ends after "<" as UTF-8, so "UTF-8"; the zero bytes go.
      {"UTF-16LE without mark", Utf16(ascii, false), ascii,
       u"UTF-8 length 18 (9 nulls removed) to 9 wide chars "},
      {"zero bytes only",
       {0, 0, 0, 0},
       u"",
       u"UTF-8 length 4 (4 nulls removed) (used UTF-8 detection) to 0 wide chars "},
      // Zero units among big-endian ones go after the swap, wherever they fall.
      {"UTF-16BE mark with zero units",
       Concat({{0xFE, 0xFF},
               Utf16(u"<r>0123456789", true),
               {0, 0},
               Utf16(u"ab", true),
               {0, 0},
               Utf16(u"\u20AC</r>", true)}),
       u"<r>0123456789ab\u20AC</r>", u"UTF-16BE BOM + length 22 (2 nulls removed) endian swap "},
      // An odd last byte of a two-byte text is ignored.
      {"odd UTF-16 length", {0xFF, 0xFE, 0x41, 0x00, 0x42}, u"A", u"UTF-16LE BOM + length 1 "},
      // Without a version before it, the encoding is not found: UTF-8 by the "<".
      {"declaration without version",
       Concat({Ascii("<?xml encoding=\"windows-1252\"?><r>"), {0xE9}, Ascii("</r>")}),
       u"<?xml encoding=\"windows-1252\"?><r>\uFFFD</r>", u"UTF-8 length 39 to 39 wide chars "},
      // Capitals are found after folding; 0x80 is U+0080 in ISO-8859-1.
      {"declared in capitals",
       Concat({Ascii("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r>"), {0x80}, Ascii("</r>")}),
       u"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r>\u0080</r>",
       u"ISO-8859-1 length 51 to 51 wide chars "},
      // utf8 is not in the table and converts with the ANSI code page (1252: the euro).
      {"unknown name",
       Concat({Ascii("<?xml version=\"1.0\" encoding=\"utf8\"?><r>"), {0x80}, Ascii("</r>")}),
       u"<?xml version=\"1.0\" encoding=\"utf8\"?><r>\u20AC</r>",
       u"utf8 length 45 to 45 wide chars "},
      {"HTML meta",
       Concat({Ascii("<HTML><HEAD><META HTTP-EQUIV=\"content-type\" "
                     "CONTENT=\"text/html; CHARSET=windows-1251\"></HEAD><BODY>"),
               {0xC0},
               Ascii("</BODY></HTML>")}),
       u"<HTML><HEAD><META HTTP-EQUIV=\"content-type\" CONTENT=\"text/html; "
       u"CHARSET=windows-1251\"></HEAD><BODY>\u0410</BODY></HTML>",
       u"windows-1251 length 114 to 114 wide chars "},
      // A zero character the conversion produces is removed like a zero byte of the file:
      // 20127 drops the top bit of 0x80, UTF-7's +AAA- is U+0000.
      {"zero from US-ASCII",
       Concat({Ascii("<?xml version=\"1.0\" encoding=\"us-ascii\"?><r>a"), {0x80}, Ascii("b</r>")}),
       u"<?xml version=\"1.0\" encoding=\"us-ascii\"?><r>ab</r>",
       u"us-ascii length 51 to 51 wide chars "},
      {"zero from UTF-7", Ascii("<?xml version=\"1.0\" encoding=\"utf-7\"?><r>a+AAA-b</r>"),
       u"<?xml version=\"1.0\" encoding=\"utf-7\"?><r>ab</r>",
       u"utf-7 length 52 to 48 wide chars "},
  };
  for (const EdgeCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(Load(c.bytes));
    EXPECT_EQ(document.text.find(u'\0'), std::u16string::npos);
    EXPECT_EQ(Narrow(document.resultText), Narrow(c.resultText));
    EXPECT_TRUE(document.text == c.text) << Narrow(document.text);
  }
}

// The markup after a zero character that the conversion produced is still parsed.
TEST_F(DecodingTest, DecodedZeroDoesNotEndTheMarkup) {
  EXPECT_TRUE(Load(Concat({Ascii("<?xml version=\"1.0\" encoding=\"us-ascii\"?><r>a"),
                           {0x80},
                           Ascii("b<s>c</s></r>")})));
  EXPECT_TRUE(ParseDocument(document)) << Narrow(document.resultText);
  EXPECT_EQ(Narrow(document.resultText), "us-ascii length 59 to 59 wide chars ");
}

// A name beginning with UTF-32, declared without a mark, is read as 32-bit units: zero
// units (not bytes) are removed and nothing past the file's bytes is read.
TEST_F(DecodingTest, DeclaredUtf32IsReadAsWholeUnits) {
  std::string declaration = "<?xml version=\"1.0\" encoding=\"UTF-32\"?>";
  while (declaration.size() % 4 != 0) declaration.push_back(' ');
  const std::u16string body = u"<r>é😀</r>";
  EXPECT_TRUE(Load(Concat({Ascii(declaration), Utf32LE(body), {0, 0, 0, 0}, {0x41, 0x42}})));
  const size_t garbage = declaration.size() / 4;  // ASCII quadruples lie above U+10FFFF
  EXPECT_TRUE(document.text == Repeat(u"\uFFFD", garbage) + body) << Narrow(document.text);
  // garbage + 9 characters and one zero unit; the two bytes of an incomplete unit are
  // ignored; the emoji becomes a surrogate pair.
  EXPECT_EQ(Narrow(document.resultText),
            "UTF-32 length " + std::to_string(garbage + 10) + " (1 nulls removed) to " +
                std::to_string(garbage + body.size()) + " wide chars ");
}

struct DeclarationCase {
  std::u16string_view text;
  std::u16string_view declared;
};

TEST(FindDeclaredEncodingTest, XmlDeclarationsAndHtmlMeta) {
  const DeclarationCase cases[] = {
      {u"<?xml version=\"1.0\" encoding=\"utf-8\"?><r/>", u"utf-8"},
      {u"<?xml version='1.0' encoding='ISO-8859-1'?>", u"ISO-8859-1"},
      {u"<?XML Version=\"1.0\" ENCODING=\"Shift_JIS\"?>", u"Shift_JIS"},
      {u"<!-- first --><?xml version=\"1.0\" encoding=\"koi8-r\"?><r/>", u"koi8-r"},
      {u"<?xml encoding=\"utf-8\"?>", u""},
      {u"<?xml version=\"1.0\"?><r/>", u""},
      {u"<?xml-stylesheet href=\"a\"?><?xml version=\"1.0\" encoding=\"utf-8\"?>", u""},
      {u"<r/><?xml version=\"1.0\" encoding=\"utf-8\"?>", u""},
      {u"<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">",
       u"utf-8"},
      {u"<!DOCTYPE html><HTML><HEAD><META HTTP-EQUIV=\"content-type\" "
       u"CONTENT=\"text/html; CHARSET=windows-1251\">",
       u"windows-1251"},
      {u"<html><head><meta name=\"a\" content=\"b\"><meta http-equiv=\"Content-Type\" "
       u"content=\"text/html; charset=koi8-r\">",
       u"koi8-r"},
      {u"<html><head></head><meta http-equiv=\"Content-Type\" content=\"text/html; "
       u"charset=utf-8\">",
       u""},
      {u"<html><head><meta http-equiv=\"Content-Type\" content=\"text/html\"><meta "
       u"http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">",
       u""},
      {u"<html><body><a>", u""},
      {u"<1/><?xml version=\"1.0\" encoding=\"utf-8\"?>", u""},
      {u"", u""},
  };
  for (const DeclarationCase& c : cases) {
    const std::u16string text(c.text);
    EXPECT_TRUE(FindDeclaredEncoding(text.c_str()) == c.declared) << Narrow(c.text);
  }
}

TEST(IsValidUtf8Test, LeadBytesNeedContinuationBytes) {
  struct Case {
    Bytes bytes;
    bool valid;
  };
  const Case cases[] = {
      {{0xC3, 0xA9}, true},
      {Ascii("plain ascii"), true},
      {{}, true},
      {{0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0x80}, true},
      {{0xC0, 0x80}, true},        // overlong forms are not refused
      {{0xED, 0xA0, 0x80}, true},  // nor surrogates
      {{0x41, 0x00, 0xFF}, true},  // a zero byte ends the test
      {{0xC3}, false},             // continuation missing at the end
      {{0xC3, 0x41}, false},
      {{0xF8, 0x80, 0x80, 0x80}, false},
      {{0x80, 0x41}, false},  // 0x80 as a lead needs one continuation byte
      {{0xE2, 0x82}, false},
  };
  // The same after ASCII runs that end inside, at and past a 16-byte block.
  for (size_t pad : {0, 1, 15, 16, 17, 31, 40}) {
    for (const Case& c : cases) {
      Bytes bytes(pad, 'x');
      bytes.insert(bytes.end(), c.bytes.begin(), c.bytes.end());
      EXPECT_EQ(IsValidUtf8(bytes), c.valid) << pad << ::testing::PrintToString(c.bytes);
    }
  }
}

TEST(ConvertToWideTest, CodePagesByName) {
  auto pages = platform::MakeSystemCodePages(1252);
  const Bytes bytes = {0x41, 0x80, 0xE9};
  struct Case {
    std::u16string_view name;
    std::u16string_view text;
  };
  const Case cases[] = {
      {u"", u"A€é"},  // the ANSI code page
      {u"windows-1252", u"A€é"},
      {u"no-such-charset", u"A€é"},  // unknown names use the ANSI code page
      {u"ISO-8859-1", u"A\u0080é"},
      {u"windows-1251", u"AЂй"},
      {u"unicodeFFFE", u""},  // 1201: the platform refuses it
      {u"utf-16", u""},       // 1200 is never converted
  };
  for (const Case& c : cases) {
    const int32_t m = ConvertToWide(*pages, c.name, bytes.data(), 3, nullptr, 0);
    std::u16string out(static_cast<size_t>(m), u'\0');
    if (m > 0) {
      EXPECT_EQ(ConvertToWide(*pages, c.name, bytes.data(), 3, out.data(), m), m);
    }
    EXPECT_TRUE(out == c.text) << Narrow(c.name);
  }
}

TEST(ConvertToWideTest, Utf32UnitsBecomeUtf16) {
  auto pages = platform::MakeSystemCodePages(1252);
  const Bytes units = Concat({Utf32LE(u"a😀"), {0x00, 0x00, 0x11, 0x00}});  // last > U+10FFFF
  EXPECT_EQ(ConvertToWide(*pages, u"UTF-32LE", units.data(), 3, nullptr, 0), 4);
  std::u16string out(4, u'\0');
  EXPECT_EQ(ConvertToWide(*pages, u"UTF-32", units.data(), 3, out.data(), 4), 4);
  EXPECT_TRUE(out == u"a\xD83D\xDE00\uFFFD");
  EXPECT_EQ(ConvertToWide(*pages, u"UTF-32", units.data(), 3, out.data(), 3), 0);  // too small
}

TEST(SystemErrorTextTest, CutAtTheFirstLineBreakAndEmptyWhenTooLong) {
  class FixedTexts final : public platform::CodePages {
   public:
    explicit FixedTexts(std::u16string text) : text_(std::move(text)) {}
    int MultiByteToWideChar(uint32_t, uint32_t, std::span<const uint8_t>,
                            std::span<char16_t>) override {
      return 0;
    }
    uint32_t GetACP() override { return 1252; }
    std::u16string SystemErrorText(uint32_t) override { return text_; }

   private:
    std::u16string text_;
  };
  FixedTexts twoLines(u"The system cannot find the file specified.\r\n");
  EXPECT_TRUE(SystemErrorText(twoLines, 2) == u"The system cannot find the file specified.");
  FixedTexts fits(Repeat(u"x", 99));
  EXPECT_EQ(SystemErrorText(fits, 1).size(), 99u);
  FixedTexts tooLong(Repeat(u"x", 100));
  EXPECT_TRUE(SystemErrorText(tooLong, 1).empty());
}

}  // namespace
}  // namespace q63::xml
