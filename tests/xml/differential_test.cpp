// ScanNode and ParseDocument take shortcuts for the common shapes of markup; these
// tests hold them to the plain character-by-character rules on many generated texts.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "xml/parser.h"
#include "xml/reference_parse.h"
#include "xml/scanner.h"
#include "xml/scanner_internal.h"

namespace q63::xml {
namespace {

// Pieces that exercise every branch of the scanner and the repairs of the parser.
const std::vector<std::u16string> kPieces = {
    u"<a>",
    u"</a>",
    u"<b>",
    u"</b>",
    u"<a/>",
    u"<a />",
    u"<a b='x'/>",
    u"<a b=x/>",
    u"<a b=\"x>y\">",
    u"<a b \"x>y\">",
    u"<a b==\"1\">",
    u"<a=b>",
    u"</a junk>",
    u"</>",
    u"<1/>",
    u"<!X>",
    u"<!-x>",
    u"<![x>",
    u"<!-- c -->",
    u"<!-->",
    u"<![CDATA[<x>]]>",
    u"<?pi x?>",
    u"<?>",
    u"<!DOCTYPE r [<!ENTITY e 'a>b'>]>",
    u"<!DOCTYPE r>",
    u"text",
    u" ",
    u"\n  ",
    u">",
    u"<",
    u"'",
    u"\"",
    u"=",
    u"/",
    u"&amp;",
    u"<\u00e9>",
    u"</\u00e9>",
    u"<x:y>",
    u"</x:y>",
    u"<_z\t/>",
    u"<![C",
    u"<!--",
    u"<?x",
    u"<!D",
    u"<a b='",
    u"<a b=\"1\" c='2'>",
    u"<a b=\"1\" />",
    u"<a\tb='x'\n/>",
    u"<a b/c=\"1\">",
    u"<a b = \"1\">",
    u"<a b=\"'\" c>",
    u"<a  b=''/ >",
    u"<abcdefghijk>",
    u"</abcdefghijk>",
    u"</abcdefghijx>",
    u"<abcdefgh x='1'>",
    u"</abcdefgh>",
    u"</abcdefgh\t>",
    u"</abcdefg>",
};

std::u16string RandomText(uint32_t& seed, int pieces) {
  std::u16string text;
  for (int i = 0; i < pieces; ++i) {
    seed = seed * 1664525u + 1013904223u;
    text += kPieces[(seed >> 8) % kPieces.size()];
  }
  return text;
}

void ExpectSameNodes(const std::u16string& text) {
  TokenCursor fast(text.c_str()), plain(text.c_str());
  NodeToken a, b;
  for (int guard = 0; guard <= static_cast<int>(text.size()); ++guard) {
    const NodeType ta = ScanNode(fast, a);
    const NodeType tb = internal::ScanNodeReference(plain, b);
    ASSERT_EQ(ta, tb) << "at " << b.start;
    ASSERT_EQ(a.start, b.start);
    ASSERT_EQ(a.length, b.length) << "at " << b.start;
    ASSERT_EQ(a.emptyElement, b.emptyElement) << "at " << b.start;
    ASSERT_EQ(a.text, b.text) << "at " << b.start;
    ASSERT_EQ(fast.next, plain.next);
    if (ta == NodeType::EndTag) {
      ASSERT_EQ(fast.left, plain.left);
      ASSERT_EQ(fast.right, plain.right);
    }
    if (ta == NodeType::End) return;
  }
  FAIL() << "no end";
}

TEST(Differential, ScanNodeFollowsThePlainRules) {
  uint32_t seed = 1;
  for (int round = 0; round < 3000; ++round) {
    const std::u16string text = RandomText(seed, 1 + round % 12);
    SCOPED_TRACE(std::string(text.begin(), text.end()));
    ExpectSameNodes(text);
    if (HasFatalFailure()) return;
  }
}

TEST(Differential, ParseDocumentFollowsThePlainElementPass) {
  uint32_t seed = 7;
  for (int round = 0; round < 3000; ++round) {
    MarkupDocument fast, plain;
    fast.text = plain.text = RandomText(seed, 1 + round % 16);
    fast.resultText = plain.resultText = round % 2 ? u"UTF-8 " : u"";
    const bool ra = ParseDocument(fast);
    const bool rb = testing::ReferenceParse(plain);
    SCOPED_TRACE(std::string(fast.text.begin(), fast.text.end()));
    ASSERT_EQ(ra, rb);
    ASSERT_EQ(testing::CompareParses(fast, plain), "");
  }
}

// Thousands of open elements: repairs that close many of them at once, and nestings
// that go deep again after such a repair, as the plain pass does them.
TEST(Differential, DeepRepairsFollowThePlainElementPass) {
  const auto repeat = [](std::u16string_view piece, int n) {
    std::u16string s;
    for (int i = 0; i < n; ++i) s += piece;
    return s;
  };
  const std::u16string texts[] = {
      // an end tag closes the root over 2,500 unended elements, then nesting resumes
      u"<r>" + repeat(u"<d>", 2500) + u"</r><s>" + repeat(u"<d x='1'>", 3000) +
          repeat(u"</d>", 3000) + u"</s>",
      // a mismatch deep down closes an element 1,500 levels out, the rest stays open
      repeat(u"<a>", 2000) + repeat(u"<b>", 1500) + u"</a><c/>" + repeat(u"</a>", 1000),
      // strays and mismatches at every depth
      repeat(u"<a><b></a></x>", 1500) + repeat(u"</b>", 800),
  };
  for (const std::u16string& text : texts) {
    MarkupDocument fast, plain;
    fast.text = plain.text = text;
    const bool ra = ParseDocument(fast);
    ASSERT_EQ(ra, testing::ReferenceParse(plain));
    ASSERT_EQ(testing::CompareParses(fast, plain), "");
  }
}

}  // namespace
}  // namespace q63::xml
