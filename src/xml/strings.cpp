// Element navigation and the string lookup.
#include "xml/strings.h"

#include "xml/decoding.h"
#include "xml/entities.h"
#include "xml/scanner.h"

namespace q63::xml {
namespace {

bool NameMatches(const MarkupDocument& document, int32_t record, std::u16string_view name) {
  if (name.empty()) return true;
  // A record starts at its "<", so scanning one unit later yields the tag's name as the first
  // word.
  TokenCursor word(document.text.c_str(), document.index[record].start + 1,
                   document.caseInsensitive);
  return NextWord(word) && MatchName(word, name);
}

// The first element from `candidate` on along next siblings whose name matches; 0 when
// the chain ends.
int32_t WalkSiblings(const MarkupDocument& document, int32_t candidate, std::u16string_view name) {
  // The candidate itself is tested first, so a caller continuing a search must pass the sibling
  // after its last match.
  while (candidate != 0 && !NameMatches(document, candidate, name)) {
    candidate = document.index[candidate].nextSibling;
  }
  return candidate;
}

}  // namespace

// Keeps the last separator: "C:\app\svc.exe" gives "C:\app\String.xml". Without a separator the
// result is the bare file name, a relative path.
std::u16string StringFilePath(std::u16string_view executablePath) {
  const size_t slash = executablePath.find_last_of(u"/\\");
  std::u16string path;
  if (slash != std::u16string_view::npos) path.assign(executablePath.substr(0, slash + 1));
  path.append(kStringFileName);
  return path;
}

// Records exist from 0 up to the next free one once a parse has run.
static bool HasIndex(const MarkupDocument& document) {
  return document.index.Capacity() > 0 && document.nextFree >= 1;
}

bool FindElement(MarkupDocument& document, std::u16string_view name) {
  if (!HasIndex(document)) return false;
  // With no current element the search starts at the parent's first child. A failed search leaves
  // the position unchanged.
  const int32_t candidate = document.currentPos != 0
                                ? document.index[document.currentPos].nextSibling
                                : document.index[document.parentPos].firstChild;
  const int32_t found = WalkSiblings(document, candidate, name);
  if (found == 0) return false;
  document.currentPos = found;
  document.parentPos = document.index[found].parent;
  // The old child belonged to another element; zero makes the next child search start at the new
  // element's first child.
  document.childPos = 0;
  document.currentKind = NodeKind::Element;
  return true;
}

bool FindChildElement(MarkupDocument& document, std::u16string_view name) {
  if (!HasIndex(document)) return false;
  if (document.currentPos == 0) FindElement(document, u"");
  // Resuming after the last child found lets repeated calls step through children of the same
  // name.
  const int32_t candidate = document.childPos != 0 ? document.index[document.childPos].nextSibling
                                                   : document.index[document.currentPos].firstChild;
  const int32_t found = WalkSiblings(document, candidate, name);
  if (found == 0) return false;
  document.childPos = found;
  document.currentPos = document.index[found].parent;
  document.parentPos = document.currentPos != 0 ? document.index[document.currentPos].parent : 0;
  document.currentKind = document.currentPos != 0 ? NodeKind::Element : NodeKind::None;
  return true;
}

// Moves one level down: the current element becomes the parent and the found child the current
// one. With no child found, currentPos becomes 0 and FindElement then starts at the new parent's
// first child.
void EnterElement(MarkupDocument& document) {
  if (document.currentPos == 0 || document.currentKind != NodeKind::Element) return;
  document.parentPos = document.currentPos;
  document.currentPos = document.childPos;
  document.childPos = 0;
  document.currentKind = document.currentPos != 0 ? NodeKind::Element : NodeKind::None;
}

std::u16string GetElementText(const MarkupDocument& document, int32_t record) {
  if (!HasIndex(document) || record < 0 || record >= document.nextFree) return {};
  const ElementRecord& element = document.index[record];
  if (element.firstChild != 0) return {};
  const int64_t startTag = element.StartTagLength();
  if (element.length == startTag) return {};
  // For "<k>a&amp;b</k>" at offset 0, the length is 14 and the tags take 3 and 4, so the content
  // runs from 3 up to 10 and decodes to "a&b".
  const int64_t begin = element.start + startTag;
  const int64_t end = std::min<int64_t>(
      element.start + static_cast<int64_t>(element.length) - element.EndTagLength(),
      static_cast<int64_t>(document.text.size()));
  if (begin < 0 || end <= begin) return {};
  const char16_t* text = document.text.c_str();
  const std::u16string_view content(text + begin, static_cast<size_t>(end - begin));
  if (content.find(u'<') == std::u16string_view::npos) {
    return DecodeEntities(content.data(), static_cast<int32_t>(content.size()));
  }
  std::u16string result;
  // Scans the whole text rather than the content view, because the scanner needs the terminating
  // zero; the loop condition stops it at the end tag.
  TokenCursor cursor(text, static_cast<int32_t>(begin), document.caseInsensitive);
  NodeToken token;
  while (cursor.next < end) {
    const NodeType type = ScanNode(cursor, token);
    // End does not advance the cursor, so going on would loop forever.
    if (type == NodeType::End) break;
    if (type == NodeType::Text) {
      // One run may arrive as several tokens, since a text node ends after ">": "a>b" comes as
      // "a>" and "b".
      result.append(DecodeEntities(text + token.start, token.length));
    } else if (type == NodeType::CData) {
      // The section's content, without "<![CDATA[" and "]]>".
      const int32_t first = token.start + 9;
      const int32_t last = token.start + token.length - 3;
      // The scanner takes "<![C" as the opening, so "<![C]]>" is a section of 7 units with last
      // before first; the test keeps a negative length out of the cast.
      if (last > first) result.append(text + first, static_cast<size_t>(last - first));
    }
  }
  return result;
}

std::u16string LookupString(MarkupDocument& document, std::u16string_view section,
                            std::u16string_view key) {
  document.ResetNavigation();
  // Each pass descends one level, so no more passes than records are ever needed.
  for (int32_t pass = 0; pass <= document.nextFree; ++pass) {
    // The first pass starts from the top-level element, later ones from the section just entered.
    // Only the first matching section at each level is tried: a key held by a second sibling
    // section is not found.
    if (!FindChildElement(document, section)) return {};
    if (document.currentPos != 0 && document.currentKind == NodeKind::Element) {
      EnterElement(document);
    }
    if (FindChildElement(document, key)) return GetElementText(document, document.childPos);
  }
  return {};
}

StringTable::StringTable(platform::CodePages& codePages) : codePages_(codePages) {
  ParseDocument(stringDocument);
}

// The result reports the load alone; the outcome of the parse is not part of it.
bool StringTable::LoadStringFile(std::u16string_view path) {
  if (!LoadDocumentFile(stringDocument, path, codePages_)) return false;
  ParseDocument(stringDocument);
  return true;
}

std::u16string StringTable::LookupString(std::u16string_view section, std::u16string_view key) {
  // The qualification is needed because the member's name hides the free function.
  return xml::LookupString(stringDocument, section, key);
}

}  // namespace q63::xml
