/*
 * Turns the charset name a document declares into the code page number its bytes are converted
 * with, using a read-only table of packed strings searched by hash. CodePageFromCharset settles
 * the special cases first, folds what remains to lower case in a stack buffer and passes it to
 * LookupCharset, which walks one bucket's chain with Digits. The table, the hash and the folding
 * depend on each other: a name stored in upper case or under the wrong bucket would not be found.
 * Nothing is allocated or kept between calls, so the decoder can ask again for the same name
 * whenever it needs the answer.
 */
#include "xml/charsets.h"

#include <array>

namespace q63::xml {

// clang-format off
const char* const CharsetTable[kCharsetBuckets] = {
    "2701148x-ebcdic-international-euro1028599iso_8859-9",  // 0
    "1420284x-ebcdic-spain0828596ecma-114",  // 1
    "0751949cseuckr1420127ansi_x3.4-19681420127ansi_x3.4-1986",  // 2
    "",  // 3
    "1410001x-mac-japanese",  // 4
    "0500936cn-gb0828597ecma-118",  // 5
    "0600932x-sjis",  // 6
    "0228591l1",  // 7
    "03004374370300936gbk0228592l2",  // 8
    "1420280x-ebcdic-italy0228593l3",  // 9
    "2701142x-ebcdic-denmarknorway-euro0228594l40628596arabic",  // 10
    "0228595l5",  // 11
    "",  // 12
    "0900932shift-jis0700950cn-big5",  // 13
    "",  // 14
    "0800936csgb23120228605l9",  // 15
    "",  // 16
    "",  // 17
    "0920127iso646-us",  // 18
    "0600850ibm850",  // 19
    "0600437ibm4370800949ksc_5601",  // 20
    "0600852ibm8520600861ibm861",  // 21
    "0620127ibm367",  // 22
    "0600737ibm7371420002x-chinese-eten0320866koi",  // 23
    "1601146x-ebcdic-uk-euro1410007x-mac-cyrillic1320107x-ia5-swedish0628591ibm819",  // 24
    "0600775ibm775",  // 25
    "0600857ibm8570600866ibm8662750937x-ebcdic-traditionalchinese1020127iso-ir-6us",  // 26
    "1710002x-mac-chinesetrad",  // 27
    "",  // 28
    "0600869ibm869",  // 29
    "",  // 30
    "0500437cspc8",  // 31
    "1000932csshiftjis1250221_iso-2022-jp0551932x-euc",  // 32
    "2000875x-ebcdic-greekmodern3350939x-ebcdic-japaneseandjapaneselatin0601200utf-16",  // 33
    "1320838x-ebcdic-thai",  // 34
    "1028591iso-ir-100",  // 35
    "0800708asmo-7081028592iso-ir-1011028594iso-ir-110",  // 36
    "0628598hebrew",  // 37
    "1057003x-iscii-be",  // 38
    "1901145x-ebcdic-spain-euro1620127iso_646.irv:1991",  // 39
    "0600949korean1057002x-iscii-de",  // 40
    "1710008x-mac-chinesesimp1628596csisolatinarabic",  // 41
    "",  // 42
    "0520866koi8r1028595iso-ir-1441028597iso-ir-1261057008x-iscii-ka",  // 43
    "2420880x-ebcdic-cyrillicrussian1028593iso-ir-1091028596iso-ir-127",  // 44
    "1000936gb_2312-801128605iso_8859-151057009x-iscii-ma",  // 45
    "1028598iso-ir-138",  // 46
    "1901144x-ebcdic-italy-euro0928591iso8859-11028599iso-ir-148",  // 47
    "1000949iso-ir-1490820127us-ascii0928592iso8859-21057011x-iscii-pa",  // 48
    "1220106x-ia5-german",  // 49
    "",  // 50
    "2320833x-ebcdic-koreanextended1057006x-iscii-as",  // 51
    "1057004x-iscii-ta",  // 52
    "1000932x-ms-cp932",  // 53
    "",  // 54
    "0800936gb2312800721866koi8-ru",  // 55
    "1300949csksc560119871057005x-iscii-te",  // 56
    "",  // 57
    "",  // 58
    "0400950big52650935x-ebcdic-simplifiedchinese1057010x-iscii-gu",  // 59
    "0500775cp5003321025x-ebcdic-cyrillicserbianbulgarian0628598visual",  // 60
    "1150221csiso2022jp1765000unicode-1-1-utf-7",  // 61
    "1765001unicode-1-1-utf-81765001unicode-2-0-utf-8",  // 62
    "0900932shift_jis4551932extended_unix_code_packed_format_for_japanese",  // 63
    "1150225csiso2022kr1057007x-iscii-or",  // 64
    "",  // 65
    "0501361johab1951932cseucpkdfmtjapanese0910000macintosh",  // 66
    "1620273x-ebcdic-germany0829001x-europa",  // 67
    "1628598csisolatinhebrew",  // 68
    "0500437cp4371320000x-chinese-cns",  // 69
    "0500852cp8520500870cp870",  // 70
    "0520127ascii0520127cp367",  // 71
    "1500420x-ebcdic-arabic",  // 72
    "0528591cp819",  // 73
    "0700720dos-720",  // 74
    "0500866cp8660700949ksc56011210004x-mac-arabic",  // 75
    "0528597greek1965000x-unicode-2-0-utf-7",  // 76
    "1400949ks_c_5601-19871965001x-unicode-2-0-utf-8",  // 77
    "",  // 78
    "1400949ks_c_5601-19892520290x-ebcdic-japanesekatakana0420866koi8",  // 79
    "",  // 80
    "0700862dos-8621128592csisolatin2",  // 81
    "1100437codepage4370201252us",  // 82
    "0700874tis-6201128594csisolatin4",  // 83
    "0700874dos-8741128595csisolatin5",  // 84
    "1200037ebcdic-cp-us1501143x-ebcdic-france1520108x-ia5-norwegian",  // 85
    "1820873x-ebcdic-icelandic",  // 86
    "1100874windows-8741150220iso-2022-jp",  // 87
    "0620866koi8-r",  // 88
    "0800950x-x-big51510079x-mac-icelandic",  // 89
    "1150225iso-2022-kr2220278x-ebcdic-finlandsweden1620905x-ebcdic-turkish2850933x-ebcdic-japaneseanduscanada",  // 90
    "0621866koi8-u",  // 91
    "1028591iso-8859-1",  // 92
    "1310081x-mac-turkish1028592iso-8859-2",  // 93
    "0800932ms_kanji0801252iso-ir-61028593iso-8859-30828597elot_928",  // 94
    "0528593csiso1028594iso-8859-41565000csunicode11utf7",  // 95
    "1028595iso-8859-5",  // 96
    "1028596iso-8859-6",  // 97
    "3250933x-ebcdic-koreanandkoreanextended1028597iso-8859-7",  // 98
    "1650222_iso-2022-jp$sio1520424x-ebcdic-hebrew1028598iso-8859-81238598iso-8859-8-i",  // 99
    "0900936gb2312-801028599iso-8859-91101201unicodefffe",  // 100
    "0600936gb2312",  // 101
    "1210005x-mac-hebrew",  // 102
    "",  // 103
    "",  // 104
    "2101143x-ebcdic-germany-euro1210003x-mac-korean",  // 105
    "",  // 106
    "0720866cskoi8r1528597csisolatingreek",  // 107
    "",  // 108
    "1500936csiso58gb2312800828595cyrillic",  // 109
    "",  // 110
    "",  // 111
    "0601026cp1026",  // 112
    "",  // 113
    "",  // 114
    "0900949ks_c_56010810029x-mac-ce",  // 115
    "",  // 116
    "1052936hz-gb-23120601256cp12561528591iso_8859-1:1987",  // 117
    "1528592iso_8859-2:1987",  // 118
    "1000936csgb2312802450930x-ebcdic-japaneseandkana",  // 119
    "0520105x-ia51528593iso_8859-3:1988",  // 120
    "0651936euc-cn1528594iso_8859-4:1988",  // 121
    "2220277x-ebcdic-denmarknorway1528595iso_8859-5:19881528596iso_8859-6:1987",  // 122
    "0600950csbig52001147x-ebcdic-france-euro1528597iso_8859-7:1987",  // 123
    "2301149x-ebcdic-icelandic-euro1201250windows-1250",  // 124
    "1201251windows-12511528598iso_8859-8:1988",  // 125
    "0801250x-cp12501201252windows-1252",  // 126
    "1400949ks_c_5601_19870801251x-cp12511201253windows-12531528599iso_8859-9:1989",  // 127
    "2701143x-ebcdic-finlandsweden-euro1201254windows-1254",  // 128
    "1201255windows-1255",  // 129
    "0651932euc-jp1201256windows-1256",  // 130
    "1201257windows-12570738598logical",  // 131
    "1201258windows-12580628597greek8",  // 132
    "0600949euc-kr",  // 133
    "",  // 134
    "0700936chinese0720127csascii0628591latin10565000utf-7",  // 135
    "0851936x-euc-cn1120285x-ebcdic-uk0628592latin20565001utf-8",  // 136
    "0628593latin3",  // 137
    "1901140x-ebcdic-cp-us-euro1420423x-ebcdic-greek0628594latin4",  // 138
    "0628599latin5",  // 139
    "1828595csisolatincyrillic",  // 140
    "1100874iso-8859-111110006x-mac-greek",  // 141
    "0601252x-ansi1028591iso_8859-1",  // 142
    "1028592iso_8859-20628605latin90701200unicode",  // 143
    "1028593iso_8859-3",  // 144
    "0851932x-euc-jp1028594iso_8859-41128605iso-8859-15",  // 145
    "1028595iso_8859-5",  // 146
    "1028596iso_8859-6",  // 147
    "1028597iso_8859-7",  // 148
    "1200932cswindows31j0900936iso-ir-581201255iso_8859-8-i1028598iso_8859-8",  // 149
};
// clang-format on

namespace {

// Reads exactly count characters as a decimal number, without checking that they are digits, so
// the table's fields must be well formed. The fields have fixed widths because nothing separates
// them; at most five digits are asked for, which cannot overflow. For "28591" value goes 2, 28,
// 285, 2859, 28591.
int32_t Digits(const char* p, int count) {
  int32_t value = 0;
  for (int i = 0; i < count; ++i) value = value * 10 + (p[i] - '0');
  return value;
}

}  // namespace

// Expects a name already folded, since both the hash and the comparison use the characters as
// given. For "l2" the sum is 108 + 50 = 158, and 158 % 150 selects bucket 8. An empty name hashes
// to bucket 0, matches no entry there and gives kCodePageUnknown.
int32_t LookupCharset(std::u16string_view name) {
  // Unsigned, so the remainder stays within 0 to 149 and the table index is in range whatever the
  // name holds.
  uint32_t sum = 0;
  for (char16_t ch : name) sum += ch;
  // The loop header has no step of its own; the last statement of the body moves to the next
  // entry. An empty bucket ends the loop before any digits are read.
  for (const char* entry = CharsetTable[sum % kCharsetBuckets]; *entry != '\0';) {
    const int32_t length = Digits(entry, 2);
    const int32_t codePage = Digits(entry + 2, 5);
    // Two digits of length and five of code page come before the name, hence 7.
    const char* entryName = entry + 7;
    // Equal length is required first, so a name that is only the beginning of a longer entry
    // cannot match, and the comparison below cannot run past this entry into the next one's
    // digits.
    if (static_cast<size_t>(length) == name.size()) {
      size_t i = 0;
      while (i < name.size() && name[i] == static_cast<unsigned char>(entryName[i])) ++i;
      // The whole name was compared without a difference. A 16-bit character above 0xFF can equal
      // no table byte, so names holding one always fail here.
      if (i == name.size()) return codePage;
    }
    // Names have no terminator, so the stored length alone finds the next entry. In bucket 8,
    // "437" starts at offset 7 and the next entry at 7 + 3 = 10, then "gbk" leads to offset 20,
    // where "l2" gives 28592. A wrong length in the table would make every later entry of that
    // chain misread.
    entry = entryName + length;
  }
  return kCodePageUnknown;
}

// The order of the tests matters: the empty name and the UTF-32 prefix are answered before the
// length limit and the table. An unknown name is reported as -1 here, and ConvertToWide then falls
// back to the ANSI code page.
int32_t CodePageFromCharset(std::u16string_view name) {
  if (name.empty()) return kCodePageAnsi;
  // Tested before folding, so the match is case-sensitive: "UTF-32LE" gives 65005, while "utf-32"
  // goes on to the table, which has no such name, and gives -1. A name shorter than six characters
  // is simply compared whole.
  if (name.substr(0, 6) == u"UTF-32") return kCodePageUtf32;
  // Keeps the copy below inside its 100 elements. No match is lost, because a two-digit length
  // cannot describe a name longer than 99.
  if (name.size() >= 100) return kCodePageUnknown;
  std::array<char16_t, 100> folded{};
  for (size_t i = 0; i < name.size(); ++i) {
    const char16_t ch = name[i];
    // Only A-Z change, independent of any locale. "UTF-8" becomes "utf-8", whose sum 436 selects
    // bucket 136 and finds 65001; unfolded, its sum 340 would select bucket 40.
    folded[i] = (ch >= u'A' && ch <= u'Z') ? static_cast<char16_t>(ch + 32) : ch;
  }
  // The view carries the original length, so the unused zeros at the end of the buffer enter
  // neither the hash nor the comparison.
  return LookupCharset(std::u16string_view(folded.data(), name.size()));
}

}  // namespace q63::xml
