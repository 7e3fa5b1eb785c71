// q63-strings: reads a string file the way the service reads String.xml and prints
// what the service makes of it: the result text of the load and the parse, and the
// element index, one element a line; or, given a section and a key, the text the
// service's lookup finds.
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/code_pages.h"
#include "platform/text.h"
#include "xml/decoding.h"
#include "xml/parser.h"
#include "xml/scanner.h"
#include "xml/strings.h"

namespace {

using q63::text::ToUtf8;
using namespace q63::xml;

constexpr int kOk = 0;
constexpr int kFailure = 1;
constexpr int kUsage = 2;

constexpr const char* kUsageText =
    "Usage: q63-strings [--json] FILE [SECTION KEY]\n"
    "\n"
    "Reads FILE as the Q63 service reads its string file (String.xml): detects the\n"
    "encoding (byte-order mark, declared encoding, UTF-8 test, else the ANSI code page\n"
    "set by Q63_ANSI_CODEPAGE, default 1252), parses the markup and prints the result\n"
    "text and the element index, one element a line: record number, name, start,\n"
    "length, start-tag length, end-tag length and parent record. Offsets and lengths\n"
    "count UTF-16 units.\n"
    "\n"
    "With SECTION and KEY it looks the key up as the service does (the first KEY\n"
    "element inside the first SECTION element under the root, descending into nested\n"
    "SECTION elements) and prints the text found on the first line, exactly as found\n"
    "(empty when there is none), then the result text on a line \"result: ...\".\n"
    "Names compare exactly, letter case included.\n"
    "\n"
    "Options:\n"
    "  --json   print one JSON object instead of the table\n"
    "  --help   print this help and exit\n"
    "\n"
    "Exit status: 0 the file was read and parsed (see wellFormed and the result text\n"
    "for problems in the markup), 1 the file could not be read, 2 bad usage.\n";

// The element's name as the lookups see it: the first word after its "<".
std::u16string ElementName(const MarkupDocument& doc, int32_t record) {
  // The record's start is the offset of the element's "<", so the name is looked for one unit
  // further on: an element that starts at 40 is scanned from 41.
  TokenCursor cursor(doc.text.c_str(), doc.index[record].start + 1);
  // An element with no word after its "<" gets an empty name, and its row is still printed.
  if (!NextWord(cursor)) return {};
  return TokenText(cursor);
}

// Works byte by byte on the UTF-8 form of the text. Bytes from 0x80 up, the parts of multi-byte
// characters, pass through as they are, so the JSON is UTF-8 with just the quote, the backslash
// and the control characters escaped.
std::string JsonString(std::u16string_view text) {
  const std::string utf8 = ToUtf8(text);
  std::string out = "\"";
  // The byte must be unsigned: as a signed char, 0xC3 would be negative, pass the test for values
  // below 0x20 and be turned into an escape.
  for (unsigned char c : utf8) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char buffer[8];
          std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
          out += buffer;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// Names and texts on one line of the table: control characters shown as escapes.
std::string Printable(std::u16string_view text) {
  std::string out;
  for (unsigned char c : ToUtf8(text)) {
    // Tabs and line ends are escaped too, so that no name or message can break a row of the table:
    // a line feed comes out as \x0a. A backslash in the text is not doubled, so this form is for
    // reading and cannot be decoded back with certainty.
    if (c < 0x20 || c == 0x7F) {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\x%02x", c);
      out += buffer;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Expects a document that ParseDocument has already indexed. The column widths of the heading and
// of the rows are written out separately and have to be changed together.
void PrintTable(const MarkupDocument& doc, const std::string& path, bool wellFormed) {
  std::printf("file: %s\n", Printable(q63::text::FromUtf8(path)).c_str());
  std::printf("result: %s\n", Printable(doc.resultText).c_str());
  std::printf("well-formed: %s\n", wellFormed ? "yes" : "no");
  std::printf("text length: %zu\n", doc.text.size());
  // Record 0 is no element: the elements are records 1 to nextFree - 1, so a nextFree of 4 means
  // three elements and 1 means none.
  std::printf("elements: %d\n", doc.nextFree - 1);
  std::printf("%-8s %-24s %10s %10s %9s %7s %8s\n", "record", "name", "start", "length",
              "start-tag", "end-tag", "parent");
  for (int32_t i = 1; i < doc.nextFree; ++i) {
    const ElementRecord& r = doc.index[i];
    std::printf("%-8d %-24s %10d %10d %9u %7u %8d\n", i, Printable(ElementName(doc, i)).c_str(),
                r.start, r.length, r.StartTagLength(), r.EndTagLength(), r.parent);
  }
}

void PrintJson(const MarkupDocument& doc, const std::string& path, bool wellFormed) {
  // The strings behind these c_str() calls are temporaries that live until the whole printf call
  // is done, so the pointers hold while it prints.
  std::printf("{\"file\":%s,\"resultText\":%s,\"wellFormed\":%s,\"textLength\":%zu,",
              JsonString(q63::text::FromUtf8(path)).c_str(), JsonString(doc.resultText).c_str(),
              wellFormed ? "true" : "false", doc.text.size());
  std::printf("\"elements\":[");
  for (int32_t i = 1; i < doc.nextFree; ++i) {
    const ElementRecord& r = doc.index[i];
    // The comma goes before each element except the first, so none trails after the last one. A
    // document without elements gives an empty array.
    std::printf(
        "%s\n{\"record\":%d,\"name\":%s,\"start\":%d,\"length\":%d,\"startTagLength\":%u,"
        "\"endTagLength\":%u,\"parent\":%d,\"firstChild\":%d,\"nextSibling\":%d}",
        i == 1 ? "" : ",", i, JsonString(ElementName(doc, i)).c_str(), r.start, r.length,
        r.StartTagLength(), r.EndTagLength(), r.parent, r.firstChild, r.nextSibling);
  }
  std::printf("]}\n");
}

// Loads the file into a string table exactly as the service does and prints one lookup.
int Lookup(q63::platform::CodePages& codePages, const std::u16string& widePath, const char* path,
           const char* section, const char* key, bool json) {
  const std::u16string wideSection = q63::text::FromUtf8(section);
  const std::u16string wideKey = q63::text::FromUtf8(key);
  StringTable table(codePages);
  // The table keeps the reason for a failed load in its own document, and a plain "read failed"
  // stands in when that text is empty.
  if (!table.LoadStringFile(widePath)) {
    const std::u16string& why = table.stringDocument.resultText;
    std::fprintf(stderr, "q63-strings: cannot read '%s': %s\n", path,
                 why.empty() ? "read failed" : Printable(why).c_str());
    return kFailure;
  }
  // A key that is not found leaves the text empty and is no failure: the exit status depends on
  // the load and on the output alone.
  const std::u16string found = table.LookupString(wideSection, wideKey);
  if (json) {
    std::printf("{\"file\":%s,\"section\":%s,\"key\":%s,\"text\":%s,\"resultText\":%s}\n",
                JsonString(widePath).c_str(), JsonString(wideSection).c_str(),
                JsonString(wideKey).c_str(), JsonString(found).c_str(),
                JsonString(table.stringDocument.resultText).c_str());
  } else {
    // The text goes out without Printable, so one that holds line ends takes several lines before
    // the result line.
    std::printf("%s\n", ToUtf8(found).c_str());
    std::printf("result: %s\n", Printable(table.stringDocument.resultText).c_str());
  }
  // The stream's error flag stays set once a write has failed, so one test here covers the failed
  // writes before it.
  return std::ferror(stdout) ? kFailure : kOk;
}

int Usage(const char* problem) {
  std::fprintf(stderr, "q63-strings: %s\n\n%s", problem, kUsageText);
  return kUsage;
}

}  // namespace

int main(int argc, char** argv) try {
  bool json = false;
  const char* path = nullptr;
  std::vector<const char*> names;  // SECTION and KEY
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (!optionsEnded && (arg == "--help" || arg == "-h")) {
      std::fputs(kUsageText, stdout);
      return kOk;
    }
    if (!optionsEnded && arg == "--json") {
      json = true;
    } else if (!optionsEnded && arg == "--") {
      optionsEnded = true;
    } else if (!optionsEnded && arg.size() > 1 && arg[0] == '-') {
      // The joined message is a temporary, which lives until Usage has returned. A lone "-" does
      // not get here, being one character long, and counts as a file name; after "--" a name such
      // as "-x.xml" does too.
      return Usage(("unknown option '" + std::string(arg) + "'").c_str());
    } else if (path != nullptr) {
      if (names.size() == 2) {
        return Usage(("too many arguments (from '" + std::string(arg) + "' on)").c_str());
      }
      names.push_back(argv[i]);
    } else {
      path = argv[i];
    }
  }
  if (path == nullptr) return Usage("no file given");
  // From here on names holds either nothing or both SECTION and KEY, since the loop refuses a
  // third.
  if (names.size() == 1) return Usage("a SECTION needs a KEY");

  const std::u16string widePath = q63::text::FromUtf8(path);
  // The loader takes the path as UTF-16. Bytes that are not valid UTF-8 do not survive the way
  // there and back, and without this test another name than the one given would be opened.
  if (ToUtf8(widePath) != path) {
    std::fprintf(stderr, "q63-strings: cannot read '%s': the path is not valid UTF-8\n", path);
    return kFailure;
  }
  std::unique_ptr<q63::platform::CodePages> codePages =
      q63::platform::MakeSystemCodePages(q63::platform::AnsiCodePageSetting());
  // Lookup loads the file into a table with a document of its own, so the document below serves
  // the listing alone.
  if (names.size() == 2) return Lookup(*codePages, widePath, path, names[0], names[1], json);
  MarkupDocument doc;
  ParseDocument(doc);  // as the service does before loading: an empty, parsed document
  if (!LoadDocumentFile(doc, widePath, *codePages)) {
    std::fprintf(stderr, "q63-strings: cannot read '%s': %s\n", path,
                 doc.resultText.empty() ? "read failed" : Printable(doc.resultText).c_str());
    return kFailure;
  }
  // The new text has to be parsed again before its index can be printed. Faults in the markup are
  // reported in the output and leave the exit status at 0.
  const bool wellFormed = ParseDocument(doc);
  if (json) {
    PrintJson(doc, path, wellFormed);
  } else {
    PrintTable(doc, path, wellFormed);
  }
  return std::ferror(stdout) ? kFailure : kOk;
}
catch (const std::exception& e) {
  // Nothing may end the program unexplained.
  std::fprintf(stderr, "q63-strings: %s\n", e.what());
  return 1;
}
