// Code-page conversion made to give what the desktop's own tables give.
//
// Single-byte and double-byte code pages decode through tables generated from reference
// mappings (code_page_tables.cpp, from scripts/code_pages/generate.py). HZ (52936) reads
// GB 2312 through the 936 table. The stateful code pages that switch character sets by
// escape or shift sequences (ISO-2022, EBCDIC with SO/SI, UTF-7) go through iconv; a
// sequence it refuses becomes the default character. UTF-8 is decoded here, each
// ill-formed sequence becoming one U+FFFD per maximal subpart.
#include "platform/code_pages.h"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/code_page_tables.h"
#include "platform/text.h"

namespace q63::platform {
namespace {

enum class Kind : uint8_t {
  Single,    // one byte, one character: a generated table
  Double,    // lead bytes start two-byte characters: a generated table
  Hz,        // HZ: ASCII, and GB 2312 between ~{ and ~}
  Stateful,  // escape or shift sequences (ISO-2022, EBCDIC with SO/SI, UTF-7): iconv
  Utf8,
};

struct CodePageDef {
  uint32_t codePage;
  Kind kind;
  const char* iconvName;  // Stateful only
  const tables::SingleByteTable* single;
  const tables::DoubleByteTable* dbcs;
};

constexpr struct {
  uint32_t codePage;
  const char* iconvName;
} kStateful[] = {
    {50220, "ISO-2022-JP"}, {50221, "ISO-2022-JP"}, {50222, "ISO-2022-JP"}, {50225, "ISO-2022-KR"},
    {50930, "IBM930"},      {50933, "IBM933"},      {50935, "IBM935"},      {50937, "IBM937"},
    {50939, "IBM939"},      {65000, "UTF-7"},
};

// Code pages whose text is another code page's table.
constexpr struct {
  uint32_t codePage;
  uint32_t table;
} kSameTable[] = {{51936, 936}, {51949, 949}};

const tables::SingleByteTable* FindSingle(uint32_t codePage) {
  for (size_t i = 0; i < tables::kSingleByteTableCount; ++i) {
    if (tables::kSingleByteTables[i].codePage == codePage) return &tables::kSingleByteTables[i];
  }
  return nullptr;
}

const tables::DoubleByteTable* FindDouble(uint32_t codePage) {
  for (const auto& same : kSameTable) {
    if (same.codePage == codePage) codePage = same.table;
  }
  for (size_t i = 0; i < tables::kDoubleByteTableCount; ++i) {
    if (tables::kDoubleByteTables[i].codePage == codePage) return &tables::kDoubleByteTables[i];
  }
  return nullptr;
}

// The code pages the charset names lead to and the conversion knows. The others of the
// charset table (10001 to 10003, 10005, 10008, 20000, 20002, 20833, 29001, 57002 to
// 57011) and 1200/1201 are refused: the conversion then produces nothing, as the
// desktop's does for a code page it lacks.
std::optional<CodePageDef> FindDef(uint32_t codePage) {
  if (codePage == 65001) return CodePageDef{codePage, Kind::Utf8, nullptr, nullptr, nullptr};
  if (codePage == 52936) {
    return CodePageDef{codePage, Kind::Hz, nullptr, nullptr, FindDouble(936)};
  }
  for (const auto& stateful : kStateful) {
    if (stateful.codePage == codePage) {
      return CodePageDef{codePage, Kind::Stateful, stateful.iconvName, nullptr, nullptr};
    }
  }
  if (const auto* single = FindSingle(codePage)) {
    return CodePageDef{codePage, Kind::Single, nullptr, single, nullptr};
  }
  if (const auto* dbcs = FindDouble(codePage)) {
    return CodePageDef{codePage, Kind::Double, nullptr, nullptr, dbcs};
  }
  return std::nullopt;
}

// Well-formed sequences give their character; anything else gives U+FFFD for each
// maximal subpart of an ill-formed sequence.
std::u16string DecodeUtf8(std::span<const uint8_t> in) {
  std::u16string out(in.size(), u'\0');
  out.resize(text::Utf8ToUtf16(in, out.data()));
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

  // Back to the initial state, as a converter just opened.
  void Reset() { iconv(cd_, nullptr, nullptr, nullptr, nullptr); }

 private:
  static void AppendUnits(const char* bytes, size_t count, std::u16string& out) {
    const size_t units = count / 2;
    const size_t at = out.size();
    out.resize(at + units);
    char16_t* to = out.data() + at;
    for (size_t i = 0; i < units; ++i) {
      to[i] = static_cast<char16_t>(static_cast<uint8_t>(bytes[2 * i]) |
                                    (static_cast<uint8_t>(bytes[2 * i + 1]) << 8));
    }
  }

  iconv_t cd_;
};

// Where the table-driven decoders put their characters: counted only, or written
// one after the other into storage known to have room (neither decoder gives more
// characters than it takes bytes).
struct CountingSink {
  size_t size = 0;
  void push_back(char16_t) { ++size; }
};
struct WritingSink {
  char16_t* at;
  void push_back(char16_t c) { *at++ = c; }
};

// Decodes with `decode` (DecodeDoubleByte or DecodeHz): a count with no output, else
// straight into `out` when it has room for every byte, else into `out` after a count
// says the text fits (0 and nothing written when it does not).
template <typename Decode>
int DecodeTable(Decode decode, std::span<const uint8_t> in, std::span<char16_t> out) {
  if (out.size() < in.size()) {
    CountingSink count;
    decode(count);
    if (out.empty()) return static_cast<int>(count.size);
    if (out.size() < count.size) return 0;
  }
  WritingSink write{out.data()};
  decode(write);
  return static_cast<int>(write.at - out.data());
}

// A lead byte starts a pair only when a trail byte follows it. A lead byte without its
// trail byte gives the default character and the byte after it is read again on its own
// (so "<" or a letter after a stray lead byte survives); a pair the table does not map
// gives one default character.
template <typename Sink>
void DecodeDoubleByte(const tables::DoubleByteTable& table, std::span<const uint8_t> in,
                      Sink& text) {
  const char16_t fallback = table.defaultChar;
  auto pairChar = [&table](size_t row, uint8_t trail) -> char16_t {
    const size_t column = static_cast<size_t>(trail) - table.trailFirst;
    if (trail < table.trailFirst || column >= table.rowWidth) return 0;
    return table.pairs[row * table.rowWidth + column];
  };
  size_t i = 0;
  while (i < in.size()) {
    const uint8_t byte = in[i];
    if (byte == 0x8F && table.triples != nullptr) {
      // EUC-JP: 0x8F and two trail bytes are a character of the supplementary set.
      if (i + 2 < in.size() && table.isTrail[in[i + 1]] && table.isTrail[in[i + 2]]) {
        const char16_t c = table.triples[(in[i + 1] - 0xA1) * 94 + (in[i + 2] - 0xA1)];
        text.push_back(c != 0 ? c : fallback);
        i += 3;
      } else {
        text.push_back(fallback);
        i += (i + 1 < in.size() && table.isTrail[in[i + 1]]) ? 2 : 1;
      }
      continue;
    }
    const uint8_t row = table.leadRow[byte];
    if (row == 0xFF) {
      text.push_back(table.singles[byte]);
      ++i;
      continue;
    }
    if (i + 1 >= in.size() || !table.isTrail[in[i + 1]]) {
      text.push_back(fallback);
      ++i;
      continue;
    }
    const char16_t c = pairChar(row, in[i + 1]);
    text.push_back(c != 0 ? c : fallback);
    i += 2;
  }
}

// HZ: ASCII, with GB 2312 pairs (each byte 0x21 to 0x7E) between "~{" and "~}"; "~~" is a
// tilde and "~" before a line break joins the lines. A tilde before anything else, a
// byte above 0x7F, and a pair GB 2312 does not map give "?".
template <typename Sink>
void DecodeHz(const tables::DoubleByteTable& gb, std::span<const uint8_t> in, Sink& text) {
  bool gbMode = false;
  size_t i = 0;
  while (i < in.size()) {
    const uint8_t byte = in[i];
    if (byte == '~') {
      const int next = i + 1 < in.size() ? in[i + 1] : -1;
      if (next == '~') {
        text.push_back(u'~');
      } else if (next == '{' || next == '}') {
        gbMode = next == '{';
      } else if (next == '\n') {
      } else {
        text.push_back(u'?');
        ++i;
        continue;
      }
      i += 2;
      continue;
    }
    if (byte >= 0x80) {
      text.push_back(u'?');
      ++i;
      continue;
    }
    if (!gbMode || byte < 0x21 || byte > 0x7E) {
      text.push_back(byte);
      ++i;
      continue;
    }
    if (i + 1 >= in.size() || in[i + 1] < 0x21 || in[i + 1] > 0x7E) {
      text.push_back(u'?');
      ++i;
      continue;
    }
    const uint8_t lead = byte | 0x80;
    const uint8_t trail = in[i + 1] | 0x80;
    const size_t column = static_cast<size_t>(trail) - gb.trailFirst;
    const char16_t c = gb.leadRow[lead] != 0xFF && column < gb.rowWidth
                           ? gb.pairs[gb.leadRow[lead] * gb.rowWidth + column]
                           : 0;
    text.push_back(c != 0 ? c : u'?');
    i += 2;
  }
}

class SystemCodePages final : public CodePages {
 public:
  explicit SystemCodePages(uint32_t acp) : acp_(FindDef(acp) ? acp : 1252) {}

  int MultiByteToWideChar(uint32_t codePage, uint32_t, std::span<const uint8_t> in,
                          std::span<char16_t> out) override {
    const std::optional<CodePageDef> def = FindDef(Resolve(codePage));
    if (!def || in.empty()) return 0;
    std::u16string text;
    switch (def->kind) {
      case Kind::Single: {
        if (out.empty()) return static_cast<int>(in.size());
        if (out.size() < in.size()) return 0;
        const char16_t* chars = def->single->chars;
        for (size_t i = 0; i < in.size(); ++i) out[i] = chars[in[i]];
        return static_cast<int>(in.size());
      }
      case Kind::Utf8:
        // Counted without decoding into a copy, and decoded straight into `out`; 0
        // when the text does not fit.
        if (out.empty()) return static_cast<int>(text::Utf8ToUtf16Length(in));
        return static_cast<int>(text::Utf8ToUtf16Within(in, out).value_or(0));
      case Kind::Double:
        return DecodeTable([&](auto& sink) { DecodeDoubleByte(*def->dbcs, in, sink); }, in, out);
      case Kind::Hz:
        return DecodeTable([&](auto& sink) { DecodeHz(*def->dbcs, in, sink); }, in, out);
      case Kind::Stateful:
        if (!ConvertStateful(*def, in, text)) return 0;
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

  // A sequence iconv refuses gives "?"; an incomplete one at the end ends the text.
  bool ConvertStateful(const CodePageDef& def, std::span<const uint8_t> in, std::u16string& text) {
    // One converter per code page, kept open and reset before each use: opening one
    // loads its module, which costs far more than most conversions.
    std::lock_guard<std::mutex> lock(mutex_);
    std::unique_ptr<Iconv>& converter = converters_[def.codePage];
    if (converter == nullptr) converter = std::make_unique<Iconv>(def.iconvName);
    Iconv& iconv = *converter;
    if (!iconv.ok()) return false;
    iconv.Reset();
    text.reserve(in.size());
    while (true) {
      const int error = iconv.Convert(in, text, true);
      if (error == 0 || in.empty()) return true;
      text.push_back(u'?');
      if (error == EINVAL) return true;
      in = in.subspan(1);
    }
  }

  uint32_t acp_;
  std::mutex mutex_;
  std::unordered_map<uint32_t, std::unique_ptr<Iconv>> converters_;
};

}  // namespace

bool IsConvertibleCodePage(uint32_t codePage) {
  return FindDef(codePage).has_value();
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
