// The element pass over a document's text, with repair of missing and mismatched end
// tags, and the two-level store of its records.
#include "xml/parser.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "xml/scanner.h"
#include "xml/scanner_internal.h"

namespace q63::xml {

// ---------------------------------------------------------------------------------------
// ElementIndex

ElementIndex::~ElementIndex() {
  Release();
}

ElementIndex::ElementIndex(ElementIndex&& other) noexcept
    : blocks_(other.blocks_), capacity_(other.capacity_), tableCapacity_(other.tableCapacity_) {
  other.blocks_ = nullptr;
  other.capacity_ = other.tableCapacity_ = 0;
}

ElementIndex& ElementIndex::operator=(ElementIndex&& other) noexcept {
  if (this != &other) {
    Release();
    blocks_ = other.blocks_;
    capacity_ = other.capacity_;
    tableCapacity_ = other.tableCapacity_;
    other.blocks_ = nullptr;
    other.capacity_ = other.tableCapacity_ = 0;
  }
  return *this;
}

void ElementIndex::Release() {
  for (int32_t b = 0; b < tableCapacity_; ++b) std::free(blocks_[b]);
  delete[] blocks_;
  blocks_ = nullptr;
  capacity_ = tableCapacity_ = 0;
}

namespace {

// A block resized to `records` records, its records kept; never null.
ElementRecord* Reallocate(ElementRecord* block, int64_t records) {
  void* grown = std::realloc(block, sizeof(ElementRecord) * static_cast<size_t>(records));
  if (grown == nullptr) throw std::bad_alloc();
  return static_cast<ElementRecord*>(grown);
}

// The room a block gets when it is to hold n records: n rounded up to a power of four
// (a full block at most), so that most growths of the last block fit in the room it
// already has and move no records. Only the capacity counts as records.
int64_t RoomFor(int64_t n) {
  if (n == 0) return 0;
  int64_t room = 1;
  while (room < n) room *= 4;
  return std::min<int64_t>(room, ElementIndex::kBlockSize);
}

}  // namespace

void ElementIndex::Grow(int32_t n, int32_t nextFree) {
  int64_t want = n > 0 ? n : static_cast<int64_t>(nextFree) + nextFree / 2;
  want = std::min<int64_t>(want, std::numeric_limits<int32_t>::max());
  if (capacity_ >= want) return;

  const int64_t last = capacity_ == 0 ? 0 : (capacity_ - 1) >> kBlockShift;  // L
  int64_t block = (want - 1) >> kBlockShift;                                 // B
  if (block > last + 1) {
    block = last + 1;
    want = std::min<int64_t>((block + 1) * kBlockSize, std::numeric_limits<int32_t>::max());
  }
  if (block >= tableCapacity_) {
    const int64_t size = 2 * block + 4;
    auto** table = new ElementRecord*[static_cast<size_t>(size)]();
    if (blocks_ != nullptr) std::memcpy(table, blocks_, sizeof(ElementRecord*) * tableCapacity_);
    delete[] blocks_;
    blocks_ = table;
    tableCapacity_ = static_cast<int32_t>(size);
  }
  // Blocks are plain allocations so that growing the last one beyond its room can extend
  // it in place (realloc copies the records only when it has to move them).
  const int64_t inLast = capacity_ - last * kBlockSize;  // records held by block L
  if (block > last && RoomFor(inLast) < kBlockSize) {
    blocks_[last] = Reallocate(blocks_[last], kBlockSize);
  }
  const int64_t room = RoomFor(want - block * kBlockSize);
  if (block != last) {
    blocks_[block] = Reallocate(nullptr, room);
  } else if (room > RoomFor(inLast)) {
    blocks_[block] = Reallocate(blocks_[last], room);
  }
  capacity_ = static_cast<int32_t>(want);
}

// ---------------------------------------------------------------------------------------
// ParseDocument

namespace {

// Offsets fit the records' signed 32-bit fields only up to this length.
constexpr size_t kMaxTextLength = std::numeric_limits<int32_t>::max() - 1;

// One open element of the parse stack: its record and where its name lies in the text
// (the name is compared in place, never copied).
struct OpenElement {
  int32_t record;
  int32_t nameStart;  // its start tag's "<" is just before
  int32_t nameLength;
  uint32_t startTagLength;
  int32_t parentFirst;  // the first child of its parent (it never changes once set)
};

class ElementPass {
 public:
  explicit ElementPass(MarkupDocument& document)
      : document_(document),
        index_(document.index),
        message_(document.resultText),
        text_(document.text.c_str()),
        readable_(static_cast<int32_t>(document.text.size())),
        cursor_(text_, 0, document.caseInsensitive) {
    GrowStack();
  }
  ~ElementPass() { std::free(stack_); }
  ElementPass(const ElementPass&) = delete;
  ElementPass& operator=(const ElementPass&) = delete;

  // True when the text itself holds more than one top-level element (and not only
  // the repair of an unended top-level element put its children beside it).
  bool SiblingsAtTop() const { return siblingsAtTop_; }

  // Returns the first top-level element, 0 when there is none.
  int32_t Run() {
    const char16_t* const s = text_;
    ElementIndex& index = index_;
    // The state of the pass lives in locals while it runs (the compiler can keep them in
    // registers); the members are brought up to date around the rare out-of-line steps.
    int32_t depth = 0, parent = 0, firstTop = 0;
    int32_t nextFree = document_.nextFree;
    bool siblingsAtTop = false;
    int32_t capacity = index.Capacity();
    // While every record lies in block 0 (most documents), records are reached through
    // that block directly.
    ElementRecord* block0 = capacity <= ElementIndex::kBlockSize ? index.BlockAddress(0) : nullptr;
    const auto rec = [&](int32_t r) __attribute__((always_inline))->ElementRecord& {
      return block0 != nullptr ? block0[r] : index[r];
    };
    OpenElement* stack = stack_;
    int32_t stackCapacity = stackCapacity_;
    const bool exactNames = !cursor_.caseInsensitive;
    // First and last child of the current parent (0: none yet), so that appending a
    // child needs no look into the records.
    int32_t parentFirst = 0, parentLast = 0;
    const auto save = [&]() __attribute__((always_inline)) {
      depth_ = depth;
      parent_ = parent;
      document_.nextFree = nextFree;
    };
    const auto load = [&]() __attribute__((always_inline)) {
      depth = depth_;
      parent = parent_;
      stack = stack_;
      stackCapacity = stackCapacity_;
      parentFirst = rec(parent).firstChild;
      parentLast = parentFirst != 0 ? rec(parentFirst).previousSibling : 0;
    };

    const auto startTag = [&](int32_t start, int32_t length, bool empty, int32_t nameStart,
                              int32_t nameLength) __attribute__((always_inline)) {
      if (static_cast<uint32_t>(length) > ElementRecord::kMaxStartTagLength) {
        RefuseLongTag(u"Element tag", start);
        return;
      }
      if (nextFree == capacity) {
        index.Grow(0, nextFree);
        capacity = index.Capacity();
        block0 = capacity <= ElementIndex::kBlockSize ? index.BlockAddress(0) : nullptr;
      }
      const int32_t v = nextFree++;
      if (firstTop == 0) firstTop = v;
      if (parent == 0 && v != firstTop) siblingsAtTop = true;

      // Appended as the last child of the parent; the first child keeps the last.
      int32_t previous = v;
      if (parentFirst != 0) {
        previous = parentLast;
        rec(parentLast).nextSibling = v;
        rec(parentFirst).previousSibling = v;
      } else {
        rec(parent).firstChild = v;
        parentFirst = v;
      }
      parentLast = v;
      // start, length, tag lengths (end tag 0), flags, parent, first child, next sibling,
      // previous sibling.
      rec(v) =
          ElementRecord{start, length, static_cast<uint32_t>(length), 0, parent, 0, 0, previous};
      if (empty) return;

      stack[depth] =
          OpenElement{v, nameStart, nameLength, static_cast<uint32_t>(length), parentFirst};
      ++depth;
      parent = v;
      parentFirst = parentLast = 0;
      if (depth == stackCapacity) {
        save();
        GrowStack();
        load();
      }
    };

    // The end tag's name is left and right of the cursor.
    const auto endTag = [&](int32_t start, int32_t length, int32_t left, int32_t right)
        __attribute__((always_inline)) {
      if (static_cast<uint32_t>(length) > ElementRecord::kMaxEndTagLength) {
        RefuseLongTag(u"Element end tag", start);
        return;
      }
      const int32_t k = right - left + 1;
      int32_t match = depth - 1;
      for (; match >= 0; --match) {
        const OpenElement& open = stack[match];
        if (exactNames && k == open.nameLength) {
          // Two names of the same length: MatchName is plain equality.
          const char16_t* a = s + left;
          const char16_t* b = s + open.nameStart;
          if (a[0] == b[0]) {
            int32_t j = 1;
            while (j < k && a[j] == b[j]) ++j;
            if (j == k) break;
          }
        }
        if (MatchName(cursor_, Name(open))) break;
      }
      if (match < 0) {
        NoStartTag(start);
        return;
      }
      // The record is only written here (its start and start-tag length are on the
      // stack), so that a deep nesting does not wait for records written long ago.
      const OpenElement closed = stack[match];
      ElementRecord& element = rec(closed.record);
      element.length = start + length - (closed.nameStart - 1);
      element.tagLengths = closed.startTagLength | (static_cast<uint32_t>(length) << 22);
      if (match + 1 < depth) {
        save();
        CloseUnended(match + 1, true);
        load();
      }
      // The closed element is now the last child of its parent.
      depth = match;
      parentLast = closed.record;
      parent = match > 0 ? stack[match - 1].record : 0;
      parentFirst = closed.parentFirst;
    };

    NodeToken token;
    internal::NameSpan name;
    int32_t i = 0;
    for (;;) {
      // Text and blanks leave nothing in the index: step over them to the next markup
      // at once (the nodes they would scan as all end before the next "<").
      if (s[i] != u'<') i = internal::NextMarkup(s, i, readable_);
      // Complete start and end tags, the bulk of a document, are taken here directly;
      // everything else goes through ScanNode's rules.
      const char16_t c1 = s[i] == 0 ? u'\0' : s[i + 1];
      if (internal::IsNameStart(c1)) {
        const internal::TagScan tag = internal::ScanStartTag(s, i);
        if (tag.complete) {
          startTag(i, tag.end + 1 - i, tag.empty, i + 1, tag.nameEnd - (i + 1));
          i = tag.end + 1;
          continue;
        }
      } else if (c1 == u'/') {
        const internal::TagScan tag = internal::ScanEndTag(s, i);
        if (tag.complete) {
          cursor_.left = i + 2;
          cursor_.right = tag.nameEnd - 1;
          endTag(i, tag.end + 1 - i, i + 2, tag.nameEnd - 1);
          i = tag.end + 1;
          continue;
        }
      }
      cursor_.next = i;
      switch (internal::ScanNodeSpan(cursor_, token, name, readable_)) {
        case NodeType::Element:
          startTag(token.start, token.length, token.emptyElement, name.start, name.length);
          break;
        case NodeType::EndTag:
          endTag(token.start, token.length, cursor_.left, cursor_.right);
          break;
        case NodeType::Error:
          MarkIllFormed();
          if (message_.empty()) message_ = token.text;
          break;
        case NodeType::End:
          save();
          if (depth_ > 0) CloseUnended(0, false);
          siblingsAtTop_ = siblingsAtTop;
          return firstTop;
        default:
          break;  // text, blanks, CDATA, comments, processing instructions, declarations
      }
      i = cursor_.next;
    }
  }

 private:
  void MarkIllFormed() { index_[0].flags |= ElementRecord::kIllFormed; }

  std::u16string_view Name(const OpenElement& open) const {
    return std::u16string_view(text_ + open.nameStart, static_cast<size_t>(open.nameLength));
  }

  // The stack starts with room for 6 open elements and grows to twice its size plus 6.
  [[gnu::noinline]] void GrowStack() {
    const int32_t capacity = 2 * stackCapacity_ + 6;
    void* grown = std::realloc(stack_, sizeof(OpenElement) * static_cast<size_t>(capacity));
    if (grown == nullptr) throw std::bad_alloc();
    stack_ = static_cast<OpenElement*>(grown);
    stackCapacity_ = capacity;
  }

  // A tag whose length would not fit its record field is refused like a malformed one
  // (a start tag makes no record, an end tag closes nothing).
  [[gnu::noinline]] void RefuseLongTag(std::u16string_view what, int32_t start) {
    MarkIllFormed();
    if (message_.empty()) {
      message_ = what;
      message_ += kAtOffset;
      AppendOffset(message_, start);
      message_ += u" too long";
    }
  }

  [[gnu::noinline]] void NoStartTag(int32_t start) {
    MarkIllFormed();
    if (message_.empty()) {
      message_ = u"No start tag for end tag '";
      message_ += TokenText(cursor_);
      message_ += u"'";
      message_ += kAtOffset;
      AppendOffset(message_, start);
    }
  }

  // Closes the open elements from stack place `from` to the innermost as unended: each
  // loses its end tag and its children, which follow it as siblings in their order.
  // Done for all of them at once so that every moved element is touched once.
  // `byEndTag`: an end tag (its name left and right of the cursor) closed an element
  // further out; otherwise the text has ended.
  [[gnu::noinline]] void CloseUnended(int32_t from, bool byEndTag) {
    MarkIllFormed();
    const OpenElement& innermost = stack_[depth_ - 1];
    if (message_.empty()) {
      const int32_t innerStart = index_[innermost.record].start;
      if (byEndTag) {
        message_ = u"End tag '";
        message_ += TokenText(cursor_);
        message_ += u"'";
        message_ += kAtOffset;
        AppendOffset(message_, cursor_.left - 1);
        message_ += u" does not match start tag '";
        message_ += Name(innermost);
        message_ += u"'";
        message_ += kAtOffset;
        AppendOffset(message_, innerStart);
      } else {
        message_ = u"Element '";
        message_ += Name(innermost);
        message_ += u"'";
        message_ += kAtOffset;
        AppendOffset(message_, innerStart);
        message_ += u" not ended";
      }
    }

    const int32_t newParent = index_[stack_[from].record].parent;
    int32_t last = 0;
    for (int32_t k = from; k < depth_; ++k) {
      const int32_t u = stack_[k].record;
      ElementRecord& element = index_[u];
      element.SetEndTagLength(0);
      element.length = static_cast<int32_t>(element.StartTagLength());
      const int32_t child = element.firstChild;
      if (child == 0) {
        last = u;  // only the innermost can be without children
        continue;
      }
      last = index_[child].previousSibling;
      element.firstChild = 0;
      element.nextSibling = child;
      index_[child].previousSibling = u;
      for (int32_t c = child; c != 0; c = index_[c].nextSibling) index_[c].parent = newParent;
    }
    index_[index_[newParent].firstChild].previousSibling = last;
    depth_ = from;
    parent_ = newParent;
  }

  MarkupDocument& document_;
  ElementIndex& index_;
  std::u16string& message_;
  const char16_t* text_;
  int32_t readable_;  // units of the text that may be read
  TokenCursor cursor_;
  OpenElement* stack_ = nullptr;  // open elements, innermost last
  int32_t stackCapacity_ = 0;
  int32_t depth_ = 0;
  int32_t parent_ = 0;
  bool siblingsAtTop_ = false;
};

}  // namespace

bool ParseDocument(MarkupDocument& document) {
  std::u16string loadStatus = std::move(document.resultText);
  document.resultText.clear();
  document.ResetNavigation();

  ElementIndex& index = document.index;
  const size_t textLength = std::min(document.text.size(), kMaxTextLength);
  index.Grow(static_cast<int32_t>(textLength / 64 + 8), 0);
  document.nextFree = 1;
  index[0] = ElementRecord{};

  if (document.text.empty()) {
    document.resultText = kEmptyDocument;
  } else if (document.text.size() > kMaxTextLength) {
    // Offsets of such a text would not fit the records.
    index[0].flags |= ElementRecord::kIllFormed;
    document.resultText = u"Document too long";
  } else {
    ElementPass pass(document);
    const int32_t firstTop = pass.Run();
    index[0].length = static_cast<int32_t>(textLength);
    if (firstTop == 0) {
      document.resultText = kNoRootElement;
    } else {
      index[0].firstChild = firstTop;
      // An unended root element also ends up with siblings (its children follow it);
      // its own message says more than this one and is kept.
      if (index[firstTop].nextSibling != 0 && pass.SiblingsAtTop()) {
        document.resultText = kRootElementHasSibling;
      }
    }
  }

  document.ResetNavigation();
  if (!loadStatus.empty()) {
    if (document.resultText.empty()) {
      document.resultText = std::move(loadStatus);
    } else {
      document.resultText = loadStatus + u" " + document.resultText;
    }
  }
  const ElementRecord& root = index[0];
  return index.Capacity() > 0 && (root.flags & ElementRecord::kIllFormed) == 0 &&
         root.firstChild != 0 && index[root.firstChild].nextSibling == 0;
}

}  // namespace q63::xml
