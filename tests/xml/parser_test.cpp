// The element index: records, links, repairs of bad end tags, messages and growth.
#include "xml/parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "xml/scanner.h"

namespace q63::xml {
namespace {

// Units of 0x80 and above turn into '?', so expectations can be plain ASCII strings. Two texts
// that differ only in such units look equal after narrowing.
std::string Narrow(std::u16string_view s) {
  std::string out;
  for (char16_t c : s) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

// Copies each char into one char16_t without decoding UTF-8, which is right for ASCII only. The
// table texts are ASCII, so a byte offset in a case equals the unit offset in the document.
std::u16string Widen(std::string_view s) {
  return std::u16string(s.begin(), s.end());
}

// One record as "name start+length stl/etl ^parent".
std::string Describe(const MarkupDocument& doc, int32_t i) {
  const ElementRecord& r = doc.index[i];
  // The cursor starts one unit past r.start, behind the '<', so NextWord reads the element name.
  // '=' ends a word, which is why the record of <a=b> prints as 'a'. In <r><x>t</x>, record 2
  // prints as 'x 3+8 3/4 ^1': 8 units from offset 3, tags of 3 and 4 units, parent 1.
  TokenCursor cursor(doc.text.c_str(), r.start + 1);
  NextWord(cursor);
  return Narrow(TokenText(cursor)) + " " + std::to_string(r.start) + "+" +
         std::to_string(r.length) + " " + std::to_string(r.StartTagLength()) + "/" +
         std::to_string(r.EndTagLength()) + " ^" + std::to_string(r.parent);
}

// Starts at 1 because record 0 covers the whole document and has no tag to describe; nextFree is
// one past the last record in use, whatever the capacity.
std::vector<std::string> Records(const MarkupDocument& doc) {
  std::vector<std::string> out;
  for (int32_t i = 1; i < doc.nextFree; ++i) out.push_back(Describe(doc, i));
  return out;
}

// Walks the tree from record 0 without recursion and checks every link: each record
// below nextFree is met exactly once, under the parent it names, with consistent
// sibling links; the first child's previous sibling is the last child. Returns the
// records in the order met (document order).
std::vector<int32_t> WalkTree(const MarkupDocument& doc) {
  std::vector<int32_t> order;
  std::vector<char> seen(static_cast<size_t>(doc.nextFree), 0);
  std::vector<int32_t> pending = {0};
  while (!pending.empty()) {
    const int32_t parent = pending.back();
    pending.pop_back();
    if (parent != 0) order.push_back(parent);
    const int32_t first = doc.index[parent].firstChild;
    if (first == 0) continue;
    std::vector<int32_t> children;
    int32_t previous = 0;
    for (int32_t c = first; c != 0; c = doc.index[c].nextSibling) {
      EXPECT_GT(c, 0);
      EXPECT_LT(c, doc.nextFree);
      // The EXPECT lines above only report and go on, so the range is tested again before c is
      // used as a subscript. The seen mark also ends the walk when links form a loop.
      if (c <= 0 || c >= doc.nextFree || seen[static_cast<size_t>(c)]) {
        ADD_FAILURE() << "bad or repeated record " << c;
        return order;
      }
      seen[static_cast<size_t>(c)] = 1;
      EXPECT_EQ(doc.index[c].parent, parent) << "record " << c;
      if (previous != 0) {
        EXPECT_EQ(doc.index[c].previousSibling, previous) << "record " << c;
      }
      previous = c;
      children.push_back(c);
    }
    // previous now holds the last child met. With one child the link points to the child itself;
    // with children 2, 3 and 4, record 2 must name 4.
    EXPECT_EQ(doc.index[first].previousSibling, previous) << "last child of " << parent;
    // Pushed last to first, so the first child is popped next and its whole subtree comes out
    // before its sibling: for children 2 and 3 the stack gets 3, then 2.
    for (auto it = children.rbegin(); it != children.rend(); ++it) pending.push_back(*it);
  }
  EXPECT_EQ(order.size(), static_cast<size_t>(doc.nextFree - 1)) << "records not linked";
  for (int32_t i = 1; i < doc.nextFree; ++i) {
    const ElementRecord& r = doc.index[i];
    EXPECT_GE(r.length, static_cast<int32_t>(r.StartTagLength() + r.EndTagLength()));
    // Added in 64 bits so that a wrong start or length cannot overflow int32_t and slip under the
    // limit.
    EXPECT_LE(static_cast<int64_t>(r.start) + r.length, static_cast<int64_t>(doc.text.size()));
  }
  return order;
}

struct ParseCase {
  const char* label;
  std::string text;
  std::string message;
  // The expected return value. false can still go with a full set of records, since the parser
  // repairs and carries on: <a></b></a> fails but indexes a with both of its tags.
  bool result;
  std::vector<std::string> records;  // in record order
};

class ParseTable : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseTable, IndexesAndRepairs) {
  const ParseCase& c = GetParam();
  MarkupDocument doc;
  doc.text = Widen(c.text);
  EXPECT_EQ(ParseDocument(doc), c.result);
  EXPECT_EQ(Narrow(doc.resultText), c.message);
  EXPECT_EQ(Records(doc), c.records);
  EXPECT_EQ(doc.index[0].start, 0);
  EXPECT_EQ(doc.index[0].length, static_cast<int32_t>(doc.text.size()));
  // The flags are checked on success only, because false does not imply the ill-formed mark:
  // ReferenceParse, for one, returns false for <a/><b/> without setting it.
  if (c.result) {
    EXPECT_EQ(doc.index[0].flags, 0u);
  }
  const std::vector<int32_t> order = WalkTree(doc);
  // Records are numbered in the order their start tags appear.
  for (size_t k = 1; k < order.size(); ++k) EXPECT_LT(order[k - 1], order[k]);
}

// clang-format off
const ParseCase kParseCases[] = {
  {"empty", "", "Empty document", false, {}},
  {"blanks_only", " \r\n\t ", "No root element", false, {}},
  {"text_only", "just text & more", "No root element", false, {}},
  {"comment_only", "<!-- c -->", "No root element", false, {}},
  {"one_element", "<a/>", "", true, {"a 0+4 4/0 ^0"}},
  {"nested", "<r><x>t</x><y a='1'/></r>", "", true,
   {"r 0+25 3/4 ^0", "x 3+8 3/4 ^1", "y 11+10 10/0 ^1"}},
  {"declaration_and_text", "<?xml version=\"1.0\"?>\n<r><x>t</x></r>\n", "", true,
   {"r 22+15 3/4 ^0", "x 25+8 3/4 ^1"}},
  {"everything_else_is_skipped",
   "<!DOCTYPE r [<!ENTITY e 'x'>]><r>a<!--<x>--><![CDATA[<y>]]><?p <z>?>&lt;</r> tail", "", true,
   {"r 30+46 3/4 ^0"}},
  {"end_tag_name_prefix_rule", "<a=b></a>", "", true, {"a 0+9 5/4 ^0"}},
  {"end_tag_with_junk", "<a></a junk>", "", true, {"a 0+12 3/9 ^0"}},
  {"mismatch", "<a><b></a>", "End tag 'a' at offset 7 does not match start tag 'b' at offset 3",
   false, {"a 0+10 3/4 ^0", "b 3+3 3/0 ^1"}},
  {"stray_end_tag", "<a></b></a>", "No start tag for end tag 'b' at offset 3", false,
   {"a 0+11 3/4 ^0"}},
  {"stray_empty_end_tag", "<a></></a>", "No start tag for end tag '' at offset 3", false,
   {"a 0+10 3/4 ^0"}},
  {"root_not_ended", "<a><b><c/></b>", "Element 'a' at offset 0 not ended", false,
   {"a 0+3 3/0 ^0", "b 3+11 3/4 ^0", "c 6+4 4/0 ^2"}},
  {"unended_child_lifted", "<a><b><c/></a>",
   "End tag 'a' at offset 11 does not match start tag 'b' at offset 3", false,
   {"a 0+14 3/4 ^0", "b 3+3 3/0 ^1", "c 6+4 4/0 ^1"}},
  {"several_unended_at_end", "<a><b><c><d/>", "Element 'c' at offset 6 not ended", false,
   {"a 0+3 3/0 ^0", "b 3+3 3/0 ^0", "c 6+3 3/0 ^0", "d 9+4 4/0 ^0"}},
  {"unended_with_closed_children", "<r><a><x></x><y/><b><z/></r>",
   "End tag 'r' at offset 25 does not match start tag 'b' at offset 17", false,
   {"r 0+28 3/4 ^0", "a 3+3 3/0 ^1", "x 6+7 3/4 ^1", "y 13+4 4/0 ^1", "b 17+3 3/0 ^1",
    "z 20+4 4/0 ^1"}},
  {"first_message_kept", "<a></b><c></a>", "No start tag for end tag 'b' at offset 3", false,
   {"a 0+14 3/4 ^0", "c 7+3 3/0 ^1"}},
  {"siblings_at_top", "<a/><b/>", "Root element has sibling", false,
   {"a 0+4 4/0 ^0", "b 4+4 4/0 ^0"}},
  {"sibling_message_replaces_others", "<a></b></a><c>", "Root element has sibling", false,
   {"a 0+11 3/4 ^0", "c 11+3 3/0 ^0"}},
  {"text_around_root", "x <a/> y", "", true, {"a 2+4 4/0 ^0"}},
  {"bad_tag_name", "<a><1/></a>", "Incorrect tag name character at offset 3", false,
   {"a 0+11 3/4 ^0"}},
  {"bad_bang", "<a><!x></a>", "Incorrect ! tag at offset 3", false, {"a 0+11 3/4 ^0"}},
  {"unterminated_comment", "<a><!-- x", "Comment at offset 3 unterminated", false,
   {"a 0+3 3/0 ^0"}},
  {"unterminated_start_tag", "<a><b c='>", "Element tag at offset 3 unterminated", false,
   {"a 0+3 3/0 ^0"}},
  {"element_less_text_with_error", "<1>", "No root element", false, {}},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Documents, ParseTable, testing::ValuesIn(kParseCases),
                         [](const auto& info) { return std::string(info.param.label); });

// resultText is input as well as output: what it holds on entry is kept as a prefix. One blank
// joins it to a message, so 'UTF-8 ' with its own blank gives two; without a message nothing is
// added.
TEST(ParseDocument, LoadStatusGoesInFront) {
  struct Case {
    std::u16string status;
    std::u16string text;
    std::u16string result;
  };
  const Case cases[] = {
      {u"UTF-8 ", u"<a/><b/>", u"UTF-8  Root element has sibling"},
      {u"UTF-8 ", u"<a/>", u"UTF-8 "},
      {u"UTF-8 BOM + 0 length ", u"", u"UTF-8 BOM + 0 length  Empty document"},
      {u"", u"", u"Empty document"},
  };
  for (const Case& c : cases) {
    MarkupDocument doc;
    doc.text = c.text;
    doc.resultText = c.status;
    ParseDocument(doc);
    EXPECT_EQ(doc.resultText, c.result);
  }
}

// Even without text the index is sized and record 0 exists: 0 / 64 + 8 gives room for 8 records,
// and nextFree is 1 because record 0 is taken.
TEST(ParseDocument, EmptyTextGivesOnlyRecordZero) {
  MarkupDocument doc;
  EXPECT_FALSE(ParseDocument(doc));
  EXPECT_EQ(doc.index.Capacity(), 8);
  EXPECT_EQ(doc.nextFree, 1);
  EXPECT_EQ(doc.index[0].firstChild, 0);
  EXPECT_EQ(doc.index[0].length, 0);
}

TEST(ParseDocument, ResetsNavigationAndReusesTheIndex) {
  MarkupDocument doc;
  doc.text = u"<r><a/><b/><c/></r>";
  ASSERT_TRUE(ParseDocument(doc));
  EXPECT_EQ(doc.nextFree, 5);
  doc.parentPos = 1;
  doc.currentPos = 2;
  doc.childPos = 3;
  doc.currentKind = NodeKind::Element;
  // Both texts are shorter than 64 units, so each asks for 0 + 8 records and the first allocation
  // serves again.
  const int32_t capacity = doc.index.Capacity();

  // No z is open, so </z> changes no record; at the end of the text y and then x are closed as
  // unended, and y moves up beside x.
  doc.text = u"<x><y></z>";
  EXPECT_FALSE(ParseDocument(doc));
  EXPECT_EQ(doc.parentPos, 0);
  EXPECT_EQ(doc.currentPos, 0);
  EXPECT_EQ(doc.childPos, 0);
  EXPECT_EQ(doc.currentKind, NodeKind::None);
  EXPECT_EQ(doc.index.Capacity(), capacity);
  EXPECT_EQ(Records(doc), (std::vector<std::string>{"x 0+3 3/0 ^0", "y 3+3 3/0 ^0"}));
  WalkTree(doc);

  // A clean parse after a bad one clears the ill-formed mark.
  doc.text = u"<r/>";
  // Needed because the message of the failed parse would be taken as a load status and stay in
  // front of the result.
  doc.resultText.clear();
  EXPECT_TRUE(ParseDocument(doc));
  EXPECT_EQ(doc.index[0].flags, 0u);
  EXPECT_EQ(doc.resultText, u"");
}

TEST(ParseDocument, StopsAtAZeroUnitButKeepsTheTextLength) {
  MarkupDocument doc;
  doc.text = u"<a/>";
  doc.text.push_back(0);
  doc.text += u"<b/>";
  // Succeeds because <b/> lies behind the zero and is not seen as a second root. The length still
  // counts 4 + 1 + 4 = 9 units.
  EXPECT_TRUE(ParseDocument(doc));
  EXPECT_EQ(doc.nextFree, 2);
  EXPECT_EQ(doc.index[0].length, 9);
}

TEST(ParseDocument, SeventyThousandElementsSpanTwoBlocks) {
  constexpr int kCount = 70000;
  MarkupDocument doc;
  doc.text = u"<r>";
  for (int i = 0; i < kCount; ++i) doc.text += u"<e/>";
  doc.text += u"</r>";
  ASSERT_TRUE(ParseDocument(doc));
  ASSERT_EQ(doc.nextFree, kCount + 2);
  EXPECT_GE(doc.index.Capacity(), doc.nextFree);
  EXPECT_EQ(doc.index.BlockCount(), 2);

  // By index: record i is the (i-1)-th element of the text.
  for (int32_t i = 2; i < doc.nextFree; ++i) {
    const ElementRecord& r = doc.index[i];
    // The first child is record 2 at offset 3, behind <r>; each <e/> adds 4, so record 3 starts at
    // 7. ASSERT stops at the first bad record rather than reporting thousands.
    ASSERT_EQ(r.start, 3 + 4 * (i - 2)) << i;
    ASSERT_EQ(r.length, 4) << i;
    ASSERT_EQ(r.parent, 1) << i;
  }
  // By link: forwards and backwards through the sibling chain.
  int32_t count = 0, last = 0;
  for (int32_t c = doc.index[1].firstChild; c != 0; c = doc.index[c].nextSibling) {
    if (last != 0) {
      ASSERT_EQ(doc.index[c].previousSibling, last);
    }
    last = c;
    ++count;
  }
  EXPECT_EQ(count, kCount);
  EXPECT_EQ(last, kCount + 1);
  EXPECT_EQ(doc.index[doc.index[1].firstChild].previousSibling, last);
  WalkTree(doc);
}

TEST(ParseDocument, GrowsRecordByRecordPastSeveralBlocks) {
  // A text dense in elements outgrows the first allocation many times.
  constexpr int kCount = 200000;
  MarkupDocument doc;
  doc.text.reserve(kCount * 7);
  // Each round is 7 units and nests one level deeper, since the new a opens inside the previous
  // one. The first allocation holds 1,400,000 / 64 + 8 = 21,883 records, while 400,001 are needed.
  for (int i = 0; i < kCount; ++i) doc.text += u"<a><b/>";  // each a is unended
  EXPECT_FALSE(ParseDocument(doc));
  EXPECT_EQ(doc.nextFree, 2 * kCount + 1);
  EXPECT_GE(doc.index.Capacity(), doc.nextFree);
  EXPECT_GE(doc.index.BlockCount(), (2 * kCount) / ElementIndex::kBlockSize + 1);
  // Unended elements are closed from the innermost outwards and the first message stays, so the
  // last a is named, at 7 * 199,999 = 1,399,993.
  EXPECT_EQ(Narrow(doc.resultText),
            "Element 'a' at offset " + std::to_string(7 * (kCount - 1)) + " not ended");
  const std::vector<int32_t> order = WalkTree(doc);
  ASSERT_EQ(order.size(), static_cast<size_t>(2 * kCount));
  // Every element ended up at the top, in text order.
  for (int32_t i = 1; i < doc.nextFree; ++i) {
    ASSERT_EQ(doc.index[i].parent, 0);
    // Odd records are the a tags and even ones the b tags, 3 units further on: record 3 starts at
    // 7 * 1 + 0 = 7, record 4 at 7 + 3 = 10.
    ASSERT_EQ(doc.index[i].start, 7 * ((i - 1) / 2) + ((i - 1) % 2) * 3);
  }
}

TEST(ParseDocument, DeepNestingDoesNotOverflowTheStack) {
  constexpr int kDepth = 1000000;
  MarkupDocument doc;
  doc.text.reserve(kDepth * 7 + 4);
  for (int i = 0; i < kDepth; ++i) doc.text += u"<d>";
  doc.text += u"<x/>";
  for (int i = 0; i < kDepth; ++i) doc.text += u"</d>";
  ASSERT_TRUE(ParseDocument(doc));
  ASSERT_EQ(doc.nextFree, kDepth + 2);
  // The d opened last is record kDepth, and x comes right after it. This d spans <d><x/></d>,
  // which is 3 + 4 + 4 = 11 units.
  const ElementRecord& innermost = doc.index[kDepth];
  EXPECT_EQ(innermost.start, 3 * (kDepth - 1));
  EXPECT_EQ(innermost.length, 3 + 4 + 4);
  EXPECT_EQ(doc.index[kDepth + 1].parent, kDepth);
  EXPECT_EQ(doc.index[1].length, static_cast<int32_t>(doc.text.size()));
  for (int32_t i = 2; i <= kDepth; ++i) ASSERT_EQ(doc.index[i].parent, i - 1);

  // The same depth never closed: all of it is lifted to the top in one go.
  doc.text.resize(kDepth * 3);
  EXPECT_FALSE(ParseDocument(doc));
  EXPECT_EQ(Narrow(doc.resultText),
            "Element 'd' at offset " + std::to_string(3 * (kDepth - 1)) + " not ended");
  WalkTree(doc);
}

TEST(ParseDocument, RefusesTagsLongerThanTheirLengthFields) {
  // An end tag of 1,024 characters: refused, so the element stays open until the end.
  MarkupDocument doc;
  // </a, 1,020 blanks and > make 1,024 units, one more than the end tag field holds. The tag
  // starts at 7, behind <r><a>x.
  doc.text = u"<r><a>x</a" + std::u16string(1024 - 4, u' ') + u"></r>";
  EXPECT_FALSE(ParseDocument(doc));
  EXPECT_EQ(Narrow(doc.resultText), "Element end tag at offset 7 too long");
  // a is closed as unended by </r>.
  EXPECT_EQ(Records(doc),
            (std::vector<std::string>{"r 0+" + std::to_string(doc.text.size()) + " 3/4 ^0",
                                      "a 3+3 3/0 ^1"}));
  WalkTree(doc);

  // 1,023 characters still fit.
  doc.text = u"<r><a>x</a" + std::u16string(1023 - 4, u' ') + u"></r>";
  doc.resultText.clear();
  EXPECT_TRUE(ParseDocument(doc));
  EXPECT_EQ(doc.index[2].EndTagLength(), 1023u);

  // A start tag of 4,194,304 characters makes no record; its end tag is then a stray.
  doc.text = u"<r><a b='" + std::u16string(4194304 - 8, u'v') + u"'></a></r>";
  doc.resultText.clear();
  EXPECT_FALSE(ParseDocument(doc));
  EXPECT_EQ(Narrow(doc.resultText), "Element tag at offset 3 too long");
  EXPECT_EQ(doc.nextFree, 2);
  EXPECT_EQ(doc.index[1].length, static_cast<int32_t>(doc.text.size()));

  doc.text = u"<r><a b='" + std::u16string(4194303 - 8, u'v') + u"'></a></r>";
  doc.resultText.clear();
  EXPECT_TRUE(ParseDocument(doc));
  EXPECT_EQ(doc.index[2].StartTagLength(), 4194303u);
}

// --- ElementIndex growth --------------------------------------------------------------

TEST(ElementIndex, GrowsByAtMostOneBlockAndNeverMovesFullBlocks) {
  // Grow's first argument asks for a total capacity; the second asks for one and a half times the
  // next free record. The calls here pass 0 for the one not under test.
  ElementIndex index;
  EXPECT_EQ(index.Capacity(), 0);
  index.Grow(8, 0);
  EXPECT_EQ(index.Capacity(), 8);
  EXPECT_EQ(index.BlockTableCapacity(), 4);
  index.Grow(5, 0);  // already large enough
  EXPECT_EQ(index.Capacity(), 8);
  index[7].start = 77;
  index.Grow(0, 8);  // one and a half times the next free record
  EXPECT_EQ(index.Capacity(), 12);
  EXPECT_EQ(index[7].start, 77);

  // Asked for far more: block 0 is completed and block 1 added, nothing beyond.
  index.Grow(300000, 0);
  EXPECT_EQ(index.Capacity(), 2 * ElementIndex::kBlockSize);
  EXPECT_EQ(index[7].start, 77);
  // Taken once block 0 is full, because a partly filled block may still move as it grows; from
  // here on both addresses must stay.
  const ElementRecord* block0 = index.BlockAddress(0);
  const ElementRecord* block1 = index.BlockAddress(1);
  index[ElementIndex::kBlockSize + 5].start = 65541;

  // Growing within the next block reallocates only that block.
  index.Grow(0, index.Capacity());
  EXPECT_EQ(index.Capacity(), 3 * ElementIndex::kBlockSize);
  EXPECT_EQ(index.BlockAddress(0), block0);
  EXPECT_EQ(index.BlockAddress(1), block1);
  index.Grow(3 * ElementIndex::kBlockSize + 10, 0);
  EXPECT_EQ(index.Capacity(), 3 * ElementIndex::kBlockSize + 10);
  EXPECT_EQ(index.BlockTableCapacity(), 4);
  // This completes block 3 and starts block 4 with a single record. Block 4 is the fifth, more
  // than the table of 4 can hold, so the table grows while the blocks it points to stay in place.
  index.Grow(4 * ElementIndex::kBlockSize + 1, 0);
  EXPECT_EQ(index.Capacity(), 4 * ElementIndex::kBlockSize + 1);
  EXPECT_EQ(index.BlockTableCapacity(), 12);  // 2 x block 4 + 4
  EXPECT_EQ(index.BlockAddress(0), block0);
  EXPECT_EQ(index.BlockAddress(1), block1);
  EXPECT_EQ(index[7].start, 77);
  EXPECT_EQ(index[ElementIndex::kBlockSize + 5].start, 65541);

  ElementIndex moved = std::move(index);
  EXPECT_EQ(index.Capacity(), 0);
  EXPECT_EQ(moved[7].start, 77);
  moved.Release();
  EXPECT_EQ(moved.Capacity(), 0);
  EXPECT_EQ(moved.BlockTableCapacity(), 0);
}

TEST(ElementIndex, SizesTheFirstAllocationFromTheText) {
  MarkupDocument doc;
  // 6,404 units allow 6404 / 64 + 8 = 108 records. The lone element and record 0 need only two of
  // them, so no later growth hides the first size.
  doc.text = std::u16string(6400, u' ') + u"<a/>";
  ParseDocument(doc);
  EXPECT_EQ(doc.index.Capacity(), 6404 / 64 + 8);
}

}  // namespace
}  // namespace q63::xml
