// The localised string file: element navigation over a parsed document and the lookup
// of a key element's text inside a section element.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "xml/parser.h"

namespace q63::xml {

// Name of the string file, looked for in the directory of the service's executable.
inline constexpr std::u16string_view kStringFileName = u"String.xml";

// The full path of the string file beside the executable at `executablePath`: its
// directory (up to the last "/" or "\") and the file name.
std::u16string StringFilePath(std::u16string_view executablePath);

// Navigation over the element index. Names are compared with MatchName against the
// first word of each start tag; an empty name matches any element.

// Next element at the current level.
bool FindElement(MarkupDocument& document, std::u16string_view name);
// Next child of the current element (first moving to the first element of the current
// level when there is no current element).
bool FindChildElement(MarkupDocument& document, std::u16string_view name);
// Makes the child found last the current element.
void EnterElement(MarkupDocument& document);
// The character data of one element: empty when it has a child element or no content;
// references decoded, CDATA sections taken as they stand, other markup dropped, blanks
// kept.
std::u16string GetElementText(const MarkupDocument& document, int32_t record);
// Text of the first `key` element within the first `section` element under the root,
// descending into nested sections of the same name; empty when there is none.
std::u16string LookupString(MarkupDocument& document, std::u16string_view section,
                            std::u16string_view key);

// The service's one string document: created once, loaded once at start-up and then
// read by lookups, all on the main thread.
class StringTable {
 public:
  // An empty document, parsed once (no element, resultText "Empty document").
  explicit StringTable(platform::CodePages& codePages);

  // Loads the file and parses it when the load succeeds. The document stays without
  // elements when the file is missing or unreadable.
  bool LoadStringFile(std::u16string_view path);

  // The text of `key` in `section`; empty when either is missing. Never fails.
  std::u16string LookupString(std::u16string_view section, std::u16string_view key);

  MarkupDocument stringDocument;

 private:
  platform::CodePages& codePages_;
};

}  // namespace q63::xml
