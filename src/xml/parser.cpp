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
    : blocks_(other.blocks_),
      capacity_(other.capacity_),
      tableCapacity_(other.tableCapacity_),
      lastRoom_(other.lastRoom_) {
  other.blocks_ = nullptr;
  other.capacity_ = other.tableCapacity_ = other.lastRoom_ = 0;
}

ElementIndex& ElementIndex::operator=(ElementIndex&& other) noexcept {
  if (this != &other) {
    Release();
    blocks_ = other.blocks_;
    capacity_ = other.capacity_;
    tableCapacity_ = other.tableCapacity_;
    lastRoom_ = other.lastRoom_;
    other.blocks_ = nullptr;
    other.capacity_ = other.tableCapacity_ = other.lastRoom_ = 0;
  }
  return *this;
}

void ElementIndex::Release() {
  for (int32_t b = 0; b < tableCapacity_; ++b) std::free(blocks_[b]);
  delete[] blocks_;
  blocks_ = nullptr;
  capacity_ = tableCapacity_ = lastRoom_ = 0;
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
  if (block > last && lastRoom_ < kBlockSize) {
    blocks_[last] = Reallocate(blocks_[last], kBlockSize);
  }
  // A growth asked for by size comes from a guess (a parse sizes the index from the
  // text's length): its block gets room for four times as many records, so that the
  // growths that follow a low guess mostly find room and move nothing.
  const int64_t need = want - block * kBlockSize;
  if (block != last || need > lastRoom_) {
    const int64_t room = RoomFor(n > 0 ? std::min<int64_t>(4 * need, kBlockSize) : need);
    blocks_[block] = Reallocate(block != last ? nullptr : blocks_[last], room);
    lastRoom_ = static_cast<int32_t>(room);
  }
  capacity_ = static_cast<int32_t>(want);
}

// ---------------------------------------------------------------------------------------
// ParseDocument

namespace {

// Offsets fit the records' signed 32-bit fields only up to this length.
constexpr size_t kMaxTextLength = std::numeric_limits<int32_t>::max() - 1;

// The open elements are held as record numbers in chunks that are linked, not
// reallocated, so that a deep nesting moves nothing; the document (record 0) lies at
// the bottom. While an element is open two fields of its record, which it only gets at
// its close, keep what the close needs: `length` its name's length (the name follows
// its "<"), and `flags` the first child of its parent (which never changes once set).
// Each open element is the last child of its parent.
// An open element as its end tag needs it: its record, and its name's length and first
// eight units (whatever follows a shorter name fills the rest), so that the common end
// tag is compared without going back to the start tag in the text.
struct OpenElement {
  char16_t name[8];
  int32_t record;
  int32_t nameLength;
};

// kRecords places after a mark, which says that the chunk outside holds the next open
// element out.
struct OpenChunk {
  static constexpr int32_t kRecords = 1024;
  static constexpr int32_t kBottomMark = -1;
  OpenChunk* outer = nullptr;
  OpenChunk* inner = nullptr;
  OpenElement records[kRecords + 1];

  OpenChunk() { records[0].record = kBottomMark; }
};

// True when the k units at a equal the k units at b; b lies before a in the text, and
// `room` units from a on may be read (at least k + 1, the unit after them included).
inline bool SameUnits(const char16_t* a, const char16_t* b, int32_t k, int32_t room) {
#if defined(__SSE2__)
  if (k + 8 <= room) {
    for (;;) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
      const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
      const auto equal = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi16(x, y)));
      if (k <= 8) {
        const unsigned wanted = (1u << (2 * k)) - 1;
        return (equal & wanted) == wanted;
      }
      if (equal != 0xFFFF) return false;
      a += 8;
      b += 8;
      k -= 8;
    }
  }
#else
  (void)room;
#endif
  int32_t j = 0;
  while (j < k && a[j] == b[j]) ++j;
  return j == k;
}

// True when the first k units at a, k = open.nameLength <= 8, equal the open element's
// name; eight units from a on may be read.
inline bool PrefixMatches(const char16_t* a, const OpenElement& open) {
  const int32_t k = open.nameLength;
#if defined(__SSE2__)
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
  const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(open.name));
  const auto equal = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi16(x, y)));
  const unsigned wanted = (1u << (2 * k)) - 1;
  return (equal & wanted) == wanted;
#else
  int32_t j = 0;
  while (j < k && a[j] == open.name[j]) ++j;
  return j == k;
#endif
}

// The first "<" or end of the text at or after p; blanks are stepped over one by one
// before the search for "<" begins.
[[gnu::always_inline]] inline const char16_t* NextMarkupAfterBlanks(const char16_t* p,
                                                                    const char16_t* limit) {
  while (internal::Is(*p, internal::kBlank)) ++p;
  return *p == u'<' ? p : internal::NextMarkup(p, limit);
}

class ElementPass {
 public:
  explicit ElementPass(MarkupDocument& document)
      : index_(document.index),
        message_(document.resultText),
        text_(document.text.c_str()),
        readable_(static_cast<int32_t>(document.text.size())),
        cursor_(text_, 0, document.caseInsensitive),
        nextFree_(document.nextFree) {}
  ~ElementPass() {
    for (OpenChunk* c = first_.inner; c != nullptr;) {
      OpenChunk* const inner = c->inner;
      delete c;
      c = inner;
    }
  }
  ElementPass(const ElementPass&) = delete;
  ElementPass& operator=(const ElementPass&) = delete;

  // True when the text itself holds more than one top-level element (and not only
  // the repair of an unended top-level element put its children beside it).
  bool SiblingsAtTop() const { return siblingsAtTop_; }

  // Returns the first top-level element, 0 when there is none.
  int32_t Run() {
    const char16_t* const s = text_;
    ElementIndex& index = index_;
    // The state the common tags need lives in locals while the pass runs, so that the
    // compiler can keep it in registers; what only rare paths need stays in members.
    int32_t parent = 0;
    int32_t nextFree = nextFree_;
    capacity_ = index.Capacity();
    // While every record lies in block 0 (most documents), records are reached through
    // that block directly.
    ElementRecord* block0 = capacity_ <= ElementIndex::kBlockSize ? index.BlockAddress(0) : nullptr;
    // Otherwise through the block table, held here so that a record costs one look into
    // it rather than a walk from the index.
    ElementRecord* const* blocks = index.BlockTable();
    const auto rec = [&](int32_t r) __attribute__((always_inline))->ElementRecord& {
      return block0 != nullptr
                 ? block0[r]
                 : blocks[r >> ElementIndex::kBlockShift][r & (ElementIndex::kBlockSize - 1)];
    };
    // First child of the current parent (0: none yet), whose previous-sibling link
    // holds the last.
    int32_t parentFirst = 0;
    // The open elements: `top` is one past the innermost; top[-1] is always the current
    // parent, the document at the bottom.
    OpenElement* top = first_.records + 1;
    *top++ = OpenElement{{}, 0, 0};
    // v's name (nameLength units) begins at `name`.
    const auto push = [&](int32_t v, const char16_t* name, int32_t nameLength)
        __attribute__((always_inline)) {
      if (top == chunk_->records + 1 + OpenChunk::kRecords) [[unlikely]] {
        top = InnerChunk();
      }
      if (s + readable_ - name >= 8) {
        std::memcpy(top->name, name, sizeof top->name);
      } else {
        for (int32_t j = 0; j < 8; ++j) top->name[j] = j < nameLength ? name[j] : u'\0';
      }
      top->record = v;
      top->nameLength = nameLength;
      ++top;
    };
    const auto pop = [&]() __attribute__((always_inline)) {
      --top;
      if (top[-1].record == OpenChunk::kBottomMark) [[unlikely]] {
        top = OuterChunk();
      }
      parent = top[-1].record;
    };

    const auto startTag = [&](int32_t start, int32_t length, bool empty, int32_t nameLength)
        __attribute__((always_inline)) {
      if (static_cast<uint32_t>(length) > ElementRecord::kMaxStartTagLength) [[unlikely]] {
        RefuseLongTag(u"Element tag", start);
        return;
      }
      if (nextFree == capacity_) [[unlikely]] {
        index.Grow(0, nextFree);
        capacity_ = index.Capacity();
        block0 = capacity_ <= ElementIndex::kBlockSize ? index.BlockAddress(0) : nullptr;
        blocks = index.BlockTable();
      }
      const int32_t v = nextFree++;
      // The first element of all is a top-level one, since the pass begins at the top.
      if (parent == 0) [[unlikely]] {
        if (firstTop_ == 0) {
          firstTop_ = v;
        } else {
          siblingsAtTop_ = true;
        }
      }

      // Appended as the last child of the parent; the first child keeps the last.
      int32_t previous = v;
      if (parentFirst != 0) {
        ElementRecord& first = rec(parentFirst);
        previous = first.previousSibling;  // the last child
        rec(previous).nextSibling = v;
        first.previousSibling = v;
      } else {
        rec(parent).firstChild = v;
        parentFirst = v;
      }
      // start, length, tag lengths (end tag 0), flags, parent, first child, next sibling,
      // previous sibling.
      if (empty) {
        rec(v) =
            ElementRecord{start, length, static_cast<uint32_t>(length), 0, parent, 0, 0, previous};
        return;
      }
      rec(v) = ElementRecord{start,
                             nameLength,
                             static_cast<uint32_t>(length),
                             static_cast<uint32_t>(parentFirst),
                             parent,
                             0,
                             0,
                             previous};
      push(v, s + start + 1, nameLength);
      parent = v;
      parentFirst = 0;
    };

    // Closes the innermost open element m with the end tag at start.
    const auto close = [&](int32_t m, int32_t start, int32_t length)
        __attribute__((always_inline)) {
      ElementRecord& element = rec(m);
      pop();
      parentFirst = static_cast<int32_t>(element.flags);
      element.length = start + length - element.start;
      element.tagLengths |= static_cast<uint32_t>(length) << 22;
      element.flags = 0;
    };

    // An end tag whose name lies between left and right (inclusive), in the general way:
    // the open elements from the innermost out, by the name rule.
    const auto endTag = [&](int32_t start, int32_t length, int32_t left, int32_t right)
        __attribute__((always_inline)) {
      if (static_cast<uint32_t>(length) > ElementRecord::kMaxEndTagLength) {
        RefuseLongTag(u"Element end tag", start);
        return;
      }
      cursor_.left = left;
      cursor_.right = right;
      int32_t match = parent;
      for (; match != 0; match = rec(match).parent) {
        if (MatchName(cursor_, Name(rec(match)))) break;
      }
      if (match == 0) {
        NoStartTag(start);
        return;
      }
      if (match != parent) {
        CloseUnended(match, parent, true);
        while (top[-1].record != match) pop();
      }
      close(match, start, length);
    };

    NodeToken token;
    internal::NameSpan name;
    const char16_t* const limit = s + readable_;  // units before it may be read
    const char16_t* p = s;                        // where the next node begins
    for (;;) {
      // Text and blanks leave nothing in the index: step over them to the next markup
      // at once (the nodes they would scan as all end before the next "<"). The blanks
      // that lay markup out in lines are short and mostly alike, so they are stepped
      // over one by one; a longer search eight units at a time would make the next node
      // wait for its result.
      if (*p == u'<' || (p = NextMarkupAfterBlanks(p, limit), *p != 0)) [[likely]] {
        // Complete start and end tags, the bulk of a document, are taken here directly;
        // everything else goes through ScanNode's rules.
        const char16_t c1 = p[1];
        const auto at = static_cast<int32_t>(p - s);
        if (internal::IsNameStart(c1)) {
          const internal::CommonTag common = internal::ScanCommonStartTag(p);
          if (common.end != nullptr) [[likely]] {
            startTag(at, static_cast<int32_t>(common.end + 1 - p), common.empty,
                     static_cast<int32_t>(common.nameEnd - (p + 1)));
            p = common.end + 1;
            continue;
          }
          const internal::TagScan tag = internal::ScanStartTag(s, at);
          if (tag.complete) {
            startTag(at, tag.end + 1 - at, tag.empty, tag.nameEnd - (at + 1));
            p = s + tag.end + 1;
            continue;
          }
        } else if (c1 == u'/' && parent != 0 && !cursor_.caseInsensitive) {
          // Most end tags name the innermost open element exactly: compare the text with
          // its name at once; the name must end right after it, mostly with the ">".
          const OpenElement& open = top[-1];
          const char16_t* const left = p + 2;
          const int32_t k = open.nameLength;
          const auto room = static_cast<int32_t>(limit - left);
          const bool same = k <= 8 && room >= 8
                                ? PrefixMatches(left, open)
                                : SameUnits(left, s + rec(parent).start + 1, k, room);
          if (same) [[likely]] {
            const char16_t* e = left + k;
            if (*e != u'>' && internal::EndsName(*e)) {
              while (*e != u'>' && *e != 0) ++e;
            }
            const auto length = static_cast<int32_t>(e + 1 - p);
            if (*e == u'>' && static_cast<uint32_t>(length) <= ElementRecord::kMaxEndTagLength)
                [[likely]] {
              close(parent, at, length);
              p = e + 1;
              continue;
            }
          }
        }
      }
      const auto i = static_cast<int32_t>(p - s);
      cursor_.next = i;
      const NodeType type = ScanOther(token, name);
      p = s + cursor_.next;
      if (type == NodeType::Element) {
        startTag(token.start, token.length, token.emptyElement, name.length);
      } else if (type == NodeType::EndTag) {
        endTag(token.start, token.length, cursor_.left, cursor_.right);
      } else if (type == NodeType::Error) {
        MarkIllFormed();
        if (message_.empty()) message_ = token.text;
      } else if (type == NodeType::End) {
        if (parent != 0) CloseUnended(0, parent, false);
        nextFree_ = nextFree;
        return firstTop_;
      }
      // Text, blanks, CDATA, comments, processing instructions and declarations leave
      // nothing in the index.
    }
  }

  int32_t NextFree() const { return nextFree_; }

 private:
  // Every node the shortcuts of Run do not take, out of the way of the common ones.
  [[gnu::noinline]] NodeType ScanOther(NodeToken& token, internal::NameSpan& name) {
    return internal::ScanNodeSpan(cursor_, token, name, readable_);
  }

  void MarkIllFormed() { index_[0].flags |= ElementRecord::kIllFormed; }

  // The name of an open element.
  std::u16string_view Name(const ElementRecord& open) const {
    return std::u16string_view(text_ + open.start + 1, static_cast<size_t>(open.length));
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

  // Closes as unended every open element inside `outer` (an open element, or 0 for the
  // document), `innermost` being the innermost: each loses its end tag and its
  // children, which follow it as siblings in their order. Done for all of them at once,
  // from the outside in, so that every moved element is touched once. `byEndTag`: an
  // end tag (its name left and right of the cursor) closed `outer`; otherwise the text
  // has ended.
  [[gnu::noinline]] void CloseUnended(int32_t outer, int32_t innermost, bool byEndTag) {
    MarkIllFormed();
    if (message_.empty()) {
      const ElementRecord& inner = index_[innermost];
      if (byEndTag) {
        message_ = u"End tag '";
        message_ += TokenText(cursor_);
        message_ += u"'";
        message_ += kAtOffset;
        AppendOffset(message_, cursor_.left - 1);
        message_ += u" does not match start tag '";
        message_ += Name(inner);
        message_ += u"'";
        message_ += kAtOffset;
        AppendOffset(message_, inner.start);
      } else {
        message_ = u"Element '";
        message_ += Name(inner);
        message_ += u"'";
        message_ += kAtOffset;
        AppendOffset(message_, inner.start);
        message_ += u" not ended";
      }
    }

    // Each open element is the last child of its parent: the outermost to close is the
    // last child of `outer`, the next one in the last child of that, and so on.
    const int32_t newParent = outer;
    int32_t u = index_[index_[outer].firstChild].previousSibling;
    int32_t last = 0;
    for (;;) {
      ElementRecord& element = index_[u];
      element.SetEndTagLength(0);
      element.length = static_cast<int32_t>(element.StartTagLength());
      element.flags = 0;
      const int32_t child = element.firstChild;
      if (child == 0) {
        last = u;  // only the innermost can be without children
        break;
      }
      last = index_[child].previousSibling;
      element.firstChild = 0;
      element.nextSibling = child;
      index_[child].previousSibling = u;
      for (int32_t c = child; c != 0; c = index_[c].nextSibling) index_[c].parent = newParent;
      if (u == innermost) break;
      u = last;
    }
    index_[index_[newParent].firstChild].previousSibling = last;
  }

  // The first place of the chunk inside the current one, which becomes current.
  [[gnu::noinline]] OpenElement* InnerChunk() {
    if (chunk_->inner == nullptr) {
      chunk_->inner = new OpenChunk;
      chunk_->inner->outer = chunk_;
    }
    chunk_ = chunk_->inner;
    return chunk_->records + 1;
  }

  // One past the last place of the chunk outside the current one, which becomes current.
  [[gnu::noinline]] OpenElement* OuterChunk() {
    chunk_ = chunk_->outer;
    return chunk_->records + 1 + OpenChunk::kRecords;
  }

  ElementIndex& index_;
  std::u16string& message_;
  const char16_t* text_;
  int32_t readable_;  // units of the text that may be read
  TokenCursor cursor_;
  int32_t nextFree_;
  int32_t capacity_ = 0;  // of the index, while the pass runs
  int32_t firstTop_ = 0;
  bool siblingsAtTop_ = false;
  OpenChunk first_;             // the outermost chunk of open elements
  OpenChunk* chunk_ = &first_;  // the chunk of the innermost open element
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
    document.nextFree = pass.NextFree();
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
