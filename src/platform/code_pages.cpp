// Code-page conversion through iconv, made to give what the desktop's own tables give.
//
// Single-byte code pages are converted through a 256-entry table built once per code
// page from iconv, one byte at a time, so that every byte yields exactly one character
// (iconv's Hebrew and Vietnamese converters would otherwise combine base letters with
// the marks after them). Where iconv leaves a byte undefined, the desktop still maps
// it: to the C1 control of the same value (1252's 0x81 gives U+0081) or, for a few
// code pages, to a private-use character; those come from the table of specials below.
// Multi-byte and stateful code pages go through iconv directly; a sequence it refuses
// becomes the code page's default character. UTF-8 is decoded here, each ill-formed
// sequence becoming one U+FFFD per maximal subpart.
#include "platform/code_pages.h"

#include <iconv.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace q63::platform {
namespace {

enum class Kind : uint8_t {
  Single,    // one byte, one character
  SevenBit,  // one byte, one character; the top bit is dropped (0x80 to 0xFF = 0x00 to 0x7F)
  Double,    // lead bytes start two-byte characters
  Stateful,  // escape or shift sequences (ISO-2022, EBCDIC with SO/SI, UTF-7)
  Utf8,
};

// Bytes first to last map to ch, ch + 1, ...
struct Special {
  uint8_t first;
  uint8_t last;
  char16_t ch;
};

struct LeadRange {
  uint8_t first;
  uint8_t last;
};

struct CodePageDef {
  uint32_t codePage;
  const char* iconvName;
  Kind kind;
  std::span<const Special> specials;
  std::span<const LeadRange> leads;
  char16_t defaultChar;
};

// Bytes iconv leaves undefined (or maps otherwise) that the desktop maps to private-use
// characters or to characters iconv's table lacks.
constexpr Special kSpecials874[] = {{0xDB, 0xDE, 0xF8C1}, {0xFC, 0xFF, 0xF8C5}};
constexpr Special kSpecials1253[] = {
    {0xAA, 0xAA, 0xF8F9}, {0xD2, 0xD2, 0xF8FA}, {0xFF, 0xFF, 0xF8FB}};
constexpr Special kSpecials1255[] = {
    {0xCA, 0xCA, 0x05BA}, {0xD9, 0xDF, 0xF88D}, {0xFB, 0xFC, 0xF894}, {0xFF, 0xFF, 0xF896}};
constexpr Special kSpecials1257[] = {{0xA1, 0xA1, 0xF8FC}, {0xA5, 0xA5, 0xF8FD}};
constexpr Special kSpecials28593[] = {
    {0xA5, 0xA5, 0xF7F5}, {0xAE, 0xAE, 0xF7F6}, {0xBE, 0xBE, 0xF7F7}, {0xC3, 0xC3, 0xF7F8},
    {0xD0, 0xD0, 0xF7F9}, {0xE3, 0xE3, 0xF7FA}, {0xF0, 0xF0, 0xF7FB}};
constexpr Special kSpecials28596[] = {
    {0xA1, 0xA3, 0xF7C8}, {0xA5, 0xAB, 0xF7CB}, {0xAE, 0xBA, 0xF7D2}, {0xBC, 0xBE, 0xF7DF},
    {0xC0, 0xC0, 0xF7E2}, {0xDB, 0xDF, 0xF7E3}, {0xF3, 0xFF, 0xF7E8}};
// Hebrew: also the overline at 0xAF, and no direction marks at 0xFD and 0xFE.
constexpr Special kSpecials28598[] = {
    {0xA1, 0xA1, 0xF79C}, {0xAF, 0xAF, 0x203E}, {0xBF, 0xDE, 0xF79D}, {0xFB, 0xFF, 0xF7BD}};
constexpr Special kSpecials932[] = {
    {0x80, 0x80, 0x0080}, {0xA0, 0xA0, 0xF8F0}, {0xFD, 0xFF, 0xF8F1}};
constexpr Special kSpecials936[] = {{0x80, 0x80, 0x20AC}, {0xFF, 0xFF, 0xF8F5}};
constexpr Special kSpecials949[] = {{0x80, 0x80, 0x0080}, {0xFF, 0xFF, 0xF8F7}};
constexpr Special kSpecials950[] = {{0x80, 0x80, 0x0080}, {0xFF, 0xFF, 0xF8F8}};

constexpr LeadRange kLeads932[] = {{0x81, 0x9F}, {0xE0, 0xFC}};
constexpr LeadRange kLeads81FE[] = {{0x81, 0xFE}};
constexpr LeadRange kLeads1361[] = {{0x84, 0xD3}, {0xD8, 0xDE}, {0xE0, 0xF9}};
constexpr LeadRange kLeadsEucJp[] = {{0x8E, 0x8F}, {0xA1, 0xFE}};

constexpr CodePageDef Single(uint32_t cp, const char* name, std::span<const Special> sp = {}) {
  return {cp, name, Kind::Single, sp, {}, u'?'};
}
constexpr CodePageDef Double(uint32_t cp, const char* name, std::span<const Special> sp,
                             std::span<const LeadRange> leads, char16_t defaultChar = u'?') {
  return {cp, name, Kind::Double, sp, leads, defaultChar};
}
constexpr CodePageDef Stateful(uint32_t cp, const char* name) {
  return {cp, name, Kind::Stateful, {}, {}, u'?'};
}

// Every code page of the charset table that iconv converts as the desktop does. The
// others (708, 720, 10001 to 10006, 10008, 10081, 20000, 20002, 20105, 20107, 20108,
// 20833, 20838, 29001, 52936, 57002 to 57011) and 1200/1201 are refused: the
// conversion then produces nothing, as the desktop's does for a code page it lacks.
constexpr CodePageDef kCodePages[] = {
    // IBM and DOS
    Single(37, "IBM037"),
    Single(420, "IBM420"),
    Single(437, "IBM437"),
    Single(737, "CP737"),
    Single(775, "IBM775"),
    Single(850, "IBM850"),
    Single(852, "IBM852"),
    Single(857, "IBM857"),
    Single(861, "IBM861"),
    Single(862, "IBM862"),
    Single(866, "IBM866"),
    Single(869, "IBM869"),
    Single(870, "IBM870"),
    Single(875, "IBM875"),
    Single(1026, "IBM1026"),
    // Thai and Windows
    Single(874, "CP874", kSpecials874),
    Single(1250, "CP1250"),
    Single(1251, "CP1251"),
    Single(1252, "CP1252"),
    Single(1253, "CP1253", kSpecials1253),
    Single(1254, "CP1254"),
    Single(1255, "CP1255", kSpecials1255),
    Single(1256, "CP1256"),
    Single(1257, "CP1257", kSpecials1257),
    Single(1258, "CP1258"),
    // East Asian
    Double(932, "CP932", kSpecials932, kLeads932, u'\u30FB'),
    Double(936, "CP936", kSpecials936, kLeads81FE),
    Double(949, "CP949", kSpecials949, kLeads81FE),
    Double(950, "CP950", kSpecials950, kLeads81FE),
    Double(1361, "JOHAB", {}, kLeads1361),
    Stateful(50220, "ISO-2022-JP"),
    Stateful(50221, "ISO-2022-JP"),
    Stateful(50222, "ISO-2022-JP"),
    Stateful(50225, "ISO-2022-KR"),
    Double(51932, "EUC-JP", {}, kLeadsEucJp),
    Double(51936, "CP936", kSpecials936, kLeads81FE),
    Double(51949, "CP949", kSpecials949, kLeads81FE),
    // EBCDIC
    Single(1140, "IBM1140"),
    Single(1142, "IBM1142"),
    Single(1143, "IBM1143"),
    Single(1144, "IBM1144"),
    Single(1145, "IBM1145"),
    Single(1146, "IBM1146"),
    Single(1147, "IBM1147"),
    Single(1148, "IBM1148"),
    Single(1149, "IBM1149"),
    Single(20273, "IBM273"),
    Single(20277, "IBM277"),
    Single(20278, "IBM278"),
    Single(20280, "IBM280"),
    Single(20284, "IBM284"),
    Single(20285, "IBM285"),
    Single(20290, "IBM290"),
    Single(20423, "IBM423"),
    Single(20424, "IBM424"),
    Single(20873, "IBM871"),
    Single(20880, "IBM880"),
    Single(20905, "IBM905"),
    Single(21025, "IBM1025"),
    Stateful(50930, "IBM930"),
    Stateful(50933, "IBM933"),
    Stateful(50935, "IBM935"),
    Stateful(50937, "IBM937"),
    Stateful(50939, "IBM939"),
    // Macintosh
    Single(10000, "MACINTOSH"),
    Single(10007, "CP10007"),
    Single(10029, "MAC-CENTRALEUROPE"),
    Single(10079, "MAC-IS"),
    // 7-bit
    {20106, "DIN_66003", Kind::SevenBit, {}, {}, u'?'},
    {20127, "ANSI_X3.4-1968", Kind::SevenBit, {}, {}, u'?'},
    // KOI8 and ISO 8859
    Single(20866, "KOI8-R"),
    Single(21866, "KOI8-U"),
    Single(28591, "ISO-8859-1"),
    Single(28592, "ISO-8859-2"),
    Single(28593, "ISO-8859-3", kSpecials28593),
    Single(28594, "ISO-8859-4"),
    Single(28595, "ISO-8859-5"),
    Single(28596, "ISO-8859-6", kSpecials28596),
    Single(28597, "ISO-8859-7"),
    Single(28598, "ISO-8859-8", kSpecials28598),
    Single(28599, "ISO-8859-9"),
    Single(28605, "ISO-8859-15"),
    Single(38598, "ISO-8859-8", kSpecials28598),
    // Unicode
    Stateful(65000, "UTF-7"),
    {65001, "", Kind::Utf8, {}, {}, u'\uFFFD'},
};

const CodePageDef* FindDef(uint32_t codePage) {
  for (const CodePageDef& def : kCodePages) {
    if (def.codePage == codePage) return &def;
  }
  return nullptr;
}

void AppendCodePoint(std::u16string& out, uint32_t cp) {
  if (cp < 0x10000) {
    out.push_back(static_cast<char16_t>(cp));
  } else {
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 | (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 | (cp & 0x3FF)));
  }
}

// Well-formed sequences give their character; anything else gives U+FFFD for each
// maximal subpart of an ill-formed sequence.
std::u16string DecodeUtf8(std::span<const uint8_t> in) {
  std::u16string out;
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    const uint8_t lead = in[i];
    if (lead < 0x80) {
      out.push_back(lead);
      ++i;
      continue;
    }
    int need = 0;
    uint32_t cp = 0;
    uint8_t low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      need = 1;
      cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      need = 2;
      cp = lead & 0x0F;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      need = 3;
      cp = lead & 0x07;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    size_t j = i + 1;
    int taken = 0;
    while (taken < need && j < in.size() && in[j] >= low && in[j] <= high) {
      cp = (cp << 6) | (in[j] & 0x3F);
      low = 0x80;
      high = 0xBF;
      ++j;
      ++taken;
    }
    if (taken < need) {
      out.push_back(0xFFFD);
    } else {
      AppendCodePoint(out, cp);
    }
    i = j;
  }
  return out;
}

class Iconv {
 public:
  explicit Iconv(const char* from) : cd_(iconv_open("UTF-16LE", from)) {}
  ~Iconv() {
    if (ok()) iconv_close(cd_);
  }
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

  // Converts as much of `in` as iconv takes, appending UTF-16 units to `out`. Returns
  // the errno that stopped it (0 when all input was taken); `in` is advanced.
  int Convert(std::span<const uint8_t>& in, std::u16string& out, bool flush) {
    std::array<char, 4096> buffer;
    for (;;) {
      char* src = const_cast<char*>(reinterpret_cast<const char*>(in.data()));
      size_t srcLeft = in.size();
      char* dst = buffer.data();
      size_t dstLeft = buffer.size();
      size_t rc = (in.empty() && flush) ? iconv(cd_, nullptr, nullptr, &dst, &dstLeft)
                                        : iconv(cd_, &src, &srcLeft, &dst, &dstLeft);
      const int error = rc == static_cast<size_t>(-1) ? errno : 0;
      AppendUnits(buffer.data(), static_cast<size_t>(dst - buffer.data()), out);
      if (!in.empty()) in = in.subspan(in.size() - srcLeft);
      if (error == E2BIG) continue;
      if (error != 0) return error;
      if (in.empty() && flush) {
        // One more call writes out any character the converter still holds.
        dst = buffer.data();
        dstLeft = buffer.size();
        iconv(cd_, nullptr, nullptr, &dst, &dstLeft);
        AppendUnits(buffer.data(), static_cast<size_t>(dst - buffer.data()), out);
      }
      return 0;
    }
  }

  void Reset() { iconv(cd_, nullptr, nullptr, nullptr, nullptr); }

 private:
  static void AppendUnits(const char* bytes, size_t count, std::u16string& out) {
    for (size_t i = 0; i + 1 < count; i += 2) {
      out.push_back(static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) |
                                          (static_cast<uint8_t>(bytes[i + 1]) << 8)));
    }
  }

  iconv_t cd_;
};

using ByteTable = std::array<char16_t, 256>;

bool IsLead(const CodePageDef& def, uint8_t byte) {
  for (const LeadRange& range : def.leads) {
    if (byte >= range.first && byte <= range.last) return true;
  }
  return false;
}

// The desktop's character for a byte with a special mapping; 0 when it has none.
char16_t FindSpecial(const CodePageDef& def, uint8_t byte) {
  for (const Special& special : def.specials) {
    if (byte >= special.first && byte <= special.last) {
      return static_cast<char16_t>(special.ch + (byte - special.first));
    }
  }
  return 0;
}

class SystemCodePages final : public CodePages {
 public:
  explicit SystemCodePages(uint32_t acp) : acp_(FindDef(acp) != nullptr ? acp : 1252) {}

  int MultiByteToWideChar(uint32_t codePage, uint32_t, std::span<const uint8_t> in,
                          std::span<char16_t> out) override {
    const CodePageDef* def = FindDef(Resolve(codePage));
    if (def == nullptr || in.empty()) return 0;
    std::u16string text;
    switch (def->kind) {
      case Kind::Single:
      case Kind::SevenBit: {
        const ByteTable* table = TableFor(*def);
        if (table == nullptr) return 0;
        if (out.empty()) return static_cast<int>(in.size());
        if (out.size() < in.size()) return 0;
        for (size_t i = 0; i < in.size(); ++i) out[i] = (*table)[in[i]];
        return static_cast<int>(in.size());
      }
      case Kind::Utf8:
        text = DecodeUtf8(in);
        break;
      case Kind::Double:
      case Kind::Stateful:
        if (!ConvertMultiByte(*def, in, text)) return 0;
        break;
    }
    if (out.empty()) return static_cast<int>(text.size());
    if (out.size() < text.size()) return 0;
    std::copy(text.begin(), text.end(), out.begin());
    return static_cast<int>(text.size());
  }

  uint32_t GetACP() override { return acp_; }

  std::u16string SystemErrorText(uint32_t errorCode) override {
    std::array<char, 256> buffer{};
    // The GNU strerror_r returns the message, which may or may not be in `buffer`.
    const char* message = strerror_r(static_cast<int>(errorCode), buffer.data(), buffer.size());
    const size_t length = std::strlen(message);
    return DecodeUtf8({reinterpret_cast<const uint8_t*>(message), length});
  }

 private:
  uint32_t Resolve(uint32_t codePage) const {
    switch (codePage) {
      case 0:  // CP_ACP
      case 3:  // CP_THREAD_ACP
        return acp_;
      case 1:  // CP_OEMCP
        return OemCodePage();
      case 2:  // CP_MACCP
        return 10000;
      default:
        return codePage;
    }
  }

  uint32_t OemCodePage() const {
    switch (acp_) {
      case 1250:
        return 852;
      case 1251:
        return 866;
      case 1253:
        return 737;
      case 1254:
        return 857;
      case 1255:
        return 862;
      case 1257:
        return 775;
      case 874:
      case 932:
      case 936:
      case 949:
      case 950:
        return acp_;
      default:
        return 437;
    }
  }

  const ByteTable* TableFor(const CodePageDef& def) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = tables_.find(def.codePage);
    if (found != tables_.end()) return &found->second;
    Iconv iconv(def.iconvName);
    if (!iconv.ok()) return nullptr;
    ByteTable table{};
    for (int b = 0; b < 256; ++b) {
      const uint8_t byte = static_cast<uint8_t>(def.kind == Kind::SevenBit ? (b & 0x7F) : b);
      std::span<const uint8_t> in(&byte, 1);
      std::u16string unit;
      iconv.Reset();
      const int error = iconv.Convert(in, unit, true);
      if (const char16_t special = FindSpecial(def, byte)) {
        table[b] = special;
      } else if (error == 0 && unit.size() == 1) {
        table[b] = unit[0];
      } else {
        table[b] = byte;  // left undefined by the code page: the C1 control of that value
      }
    }
    return &tables_.emplace(def.codePage, table).first->second;
  }

  static bool ConvertMultiByte(const CodePageDef& def, std::span<const uint8_t> in,
                               std::u16string& text) {
    Iconv iconv(def.iconvName);
    if (!iconv.ok()) return false;
    text.reserve(in.size());
    while (true) {
      const int error = iconv.Convert(in, text, true);
      if (error == 0) return true;
      if (in.empty()) return true;
      const uint8_t byte = in[0];
      size_t skip = 1;
      if (def.kind == Kind::Double) {
        if (IsLead(def, byte)) {
          // A lead byte whose pair is not mapped gives the default character; a trail
          // below 0x40 cannot belong to it and is read again on its own.
          text.push_back(def.defaultChar);
          if (in.size() > 1 && in[1] >= 0x40) skip = 2;
        } else if (const char16_t special = FindSpecial(def, byte)) {
          text.push_back(special);
        } else {
          text.push_back(def.defaultChar);
        }
      } else {
        text.push_back(def.defaultChar);
        if (error == EINVAL) return true;  // an incomplete sequence ends the input
      }
      in = in.subspan(skip);
    }
  }

  uint32_t acp_;
  std::mutex mutex_;
  std::unordered_map<uint32_t, ByteTable> tables_;
};

}  // namespace

bool IsConvertibleCodePage(uint32_t codePage) {
  return FindDef(codePage) != nullptr;
}

std::unique_ptr<CodePages> MakeSystemCodePages(uint32_t ansiCodePage) {
  return std::make_unique<SystemCodePages>(ansiCodePage);
}

uint32_t AnsiCodePageSetting() {
  const char* value = std::getenv("Q63_ANSI_CODEPAGE");
  if (value == nullptr || *value == '\0') return 1252;
  char* end = nullptr;
  const unsigned long number = std::strtoul(value, &end, 10);
  if (*end != '\0' || number == 0 || number > 0xFFFF) return 1252;
  const uint32_t codePage = static_cast<uint32_t>(number);
  return IsConvertibleCodePage(codePage) ? codePage : 1252;
}

}  // namespace q63::platform
