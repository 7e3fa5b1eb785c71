// Text decoding: byte-order marks, declared encodings, the UTF-8 test and conversion.
#include "xml/decoding.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/files.h"
#include "platform/memory.h"
#include "platform/text.h"
#include "xml/charsets.h"
#include "xml/scanner.h"

namespace q63::xml {
namespace {

// The file name in the form the C library opens: UTF-8, with an unpaired surrogate
// written as U+FFFD.
std::string NarrowPath(std::u16string_view path) {
  return text::ToUtf8(path);
}

uint32_t LastError() {
  return static_cast<uint32_t>(errno);
}

// A read that ended short without an error: the file has fewer bytes than its size
// said when it was opened.
constexpr std::u16string_view kFileShortened = u"the file was shortened while it was read";

std::u16string ReadErrorText(platform::CodePages& codePages, uint32_t error) {
  if (error == 0) return std::u16string(kFileShortened);
  return SystemErrorText(codePages, error);
}

void AppendCount(std::u16string& out, std::u16string_view before, int64_t n,
                 std::u16string_view after) {
  out.append(before);
  AppendOffset(out, n);
  out.append(after);
}

// The first word of the tag whose "<" (or "</") ends just before `offset`.
bool FirstWordIs(const char16_t* text, int32_t offset, std::u16string_view name) {
  TokenCursor word(text, offset, true);
  return NextWord(word) && MatchName(word, name);
}

// The charset named in a content value such as text/html; charset=utf-8.
std::u16string CharsetOfContent(const std::u16string& value) {
  TokenCursor word(value.c_str(), 0, true);
  bool afterCharset = false;
  bool afterEquals = false;
  while (NextWord(word)) {
    if (afterEquals) return TokenText(word);
    afterEquals = afterCharset && MatchName(word, u"=");
    afterCharset = MatchName(word, u"charset");
  }
  return {};
}

// Closes up the non-zero bytes of p[0, n) in their order; returns how many there are,
// and tells whether all of them are ASCII. Files seldom hold zero bytes, so the search
// for the first one is most of the work; it looks at the top bit of each byte on the
// way.
size_t RemoveZeroBytes(uint8_t* p, size_t n, bool& ascii) {
  size_t first = 0;
  uint8_t any = 0;  // every byte before `first` or-ed together
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  __m128i seen = zero;
  for (; first + 16 <= n; first += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + first));
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero)) != 0) break;  // taken byte by byte
    seen = _mm_or_si128(seen, v);
  }
  if (_mm_movemask_epi8(seen) != 0) any = 0x80;
#endif
  while (first < n && p[first] != 0) any |= p[first++];
  if (first == n) {
    ascii = any < 0x80;
    return n;
  }
  uint8_t* write = p + first;
  for (const uint8_t* read = write + 1; read < p + n; ++read) {
    *write = *read;
    any |= *read;
    write += *read != 0;
  }
  ascii = any < 0x80;
  return static_cast<size_t>(write - p);
}

// The 16-bit unit at byte offset 2 * i, in the host's order.
char16_t UnitAt(const uint8_t* p, size_t i) {
  char16_t unit;
  std::memcpy(&unit, p + 2 * i, 2);
  return unit;
}

// The same for n 16-bit units held in the host's order.
size_t RemoveZeroUnits16(uint8_t* p, size_t n) {
  size_t first = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  for (; first + 8 <= n; first += 8) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2 * first));
    if (_mm_movemask_epi8(_mm_cmpeq_epi16(v, zero)) != 0) break;
  }
#endif
  while (first < n && UnitAt(p, first) != 0) ++first;
  if (first == n) return n;
  size_t kept = first;
  for (size_t i = first + 1; i < n; ++i) {
    const char16_t unit = UnitAt(p, i);
    std::memcpy(p + 2 * kept, &unit, 2);
    kept += unit != 0;
  }
  return kept;
}

// Turns n two-byte units of the file (big-endian when `bigEndian`, else little-endian)
// into char16_t values in place.
void ToChar16Units(uint8_t* p, size_t n, bool bigEndian) {
  for (size_t i = 0; i < n; ++i) {
    uint8_t* unit = p + 2 * i;
    const char16_t value = bigEndian ? static_cast<char16_t>((unit[0] << 8) | unit[1])
                                     : static_cast<char16_t>(unit[0] | (unit[1] << 8));
    std::memcpy(unit, &value, 2);
  }
}

// Converts `count` bytes into `text`, which is empty with room for the m characters
// the counting call gave, and leaves at most m characters: straight into the text's
// own storage, in one call (clearing the storage first costs less than converting
// piece by piece through a buffer or growing the text a piece at a time).
void ConvertInto(TextFileReader& reader, const uint8_t* bytes, int32_t count, int32_t m,
                 std::u16string& text) {
  if (m <= 0) return;
  text.resize(static_cast<size_t>(m));
  const int32_t written =
      ConvertToWide(reader.codePages, reader.encodingName, bytes, count, text.data(), m);
  text.resize(static_cast<size_t>(std::clamp(written, 0, m)));
}

// Widens n bytes into out while they are ASCII and not zero: stops at the 16 bytes that
// hold the first byte of another kind and returns where they begin; n when all were
// widened.
size_t WidenAscii(const uint8_t* p, size_t n, char16_t* out) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    if ((_mm_movemask_epi8(v) | _mm_movemask_epi8(_mm_cmpeq_epi8(v, zero))) != 0) return i;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_unpacklo_epi8(v, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 8), _mm_unpackhi_epi8(v, zero));
  }
#endif
  for (; i < n; ++i) {
    if (p[i] == 0 || p[i] >= 0x80) return i;
    out[i] = p[i];
  }
  return n;
}

// The text of n bytes of ASCII, one character per byte, in storage for n + n/100
// characters. The bytes are widened a piece at a time, each piece cleared by the
// resize just before it is written (while it is still in the cache) instead of the
// whole text cleared first. With kCheck, stops false at the first byte that is zero or
// not ASCII, with part of the text written; without, the bytes are known to be ASCII
// and go through the UTF-8 conversion, which gives one character per ASCII byte.
template <bool kCheck>
bool WidenAsciiText(const uint8_t* p, size_t n, std::u16string& text) {
  text.clear();
  text.reserve(n + n / 100);
  platform::AdviseLargeBlock(text.data(), text.capacity() * sizeof(char16_t));
  constexpr size_t kPiece = 512;
  for (size_t i = 0; i < n; i += kPiece) {
    const size_t k = std::min(kPiece, n - i);
    text.resize(i + k);
    if constexpr (kCheck) {
      if (WidenAscii(p + i, k, text.data() + i) != k) return false;
    } else {
      text::Utf8ToUtf16({p + i, k}, text.data() + i);
    }
  }
  return true;
}

}  // namespace

void TextFileReader::Close() {
  if (stream != nullptr) {
    std::fclose(stream);
    stream = nullptr;
  }
}

std::u16string SystemErrorText(platform::CodePages& codePages, uint32_t errorCode) {
  constexpr size_t kBufferChars = 100;  // including the terminating zero
  std::u16string text = codePages.SystemErrorText(errorCode);
  if (text.size() + 1 > kBufferChars) return {};
  const size_t lineEnd = text.find_first_of(u"\r\n");
  if (lineEnd != std::u16string::npos) text.resize(lineEnd);
  return text;
}

bool IsValidUtf8(std::span<const uint8_t> bytes) {
  size_t i = 0;
  while (i < bytes.size() && bytes[i] != 0) {
#if defined(__SSE2__)
    // Runs of ASCII without a zero byte, 16 bytes at a time.
    const __m128i zero = _mm_setzero_si128();
    while (i + 16 <= bytes.size()) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes.data() + i));
      const int stop = _mm_movemask_epi8(v) | _mm_movemask_epi8(_mm_cmpeq_epi8(v, zero));
      if (stop != 0) {
        i += static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(stop)));
        break;
      }
      i += 16;
    }
    if (i >= bytes.size() || bytes[i] == 0) break;
#endif
    const uint8_t lead = bytes[i++];
    if (lead < 0x80) continue;
    int need;
    if ((lead & 0x20) == 0) {
      need = 1;
    } else if ((lead & 0x10) == 0) {
      need = 2;
    } else if ((lead & 0x08) == 0) {
      need = 3;
    } else {
      return false;
    }
    for (; need > 0; --need, ++i) {
      if (i >= bytes.size() || (bytes[i] & 0x80) == 0) return false;
    }
  }
  return true;
}

std::u16string FindDeclaredEncoding(const char16_t* text) {
  TokenCursor cursor(text, 0, true);
  NodeToken token;
  bool insideHtml = false;
  bool instructionSeen = false;  // the first processing instruction has been met
  bool tagSeen = false;          // a start or end tag has been met
  for (;;) {
    const NodeType type = ScanNode(cursor, token);
    switch (type) {
      case NodeType::Error:
      case NodeType::End:
        return {};
      case NodeType::ProcessingInstruction: {
        if (instructionSeen || tagSeen) break;
        instructionSeen = true;
        TokenCursor word(text, token.start + 2, true);
        if (!NextWord(word) || !MatchName(word, u"xml")) break;
        // FindAttribute takes the first token after "xml" as the tag's own name.
        TokenCursor attribute(text, word.next, true);
        if (FindAttribute(attribute, u"encoding")) return TokenText(attribute);
        return {};
      }
      case NodeType::EndTag:
        tagSeen = true;
        if (FirstWordIs(text, token.start + 2, u"head")) return {};
        break;
      case NodeType::Element: {
        tagSeen = true;
        if (!insideHtml) {
          if (!FirstWordIs(text, token.start + 1, u"html")) return {};
          insideHtml = true;
          break;
        }
        if (!FirstWordIs(text, token.start + 1, u"meta")) break;
        TokenCursor httpEquiv(text, token.start + 1, true);
        if (!FindAttribute(httpEquiv, u"http-equiv") || !MatchName(httpEquiv, u"Content-Type")) {
          break;
        }
        TokenCursor content(text, token.start + 1, true);
        if (!FindAttribute(content, u"content")) return {};
        return CharsetOfContent(TokenText(content));
      }
      default:
        break;
    }
  }
}

int32_t ConvertToWide(platform::CodePages& codePages, std::u16string_view sourceName,
                      const uint8_t* bytes, int32_t count, char16_t* out, int32_t capacity) {
  int32_t codePage = CodePageFromCharset(sourceName);
  if (codePage == kCodePageUnknown) codePage = kCodePageAnsi;
  if (count <= 0 || bytes == nullptr) return 0;
  if (codePage == kCodePageUtf16LE) return 0;
  const bool counting = out == nullptr || capacity <= 0;
  if (codePage == kCodePageUtf32) {
    const std::span<const uint8_t> units(bytes, static_cast<size_t>(count) * 4);
    auto unitAt = [&units](int32_t i) {
      const size_t o = static_cast<size_t>(i) * 4;
      return static_cast<uint32_t>(units[o]) | (static_cast<uint32_t>(units[o + 1]) << 8) |
             (static_cast<uint32_t>(units[o + 2]) << 16) |
             (static_cast<uint32_t>(units[o + 3]) << 24);
    };
    // A unit above U+10FFFF has no UTF-16 form and gives U+FFFD.
    int32_t produced = 0;
    for (int32_t i = 0; i < count; ++i) {
      const uint32_t u = unitAt(i);
      produced += (u >= 0x10000 && u <= 0x10FFFF) ? 2 : 1;
    }
    if (counting) return produced;
    if (produced > capacity) return 0;
    int32_t n = 0;
    for (int32_t i = 0; i < count; ++i) {
      const uint32_t u = unitAt(i);
      if (u < 0x10000) {
        out[n++] = static_cast<char16_t>(u);
      } else if (u <= 0x10FFFF) {
        out[n++] = static_cast<char16_t>(0xD800 | (((u - 0x10000) >> 10) & 0x3FF));
        out[n++] = static_cast<char16_t>(0xDC00 | (u & 0x3FF));
      } else {
        out[n++] = 0xFFFD;
      }
    }
    return n;
  }
  const std::span<const uint8_t> in(bytes, static_cast<size_t>(count));
  const std::span<char16_t> target =
      counting ? std::span<char16_t>() : std::span<char16_t>(out, static_cast<size_t>(capacity));
  return codePages.MultiByteToWideChar(static_cast<uint32_t>(codePage), 0, in, target);
}

bool ReadUnits(TextFileReader& reader, std::span<uint8_t> buffer) {
  const size_t total = static_cast<size_t>(std::max(reader.bytesToRead, 0));
  if (reader.contents == nullptr || buffer.size() < total) {
    reader.statusText = SystemErrorText(reader.codePages, EINVAL);
    return false;
  }
  // What the open read first, then the rest straight from the stream; fewer bytes
  // than asked means a read ended short.
  const std::span<uint8_t> source = reader.Remaining(total);
  if (!source.empty() && source.data() != buffer.data()) {
    std::memmove(buffer.data(), source.data(), source.size());
  }
  reader.contentsAt += source.size();
  size_t taken = source.size();
  if (taken < total && reader.readError == 0 && reader.stream != nullptr) {
    errno = 0;
    taken += std::fread(buffer.data() + taken, 1, total - taken, reader.stream);
    if (taken < total) reader.readError = LastError();
  }
  if (taken < total) {
    reader.statusText = ReadErrorText(reader.codePages, reader.readError);
    return false;
  }
  const size_t unitSize = static_cast<size_t>(reader.unitSize);
  const size_t units = total / unitSize;
  reader.statusText.clear();
  AppendCount(reader.statusText, u"length ", static_cast<int64_t>(units), u" ");

  // Two-byte units become char16_t values in the same storage; then the non-zero
  // units close up in their order.
  const bool bigEndian = reader.mark == ByteOrderMark::Utf16BE;
  size_t kept;
  reader.ascii = false;
  if (unitSize == 1) {
    kept = RemoveZeroBytes(buffer.data(), units, reader.ascii);
  } else if (unitSize == 2) {
    if (bigEndian || std::endian::native != std::endian::little) {
      ToChar16Units(buffer.data(), units, bigEndian);
    }
    kept = RemoveZeroUnits16(buffer.data(), units);
  } else {
    kept = 0;
    for (size_t i = 0; i < units; ++i) {
      const uint8_t* unit = buffer.data() + i * unitSize;
      if (std::all_of(unit, unit + unitSize, [](uint8_t b) { return b == 0; })) continue;
      std::memmove(buffer.data() + kept * unitSize, unit, unitSize);
      ++kept;
    }
  }
  const size_t removed = units - kept;
  if (removed != 0)
    AppendCount(reader.statusText, u"(", static_cast<int64_t>(removed), u" nulls removed) ");
  reader.unitCount = static_cast<int32_t>(kept);
  if (unitSize == 2 && bigEndian) reader.statusText.append(kEndianSwap);
  return true;
}

bool ReadTextFile(TextFileReader& reader, std::u16string& text) {
  reader.statusText.clear();
  const int32_t b = reader.bytesToRead;
  if (b <= 0) {
    reader.statusText.assign(kZeroLength);
    return true;
  }
  bool ok;
  if (reader.mark == ByteOrderMark::Utf16LE || reader.mark == ByteOrderMark::Utf16BE) {
    // Room for b/2 characters and 1 % more; never less than every byte read needs.
    const size_t room = std::max<size_t>(static_cast<size_t>(b / 2 + (b / 2) / 100),
                                         (static_cast<size_t>(b) + 1) / 2);
    text.clear();
    text.reserve(room);
    platform::AdviseLargeBlock(text.data(), text.capacity() * sizeof(char16_t));
    text.assign(room, u'\0');
    ok = ReadUnits(reader, {reinterpret_cast<uint8_t*>(text.data()), room * 2});
    text.resize(ok ? static_cast<size_t>(reader.unitCount) : 0);
  } else {
    // A name beginning with UTF-32 (declared without a mark) is read as 32-bit units,
    // so that zero units, not zero bytes, are removed before the conversion.
    if (CodePageFromCharset(reader.encodingName) == kCodePageUtf32) reader.unitSize = 4;
    // Converted from the file's bytes where the open read them; only when the read
    // ended short is there other storage, for ReadUnits to refuse.
    std::span<uint8_t> buffer = reader.Remaining(static_cast<size_t>(b));
    std::unique_ptr<uint8_t[]> storage;
    if (buffer.size() < static_cast<size_t>(b)) {
      storage.reset(new uint8_t[static_cast<size_t>(b)]);
      buffer = {storage.get(), static_cast<size_t>(b)};
    }
    // The usual file, UTF-8 by its mark, its declaration or its "<", of ASCII alone
    // and without zero bytes, is widened in the one pass that checks it; at the first
    // byte of another kind that pass gives way to the steps below, from the start.
    if (reader.unitSize == 1 && storage == nullptr &&
        CodePageFromCharset(reader.encodingName) == kCodePageUtf8) {
      const size_t capacity = text.capacity();
      if (WidenAsciiText<true>(buffer.data(), buffer.size(), text)) {
        reader.contentsAt += buffer.size();
        reader.unitCount = b;
        reader.ascii = true;
        reader.statusText.clear();
        AppendCount(reader.statusText, u"length ", b, u" ");
        AppendCount(reader.statusText, u"to ", b, u" wide chars ");
        return true;
      }
      // The storage it took is given back, so that the text is reserved as the
      // conversion needs it.
      if (text.capacity() > capacity) {
        std::u16string().swap(text);
      } else {
        text.clear();
      }
    }
    ok = ReadUnits(reader, buffer);
    if (ok) {
      const int32_t count = reader.unitCount;
      if (reader.encodingName.empty()) {
        if (IsValidUtf8({buffer.data(), static_cast<size_t>(count)})) {
          reader.encodingName = u"UTF-8";
        }
        reader.statusText.append(kUsedUtf8Detection);
      }
      const int32_t codePage = CodePageFromCharset(reader.encodingName);
      int32_t m;
      if (reader.ascii && codePage == kCodePageUtf8) {
        // UTF-8 text of ASCII alone gives one character per byte: no counting.
        m = count;
        WidenAsciiText<false>(buffer.data(), static_cast<size_t>(m), text);
      } else {
        m = ConvertToWide(reader.codePages, reader.encodingName, buffer.data(), count, nullptr, 0);
        text.clear();
        text.reserve(static_cast<size_t>(m) + static_cast<size_t>(m) / 100);
        platform::AdviseLargeBlock(text.data(), text.capacity() * sizeof(char16_t));
        ConvertInto(reader, buffer.data(), count, m, text);
      }
      // A zero character the conversion produced (20127's 0x80, UTF-7's +AAA-) goes like
      // the zero bytes of the file: the text never holds one, so it cannot end the markup.
      // UTF-8 gives one only for a zero byte, and UTF-32 only for a zero unit, and those
      // are gone already.
      if (codePage != kCodePageUtf8 && codePage != kCodePageUtf32) {
        text.resize(RemoveZeroUnits16(reinterpret_cast<uint8_t*>(text.data()), text.size()));
      }
      AppendCount(reader.statusText, u"to ", m, u" wide chars ");
    }
  }
  if (!ok) {
    text.clear();  // statusText holds the system's error text
    return false;
  }
  return true;
}

bool OpenTextFile(TextFileReader& reader, std::u16string_view path) {
  reader.statusText.clear();
  reader.Close();
  auto fail = [&reader](uint32_t error) {
    reader.statusText = ReadErrorText(reader.codePages, error);
    return false;
  };
  reader.contents.reset();
  reader.contentsSize = 0;
  reader.contentsAt = 0;
  reader.readError = 0;
  errno = 0;
  reader.stream = std::fopen(NarrowPath(path).c_str(), "rb");
  if (reader.stream == nullptr) return fail(LastError());
  // No buffer of the stream's own: the file is read in one block into the reader's.
  std::setvbuf(reader.stream, nullptr, _IONBF, 0);

  // A plain file tells its size in one call; anything else is measured by seeking to
  // its end and back.
  int64_t size = platform::PlainFileSize(reader.stream);
  if (size < 0) {
    if (std::fseek(reader.stream, 0, SEEK_END) != 0) return fail(LastError());
    size = std::ftell(reader.stream);
    if (size < 0) return fail(LastError());
    if (std::fseek(reader.stream, 0, SEEK_SET) != 0) return fail(LastError());
  }
  if (size > INT32_MAX) {
    // Too large for the reader's sizes, unless it is not a file at all (a directory
    // reports a huge size and refuses to be read): say which.
    errno = 0;
    std::fgetc(reader.stream);
    return fail(errno != 0 ? LastError() : static_cast<uint32_t>(EFBIG));
  }
  reader.fileSize = static_cast<int32_t>(size);
  reader.unitSize = 1;
  reader.mark = ByteOrderMark::None;

  if (reader.fileSize > 0) {
    // A small file is read whole in one call; a larger one first block alone, and the
    // rest goes where the mark says.
    const size_t size = static_cast<size_t>(reader.fileSize);
    const size_t n = std::min(size, static_cast<size_t>(kFirstBlockSize));
    const size_t firstRead = size <= kWholeReadBytes ? size : n;
    reader.contents.reset(new uint8_t[firstRead]);
    errno = 0;
    reader.contentsSize = std::fread(reader.contents.get(), 1, firstRead, reader.stream);
    if (reader.contentsSize < n) return fail(LastError());
    if (reader.contentsSize < firstRead) reader.readError = LastError();
    const std::span<const uint8_t> block(reader.contents.get(), n);

    int32_t markLength = 0;
    for (const ByteOrderMarkRow& row : ByteOrderMarkTable) {
      const size_t length = static_cast<size_t>(row.length);
      if (n >= length && std::equal(row.bytes.begin(), row.bytes.begin() + length, block.begin())) {
        reader.mark = row.kind;
        markLength = row.length;
        reader.fileSize -= row.length;
        reader.unitSize = row.unitSize;
        reader.encodingName.assign(row.name);
        break;
      }
    }
    reader.contentsAt = static_cast<size_t>(markLength);
    if (reader.unitSize == 1 && firstRead < size) {
      // Byte-oriented text is converted from a buffer of the whole file: the rest of
      // it now, behind the first block, in one read. (Two-byte text is read straight
      // into the document's text by the read step.)
      std::unique_ptr<uint8_t[]> whole(new uint8_t[size]);
      platform::AdviseLargeBlock(whole.get(), size);
      std::memcpy(whole.get(), reader.contents.get(), n);
      reader.contents = std::move(whole);
      errno = 0;
      reader.contentsSize = n + std::fread(reader.contents.get() + n, 1, size - n, reader.stream);
      if (reader.contentsSize < size) reader.readError = LastError();
    }

    if (reader.mark == ByteOrderMark::None) {
      std::array<char16_t, kFirstBlockSize + 1> wide;  // and the zero that ends it
      const int produced = reader.codePages.MultiByteToWideChar(
          static_cast<uint32_t>(kCodePageUtf8), 0, {reader.contents.get(), n}, {wide.data(), n});
      wide[static_cast<size_t>(std::clamp(produced, 0, static_cast<int>(n)))] = u'\0';
      reader.encodingName = FindDeclaredEncoding(wide.data());
    }
    if (reader.encodingName.empty() && reader.contents[0] == '<') reader.encodingName = u"UTF-8";
  }

  if (!reader.encodingName.empty()) {
    reader.statusText = reader.encodingName;
    if (reader.mark != ByteOrderMark::None) reader.statusText.append(kBomPlus);
    reader.statusText.push_back(u' ');
  }
  return true;
}

bool LoadDocumentFile(MarkupDocument& document, std::u16string_view path,
                      platform::CodePages& codePages) {
  TextFileReader reader(codePages);
  const bool opened = OpenTextFile(reader, path);
  std::u16string status = reader.statusText;
  document.text.clear();
  bool read = false;
  if (opened) {
    reader.bytesToRead = reader.fileSize;
    read = ReadTextFile(reader, document.text);
    if (status.empty()) {
      if (!reader.encodingName.empty()) {
        status = reader.encodingName + u" ";
      } else {
        status.assign(kAnsi);
      }
    }
    status.append(reader.statusText);
  }
  reader.Close();
  document.resultText = std::move(status);
  return opened && read;
}

}  // namespace q63::xml
