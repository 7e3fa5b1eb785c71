// Element navigation and the lookup of localised texts by section and key.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "platform/code_pages.h"
#include "xml/decoding_fixtures.h"
#include "xml/parser.h"
#include "xml/strings.h"

namespace q63::xml {
namespace {

using namespace q63::xml::testing;

// Makes UTF-16 text printable in failure messages. Each unit from 0x80 up becomes one '?', so a
// surrogate pair gives two, and texts that differ only in such units come out equal. Where those
// letters matter, compare the UTF-16 strings themselves.
std::string Narrow(std::u16string_view s) {
  std::string out;
  for (char16_t c : s) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

// The result of the parse is ignored on purpose: some cases have no elements or no text at all,
// and a lookup in such a document must still work.
MarkupDocument Parsed(std::u16string_view text) {
  MarkupDocument document;
  document.text = text;
  ParseDocument(document);
  return document;
}

struct LookupCase {
  const char* name;
  std::u16string_view text;
  std::u16string_view section;
  std::u16string_view key;
  // Empty both for a key that is missing and for one without text of its own, as LookupString
  // returns the same for either.
  std::u16string_view expected;
};

// The path is root, section, key. The name of the root does not matter, and of two sections side
// by side with the same name only the first is searched, so a key found only in the second gives
// an empty text. A section of the same name nested inside the first is reached, though. A key that
// has a child element gives an empty text, not the part before the child.
TEST(LookupStringTest, SectionsAndKeys) {
  const LookupCase cases[] = {
      {"root of any name", u"<anything><FUNCTIONS><Left>Left button</Left></FUNCTIONS></anything>",
       u"FUNCTIONS", u"Left", u"Left button"},
      {"later key among siblings", u"<r><FUNCTIONS><Right>R</Right><Left>L</Left></FUNCTIONS></r>",
       u"FUNCTIONS", u"Left", u"L"},
      {"first of two keys", u"<r><FUNCTIONS><Left>1</Left><Left>2</Left></FUNCTIONS></r>",
       u"FUNCTIONS", u"Left", u"1"},
      {"key only in a second section",
       u"<r><FUNCTIONS><Right>R</Right></FUNCTIONS><FUNCTIONS><Left>L</Left></FUNCTIONS></r>",
       u"FUNCTIONS", u"Left", u""},
      {"key in a nested section",
       u"<r><FUNCTIONS><Right>R</Right><FUNCTIONS><Left>inner</Left></FUNCTIONS></FUNCTIONS></r>",
       u"FUNCTIONS", u"Left", u"inner"},
      {"key deeper than a child", u"<r><FUNCTIONS><x><Left>L</Left></x></FUNCTIONS></r>",
       u"FUNCTIONS", u"Left", u""},
      {"section must be under the root", u"<FUNCTIONS><Left>L</Left></FUNCTIONS>", u"FUNCTIONS",
       u"Left", u""},
      {"other section", u"<r><ManageProfile><Profile>Profile</Profile></ManageProfile></r>",
       u"ManageProfile", u"Profile", u"Profile"},
      {"entity", u"<r><F><K>a &amp; b &lt;&#65;&#x42;&gt;</K></F></r>", u"F", u"K", u"a & b <AB>"},
      {"CDATA as it stands", u"<r><F><K><![CDATA[x<y &amp;]]></K></F></r>", u"F", u"K",
       u"x<y &amp;"},
      {"comment dropped", u"<r><F><K>a<!-- no -->b</K></F></r>", u"F", u"K", u"ab"},
      {"text, instruction, CDATA", u"<r><F><K> a <?pi x?> b<![CDATA[ c ]]></K></F></r>", u"F", u"K",
       u" a  b c "},
      {"blanks kept", u"<r><F><K>  two words  </K></F></r>", u"F", u"K", u"  two words  "},
      {"attribute on the key", u"<r><F><K id=\"1\">v</K></F></r>", u"F", u"K", u"v"},
      {"empty-element key", u"<r><F><K/></F></r>", u"F", u"K", u""},
      {"key with a child element", u"<r><F><K>a<b>x</b></K></F></r>", u"F", u"K", u""},
      {"empty key", u"<r><F><K></K></F></r>", u"F", u"K", u""},
      {"names are case-sensitive", u"<r><functions><Left>L</Left></functions></r>", u"FUNCTIONS",
       u"Left", u""},
      {"key case", u"<r><FUNCTIONS><left>L</left></FUNCTIONS></r>", u"FUNCTIONS", u"Left", u""},
      {"longer name", u"<r><FUNCTIONS><Left_Button>L</Left_Button></FUNCTIONS></r>", u"FUNCTIONS",
       u"Left", u""},
      {"no section", u"<r><Other><Left>L</Left></Other></r>", u"FUNCTIONS", u"Left", u""},
      {"no elements", u"just text", u"FUNCTIONS", u"Left", u""},
      {"empty text", u"", u"FUNCTIONS", u"Left", u""},
  };
  for (const LookupCase& c : cases) {
    SCOPED_TRACE(c.name);
    MarkupDocument document = Parsed(c.text);
    EXPECT_EQ(Narrow(LookupString(document, c.section, c.key)), Narrow(c.expected));
  }
}

// The lookups run backwards through the document: ManageProfile stands before FUNCTIONS, and Left
// before Sniper. A lookup that went on from where the last one ended, or from where a failed one
// gave up, would miss them.
TEST(LookupStringTest, LookupsDoNotDependOnEachOther) {
  MarkupDocument document = Parsed(
      u"<r><ManageProfile><Profile>P</Profile></ManageProfile>"
      u"<FUNCTIONS><Left>L</Left><Sniper>S</Sniper></FUNCTIONS></r>");
  EXPECT_TRUE(LookupString(document, u"FUNCTIONS", u"Sniper") == u"S");
  EXPECT_TRUE(LookupString(document, u"ManageProfile", u"Profile") == u"P");
  EXPECT_TRUE(LookupString(document, u"FUNCTIONS", u"Missing").empty());
  EXPECT_TRUE(LookupString(document, u"FUNCTIONS", u"Left") == u"L");
}

// Navigation keeps two positions, the current element and the child last found below it.
// FindElement moves the first along its siblings, FindChildElement moves the second, and
// EnterElement goes down a level by making the child current. Searches go forward only, from the
// position reached so far.
TEST(NavigationTest, FindEnterAndFindChild) {
  MarkupDocument document = Parsed(u"<r><a>1</a><b><c>2</c><c>3</c></b><a>4</a></r>");
  // An empty name matches any element; with nothing current yet, that is the root, whose record is
  // number 1.
  ASSERT_TRUE(FindElement(document, u""));  // the root
  EXPECT_EQ(document.currentPos, 1);
  EXPECT_FALSE(FindElement(document, u"r"));  // no sibling of the root
  EXPECT_EQ(document.currentPos, 1);          // a failed find changes nothing

  // Each call goes on after the child found before, so asking for the same name again gives the
  // next match and, after the last one, false.
  ASSERT_TRUE(FindChildElement(document, u"a"));
  EXPECT_TRUE(GetElementText(document, document.childPos) == u"1");
  ASSERT_TRUE(FindChildElement(document, u"a"));  // the next a, after b
  EXPECT_TRUE(GetElementText(document, document.childPos) == u"4");
  EXPECT_FALSE(FindChildElement(document, u"a"));

  // The child last found lies behind b, which a forward search would not reach. After the reset no
  // FindElement call is needed first: the child search looks below the root.
  document.ResetNavigation();
  ASSERT_TRUE(FindChildElement(document, u"b"));
  EnterElement(document);
  EXPECT_EQ(document.currentKind, NodeKind::Element);
  ASSERT_TRUE(FindChildElement(document, u"c"));
  EXPECT_TRUE(GetElementText(document, document.childPos) == u"2");
  // The search starts at b, so it finds the second a, with text 4, and not the first, which stands
  // before b.
  ASSERT_TRUE(FindElement(document, u"a"));  // beside b, at b's level
  EXPECT_TRUE(GetElementText(document, document.currentPos) == u"4");
  // Position 0 means no child: the c found below b does not belong to the new current element.
  EXPECT_EQ(document.childPos, 0);
}

// An unparsed document has no record to read, not even number 0, so these calls must notice that
// before they touch the index.
TEST(NavigationTest, NothingToFindWithoutAnIndex) {
  MarkupDocument document;  // never parsed: no records at all
  EXPECT_FALSE(FindElement(document, u""));
  EXPECT_FALSE(FindChildElement(document, u"x"));
  EXPECT_TRUE(LookupString(document, u"FUNCTIONS", u"Left").empty());
  EXPECT_TRUE(GetElementText(document, 0).empty());
}

TEST(StringFilePathTest, BesideTheExecutable) {
  EXPECT_TRUE(StringFilePath(u"/opt/q63/bin/q63hid") == u"/opt/q63/bin/String.xml");
  EXPECT_TRUE(StringFilePath(u"C:\\Program Files\\Q63\\Q63Hid.exe") ==
              u"C:\\Program Files\\Q63\\String.xml");
  EXPECT_TRUE(StringFilePath(u"q63hid") == u"String.xml");
}

// Each test builds its table as a local on *pages, so the table is gone before the fixture
// destroys the code pages.
class StringTableTest : public ::testing::Test {
 protected:
  std::unique_ptr<platform::CodePages> pages = platform::MakeSystemCodePages(1252);
  ScratchDir scratch;
};

// Unlike a bare MarkupDocument, a new table has already parsed its empty text: the parser's
// message is there, the index has room for 8 records, and lookups work before any file is loaded.
TEST_F(StringTableTest, StartsEmptyAndParsed) {
  StringTable table(*pages);
  EXPECT_TRUE(table.stringDocument.resultText == u"Empty document");
  EXPECT_EQ(table.stringDocument.index.Capacity(), 8);
  EXPECT_TRUE(table.LookupString(u"FUNCTIONS", u"Left").empty());
}

TEST_F(StringTableTest, MissingFileKeepsTheErrorAndEveryLookupIsEmpty) {
  StringTable table(*pages);
  EXPECT_FALSE(table.LoadStringFile(scratch.Path("String.xml")));
  // The system message stands alone: after a failed load no parser message, such as the one for an
  // empty document, is added to it.
  EXPECT_TRUE(table.stringDocument.resultText == u"No such file or directory");
  EXPECT_TRUE(table.LookupString(u"ManageProfile", u"Profile").empty());
}

// The same strings, written in each encoding the service reads, give the same texts.
TEST_F(StringTableTest, EveryEncodingGivesTheSameTexts) {
  // The euro sign shows up a wrong code page: it is the single byte 0x80 in windows-1252, which
  // ISO-8859-1 would read as U+0080, and the three bytes E2 82 AC in UTF-8.
  const std::u16string body =
      u"<Strings>\r\n <ManageProfile><Profile>Profil</Profile></ManageProfile>\r\n"
      u" <FUNCTIONS><Left>Linke Taste \u00E4\u20AC</Left><Sniper>Pr\u00E4zision</Sniper>"
      u"</FUNCTIONS>\r\n</Strings>\r\n";
  const std::u16string declared1252 = u"<?xml version=\"1.0\" encoding=\"windows-1252\"?>\r\n";
  const std::u16string declared8 = u"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n";
  struct Encoded {
    const char* name;
    Bytes bytes;
    // Only the start is compared, as the lengths that follow differ between encodings. A declared
    // name appears as the declaration spells it, so UTF-8 in capitals gives the same start as the
    // undeclared file.
    std::u16string_view statusStart;
  };
  const Encoded files[] = {
      {"UTF-8 with mark", Concat({kBomUtf8, Utf8(body)}), u"UTF-8 BOM + length "},
      {"UTF-16LE with mark", Concat({kBomUtf16LE, Utf16(body, false)}), u"UTF-16LE BOM + length "},
      {"UTF-16BE with mark", Concat({kBomUtf16BE, Utf16(body, true)}), u"UTF-16BE BOM + length "},
      {"UTF-8 declared", Utf8(declared8 + body), u"UTF-8 length "},
      {"UTF-8 plain", Utf8(body), u"UTF-8 length "},
      {"windows-1252 declared", Cp1252(declared1252 + body), u"windows-1252 length "},
  };
  for (const Encoded& file : files) {
    SCOPED_TRACE(file.name);
    StringTable table(*pages);
    ASSERT_TRUE(table.LoadStringFile(scratch.Write("String.xml", file.bytes)));
    const std::u16string& status = table.stringDocument.resultText;
    EXPECT_EQ(Narrow(status.substr(0, file.statusStart.size())), Narrow(file.statusStart));
    // The load status ends with a blank and a parser message would follow it, so a blank at the
    // end shows that none was added.
    EXPECT_EQ(status.back(), u' ') << "a well-formed file adds no parser message";
    // Compared as UTF-16, since Narrow would turn both the umlaut and the euro sign into '?'.
    EXPECT_TRUE(table.LookupString(u"FUNCTIONS", u"Left") == u"Linke Taste \u00E4\u20AC");
    EXPECT_TRUE(table.LookupString(u"FUNCTIONS", u"Sniper") == u"Pr\u00E4zision");
    EXPECT_TRUE(table.LookupString(u"ManageProfile", u"Profile") == u"Profil");
  }
}

// Loading succeeds although the markup has two roots: the result tells whether the file could be
// read, and the parser's complaint is found only in the status. The two blanks in the expected
// text are the one that ends the load status and the one that begins the parser's message.
TEST_F(StringTableTest, ParserMessageFollowsTheLoadStatus) {
  StringTable table(*pages);
  ASSERT_TRUE(table.LoadStringFile(scratch.Write("String.xml", Ascii("<a/><b/>"))));
  EXPECT_EQ(Narrow(table.stringDocument.resultText),
            "UTF-8 length 8 to 8 wide chars  Root element has sibling");
}

}  // namespace
}  // namespace q63::xml

namespace q63::xml {
namespace {

// The string file we ship: well-formed, with a text for every key the service reads.
TEST(ShippedStringFileTest, HasEveryTextTheServiceReads) {
  // Q63_SOURCE_DIR must be defined as a string literal when this is compiled; it leads to the file
  // in the source tree.
  const std::filesystem::path file =
      std::filesystem::path(Q63_SOURCE_DIR) / "resources/String.xml";
  const std::string narrow = file.string();
  auto pages = platform::MakeSystemCodePages(1252);
  StringTable table(*pages);
  ASSERT_TRUE(table.LoadStringFile(std::u16string(narrow.begin(), narrow.end())));
  // LoadStringFile also returns true for markup that is not well-formed, so the text is parsed
  // once more to get the parser's own verdict.
  EXPECT_TRUE(ParseDocument(table.stringDocument)) << Narrow(table.stringDocument.resultText);
  EXPECT_TRUE(table.LookupString(u"ManageProfile", u"Profile") == u"Profile");
  for (std::u16string_view key :
       {u"No_Function", u"Left", u"Right", u"Middle", u"Back", u"Forward", u"DPI_Select", u"DPI_Up",
        u"DPI_Down", u"Scroll_Up", u"Scroll_Down", u"Profile_Select", u"Profile_Up",
        u"Profile_Down", u"Sniper"}) {
    // The wording is free to change; only an empty text fails, which is what a missing or misspelt
    // key gives.
    EXPECT_FALSE(table.LookupString(u"FUNCTIONS", key).empty()) << Narrow(key);
  }
}

}  // namespace
}  // namespace q63::xml
