// The entity table's stored form and the decoding of references.
#include "xml/entities.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace q63::xml {
namespace {

// Walks the entries of each bucket, which lie back to back: one character for the length of the
// name, four decimal digits for the code point, then the name, so lt with code 60 is stored as
// 20060lt. Nothing separates the entries; each step relies on the length just read, so a bad
// length stops the test with ASSERT.
TEST(EntityTable, StoresEveryNameInItsBucketInTheFixedForm) {
  int entries = 0;
  std::set<std::u16string> names;
  int duplicated = 0;
  for (int b = 0; b < EntityTable::kBucketCount; ++b) {
    const std::u16string_view bucket = EntityTable::Bucket(b);
    size_t at = 0;
    while (at < bucket.size()) {
      // The length and the four digits must lie within the bucket before they are indexed below.
      ASSERT_GE(bucket.size() - at, 5u);
      const int length = bucket[at] - u'0';
      ASSERT_GE(length, 2);
      ASSERT_LE(length, EntityTable::kMaxNameLength);
      uint32_t code = 0;
      for (int d = 1; d <= 4; ++d) {
        ASSERT_GE(bucket[at + d], u'0');
        ASSERT_LE(bucket[at + d], u'9');
        code = code * 10 + (bucket[at + d] - u'0');
      }
      // Find and FindFolded give 0 for an unknown name, so a stored 0 could not be told from a
      // miss.
      EXPECT_GT(code, 0u);
      const std::u16string name(bucket.substr(at + 5, static_cast<size_t>(length)));
      uint32_t sum = 0;
      for (char16_t c : name) {
        EXPECT_TRUE((c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9')) << static_cast<int>(c);
        sum += c;
      }
      // The sum of its characters decides the bucket of a name: for lt, 108 + 116 = 224, taken
      // modulo kBucketCount.
      EXPECT_EQ(sum % EntityTable::kBucketCount, static_cast<uint32_t>(b));
      // Names are stored in lower case, so the entries for Eacute and eacute both read eacute and
      // the second insert fails.
      if (!names.insert(name).second) ++duplicated;
      ++entries;
      at += 5 + static_cast<size_t>(length);
    }
  }
  EXPECT_EQ(entries, EntityTable::kEntryCount);
  EXPECT_EQ(duplicated, 64);  // the names that HTML writes in two letter cases
  EXPECT_EQ(EntityTable::Bucket(-1), u"");
  EXPECT_EQ(EntityTable::Bucket(EntityTable::kBucketCount), u"");
}

TEST(EntityTable, FindsCodePoints) {
  struct Case {
    std::u16string name;
    uint32_t folded;  // first match of the lower-case name
    uint32_t found;   // the name as written
  };
  const Case cases[] = {
      {u"lt", 60, 60},
      {u"amp", 38, 38},
      {u"apos", 39, 39},
      {u"quot", 34, 34},
      {u"nbsp", 160, 160},
      {u"euro", 8364, 8364},
      {u"diams", 9830, 9830},
      {u"thetasym", 977, 977},
      {u"AMP", 0, 38},
      {u"NbSp", 0, 160},
      {u"bogus", 0, 0},
      {u"", 0, 0},
      {u"ampamp", 0, 0},
      {u"toolongname", 0, 0},
      // Names that differ only in letter case: the stored table finds the capital
      // variant first; the written letter case chooses between them.
      {u"eacute", 201, 233},
      {u"Eacute", 0, 201},
      {u"EACUTE", 0, 201},
      {u"eth", 208, 240},
      {u"ETH", 0, 208},
      {u"Eth", 0, 208},
      {u"aelig", 198, 230},
      {u"AElig", 0, 198},
      {u"Aelig", 0, 198},
      {u"thorn", 222, 254},
      {u"THORN", 0, 222},
      {u"sigma", 931, 963},
      {u"Sigma", 0, 931},
      {u"sigmaf", 962, 962},
      {u"dagger", 8225, 8224},
      {u"Dagger", 0, 8225},
      {u"prime", 8243, 8242},
      {u"Prime", 0, 8243},
      {u"uarr", 8657, 8593},
      {u"uArr", 0, 8657},
      {u"UARR", 0, 8657},
      {u"Uarr", 0, 8593},
      {u"harr", 8660, 8596},
      {u"hArr", 0, 8660},
      {u"scaron", 352, 353},
      {u"Scaron", 0, 352},
      {u"yuml", 376, 255},
      {u"Yuml", 0, 376},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name.begin(), c.name.end()));
    // FindFolded expects lower case and does not fold its argument: amp gives 38, AMP gives 0.
    EXPECT_EQ(EntityTable::FindFolded(c.name), c.folded);
    EXPECT_EQ(EntityTable::Find(c.name), c.found);
  }
}

struct DecodeCase {
  std::u16string in;
  std::u16string out;
};

// The length limit in the cases counts what stands between & and the semicolon, the # included:
// #00000065 has nine characters and decodes, #000000065 has ten and stays. An & that starts no
// complete reference is copied alone and the search goes on right after it, so the second & of two
// can still begin a reference.
TEST(DecodeEntities, ReplacesCompleteReferences) {
  const DecodeCase cases[] = {
      {u"&lt;&#65;&#x42;&AMP;", u"<AB&"},
      {u"a &amp; b", u"a & b"},
      {u"&apos;&quot;&gt;", u"'\">"},
      {u"&#X41;&#x4a;&#x4A;", u"AJJ"},
      {u"&eacute;&Eacute;&EACUTE;", u"\u00e9\u00c9\u00c9"},
      {u"&uarr;&uArr;", u"\u2191\u21d1"},
      {u"&euro;&nbsp;", u"\u20ac\u00a0"},
      // Digits are read as far as they go.
      {u"&#12ab;", u"\u000c"},
      {u"&#x41zz;", u"A"},
      // Above U+FFFF: a surrogate pair.
      {u"&#x1F600;", u"\U0001F600"},
      {u"&#128512;", u"\U0001F600"},
      {u"&#x10FFFF;", u"\U0010FFFF"},
      // Not decodable: left as ordinary text.
      {u"&bogus;", u"&bogus;"},
      {u"&#0;", u"&#0;"},
      {u"&#x;", u"&#x;"},
      {u"&#;", u"&#;"},
      {u"&;", u"&;"},
      {u"&#x110000;", u"&#x110000;"},
      {u"&#1114112;", u"&#1114112;"},
      {u"&#99999999;", u"&#99999999;"},
      {u"&#xFFFFFFF;", u"&#xFFFFFFF;"},
      {u"&abcdefghij;", u"&abcdefghij;"},  // a name of ten characters
      {u"&#000000065;", u"&#000000065;"},  // ten characters
      {u"&#00000065;", u"A"},              // nine characters
      {u"&amp", u"&amp"},
      {u"&amp &lt;", u"&amp <"},
      {u"&&lt;", u"&<"},
      {u"&\u00e9;", u"&\u00e9;"},
      {u"&am\u00e9p;", u"&am\u00e9p;"},
      {u"no references", u"no references"},
      {u"", u""},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(std::string(c.in.begin(), c.in.end()));
    const std::u16string out = DecodeEntities(c.in.data(), static_cast<int32_t>(c.in.size()));
    EXPECT_EQ(out, c.out);
    // Decoding cannot lengthen a text: even a surrogate pair, two units, takes at least the eight
    // characters of &#65536; to write.
    EXPECT_LE(out.size(), c.in.size());
  }
}

TEST(DecodeEntities, SemicolonMustLieWithinTheGivenCharacters) {
  const std::u16string text = u"x&lt;y";
  // Four characters end just before the semicolon at index 4; it is there in memory but must not
  // count.
  EXPECT_EQ(DecodeEntities(text.data(), 4), u"x&lt");
  EXPECT_EQ(DecodeEntities(text.data(), 5), u"x<");
  EXPECT_EQ(DecodeEntities(text.data() + 1, 4), u"<");
  // A null pointer or a negative length gives an empty text.
  EXPECT_EQ(DecodeEntities(nullptr, 3), u"");
  EXPECT_EQ(DecodeEntities(text.data(), -1), u"");
}

TEST(DecodeEntities, KeepsZeroUnitsAndNonAsciiText) {
  std::u16string text = u"a";
  // The zero is appended by itself because a literal assigned to the string would end at it.
  text.push_back(0);
  text += u"\u00e9&lt;\U0001F600";
  std::u16string expected = u"a";
  expected.push_back(0);
  expected += u"\u00e9<\U0001F600";
  EXPECT_EQ(DecodeEntities(text.data(), static_cast<int32_t>(text.size())), expected);
}

}  // namespace
}  // namespace q63::xml
