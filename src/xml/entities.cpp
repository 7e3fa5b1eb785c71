// The named character entities of HTML 4.01 plus apos, stored as a fixed hash table
// of 130 buckets that is built at compile time, and the decoding of references.
#include "xml/entities.h"

#include <array>
#include <bit>

namespace q63::xml {
namespace {

// Turns character references in text into UTF-16 characters. A compile-time pass packs the source
// list of names into one character array, bucket by bucket, with side arrays that give each
// bucket's start and remember where the capitals were. DecodeEntities copies plain runs, cuts out
// the name after each "&" and gets its value from ReferenceValue, which computes numeric
// references itself and passes other names to EntityTable::Find. Lookups fold the name, hash it,
// walk one bucket and use the capital masks to choose between names that differ only in case. The
// value 0 means "not found" throughout, and the table is constant, so lookups share no changing
// state.
struct NamedEntity {
  std::u16string_view name;  // as HTML writes it
  // Must stay at or below 9999, because the stored form has exactly four decimal digits for it;
  // the largest here is 9830.
  uint16_t codePoint;
};

// Every name of HTML 4.01 and apos, by code point.
constexpr NamedEntity kNamedEntities[] = {
    {u"quot", 34},     {u"amp", 38},      {u"apos", 39},      {u"lt", 60},        {u"gt", 62},
    {u"nbsp", 160},    {u"iexcl", 161},   {u"cent", 162},     {u"pound", 163},    {u"curren", 164},
    {u"yen", 165},     {u"brvbar", 166},  {u"sect", 167},     {u"uml", 168},      {u"copy", 169},
    {u"ordf", 170},    {u"laquo", 171},   {u"not", 172},      {u"shy", 173},      {u"reg", 174},
    {u"macr", 175},    {u"deg", 176},     {u"plusmn", 177},   {u"sup2", 178},     {u"sup3", 179},
    {u"acute", 180},   {u"micro", 181},   {u"para", 182},     {u"middot", 183},   {u"cedil", 184},
    {u"sup1", 185},    {u"ordm", 186},    {u"raquo", 187},    {u"frac14", 188},   {u"frac12", 189},
    {u"frac34", 190},  {u"iquest", 191},  {u"Agrave", 192},   {u"Aacute", 193},   {u"Acirc", 194},
    {u"Atilde", 195},  {u"Auml", 196},    {u"Aring", 197},    {u"AElig", 198},    {u"Ccedil", 199},
    {u"Egrave", 200},  {u"Eacute", 201},  {u"Ecirc", 202},    {u"Euml", 203},     {u"Igrave", 204},
    {u"Iacute", 205},  {u"Icirc", 206},   {u"Iuml", 207},     {u"ETH", 208},      {u"Ntilde", 209},
    {u"Ograve", 210},  {u"Oacute", 211},  {u"Ocirc", 212},    {u"Otilde", 213},   {u"Ouml", 214},
    {u"times", 215},   {u"Oslash", 216},  {u"Ugrave", 217},   {u"Uacute", 218},   {u"Ucirc", 219},
    {u"Uuml", 220},    {u"Yacute", 221},  {u"THORN", 222},    {u"szlig", 223},    {u"agrave", 224},
    {u"aacute", 225},  {u"acirc", 226},   {u"atilde", 227},   {u"auml", 228},     {u"aring", 229},
    {u"aelig", 230},   {u"ccedil", 231},  {u"egrave", 232},   {u"eacute", 233},   {u"ecirc", 234},
    {u"euml", 235},    {u"igrave", 236},  {u"iacute", 237},   {u"icirc", 238},    {u"iuml", 239},
    {u"eth", 240},     {u"ntilde", 241},  {u"ograve", 242},   {u"oacute", 243},   {u"ocirc", 244},
    {u"otilde", 245},  {u"ouml", 246},    {u"divide", 247},   {u"oslash", 248},   {u"ugrave", 249},
    {u"uacute", 250},  {u"ucirc", 251},   {u"uuml", 252},     {u"yacute", 253},   {u"thorn", 254},
    {u"yuml", 255},    {u"OElig", 338},   {u"oelig", 339},    {u"Scaron", 352},   {u"scaron", 353},
    {u"Yuml", 376},    {u"fnof", 402},    {u"circ", 710},     {u"tilde", 732},    {u"Alpha", 913},
    {u"Beta", 914},    {u"Gamma", 915},   {u"Delta", 916},    {u"Epsilon", 917},  {u"Zeta", 918},
    {u"Eta", 919},     {u"Theta", 920},   {u"Iota", 921},     {u"Kappa", 922},    {u"Lambda", 923},
    {u"Mu", 924},      {u"Nu", 925},      {u"Xi", 926},       {u"Omicron", 927},  {u"Pi", 928},
    {u"Rho", 929},     {u"Sigma", 931},   {u"Tau", 932},      {u"Upsilon", 933},  {u"Phi", 934},
    {u"Chi", 935},     {u"Psi", 936},     {u"Omega", 937},    {u"alpha", 945},    {u"beta", 946},
    {u"gamma", 947},   {u"delta", 948},   {u"epsilon", 949},  {u"zeta", 950},     {u"eta", 951},
    {u"theta", 952},   {u"iota", 953},    {u"kappa", 954},    {u"lambda", 955},   {u"mu", 956},
    {u"nu", 957},      {u"xi", 958},      {u"omicron", 959},  {u"pi", 960},       {u"rho", 961},
    {u"sigmaf", 962},  {u"sigma", 963},   {u"tau", 964},      {u"upsilon", 965},  {u"phi", 966},
    {u"chi", 967},     {u"psi", 968},     {u"omega", 969},    {u"thetasym", 977}, {u"upsih", 978},
    {u"piv", 982},     {u"ensp", 8194},   {u"emsp", 8195},    {u"thinsp", 8201},  {u"zwnj", 8204},
    {u"zwj", 8205},    {u"lrm", 8206},    {u"rlm", 8207},     {u"ndash", 8211},   {u"mdash", 8212},
    {u"lsquo", 8216},  {u"rsquo", 8217},  {u"sbquo", 8218},   {u"ldquo", 8220},   {u"rdquo", 8221},
    {u"bdquo", 8222},  {u"dagger", 8224}, {u"Dagger", 8225},  {u"bull", 8226},    {u"hellip", 8230},
    {u"permil", 8240}, {u"prime", 8242},  {u"Prime", 8243},   {u"lsaquo", 8249},  {u"rsaquo", 8250},
    {u"oline", 8254},  {u"frasl", 8260},  {u"euro", 8364},    {u"image", 8465},   {u"weierp", 8472},
    {u"real", 8476},   {u"trade", 8482},  {u"alefsym", 8501}, {u"larr", 8592},    {u"uarr", 8593},
    {u"rarr", 8594},   {u"darr", 8595},   {u"harr", 8596},    {u"crarr", 8629},   {u"lArr", 8656},
    {u"uArr", 8657},   {u"rArr", 8658},   {u"dArr", 8659},    {u"hArr", 8660},    {u"forall", 8704},
    {u"part", 8706},   {u"exist", 8707},  {u"empty", 8709},   {u"nabla", 8711},   {u"isin", 8712},
    {u"notin", 8713},  {u"ni", 8715},     {u"prod", 8719},    {u"sum", 8721},     {u"minus", 8722},
    {u"lowast", 8727}, {u"radic", 8730},  {u"prop", 8733},    {u"infin", 8734},   {u"ang", 8736},
    {u"and", 8743},    {u"or", 8744},     {u"cap", 8745},     {u"cup", 8746},     {u"int", 8747},
    {u"there4", 8756}, {u"sim", 8764},    {u"cong", 8773},    {u"asymp", 8776},   {u"ne", 8800},
    {u"equiv", 8801},  {u"le", 8804},     {u"ge", 8805},      {u"sub", 8834},     {u"sup", 8835},
    {u"nsub", 8836},   {u"sube", 8838},   {u"supe", 8839},    {u"oplus", 8853},   {u"otimes", 8855},
    {u"perp", 8869},   {u"sdot", 8901},   {u"lceil", 8968},   {u"rceil", 8969},   {u"lfloor", 8970},
    {u"rfloor", 8971}, {u"lang", 9001},   {u"rang", 9002},    {u"loz", 9674},     {u"spades", 9824},
    {u"clubs", 9827},  {u"hearts", 9829}, {u"diams", 9830},
};
// kEntryCount sizes capitalMask, and BuildTable fills one mask per row of this list, so a row
// added or removed here needs the constant changed with it.
static_assert(std::size(kNamedEntities) == EntityTable::kEntryCount);

// Only A to Z change; any other character, accented letters included, comes back as it is and so
// can match only itself.
constexpr char16_t FoldAscii(char16_t c) {
  return (c >= u'A' && c <= u'Z') ? c + 32 : c;
}
constexpr bool IsUpperAscii(char16_t c) {
  return c >= u'A' && c <= u'Z';
}

// The name must already be folded: BuildTable sums folded characters, so a capital would lead to
// another bucket. For "lt" the sum is 108 + 116 = 224, and 224 % 130 gives bucket 94.
constexpr int BucketOf(std::u16string_view lowerCaseName) {
  uint32_t sum = 0;
  for (char16_t c : lowerCaseName) sum += c;
  return static_cast<int>(sum % EntityTable::kBucketCount);
}

// Each entry takes one length digit, four code point digits and its name, hence the 5. BuildTable
// must write exactly this many characters, so a change of the entry layout has to be made here,
// there, in ReadEntry and in the steps of both bucket walks.
constexpr size_t StoredSize() {
  size_t size = EntityTable::kBucketCount;  // one zero per bucket
  for (const NamedEntity& e : kNamedEntities) size += 5 + e.name.size();
  return size;
}

struct StoredTable {
  std::array<char16_t, StoredSize()> data{};
  // Offset in data of the bucket's first entry; for an empty bucket it is the offset of its
  // closing zero.
  std::array<uint16_t, EntityTable::kBucketCount> bucketStart{};
  // Number of entries in all earlier buckets. Entries differ in length, so an offset in data does
  // not tell the entry number that capitalMask is indexed by; a walk starts from this number and
  // counts on.
  std::array<uint16_t, EntityTable::kBucketCount> bucketFirstEntry{};
  // Per stored entry, in table order: bit k set when the HTML name has a capital
  // letter at place k.
  std::array<uint16_t, EntityTable::kEntryCount> capitalMask{};
};

// Works in two steps: first the bucket and capital mask of each source row, then the buckets
// written out in order, each by going through all rows again. ETH and eth both sum to 321 and fall
// into bucket 61, where they are stored as "30208eth" and, later, "30240eth"; only the mask still
// tells which had the capitals.
constexpr StoredTable BuildTable() {
  constexpr size_t kCount = std::size(kNamedEntities);
  // Per source entry: its bucket and the places of its capital letters.
  std::array<int, kCount> bucketOf{};
  std::array<uint16_t, kCount> masks{};
  for (size_t i = 0; i < kCount; ++i) {
    uint32_t sum = 0;
    for (size_t k = 0; k < kNamedEntities[i].name.size(); ++k) {
      const char16_t c = kNamedEntities[i].name[k];
      sum += FoldAscii(c);
      // "uArr" gets mask 2 (bit 1), "ETH" gets 7, and a name all in lower case gets 0.
      if (IsUpperAscii(c)) masks[i] |= static_cast<uint16_t>(1u << k);
    }
    bucketOf[i] = static_cast<int>(sum % EntityTable::kBucketCount);
  }
  StoredTable t;
  size_t at = 0;
  uint16_t entry = 0;
  for (int b = 0; b < EntityTable::kBucketCount; ++b) {
    t.bucketStart[b] = static_cast<uint16_t>(at);
    t.bucketFirstEntry[b] = entry;
    // Names written with a capital letter first, so that of two names that differ
    // only in case the capital variant is met first.
    for (int pass = 0; pass < 2; ++pass) {
      for (size_t i = 0; i < kCount; ++i) {
        // The first pass takes only rows with a nonzero mask, the second only those with mask 0.
        // Find depends on this order: it reads the mask of the first of a pair, which has to have
        // a bit set.
        if (bucketOf[i] != b || (masks[i] != 0) != (pass == 0)) continue;
        const NamedEntity& e = kNamedEntities[i];
        t.data[at++] = static_cast<char16_t>(u'0' + e.name.size());
        uint32_t v = e.codePoint;
        // Filled from the last digit back, with leading zeros, so that the name begins five
        // characters into the entry whatever the value: 160 is stored as "0160".
        for (int d = 3; d >= 0; --d) {
          t.data[at + d] = static_cast<char16_t>(u'0' + v % 10);
          v /= 10;
        }
        at += 4;
        for (char16_t c : e.name) t.data[at++] = FoldAscii(c);
        t.capitalMask[entry++] = masks[i];
      }
    }
    // An entry begins with a digit character, never with 0, so a walk can tell this end mark from
    // a further entry.
    t.data[at++] = 0;
  }
  return t;
}

constexpr StoredTable kTable = BuildTable();

// One stored entry of a bucket.
struct Entry {
  std::u16string_view name;
  uint32_t codePoint;
};

// p must be at the length digit of an entry, not at a bucket's closing zero, so callers test for
// the zero first. The name returned is a view into the table, not a copy.
constexpr Entry ReadEntry(const char16_t* p) {
  const size_t length = static_cast<size_t>(p[0] - u'0');
  uint32_t value = 0;
  for (int d = 1; d <= 4; ++d) value = value * 10 + static_cast<uint32_t>(p[d] - u'0');
  return Entry{std::u16string_view(p + 5, length), value};
}

// Walks the bucket of a lower-case name; returns the table-order number of the first
// entry of that name, or -1.
int FindEntry(std::u16string_view lowerCaseName, const char16_t** where) {
  const int bucket = BucketOf(lowerCaseName);
  const char16_t* p = kTable.data.data() + kTable.bucketStart[bucket];
  int entry = kTable.bucketFirstEntry[bucket];
  // p and entry move on together, so the number returned belongs to the entry that *where points
  // at. When the name is absent, *where is left untouched.
  while (*p != 0) {
    const Entry e = ReadEntry(p);
    if (e.name == lowerCaseName) {
      *where = p;
      return entry;
    }
    p += 5 + e.name.size();
    ++entry;
  }
  return -1;
}

}  // namespace

std::u16string_view EntityTable::Bucket(int bucket) {
  // A number out of range gives the same empty view as a bucket without entries.
  if (bucket < 0 || bucket >= kBucketCount) return {};
  const char16_t* p = kTable.data.data() + kTable.bucketStart[bucket];
  return std::u16string_view(p);
}

// The name is compared as given, so one with a capital letter is not found. Of a pair the capital
// variant is returned: "eacute" gives 201 (U+00C9), not 233.
uint32_t EntityTable::FindFolded(std::u16string_view lowerCaseName) {
  if (lowerCaseName.empty() || lowerCaseName.size() > kMaxNameLength) return 0;
  const char16_t* p = nullptr;
  if (FindEntry(lowerCaseName, &p) < 0) return 0;
  return ReadEntry(p).codePoint;
}

uint32_t EntityTable::Find(std::u16string_view name) {
  // This check also keeps the folding loop within the buffer of kMaxNameLength characters.
  if (name.empty() || name.size() > kMaxNameLength) return 0;
  char16_t lower[kMaxNameLength];
  for (size_t k = 0; k < name.size(); ++k) lower[k] = FoldAscii(name[k]);
  const std::u16string_view folded(lower, name.size());
  const char16_t* p = nullptr;
  const int entry = FindEntry(folded, &p);
  if (entry < 0) return 0;
  const Entry first = ReadEntry(p);
  // Its twin in lower case, if the name is one of a pair, follows later in the bucket.
  const char16_t* q = p + 5 + first.name.size();
  while (*q != 0 && ReadEntry(q).name != folded) q += 5 + ReadEntry(q).name.size();
  // Without a twin the letter case is ignored, so "NBSP" gives 160 just as "nbsp" does.
  if (*q == 0) return first.codePoint;
  const Entry second = ReadEntry(q);
  // A pair: the first entry is written with capitals, the second in lower case. The
  // letter at the first capital place of the first tells which one the writer meant.
  const int place = std::countr_zero(static_cast<unsigned>(kTable.capitalMask[entry]));
  // Reads the name as written, not the folded copy. For "uArr" and "uarr" the mask 2 gives place
  // 1: "uArr" and "UARR" have a capital there and give 8657, while "uarr" and "Uarr" give 8593.
  // The place lies within the name because the mask was made from a name of the same length.
  return IsUpperAscii(name[static_cast<size_t>(place)]) ? first.codePoint : second.codePoint;
}

namespace {

constexpr uint32_t kMaxCodePoint = 0x10FFFF;
// Long enough for the longest table name (8) and for "#x10FFFF" and "#1114111". It also limits the
// digits in ReferenceValue to seven hexadecimal or eight decimal ones, which is what keeps its
// 32-bit sums from overflowing; check that before raising it.
constexpr int32_t kMaxReferenceName = 9;

// Value of a complete reference's name (the characters between "&" and ";"), 0 when
// it cannot be decoded.
uint32_t ReferenceValue(const char16_t* name, int32_t length) {
  if (length > 0 && name[0] == u'#') {
    uint32_t value = 0;
    if (length > 1 && FoldAscii(name[1]) == u'x') {
      for (int32_t k = 2; k < length; ++k) {
        const char16_t c = FoldAscii(name[k]);
        uint32_t digit;
        if (c >= u'0' && c <= u'9') {
          digit = c - u'0';
        } else if (c >= u'a' && c <= u'f') {
          digit = c - u'a' + 10;
        } else {
          // The first character that is not a digit ends the number and the value so far stands;
          // with no digit at all it is 0, and the reference stays text.
          break;
        }
        value = value * 16 + digit;  // at most seven digits: no overflow
      }
    } else {
      for (int32_t k = 1; k < length; ++k) {
        const char16_t c = name[k];
        if (c < u'0' || c > u'9') break;
        value = value * 10 + (c - u'0');  // at most eight digits: no overflow
      }
    }
    return value > kMaxCodePoint ? 0 : value;
  }
  // An empty name, from "&;", also comes here, and Find answers 0 for it.
  return EntityTable::Find(std::u16string_view(name, static_cast<size_t>(length)));
}

}  // namespace

std::u16string DecodeEntities(const char16_t* text, int32_t length) {
  std::u16string out;
  if (text == nullptr || length <= 0) return out;
  // Enough for the whole result: a character that needs two units takes at least nine characters
  // to write, as in "&#x10000;".
  out.reserve(static_cast<size_t>(length));
  int32_t i = 0;
  while (i < length) {
    int32_t run = i;
    while (run < length && text[run] != u'&') ++run;
    out.append(text + i, static_cast<size_t>(run - i));
    if (run == length) break;
    i = run;  // at "&"
    int32_t j = i + 1;
    while (j < length && j - (i + 1) < kMaxReferenceName && text[j] < 0x80 && text[j] != u';') ++j;
    uint32_t value = 0;
    // The scan above may also have stopped at the end of the text, at a character from U+0080 up
    // or after nine characters; only a ";" at that place makes the reference complete.
    if (j < length && text[j] == u';') value = ReferenceValue(text + i + 1, j - (i + 1));
    // Only the "&" is taken as text and the search goes on right after it, since a reference may
    // begin within the characters just scanned: "&&lt;" becomes "&<".
    if (value == 0) {
      out.push_back(u'&');
      ++i;
      continue;
    }
    if (value < 0x10000) {
      out.push_back(static_cast<char16_t>(value));
    } else {
      // Splits the value into a surrogate pair. For 0x1F600, 0xF600 >> 10 is 0x3D, giving 0xD83D,
      // and the low ten bits 0x200 give 0xDE00. The low half needs no subtraction, as 0x10000 has
      // none of those bits set.
      out.push_back(static_cast<char16_t>(0xD800 | (((value - 0x10000) >> 10) & 0x3FF)));
      out.push_back(static_cast<char16_t>(0xDC00 | (value & 0x3FF)));
    }
    // Continues after the ";", so decoded characters are not looked at again: "&amp;lt;" becomes
    // "&lt;" and not "<".
    i = j + 1;
  }
  return out;
}

}  // namespace q63::xml
