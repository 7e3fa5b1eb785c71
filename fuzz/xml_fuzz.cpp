// libFuzzer target for the markup reader: node scanning, words, attributes, the
// element pass and reference decoding, over arbitrary UTF-16 text. Besides the
// sanitizers it checks the invariants callers rely on and traps when one breaks.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "xml/entities.h"
#include "xml/parser.h"
#include "xml/reference_parse.h"
#include "xml/scanner.h"
#include "xml/scanner_internal.h"

namespace {

using namespace q63::xml;

using q63::fuzz::Check;

// The first byte chooses how the rest becomes text: as UTF-16LE units, or one unit per
// byte (dense in markup characters).
std::u16string MakeText(const uint8_t* data, size_t size) {
  std::u16string text;
  if (size == 0) return text;
  const bool wide = (data[0] & 1) != 0;
  ++data;
  --size;
  if (wide) {
    for (size_t i = 0; i + 1 < size; i += 2) {
      text.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
    }
  } else {
    for (size_t i = 0; i < size; ++i) {
      // Keep every ASCII character and fold the rest onto a few wide ones.
      const uint8_t b = data[i];
      text.push_back(b < 0x80 ? b : (b < 0xC0 ? 0x00E9 : (b < 0xF0 ? 0xD83D : 0xDE00)));
    }
  }
  return text;
}

// ScanNode's shortcuts must give what the plain rules give, node by node.
void ScanBothWays(const std::u16string& text) {
  TokenCursor fast(text.c_str()), plain(text.c_str());
  NodeToken a, b;
  for (;;) {
    const NodeType ta = ScanNode(fast, a);
    const NodeType tb = internal::ScanNodeReference(plain, b);
    Check(ta == tb && a.start == b.start && a.length == b.length);
    Check(a.emptyElement == b.emptyElement && a.text == b.text && fast.next == plain.next);
    if (ta == NodeType::EndTag) Check(fast.left == plain.left && fast.right == plain.right);
    if (ta == NodeType::End) break;
  }
}

void ScanAll(const std::u16string& text) {
  const int32_t end = static_cast<int32_t>(std::char_traits<char16_t>::length(text.c_str()));
  TokenCursor cursor(text.c_str());
  NodeToken token;
  int32_t at = 0;
  int guard = 0;
  for (;;) {
    const NodeType type = ScanNode(cursor, token);
    Check(token.type == type);
    Check(token.start == at);
    if (type == NodeType::End) {
      Check(at == end && token.length == 0);
      break;
    }
    Check(token.length > 0);
    Check(cursor.next == token.start + token.length && cursor.next <= end);
    if (type == NodeType::Error) Check(!token.text.empty());
    if (type == NodeType::EndTag) {
      Check(cursor.left >= token.start + 2 && cursor.right < cursor.next);
      (void)TokenText(cursor);
    }
    if (type == NodeType::Element) {
      Check(!token.text.empty() && token.text.size() < static_cast<size_t>(token.length));
      // Words and attributes of the tag, as the lookups and the decoder use them.
      TokenCursor words(text.c_str(), token.start + 1);
      for (int w = 0; w < 4 && NextWord(words); ++w) {
        Check(words.left <= words.right && words.next == words.right + 1);
        (void)MatchName(words, token.text);
      }
      TokenCursor attribute(text.c_str(), token.start + 1, (token.length & 1) != 0);
      if (FindAttribute(attribute, u"encoding")) {
        Check(attribute.right < end && attribute.left >= 0);
        (void)TokenText(attribute);
      }
    }
    if (type == NodeType::Text) {
      const std::u16string decoded = DecodeEntities(text.data() + token.start, token.length);
      Check(decoded.size() <= static_cast<size_t>(token.length));
    }
    at = cursor.next;
    Check(++guard <= end + 1);
  }
}

void ParseAndCheck(const std::u16string& text) {
  MarkupDocument doc;
  doc.text = text;
  doc.resultText = u"UTF-8 ";
  const bool wellFormed = ParseDocument(doc);
  Check(doc.resultText.rfind(u"UTF-8 ", 0) == 0);
  Check(doc.nextFree >= 1 && doc.nextFree <= doc.index.Capacity());
  Check(doc.index[0].length == static_cast<int32_t>(text.size()));
  if (wellFormed) Check(doc.resultText == u"UTF-8 ");
  // The same as the plain element pass, record for record.
  MarkupDocument plain;
  plain.text = text;
  plain.resultText = u"UTF-8 ";
  Check(testing::ReferenceParse(plain) == wellFormed);
  Check(testing::CompareParses(doc, plain).empty());
  // Every record is reached exactly once through the links, under the parent it names.
  std::vector<uint8_t> seen(static_cast<size_t>(doc.nextFree), 0);
  std::vector<int32_t> pending = {0};
  int32_t reached = 0;
  while (!pending.empty()) {
    const int32_t parent = pending.back();
    pending.pop_back();
    int32_t previous = 0;
    const int32_t first = doc.index[parent].firstChild;
    for (int32_t c = first; c != 0; c = doc.index[c].nextSibling) {
      Check(c > 0 && c < doc.nextFree && !seen[static_cast<size_t>(c)]);
      seen[static_cast<size_t>(c)] = 1;
      ++reached;
      const ElementRecord& r = doc.index[c];
      Check(r.parent == parent);
      if (previous != 0) Check(r.previousSibling == previous);
      Check(r.start >= 0 &&
            r.length >= static_cast<int32_t>(r.StartTagLength() + r.EndTagLength()));
      Check(static_cast<int64_t>(r.start) + r.length <= static_cast<int64_t>(text.size()));
      Check(text[static_cast<size_t>(r.start)] == u'<');
      previous = c;
      pending.push_back(c);
    }
    if (first != 0) Check(doc.index[first].previousSibling == previous);
  }
  Check(reached == doc.nextFree - 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  const std::u16string text = MakeText(data, size);
  ScanBothWays(text);
  ScanAll(text);
  ParseAndCheck(text);
  const std::u16string decoded = DecodeEntities(text.data(), static_cast<int32_t>(text.size()));
  Check(decoded.size() <= text.size());
  return 0;
}
