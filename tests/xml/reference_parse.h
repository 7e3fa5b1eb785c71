// A plain, literal element pass for checking ParseDocument: every node is scanned by
// the character-by-character rules, names are copied onto the stack, and unended
// elements are closed one at a time, innermost first. Slow and simple on purpose.
#pragma once

#include <string>
#include <vector>

#include "xml/parser.h"
#include "xml/scanner.h"
#include "xml/scanner_internal.h"

namespace q63::xml::testing {

inline bool ReferenceParse(MarkupDocument& doc) {
  // Copied first, because message is a reference to the same string and is cleared below; the
  // status is put back in front at the end.
  std::u16string loadStatus = doc.resultText;
  std::u16string& message = doc.resultText;
  message.clear();
  doc.ResetNavigation();
  ElementIndex& index = doc.index;
  index.Grow(static_cast<int32_t>(doc.text.size() / 64 + 8), 0);
  doc.nextFree = 1;
  index[0] = ElementRecord{};
  const auto illFormed = [&] { index[0].flags |= ElementRecord::kIllFormed; };
  const auto first = [&](const std::u16string& text) {
    if (message.empty()) message = text;
  };
  const auto offset = [](int64_t n) {
    std::u16string s;
    AppendOffset(s, n);
    return s;
  };

  if (doc.text.empty()) {
    message = u"Empty document";
  } else {
    struct Open {
      NodeToken token;
      int32_t record;
    };
    std::vector<Open> stack;
    // parent is the record on top of the stack, or 0 when nothing is open; every push and pop must
    // update it too.
    int32_t parent = 0, firstTop = 0;
    // Set only when an element starts with nothing open. Elements lifted to the top by a repair
    // are siblings too, and this flag keeps them from being reported as a second root.
    bool siblingsAtTop = false;
    TokenCursor cursor(doc.text.c_str(), 0, doc.caseInsensitive);

    // Closes the innermost open element as unended.
    const auto closeUnended = [&](const std::u16string& text) {
      illFormed();
      first(text);
      const int32_t u = stack.back().record;
      ElementRecord& e = index[u];
      e.SetEndTagLength(0);
      e.length = static_cast<int32_t>(e.StartTagLength());
      const int32_t up = e.parent;
      int32_t c = e.firstChild;
      // e is the last child of its parent, since nothing can follow it while it is open, so its
      // children go in right behind it. For <a><b><c/></a> with records 1, 2 and 3: c gets parent
      // 1 and back link 2, b points on to 3 and loses its child, and b, as a's first child, names
      // 3 as the last.
      if (c != 0) {
        // Read before the first child's back link is overwritten below; with an only child it is c
        // itself.
        const int32_t lastChild = index[c].previousSibling;
        for (int32_t x = c; x != 0; x = index[x].nextSibling) index[x].parent = up;
        index[c].previousSibling = u;
        index[lastChild].nextSibling = e.nextSibling;  // 0: u was the last child
        e.nextSibling = c;
        e.firstChild = 0;
        index[index[up].firstChild].previousSibling = lastChild;
      }
      stack.pop_back();
      parent = up;
    };

    NodeToken token;
    for (bool done = false; !done;) {
      switch (internal::ScanNodeReference(cursor, token)) {
        case NodeType::Element: {
          if (static_cast<uint32_t>(token.length) > ElementRecord::kMaxStartTagLength) {
            illFormed();
            first(u"Element tag at offset " + offset(token.start) + u" too long");
            break;
          }
          // Growth may move a block that is not yet full, so it comes before any reference into
          // the index is taken.
          if (doc.nextFree == index.Capacity()) index.Grow(0, doc.nextFree);
          const int32_t v = doc.nextFree++;
          if (firstTop == 0) firstTop = v;
          if (parent == 0 && v != firstTop) siblingsAtTop = true;
          ElementRecord& r = index[v];
          r = ElementRecord{};
          r.parent = parent;
          ElementRecord& p = index[parent];
          // The first child's back link gives the last child without a walk: adding 4 to the chain
          // 2, 3 reads 3 from record 2, links 3 and 4 both ways and stores 4 in record 2.
          if (p.firstChild != 0) {
            const int32_t last = index[p.firstChild].previousSibling;
            index[last].nextSibling = v;
            r.previousSibling = last;
            index[p.firstChild].previousSibling = v;
          } else {
            p.firstChild = v;
            r.previousSibling = v;
          }
          r.start = token.start;
          r.length = token.length;
          r.SetStartTagLength(static_cast<uint32_t>(token.length));
          if (!token.emptyElement) {
            stack.push_back(Open{token, v});
            parent = v;
          }
          break;
        }
        case NodeType::EndTag: {
          if (static_cast<uint32_t>(token.length) > ElementRecord::kMaxEndTagLength) {
            illFormed();
            first(u"Element end tag at offset " + offset(token.start) + u" too long");
            break;
          }
          int32_t match = static_cast<int32_t>(stack.size()) - 1;
          // Searches from the innermost open element outwards. The token is compared with the
          // start of the stored name, so </a> ends <a=b>; match is -1 when none fits.
          while (match >= 0 && !MatchName(cursor, stack[static_cast<size_t>(match)].token.text)) {
            --match;
          }
          const std::u16string name = TokenText(cursor);
          if (match < 0) {
            illFormed();
            first(u"No start tag for end tag '" + name + u"' at offset " + offset(token.start));
            break;
          }
          ElementRecord& m = index[stack[static_cast<size_t>(match)].record];
          m.length = token.start + token.length - m.start;
          m.SetEndTagLength(static_cast<uint32_t>(token.length));
          // The match stays on the stack while the elements above it are closed. In <a><b><c></a>
          // c is closed before b, so the message names c.
          while (static_cast<int32_t>(stack.size()) > match + 1) {
            const Open& inner = stack.back();
            // cursor.left is the first unit of the name: for the </a> at 6 in <a><b></a> it is 8,
            // and the message gives 7.
            closeUnended(u"End tag '" + name + u"' at offset " + offset(cursor.left - 1) +
                         u" does not match start tag '" + inner.token.text + u"' at offset " +
                         offset(index[inner.record].start));
          }
          parent = m.parent;
          stack.pop_back();
          break;
        }
        case NodeType::Error:
          illFormed();
          first(token.text);
          break;
        case NodeType::End:
          while (!stack.empty()) {
            const Open& inner = stack.back();
            closeUnended(u"Element '" + inner.token.text + u"' at offset " +
                         offset(index[inner.record].start) + u" not ended");
          }
          done = true;
          break;
        default:
          break;
      }
    }
    index[0].length = static_cast<int32_t>(doc.text.size());
    if (firstTop == 0) {
      // Replaces an earlier message instead of going through first: <1> reports this, not its bad
      // tag name.
      message = u"No root element";
    } else {
      index[0].firstChild = firstTop;
      if (index[firstTop].nextSibling != 0 && siblingsAtTop) message = u"Root element has sibling";
    }
  }
  doc.ResetNavigation();
  if (!loadStatus.empty()) message = message.empty() ? loadStatus : loadStatus + u" " + message;
  const ElementRecord& root = index[0];
  // The mark alone does not decide: a text without elements, or with two at the top, fails through
  // the links.
  return index.Capacity() > 0 && (root.flags & ElementRecord::kIllFormed) == 0 &&
         root.firstChild != 0 && index[root.firstChild].nextSibling == 0;
}

// Compares two parses of the same text; returns a description of the first difference,
// empty when they agree.
inline std::string CompareParses(const MarkupDocument& a, const MarkupDocument& b) {
  // Checked first, since the loop below reads both indexes up to a.nextFree. Capacities are not
  // compared.
  if (a.nextFree != b.nextFree) {
    return "nextFree " + std::to_string(a.nextFree) + " vs " + std::to_string(b.nextFree);
  }
  if (a.resultText != b.resultText) return "resultText differs";
  for (int32_t i = 0; i < a.nextFree; ++i) {
    const ElementRecord& x = a.index[i];
    const ElementRecord& y = b.index[i];
    if (x.start != y.start || x.length != y.length || x.tagLengths != y.tagLengths ||
        x.flags != y.flags || x.parent != y.parent || x.firstChild != y.firstChild ||
        x.nextSibling != y.nextSibling || x.previousSibling != y.previousSibling) {
      return "record " + std::to_string(i) + " differs";
    }
  }
  return {};
}

}  // namespace q63::xml::testing
