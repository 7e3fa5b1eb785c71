// Registry export files: what the registry editor writes reads back as the values it
// holds, our writer gives the editor's form, and a bad line is named with its line.
#include "profiles/reg_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/text.h"

namespace q63::profiles {
namespace {

// Exercises the registry export reader and writer from three sides: a fixed export is parsed and
// compared with hand-built values, values are written and parsed again, and malformed text must
// give an exact error message. Values travel as RegValue lists holding the key path without its
// HKEY_CURRENT_USER root, the value name, the type number, the raw bytes and the line.
// ParseRegFile starts from file bytes in either encoding, while ParseRegText starts from decoded
// text.
const char16_t kKey[] = u"SOFTWARE\\Velmora\\GamingDevice\\Q63";

// Puts each unit's low byte first whatever the host's byte order, so '[' becomes 5B 00 after the
// FF FE mark.
std::vector<uint8_t> Utf16WithMark(std::u16string_view text) {
  std::vector<uint8_t> bytes{0xFF, 0xFE};
  for (char16_t c : text) {
    bytes.push_back(static_cast<uint8_t>(c & 0xFF));
    bytes.push_back(static_cast<uint8_t>(c >> 8));
  }
  return bytes;
}

// As the editor exports it: CRLF, a long binary broken over lines with "\".
constexpr char16_t kExport[] =
    u"Windows Registry Editor Version 5.00\r\n"
    u"\r\n"
    u"[HKEY_CURRENT_USER\\SOFTWARE\\Velmora\\GamingDevice\\Q63]\r\n"
    u"\"DPIStage\"=dword:0000000a\r\n"
    u"\"1\"=hex:01,02,\\\r\n"
    u"  03,ff\r\n"
    u"\"Name\"=\"a \\\"quoted\\\" \\\\ text\"\r\n"
    u"@=hex(0):\r\n"
    u"\r\n";

TEST(RegFile, ReadsTheEditorsExportInUtf16AndUtf8) {
  const std::vector<RegValue> expected = {
      {kKey, u"DPIStage", 4, {0x0A, 0, 0, 0}, 4},
      {kKey, u"1", 3, {1, 2, 3, 0xFF}, 5},
      {kKey, u"Name", 1, {}, 7},
      {kKey, u"", 0, {}, 8},
  };
  std::vector<RegValue> want = expected;
  // The expected text has its escapes resolved. It is all ASCII, so each high byte is 0.
  for (char16_t c : std::u16string_view(u"a \"quoted\" \\ text")) {
    want[2].data.push_back(static_cast<uint8_t>(c));
    want[2].data.push_back(0);
  }
  // Quoted text gains a two-byte terminator when it is read.
  want[2].data.insert(want[2].data.end(), {0, 0});

  std::string error;
  auto fromUtf16 = ParseRegFile(Utf16WithMark(kExport), "x.reg", &error);
  ASSERT_TRUE(fromUtf16) << error;
  EXPECT_EQ(*fromUtf16, want);
  // Checked apart from the list, because equality does not cover the line: the write test finds
  // parsed values equal to ones built without a line.
  EXPECT_EQ((*fromUtf16)[1].line, 5);  // a value is placed at its first line
  EXPECT_EQ((*fromUtf16)[3].line, 8);

  std::string utf8 = text::ToUtf8(kExport);
  auto fromUtf8 = ParseRegFile(std::vector<uint8_t>(utf8.begin(), utf8.end()), "x.reg", &error);
  ASSERT_TRUE(fromUtf8) << error;
  EXPECT_EQ(*fromUtf8, want);
}

TEST(RegFile, WritesWhatItReadsBackInTheEditorsForm) {
  // The third value sits under another key between values of kKey, to show the grouping. The 100
  // bytes need about 300 characters, which forces continued lines.
  std::vector<RegValue> values = {
      {kKey, u"DPIStage", 4, {2, 0, 0, 0}},
      {kKey, u"1", 3, std::vector<uint8_t>(100, 0xAB)},
      {u"SOFTWARE\\Velmora\\GamingDevice", u"DisableTray", 4, {1, 0, 0, 0}},
      {kKey, u"odd\"name", 1, {'x', 0, 0, 0}},
  };
  std::u16string text = WriteRegText(values);
  EXPECT_TRUE(
      text.starts_with(u"Windows Registry Editor Version 5.00\r\n\r\n"
                       u"[HKEY_CURRENT_USER\\SOFTWARE\\Velmora\\GamingDevice\\Q63]\r\n"
                       u"\"DPIStage\"=dword:00000002\r\n\"1\"=hex:ab,ab,"));
  EXPECT_NE(text.find(u"\"odd\\\"name\"=\"x\""), std::u16string::npos);
  // No line passes 80 characters; continued lines end with "\".
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(u"\r\n", start);
    // The length counts a trailing "\" but not the CRLF.
    EXPECT_LE(end - start, 80u);
    start = end + 2;
  }
  for (bool utf16 : {true, false}) {
    std::string error;
    auto back = ParseRegFile(WriteRegFile(values, utf16), "w.reg", &error);
    ASSERT_TRUE(back) << error;
    // Grouped by key in order of first appearance.
    std::vector<RegValue> grouped = {values[0], values[1], values[3], values[2]};
    EXPECT_EQ(*back, grouped);
  }
}

TEST(RegFile, NamesTheFileAndLineOfWhatIsWrong) {
  struct Case {
    std::u16string text;
    std::string error;
  };
  const std::u16string h = u"Windows Registry Editor Version 5.00\n";
  const std::u16string k = u"[HKEY_CURRENT_USER\\X]\n";
  const Case cases[] = {
      {u"", "f.reg:1: empty file: no registry export header"},
      {u"hello\n",
       "f.reg:1: not a registry export: the first line must be 'Windows Registry Editor Version "
       "5.00'"},
      {h + u"\"a\"=dword:1\n", "f.reg:2: a value before the first [key] line"},
      {h + u"[HKEY_LOCAL_MACHINE\\X]\n",
       "f.reg:2: only keys under HKEY_CURRENT_USER can be imported, not 'HKEY_LOCAL_MACHINE'"},
      {h + u"[-HKEY_CURRENT_USER\\X]\n", "f.reg:2: deleting a key is not supported here"},
      {h + k + u"\"a\"=-\n", "f.reg:3: deleting a value is not supported here"},
      {h + k + u"\"a\"=dword:123456789\n", "f.reg:3: a dword needs 1 to 8 hex digits"},
      {h + k + u"\"a\"=dword:12x\n", "f.reg:3: '12x' is not a hex dword"},
      {h + k + u"\"a\"=hex:01,\\\n  0g\n", "f.reg:3: '0g' is not a hex byte (two hex digits)"},
      {h + k + u"\"a\"=hex:01\n\"b\"=hex:1\n", "f.reg:4: '1' is not a hex byte (two hex digits)"},
      {h + k + u"\"a=1\n", "f.reg:3: a quoted text has no closing '\"'"},
      {h + k + u"\"a\" 1\n", "f.reg:3: '=' expected after the value name"},
      {h + k + u"\"a\"=qword:1\n",
       "f.reg:3: unknown value form 'qword:1' (expected \"text\", dword: or hex:)"},
      {h + k + u"junk\n", "f.reg:3: expected a [key] line or a \"name\"=value line"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(ParseRegText(c.text, "f.reg", &error)) << c.error;
    EXPECT_EQ(error, c.error);
  }
  std::string error;
  // Only the byte entry point can meet this case: one byte after the mark is half a UTF-16 unit.
  EXPECT_FALSE(ParseRegFile(std::vector<uint8_t>{0xFF, 0xFE, 0x41}, "odd.reg", &error));
  EXPECT_EQ(error, "odd.reg:1: a UTF-16 file of odd length");
  // Nothing was read, so the message has no line number and carries the system's reason instead.
  EXPECT_FALSE(ReadRegFile("/nonexistent/x.reg", &error));
  EXPECT_EQ(error, "/nonexistent/x.reg: cannot read it (No such file or directory)");
}

}  // namespace
}  // namespace q63::profiles
