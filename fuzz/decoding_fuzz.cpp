// libFuzzer target for reading a string file: arbitrary bytes go through the whole load
// as the service does it (mark, declared encoding, UTF-8 test, code-page conversion),
// then the parse and lookups with section and key names taken from the document itself.
// Besides the sanitizers it checks the invariants callers rely on and traps when one
// breaks.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "platform/code_pages.h"
#include "xml/charsets.h"
#include "xml/decoding.h"
#include "xml/parser.h"
#include "xml/scanner.h"
#include "xml/strings.h"

namespace {

using namespace q63::xml;

using q63::fuzz::Check;

// The file each input is written to: a file in memory, opened again by its name under
// /proc, so that a run neither creates nor truncates a file on disk.
class ScratchFile {
 public:
  ScratchFile() : fd_(::memfd_create("q63_fuzz_string", 0)) {
    if (fd_ >= 0) path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  bool Write(const uint8_t* data, size_t size) const {
    if (fd_ < 0 || ::ftruncate(fd_, 0) != 0) return false;
    size_t done = 0;
    while (done < size) {
      const ssize_t n = ::pwrite(fd_, data + done, size - done, static_cast<off_t>(done));
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  const std::string& path() const { return path_; }

 private:
  int fd_;
  std::string path_;
};

std::u16string Wide(const std::string& s) {
  return std::u16string(s.begin(), s.end());
}

// Names of the first elements of the index, as the lookups see them.
std::vector<std::u16string> ElementNames(const MarkupDocument& doc) {
  std::vector<std::u16string> names = {u"FUNCTIONS", u"Left", u""};
  for (int32_t i = 1; i < doc.nextFree && names.size() < 8; ++i) {
    TokenCursor cursor(doc.text.c_str(), doc.index[i].start + 1);
    if (NextWord(cursor)) names.push_back(TokenText(cursor));
  }
  return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  static std::unique_ptr<q63::platform::CodePages> pages = q63::platform::MakeSystemCodePages(1252);

  static const ScratchFile* scratch = new ScratchFile;
  if (!scratch->Write(data, size)) return 0;

  StringTable table(*pages);
  const bool loaded = table.LoadStringFile(Wide(scratch->path()));
  Check(loaded);  // a readable file always loads
  const MarkupDocument& doc = table.stringDocument;
  Check(!doc.resultText.empty());
  Check(doc.nextFree >= 1 && doc.nextFree <= doc.index.Capacity());
  // A converted text never has more characters than the file has bytes (two for UTF-32
  // units above U+FFFF, which take four).
  Check(doc.text.size() <= size);

  const std::vector<std::u16string> names = ElementNames(doc);
  for (const std::u16string& section : names) {
    for (const std::u16string& key : names) {
      const std::u16string found = table.LookupString(section, key);
      Check(found.size() <= doc.text.size());
    }
  }
  for (int32_t i = 0; i < doc.nextFree; ++i) {
    const std::u16string text = GetElementText(doc, i);
    Check(text.size() <= static_cast<size_t>(doc.index[i].length));
  }

  // The pieces on their own: the UTF-8 test, the declaration search and conversion of
  // the same bytes under a few names (UTF-32 takes whole 4-byte units only).
  const std::span<const uint8_t> bytes(data, size);
  (void)IsValidUtf8(bytes);
  std::u16string wide(size, u'\0');
  const int n = pages->MultiByteToWideChar(65001, 0, bytes, wide);
  Check(n >= 0 && static_cast<size_t>(n) <= size);
  wide.resize(static_cast<size_t>(n));
  // Into room for the text alone it converts to the same characters.
  if (n > 0) {
    std::u16string exact(static_cast<size_t>(n), u'\0');
    Check(pages->MultiByteToWideChar(65001, 0, bytes, exact) == n && exact == wide);
  }
  (void)FindDeclaredEncoding(wide.c_str());
  for (std::u16string_view name :
       {u"", u"utf-8", u"shift_jis", u"gbk", u"windows-1255", u"iso-2022-jp", u"utf-7"}) {
    const int32_t count = static_cast<int32_t>(size);
    const int32_t m = ConvertToWide(*pages, name, data, count, nullptr, 0);
    Check(m >= 0);
    std::u16string out(static_cast<size_t>(m), u'\0');
    if (m > 0) Check(ConvertToWide(*pages, name, data, count, out.data(), m) == m);
  }
  const int32_t units = static_cast<int32_t>(size / 4);
  const int32_t m = ConvertToWide(*pages, u"UTF-32", data, units, nullptr, 0);
  Check(m >= units && m <= 2 * units);
  return 0;
}
