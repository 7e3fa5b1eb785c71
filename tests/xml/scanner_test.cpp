// Node, word and attribute scanning on small texts.
#include "xml/scanner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace q63::xml {
namespace {

// Units of 0x80 and above become '?', so failures print readably but accented letters are not told
// apart: the name in name_non_ascii is compared as '?t?'.
std::string Narrow(std::u16string_view s) {
  std::string out;
  for (char16_t c : s) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

struct NodeCase {
  const char* label;
  std::u16string text;
  // Where the scan starts. The length below counts from here, not from the start of the text: x</a
  // scanned from 1 has length 3.
  int32_t from;
  NodeType type;
  // Units taken by the node. An error has a length too, so scanning can go on behind it: <1 <a>
  // gives 3, stopping before the next '<'. An unterminated node runs to the end of the text.
  int32_t length;
  // Expected true where the slash stands right before '>' and follows the name, a blank or a
  // closing quote. In <a b=x/> the slash belongs to the unquoted value, and <a//> does not count
  // as empty either.
  bool emptyElement;
  // The name for start tags and processing instructions, the message for errors, otherwise empty.
  // The exception is a document type declaration, where a nested instruction leaves its name: <?p
  // >?> gives 'p'.
  std::u16string tokenText;
};

class ScanNodeTable : public testing::TestWithParam<NodeCase> {};

// The table pins when a quote hides a '>': it needs an '=' before it. In <a b "x>y"> the tag ends
// at the inner '>' after 8 units, and a second '=' cancels the effect, so <a b=="x>"> ends after
// 9.
TEST_P(ScanNodeTable, ScansOneNode) {
  const NodeCase& c = GetParam();
  // The cursor gets a bare pointer into the string, which must therefore outlive it and stay
  // unchanged while scanning.
  TokenCursor cursor(c.text.c_str(), c.from);
  NodeToken token;
  // A leftover value shows whether the scan clears text for nodes that carry none; without it an
  // untouched field would pass as empty.
  token.text = u"stale";
  EXPECT_EQ(ScanNode(cursor, token), c.type);
  EXPECT_EQ(token.type, c.type);
  EXPECT_EQ(token.start, c.from);
  EXPECT_EQ(token.length, c.length);
  EXPECT_EQ(token.emptyElement, c.emptyElement);
  EXPECT_EQ(Narrow(token.text), Narrow(c.tokenText));
  // The node and the cursor must agree, so that the next scan begins on the first unit behind this
  // node, for errors as well.
  EXPECT_EQ(cursor.next, c.from + c.length);
}

// clang-format off
const NodeCase kNodeCases[] = {
  // Start tags, names and the empty-element flag.
  {"element", u"<a>x", 0, NodeType::Element, 3, false, u"a"},
  {"empty_element", u"<a/>", 0, NodeType::Element, 4, true, u"a"},
  {"empty_element_blank", u"<a />", 0, NodeType::Element, 5, true, u"a"},
  {"empty_element_tab", u"<a\t/>", 0, NodeType::Element, 5, true, u"a"},
  {"empty_after_single_quoted", u"<a b='x'/>", 0, NodeType::Element, 10, true, u"a"},
  {"empty_after_double_quoted", u"<a b=\"x\"/>", 0, NodeType::Element, 10, true, u"a"},
  {"slash_after_unquoted_value", u"<a b=x/>", 0, NodeType::Element, 8, false, u"a"},
  {"slash_then_blank", u"<a/ >", 0, NodeType::Element, 5, false, u"a"},
  {"double_slash", u"<a//>", 0, NodeType::Element, 5, false, u"a"},
  {"quoted_gt_after_equals", u"<a b=\"x>y\" c='>'>z", 0, NodeType::Element, 17, false, u"a"},
  {"quoted_gt_without_equals", u"<a b \"x>y\">", 0, NodeType::Element, 8, false, u"a"},
  {"second_equals_clears", u"<a b==\"x>\">", 0, NodeType::Element, 9, false, u"a"},
  {"equals_part_of_name", u"<a=b>", 0, NodeType::Element, 5, false, u"a=b"},
  {"name_ends_at_newline", u"<ab\ncd='1'>", 0, NodeType::Element, 11, false, u"ab"},
  {"name_underscore", u"<_x>", 0, NodeType::Element, 4, false, u"_x"},
  {"name_colon", u"<:x>", 0, NodeType::Element, 4, false, u":x"},
  {"name_brace", u"<{>", 0, NodeType::Element, 3, false, u"{"},
  {"name_non_ascii", u"<\u00e9t\u00e9>", 0, NodeType::Element, 5, false, u"\u00e9t\u00e9"},
  {"from_offset", u"xx<b c='1'>", 2, NodeType::Element, 9, false, u"b"},
  // End tags: quotes are not honoured.
  {"end_tag", u"</a>", 0, NodeType::EndTag, 4, false, u""},
  {"end_tag_junk", u"</a x='>'>", 0, NodeType::EndTag, 8, false, u""},
  // Text and blanks.
  {"text_to_lt", u"abc<a>", 0, NodeType::Text, 3, false, u""},
  {"text_through_gt", u"a > b", 0, NodeType::Text, 3, false, u""},
  {"text_after_gt", u"a > b", 3, NodeType::Text, 2, false, u""},
  {"text_to_end", u"abc", 0, NodeType::Text, 3, false, u""},
  {"text_starting_with_gt", u">abc<", 0, NodeType::Text, 4, false, u""},
  {"whitespace", u"  <a>", 0, NodeType::Whitespace, 2, false, u""},
  {"whitespace_all_blanks", u" \t\r\n<", 0, NodeType::Whitespace, 4, false, u""},
  {"whitespace_to_end", u"  ", 0, NodeType::Whitespace, 2, false, u""},
  {"blanks_then_text", u"  x y<a>", 0, NodeType::Text, 5, false, u""},
  // Comments, CDATA, processing instructions.
  {"comment", u"<!-- a -- b -->x", 0, NodeType::Comment, 15, false, u""},
  {"comment_shortest", u"<!-->", 0, NodeType::Comment, 5, false, u""},
  {"comment_gt_inside", u"<!-- a > b -->", 0, NodeType::Comment, 14, false, u""},
  {"cdata", u"<![CDATA[a<b>]]c]]>d", 0, NodeType::CData, 19, false, u""},
  {"cdata_only_c_checked", u"<![Cxyz]]>", 0, NodeType::CData, 10, false, u""},
  {"pi", u"<?xml version='1.0'?>", 0, NodeType::ProcessingInstruction, 21, false, u"xml"},
  {"pi_gt_without_question", u"<?pi a>b?>", 0, NodeType::ProcessingInstruction, 10, false, u"pi"},
  {"pi_shortest_at_start", u"<?>", 0, NodeType::Error, 3, false,
   u"Processing instruction at offset 0 unterminated"},
  {"pi_shortest_elsewhere", u"x<?>", 1, NodeType::ProcessingInstruction, 3, false, u""},
  // Document type declarations.
  {"doctype", u"<!DOCTYPE r>x", 0, NodeType::DocumentType, 12, false, u""},
  {"doctype_header_quotes_not_honoured", u"<!DOCTYPE r \"a>b\">", 0, NodeType::DocumentType, 15,
   false, u""},
  {"doctype_nested_quotes_honoured", u"<!DOCTYPE r [<!ENTITY e 'a>b'>]>", 0,
   NodeType::DocumentType, 32, false, u""},
  {"doctype_nested_comment_and_pi", u"<!DOCTYPE r [<!-- > --><?p >?>]>", 0,
   NodeType::DocumentType, 32, false, u"p"},
  {"doctype_attlist_notation", u"<!DOCTYPE r [<!ATTLIST r a CDATA #IMPLIED><!NOTATION n>]>x", 0,
   NodeType::DocumentType, 57, false, u""},
  {"markup_declaration_alone", u"<!ELEMENT r ANY>", 0, NodeType::DocumentType, 16, false, u""},
  // Malformed nodes.
  {"bad_name_char", u"<1/>", 0, NodeType::Error, 4, false,
   u"Incorrect tag name character at offset 0"},
  {"bad_name_char_from_offset", u"<a><1/></a>", 3, NodeType::Error, 4, false,
   u"Incorrect tag name character at offset 3"},
  {"bad_name_dash", u"<-a>", 0, NodeType::Error, 4, false,
   u"Incorrect tag name character at offset 0"},
  {"bad_name_ends_before_lt", u"<1 <a>", 0, NodeType::Error, 3, false,
   u"Incorrect tag name character at offset 0"},
  {"bad_name_quoted_gt", u"<1 b='>'>", 0, NodeType::Error, 9, false,
   u"Incorrect tag name character at offset 0"},
  {"bad_bang", u"<!X>", 0, NodeType::Error, 4, false, u"Incorrect ! tag at offset 0"},
  {"bad_comment", u"<!-x>", 0, NodeType::Error, 5, false, u"Incorrect comment tag at offset 0"},
  {"bad_cdata", u"<![x>", 0, NodeType::Error, 5, false, u"Incorrect tag at offset 0"},
  {"bad_bang_in_doctype_marks_last_gt", u"<!DOCTYPE r [<!ENTITY a 'b'><!X <y>", 0,
   NodeType::Error, 32, false, u"Incorrect ! tag at offset 27"},
  {"conditional_section_in_doctype", u"<!DOCTYPE r [<![INCLUDE[<!ENTITY a 'b'>]]>]>", 0,
   NodeType::Error, 24, false, u"Incorrect ! tag at offset 0"},
  // Unterminated nodes.
  {"unterminated_comment", u"<a><!-- x", 3, NodeType::Error, 6, false,
   u"Comment at offset 3 unterminated"},
  {"unterminated_element", u"<a b='>", 0, NodeType::Error, 7, false,
   u"Element tag at offset 0 unterminated"},
  {"unterminated_name", u"<abc", 0, NodeType::Error, 4, false,
   u"Element tag at offset 0 unterminated"},
  {"unterminated_end_tag", u"x</a", 1, NodeType::Error, 3, false,
   u"Element end tag at offset 1 unterminated"},
  {"unterminated_cdata", u"<![CDATA[x]]", 0, NodeType::Error, 12, false,
   u"CDATA Section at offset 0 unterminated"},
  {"unterminated_pi", u"<?pi x?", 0, NodeType::Error, 7, false,
   u"Processing instruction at offset 0 unterminated"},
  {"unterminated_doctype", u"<!DOCTYPE r [<!ENTITY a 'b'>", 0, NodeType::Error, 28, false,
   u"Doctype at offset 0 unterminated"},
  {"unterminated_nested_decl", u"<!DOCTYPE r [<!ENTITY a 'b>]>", 0, NodeType::Error, 29, false,
   u"Doctype at offset 0 unterminated"},
  {"unterminated_lt", u"ab<", 2, NodeType::Error, 1, false, u"tag at offset 2 unterminated"},
  {"unterminated_bang", u"<!", 0, NodeType::Error, 2, false, u"tag at offset 0 unterminated"},
  {"unterminated_bad_name", u"<1", 0, NodeType::Error, 2, false, u"tag at offset 0 unterminated"},
  // The end.
  {"end", u"", 0, NodeType::End, 0, false, u""},
  {"end_after_text", u"<a/>", 4, NodeType::End, 0, false, u""},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Nodes, ScanNodeTable, testing::ValuesIn(kNodeCases),
                         [](const auto& info) { return std::string(info.param.label); });

// The name of an end tag is left as the cursor's token, not in token.text, so a caller must read
// it before the cursor moves on.
TEST(ScanNode, EndTagLeavesItsNameInTheCursor) {
  const std::u16string text = u"<a></ab cd>";
  // The scan starts at the end tag. Its name covers units 5 and 6, and right is inclusive, so the
  // length is right - left + 1 = 2; the junk behind the blank is not part of it.
  TokenCursor cursor(text.c_str(), 3);
  NodeToken token;
  ASSERT_EQ(ScanNode(cursor, token), NodeType::EndTag);
  EXPECT_EQ(cursor.left, 5);
  EXPECT_EQ(cursor.right, 6);
  EXPECT_EQ(Narrow(TokenText(cursor)), "ab");

  const std::u16string bare = u"</>";
  TokenCursor empty(bare.c_str());
  ASSERT_EQ(ScanNode(empty, token), NodeType::EndTag);
  EXPECT_EQ(TokenText(empty), u"");
  // An empty name shows as right below left, not as a special position.
  EXPECT_LT(empty.right, empty.left);
}

TEST(ScanNode, WalksAWholeDocumentNodeByNode) {
  const std::u16string text =
      u"<?xml version=\"1.0\"?>\n<!DOCTYPE r>\n<r a='1'>t &amp; u<!--c--><![CDATA[<x>]]>"
      u"<e/></r>\n";
  TokenCursor cursor(text.c_str());
  NodeToken token;
  std::vector<NodeType> types;
  // Nodes must tile the text: each one starts where the last ended, with no gap or overlap. The
  // XML declaration has 21 units, so the newline behind it is expected at 21.
  int32_t expectedStart = 0;
  while (ScanNode(cursor, token) != NodeType::End) {
    EXPECT_EQ(token.start, expectedStart);
    expectedStart += token.length;
    types.push_back(token.type);
  }
  EXPECT_EQ(expectedStart, static_cast<int32_t>(text.size()));
  const std::vector<NodeType> expected = {NodeType::ProcessingInstruction,
                                          NodeType::Whitespace,
                                          NodeType::DocumentType,
                                          NodeType::Whitespace,
                                          NodeType::Element,
                                          NodeType::Text,
                                          NodeType::Comment,
                                          NodeType::CData,
                                          NodeType::Element,
                                          NodeType::EndTag,
                                          NodeType::Whitespace};
  EXPECT_EQ(types, expected);
}

TEST(ScanNode, StopsAtTheFirstZeroUnit) {
  std::u16string text = u"<a>";
  // Added on its own because a literal holding a zero would be cut there on conversion to a
  // string, and <b> would not get into the text.
  text.push_back(0);
  text += u"<b>";
  TokenCursor cursor(text.c_str());
  NodeToken token;
  EXPECT_EQ(ScanNode(cursor, token), NodeType::Element);
  EXPECT_EQ(ScanNode(cursor, token), NodeType::End);
  // End takes no units: next stays on the zero at offset 3, though the string holds 7.
  EXPECT_EQ(cursor.next, 3);
}

// --- NextWord -------------------------------------------------------------------------

struct WordCase {
  std::u16string text;
  // The words in order. Blanks separate words and are dropped, while a stop character is a word of
  // its own, so utf-8 stays whole but text/html gives three.
  std::vector<std::u16string> words;
};

TEST(NextWord, SplitsWordsAndStopCharacters) {
  const WordCase cases[] = {
      {u"  =x", {u"=", u"x"}},
      {u"text/html; charset=utf-8", {u"text", u"/", u"html", u";", u"charset", u"=", u"utf-8"}},
      {u"a\\b?c!d\"e'f<g>h",
       {u"a", u"\\", u"b", u"?", u"c", u"!", u"d", u"\"", u"e", u"'", u"f", u"<", u"g", u">",
        u"h"}},
      {u"\t\r\nword\n", {u"word"}},
      {u"", {}},
      {u"   ", {}},
  };
  for (const WordCase& c : cases) {
    SCOPED_TRACE(Narrow(c.text));
    TokenCursor cursor(c.text.c_str());
    std::vector<std::u16string> words;
    while (NextWord(cursor)) words.push_back(TokenText(cursor));
    EXPECT_EQ(words, c.words);
    // After the last word: left and next at the end, an empty token.
    EXPECT_EQ(cursor.left, static_cast<int32_t>(c.text.size()));
    // For a text of three blanks left and next are 3 and right is 2: trailing blanks are consumed
    // by the call that finds no word.
    EXPECT_EQ(cursor.next, cursor.left);
    EXPECT_EQ(cursor.right, cursor.left - 1);
  }
}

// --- MatchName ------------------------------------------------------------------------

struct MatchCase {
  std::u16string token;
  // May go on behind the name: a blank, '[', ']', '=' or '/' ends it, so the token 'a' matches
  // 'a[2]' but not 'ab'.
  std::u16string name;
  // Folding covers ASCII letters, and only until the first pair of non-ASCII units; after that the
  // units must be identical. 'Aéb' matches 'aéb', since A comes before the é, while 'éAB' does not
  // match 'éab'.
  bool caseInsensitive;
  bool match;
};

TEST(MatchName, ComparesTheTokenWithTheStartOfTheName) {
  const MatchCase cases[] = {
      {u"a", u"a", false, true},
      {u"a", u"a b", false, true},
      {u"a", u"a[2]", false, true},
      {u"a", u"a]", false, true},
      {u"a", u"a=b", false, true},
      {u"a", u"a/", false, true},
      {u"a", u"ab", false, false},
      {u"a", u"a\tb", false, false},  // only U+0020 counts as a blank here
      {u"a", u"", false, false},
      {u"ab", u"a", false, false},
      {u"Left", u"Left_Button", false, false},
      {u"Left", u"left", false, false},
      {u"FUNCTIONS", u"functions", false, false},
      {u"FUNCTIONS", u"functions", true, true},
      {u"Ab", u"aB", true, true},
      {u"a1", u"A1", true, true},
      {u"[", u"{", true, false},  // only letters fold
      {u"\u00c9A", u"\u00e9a", true, false},
      {u"A\u00e9b", u"a\u00e9b", true, true},
      {u"\u00e9AB", u"\u00e9ab", true, false},  // identical after a non-ASCII pair
      {u"\u00e9ab", u"\u00e9ab", true, true},
  };
  for (const MatchCase& c : cases) {
    SCOPED_TRACE(Narrow(c.token) + " vs " + Narrow(c.name));
    TokenCursor cursor(c.token.c_str(), 0, c.caseInsensitive);
    // The bounds are set by hand so that the whole string is the token, however NextWord would
    // split it. right is inclusive: 'ab' gives 0 and 1.
    cursor.left = 0;
    cursor.right = static_cast<int32_t>(c.token.size()) - 1;
    EXPECT_EQ(MatchName(cursor, c.name), c.match);
  }
}

TEST(MatchName, EmptyTokenMatchesOnlyANameThatEndsAtOnce) {
  // No word has been read yet, so the cursor holds an empty token. It matches where the name is
  // over at once, at its end or at a blank, and fails on 'x'.
  TokenCursor cursor(u"x");
  EXPECT_TRUE(MatchName(cursor, u""));
  EXPECT_TRUE(MatchName(cursor, u" x"));
  EXPECT_FALSE(MatchName(cursor, u"x"));
}

// --- FindAttribute --------------------------------------------------------------------

struct AttributeCase {
  std::u16string text;
  // Behind the '<', or behind the target in an XML declaration. The first word from here is passed
  // over as the tag's name, so it is not found as an attribute: version in the declaration yields
  // false.
  int32_t from;
  std::u16string name;
  bool found;
  // Without quotes, and checked only when found is true. An attribute without a value yields its
  // own name, so <a b> and <a b='b'> cannot be told apart by the token text.
  std::u16string value;
};

TEST(FindAttribute, FindsValuesAndNamesInATag) {
  const std::u16string decl = u"<?xml version=\"1.0\" encoding=\"UTF-8\" standalone='yes'?>";
  const AttributeCase cases[] = {
      // In an XML declaration, started after "xml": version is taken as the tag's name.
      {decl, 5, u"encoding", true, u"UTF-8"},
      {decl, 5, u"standalone", true, u"yes"},
      {decl, 5, u"version", false, u""},
      {u"<?xml encoding='latin1'?>", 5, u"encoding", false, u""},
      {u"<?xml version='1.0' encoding=utf-8 ?>", 5, u"encoding", true, u"utf-8"},
      // Attributes without values yield their own name.
      {u"<a b c=1>", 1, u"b", true, u"b"},
      {u"<a b c=1>", 1, u"c", true, u"1"},
      {u"<a b c=1>", 1, u"d", false, u""},
      {u"<a b c>", 1, u"c", true, u"c"},
      {u"<a b/>", 1, u"b", true, u"b"},
      {u"<a b 'x'>", 1, u"b", true, u"b"},
      // Blanks around "=", both quotes, a value running to the end of the text.
      {u"<a x = 'p q' y=\"r\">", 1, u"x", true, u"p q"},
      {u"<a x = 'p q' y=\"r\">", 1, u"y", true, u"r"},
      {u"<a x='unclosed", 1, u"x", true, u"unclosed"},
      {u"<meta http-equiv=Content-Type content=\"text/html; charset=utf-8\">", 1, u"content", true,
       u"text/html; charset=utf-8"},
      {u"<meta http-equiv=Content-Type>", 1, u"http-equiv", true, u"Content-Type"},
      // The tag ends at ">", "/" or "?": later text is not searched.
      {u"<a b='1'> c='2'", 1, u"c", false, u""},
      {u"", 0, u"a", false, u""},
  };
  for (const AttributeCase& c : cases) {
    SCOPED_TRACE(Narrow(c.text) + " / " + Narrow(c.name));
    TokenCursor cursor(c.text.c_str(), c.from);
    EXPECT_EQ(FindAttribute(cursor, c.name), c.found);
    if (c.found) {
      EXPECT_EQ(Narrow(TokenText(cursor)), Narrow(c.value));
    }
  }
}

TEST(FindAttribute, FoldsCaseWithTheCursorOption) {
  const std::u16string text = u"<META HTTP-EQUIV=\"content-type\" CONTENT='x'>";
  // Without the third argument the comparison is exact, so 'content' misses CONTENT. The folding
  // cursor below also shows that content-type, being a value, is not taken for a name.
  TokenCursor exact(text.c_str(), 1);
  EXPECT_FALSE(FindAttribute(exact, u"content"));
  TokenCursor folded(text.c_str(), 1, true);
  ASSERT_TRUE(FindAttribute(folded, u"content"));
  EXPECT_EQ(TokenText(folded), u"x");
}

TEST(FindAttribute, EndOfTagLeavesNextBeforeTheBlanks) {
  const std::u16string text = u"<a b='1'  />";
  TokenCursor cursor(text.c_str(), 1);
  EXPECT_FALSE(FindAttribute(cursor, u"z"));
  // 8 is the unit right behind the closing quote of b='1'. The two blanks at 8 and 9 and the slash
  // at 10 are not consumed, although the search had to look past the blanks to see the end of the
  // tag.
  EXPECT_EQ(cursor.next, 8);
}

}  // namespace
}  // namespace q63::xml
