// Reading a text file into the UTF-16 text of a markup document: a byte-order mark,
// else an encoding declared in the file (XML declaration or HTML meta element), else
// the UTF-8 test and the system's ANSI code page. Conversion goes through the
// platform's code pages. Every step leaves a short status text that says what it did.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "xml/parser.h"

namespace q63::xml {

enum class ByteOrderMark : uint8_t { None, Utf8, Utf16LE, Utf16BE };

struct ByteOrderMarkRow {
  std::array<uint8_t, 3> bytes;
  int32_t length;
  std::u16string_view name;
  ByteOrderMark kind;
  int32_t unitSize;
};

// Tried in this order; a row matches only when all its bytes are present.
inline constexpr std::array<ByteOrderMarkRow, 3> ByteOrderMarkTable = {{
    {{0xEF, 0xBB, 0xBF}, 3, u"UTF-8", ByteOrderMark::Utf8, 1},
    {{0xFF, 0xFE, 0x00}, 2, u"UTF-16LE", ByteOrderMark::Utf16LE, 2},
    {{0xFE, 0xFF, 0x00}, 2, u"UTF-16BE", ByteOrderMark::Utf16BE, 2},
}};

// Only this many bytes are examined for a mark or a declaration.
inline constexpr int32_t kFirstBlockSize = 1024;

// A file up to this size is read whole in the open's one read.
inline constexpr size_t kWholeReadBytes = size_t{64} << 10;

// The state of one file while it is read.
class TextFileReader {
 public:
  explicit TextFileReader(platform::CodePages& pages) : codePages(pages) {}
  ~TextFileReader() { Close(); }
  TextFileReader(const TextFileReader&) = delete;
  TextFileReader& operator=(const TextFileReader&) = delete;

  void Close();

  // The unread bytes of the file from `at` on, in the reader's own storage, and no
  // more than `size` of them; empty before an open and after a failed one.
  std::span<uint8_t> Remaining(size_t size) {
    const size_t left = contentsSize - std::min(contentsAt, contentsSize);
    return {contents.get() + std::min(contentsAt, contentsSize), std::min(size, left)};
  }

  platform::CodePages& codePages;
  std::FILE* stream = nullptr;  // opened in byte mode ("rb"); null when closed
  // The bytes read so far from the start of the file: after the open, the whole file
  // for byte-oriented text, which the byte path then converts from in place, and for a
  // small file of any kind; the first block alone after a two-byte mark in a larger
  // file, whose text the read step takes straight into the document's text. The read step takes its bytes from here, then the rest
  // from the stream.
  std::unique_ptr<uint8_t[]> contents;
  size_t contentsSize = 0;  // bytes the reads gave
  size_t contentsAt = 0;    // the next byte to take (just after the mark, if any)
  uint32_t readError = 0;   // the error that ended a read short, if one did
  ByteOrderMark mark = ByteOrderMark::None;
  int32_t fileSize = 0;     // bytes of the file, less the mark once one is found
  int32_t bytesToRead = 0;  // what the read step takes
  int32_t unitSize = 1;     // 1 byte-oriented, 2 after a two-byte mark, 4 for UTF-32
  int32_t unitCount = 0;    // units read, less the zero units removed
  bool ascii = false;       // the byte units kept are all below 0x80
  std::u16string statusText;
  std::u16string encodingName;  // from the mark, as declared in the file, or "UTF-8"
};

// Reads the file at `path` into document.text and sets document.resultText. True when
// the file was opened and read; the document's text is empty otherwise.
bool LoadDocumentFile(MarkupDocument& document, std::u16string_view path,
                      platform::CodePages& codePages);

// Opens the file, reads its first block, recognises a mark or a declared encoding,
// reads the rest of a byte-oriented file, and leaves the reader at the first byte of
// content. True when the file was opened and at least its first block read.
bool OpenTextFile(TextFileReader& reader, std::u16string_view path);

// Reads reader.bytesToRead bytes and leaves the wide text in `text`.
bool ReadTextFile(TextFileReader& reader, std::u16string& text);

// Takes reader.bytesToRead bytes of the file into `buffer` (at least that long; when
// it is reader.Remaining(...) itself, nothing is copied), those the open has not read
// straight from the stream, as units of reader.unitSize,
// removes zero units and closes up the rest. Two-byte units are left
// as char16_t values (the buffer is a char16_t array seen as bytes); one- and four-byte
// units stay as the file's bytes.
bool ReadUnits(TextFileReader& reader, std::span<uint8_t> buffer);

// The plausibility test for UTF-8: stops with true at the end or at a zero byte.
bool IsValidUtf8(std::span<const uint8_t> bytes);

// The encoding name declared in a zero-terminated text, exactly as written; empty when
// none is declared.
std::u16string FindDeclaredEncoding(const char16_t* text);

// Converts `count` input units of the encoding named `sourceName` into UTF-16 in `out`
// (at most `capacity` characters) and returns the number of characters; with no output
// buffer (null or capacity 0) it only counts. The units are bytes, except for a UTF-32
// name, where they are 32-bit little-endian units (4 * count bytes).
int32_t ConvertToWide(platform::CodePages& codePages, std::u16string_view sourceName,
                      const uint8_t* bytes, int32_t count, char16_t* out, int32_t capacity);

// The system's message for an error code, cut before its first line break; empty when
// the message does not fit the 100-character buffer it is fetched into.
std::u16string SystemErrorText(platform::CodePages& codePages, uint32_t errorCode);

// Status pieces, each with its trailing blank.
inline constexpr std::u16string_view kBomPlus = u" BOM +";
inline constexpr std::u16string_view kAnsi = u"ANSI ";
inline constexpr std::u16string_view kZeroLength = u"0 length ";
inline constexpr std::u16string_view kEndianSwap = u"endian swap ";
inline constexpr std::u16string_view kUsedUtf8Detection = u"(used UTF-8 detection) ";

}  // namespace q63::xml
