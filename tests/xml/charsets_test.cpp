// The charset table: its stored form, its content and the code pages behind it.
#include "xml/charsets.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/code_pages.h"

namespace q63::xml {
namespace {

// Every name with its code page, grouped by code page, one group per ";".
constexpr const char* kListing =
    "37 ebcdic-cp-us; 420 x-ebcdic-arabic; 437 437, codepage437, cp437, cspc8, ibm437; 708 "
    "asmo-708; 720 dos-720; 737 ibm737; 775 cp500, ibm775; 850 ibm850; 852 cp852, ibm852; 857 "
    "ibm857; 861 ibm861; 862 dos-862; 866 cp866, ibm866; 869 ibm869; 870 cp870; 875 "
    "x-ebcdic-greekmodern; 1026 cp1026;"
    "874 dos-874, iso-8859-11, tis-620, windows-874;"
    "932 csshiftjis, cswindows31j, ms_kanji, shift-jis, shift_jis, x-ms-cp932, x-sjis; 936 "
    "chinese, cn-gb, csgb2312, csgb231280, csiso58gb231280, gb2312, gb2312-80, gb231280, "
    "gb_2312-80, gbk, iso-ir-58; 949 csksc56011987, euc-kr, iso-ir-149, korean, ks_c_5601, "
    "ks_c_5601-1987, ks_c_5601-1989, ks_c_5601_1987, ksc5601, ksc_5601; 950 big5, cn-big5, csbig5, "
    "x-x-big5; 1361 johab; 20000 x-chinese-cns; 20002 x-chinese-eten; 50220 iso-2022-jp; 50221 "
    "_iso-2022-jp, csiso2022jp; 50222 _iso-2022-jp$sio; 50225 csiso2022kr, iso-2022-kr; 51932 "
    "cseucpkdfmtjapanese, euc-jp, extended_unix_code_packed_format_for_japanese, x-euc, x-euc-jp; "
    "51936 euc-cn, x-euc-cn; 51949 cseuckr; 52936 hz-gb-2312;"
    "1140 x-ebcdic-cp-us-euro; 1142 x-ebcdic-denmarknorway-euro; 1143 x-ebcdic-finlandsweden-euro, "
    "x-ebcdic-france, x-ebcdic-germany-euro; 1144 x-ebcdic-italy-euro; 1145 x-ebcdic-spain-euro; "
    "1146 x-ebcdic-uk-euro; 1147 x-ebcdic-france-euro; 1148 x-ebcdic-international-euro; 1149 "
    "x-ebcdic-icelandic-euro; 20273 x-ebcdic-germany; 20277 x-ebcdic-denmarknorway; 20278 "
    "x-ebcdic-finlandsweden; 20280 x-ebcdic-italy; 20284 x-ebcdic-spain; 20285 x-ebcdic-uk; 20290 "
    "x-ebcdic-japanesekatakana; 20423 x-ebcdic-greek; 20424 x-ebcdic-hebrew; 20833 "
    "x-ebcdic-koreanextended; 20838 x-ebcdic-thai; 20873 x-ebcdic-icelandic; 20880 "
    "x-ebcdic-cyrillicrussian; 20905 x-ebcdic-turkish; 21025 x-ebcdic-cyrillicserbianbulgarian; "
    "50930 x-ebcdic-japaneseandkana; 50933 x-ebcdic-japaneseanduscanada, "
    "x-ebcdic-koreanandkoreanextended; 50935 x-ebcdic-simplifiedchinese; 50937 "
    "x-ebcdic-traditionalchinese; 50939 x-ebcdic-japaneseandjapaneselatin;"
    "1250 windows-1250, x-cp1250; 1251 windows-1251, x-cp1251; 1252 iso-ir-6, us, windows-1252, "
    "x-ansi; 1253 windows-1253; 1254 windows-1254; 1255 iso_8859-8-i, windows-1255; 1256 cp1256, "
    "windows-1256; 1257 windows-1257; 1258 windows-1258;"
    "10000 macintosh; 10001 x-mac-japanese; 10002 x-mac-chinesetrad; 10003 x-mac-korean; 10004 "
    "x-mac-arabic; 10005 x-mac-hebrew; 10006 x-mac-greek; 10007 x-mac-cyrillic; 10008 "
    "x-mac-chinesesimp; 10029 x-mac-ce; 10079 x-mac-icelandic; 10081 x-mac-turkish;"
    "20105 x-ia5; 20106 x-ia5-german; 20107 x-ia5-swedish; 20108 x-ia5-norwegian; 20127 "
    "ansi_x3.4-1968, ansi_x3.4-1986, ascii, cp367, csascii, ibm367, iso-ir-6us, iso646-us, "
    "iso_646.irv:1991, us-ascii; 29001 x-europa;"
    "20866 cskoi8r, koi, koi8, koi8-r, koi8r; 21866 koi8-ru, koi8-u;"
    "28591 cp819, ibm819, iso-8859-1, iso-ir-100, iso8859-1, iso_8859-1, iso_8859-1:1987, l1, "
    "latin1; 28592 csisolatin2, iso-8859-2, iso-ir-101, iso8859-2, iso_8859-2, iso_8859-2:1987, "
    "l2, latin2; 28593 csiso, iso-8859-3, iso-ir-109, iso_8859-3, iso_8859-3:1988, l3, latin3; "
    "28594 csisolatin4, iso-8859-4, iso-ir-110, iso_8859-4, iso_8859-4:1988, l4, latin4; 28595 "
    "csisolatin5, csisolatincyrillic, cyrillic, iso-8859-5, iso-ir-144, iso_8859-5, "
    "iso_8859-5:1988, l5; 28596 arabic, csisolatinarabic, ecma-114, iso-8859-6, iso-ir-127, "
    "iso_8859-6, iso_8859-6:1987; 28597 csisolatingreek, ecma-118, elot_928, greek, greek8, "
    "iso-8859-7, iso-ir-126, iso_8859-7, iso_8859-7:1987; 28598 csisolatinhebrew, hebrew, "
    "iso-8859-8, iso-ir-138, iso_8859-8, iso_8859-8:1988, visual; 28599 iso-8859-9, iso-ir-148, "
    "iso_8859-9, iso_8859-9:1989, latin5; 28605 iso-8859-15, iso_8859-15, l9, latin9; 38598 "
    "iso-8859-8-i, logical;"
    "57002 x-iscii-de; 57003 x-iscii-be; 57004 x-iscii-ta; 57005 x-iscii-te; 57006 x-iscii-as; "
    "57007 x-iscii-or; 57008 x-iscii-ka; 57009 x-iscii-ma; 57010 x-iscii-gu; 57011 x-iscii-pa;"
    "1200 unicode, utf-16; 1201 unicodefffe; 65000 csunicode11utf7, unicode-1-1-utf-7, utf-7, "
    "x-unicode-2-0-utf-7; 65001 unicode-1-1-utf-8, unicode-2-0-utf-8, utf-8, x-unicode-2-0-utf-8;";

// Turns kListing into one pair per name. In "437 437, codepage437" the first number is read as the
// code page, and the second 437 is already a name.
std::vector<std::pair<std::string, int32_t>> ListedNames() {
  std::vector<std::pair<std::string, int32_t>> names;
  std::stringstream groups(kListing);
  std::string group;
  while (std::getline(groups, group, ';')) {
    std::stringstream words(group);
    int32_t codePage = 0;
    // A group that does not begin with a number adds nothing.
    if (!(words >> codePage)) continue;
    // Blanks before a name are dropped, also where the listing's string pieces join, but blanks
    // after it would become part of the name. Commas and semicolons cannot occur in a name.
    std::string name;
    while (std::getline(words >> std::ws, name, ',')) names.emplace_back(name, codePage);
  }
  return names;
}

// Widens byte by byte, which is right for ASCII only; the listed names are all ASCII.
std::u16string Wide(std::string_view s) {
  return std::u16string(s.begin(), s.end());
}

// Keeps the bucket an entry was found in, so that the test can compare it with the one its name
// hashes to.
struct StoredEntry {
  int bucket;
  std::string name;
  int32_t codePage;
};

// Unpacks each bucket's string into its entries without using the lookup code, so the stored form
// is checked independently of LookupCharset.
std::vector<StoredEntry> StoredEntries() {
  std::vector<StoredEntry> entries;
  for (int bucket = 0; bucket < kCharsetBuckets; ++bucket) {
    std::string chain = CharsetTable[bucket];
    size_t at = 0;
    while (at < chain.size()) {
      // A record is two characters of name length, five of code page, then the name, with no
      // separator. "1028591iso-8859-1" gives length 10 and code page 28591; the name starts at
      // offset 7 and the next record at 17.
      const int length = std::stoi(chain.substr(at, 2));
      const int32_t codePage = std::stoi(chain.substr(at + 2, 5));
      entries.push_back({bucket, chain.substr(at + 7, static_cast<size_t>(length)), codePage});
      // Moves on by at least 7, so the walk ends even for a zero length. A wrong length would
      // misalign every later record of the chain.
      at += 7 + static_cast<size_t>(length);
    }
  }
  return entries;
}

TEST(CharsetTableTest, StoredAsHashedChains) {
  const std::vector<StoredEntry> entries = StoredEntries();
  // The total catches records lost or gained by a misread chain, which the checks per entry could
  // miss.
  EXPECT_EQ(entries.size(), 254u);
  std::set<std::string> names;
  std::set<int32_t> codePages;
  for (const StoredEntry& e : entries) {
    // The hash is the sum of the name's bytes modulo the bucket count: "l1" adds 108 + 49 = 157.
    // Names with the same letters in another order share a bucket.
    int sum = 0;
    for (char c : e.name) {
      sum += static_cast<unsigned char>(c);
      // Case changes the sum ('A' adds 65, 'a' adds 97), so names must be stored in one case to be
      // found under one hash.
      EXPECT_FALSE(c >= 'A' && c <= 'Z') << e.name;
    }
    EXPECT_EQ(sum % kCharsetBuckets, e.bucket) << e.name;
    // insert() reports false for a name seen before, in whichever bucket it turns up.
    EXPECT_TRUE(names.insert(e.name).second) << "twice: " << e.name;
    codePages.insert(e.codePage);
  }
  // Far fewer than the names, as many are aliases of one code page.
  EXPECT_EQ(codePages.size(), 116u);
}

TEST(CharsetTableTest, HoldsExactlyTheListedNames) {
  const auto listed = ListedNames();
  // The table test above finds 254 different stored names. With as many listed and each one found
  // below, the table has no room for a name that is not listed.
  EXPECT_EQ(listed.size(), 254u);
  std::map<std::string, int32_t> stored;
  for (const StoredEntry& e : StoredEntries()) stored[e.name] = e.codePage;
  for (const auto& [name, codePage] : listed) {
    // Goes through the real lookup with the name in its stored lower-case form; the next check
    // compares the unpacked table itself.
    EXPECT_EQ(LookupCharset(Wide(name)), codePage) << name;
    // Indexing the map with a missing name yields 0, which is no listed code page, so an absent
    // name fails here too.
    EXPECT_EQ(stored[name], codePage) << name;
  }
}

TEST(CodePageFromCharsetTest, Names) {
  struct Case {
    std::u16string_view name;
    int32_t codePage;
  };
  // An empty name gives 0, while an unknown one gives -1. Capitals do not matter for table names,
  // but surrounding blanks are not trimmed. The UTF-32 names are not in the listing: they match by
  // prefix, so whatever follows, even a byte order, gives 65005.
  const Case cases[] = {
      {u"", 0},
      {u"UTF-8", 65001},
      {u"utf-8", 65001},
      {u"ISO-8859-1", 28591},
      {u"Shift_JIS", 932},
      {u"Windows-1252", 1252},
      {u"UTF-32", 65005},
      {u"UTF-32BE", 65005},
      {u"UTF-32LE", 65005},
      {u"UTF-32anything", 65005},
      {u"utf-32", -1},  // the prefix test is case-sensitive
      {u"utf8", -1},
      {u"UTF-16LE", -1},  // the marks' names are not in the table
      {u"utf-16", 1200},
      {u"unicodeFFFE", 1201},
      {u"latin\u00E9", -1},
      {u"  utf-8", -1},
  };
  for (const Case& c : cases) {
    // Narrowing the name serves only the failure message; a character outside ASCII may be garbled
    // there without affecting the comparison.
    EXPECT_EQ(CodePageFromCharset(c.name), c.codePage) << std::string(c.name.begin(), c.name.end());
  }
  EXPECT_EQ(CodePageFromCharset(std::u16string(99, u'x')), -1);
  // 5 + 95 = 100 characters.
  std::u16string padded = u"utf-8" + std::u16string(95, u' ');
  EXPECT_EQ(CodePageFromCharset(padded), -1);  // 100 characters: not even looked up
}

// Every code page of the table converts, except those the platform lacks, which give
// nothing (as a code page the desktop lacks does).
TEST(CharsetTableTest, CodePagesTheConversionKnows) {
  // These 21 of the table's 116 code pages are expected to give 0, which leaves 95 that must
  // convert. A code page newly supported by the platform layer has to be taken out of this set.
  const std::set<int32_t> refused = {1200,  1201,  10001, 10002, 10003, 10005, 10008,
                                     20000, 20002, 20833, 29001, 57002, 57003, 57004,
                                     57005, 57006, 57007, 57008, 57009, 57010, 57011};
  auto pages = platform::MakeSystemCodePages(1252);
  // The bytes are "ABC" in ASCII-based code pages and other characters in the EBCDIC ones. Only
  // the count is compared, so the same three bytes serve for both.
  const std::vector<uint8_t> bytes = {0x41, 0x42, 0x43};
  std::set<int32_t> seen;
  for (const StoredEntry& e : StoredEntries()) {
    // Aliases share a code page, so each page is tried once.
    if (!seen.insert(e.codePage).second) continue;
    // The output is empty, so the call only reports the length the text would need: 3 units for
    // the three bytes, or 0 for a refused code page.
    const int n = pages->MultiByteToWideChar(static_cast<uint32_t>(e.codePage), 0, bytes, {});
    if (refused.count(e.codePage) != 0) {
      EXPECT_EQ(n, 0) << e.codePage;
    } else {
      EXPECT_EQ(n, 3) << e.codePage;
    }
  }
}

}  // namespace
}  // namespace q63::xml
