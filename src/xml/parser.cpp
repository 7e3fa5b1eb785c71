// The element pass over a document's text, with repair of missing and mismatched end
// tags, and the two-level store of its records.
#include "xml/parser.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "xml/scanner.h"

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
  for (int32_t b = 0; b < tableCapacity_; ++b) delete[] blocks_[b];
  delete[] blocks_;
  blocks_ = nullptr;
  capacity_ = tableCapacity_ = 0;
}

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
  const int64_t inLast = capacity_ - last * kBlockSize;  // records held by block L
  if (block > last && inLast < kBlockSize) {
    auto* full = new ElementRecord[kBlockSize]();
    if (inLast > 0) std::copy_n(blocks_[last], inLast, full);
    delete[] blocks_[last];
    blocks_[last] = full;
  }
  auto* grown = new ElementRecord[static_cast<size_t>(want - block * kBlockSize)]();
  if (block == last) {
    if (inLast > 0) std::copy_n(blocks_[last], inLast, grown);
    delete[] blocks_[last];
  }
  blocks_[block] = grown;
  capacity_ = static_cast<int32_t>(want);
}

// ---------------------------------------------------------------------------------------
// ParseDocument

namespace {

// Offsets fit the records' signed 32-bit fields only up to this length.
constexpr size_t kMaxTextLength = std::numeric_limits<int32_t>::max() - 1;

struct OpenElement {
  NodeToken token;     // the start tag; its text is the element's name
  int32_t record = 0;  // its record
};

class ElementPass {
 public:
  explicit ElementPass(MarkupDocument& document)
      : document_(document),
        index_(document.index),
        message_(document.resultText),
        cursor_(document.text.c_str(), 0, document.caseInsensitive),
        stack_(6) {}

  // True when the text itself holds more than one top-level element (and not only
  // the repair of an unended top-level element put its children beside it).
  bool SiblingsAtTop() const { return siblingsAtTop_; }

  // Returns the first top-level element, 0 when there is none.
  int32_t Run() {
    for (;;) {
      NodeToken& token = stack_[depth_].token;
      switch (ScanNode(cursor_, token)) {
        case NodeType::Element:
          OnStartTag(token);
          break;
        case NodeType::EndTag:
          OnEndTag(token);
          break;
        case NodeType::Error:
          MarkIllFormed();
          if (message_.empty()) message_ = token.text;
          break;
        case NodeType::End:
          if (depth_ > 0) CloseUnended(0, nullptr);
          return firstTop_;
        default:
          break;  // text, blanks, CDATA, comments, processing instructions, declarations
      }
    }
  }

 private:
  void MarkIllFormed() { index_[0].flags |= ElementRecord::kIllFormed; }

  void OnStartTag(const NodeToken& token) {
    if (static_cast<uint32_t>(token.length) > ElementRecord::kMaxStartTagLength) {
      // Its length would not fit the record: the tag is refused like a malformed one.
      MarkIllFormed();
      if (message_.empty()) {
        message_ = u"Element tag";
        message_ += kAtOffset;
        AppendOffset(message_, token.start);
        message_ += u" too long";
      }
      return;
    }
    if (document_.nextFree == index_.Capacity()) index_.Grow(0, document_.nextFree);
    const int32_t v = document_.nextFree++;
    if (firstTop_ == 0) firstTop_ = v;
    if (parent_ == 0 && v != firstTop_) siblingsAtTop_ = true;

    ElementRecord& record = index_[v];
    ElementRecord& parent = index_[parent_];
    record.parent = parent_;
    record.nextSibling = 0;
    if (parent.firstChild != 0) {
      ElementRecord& first = index_[parent.firstChild];
      const int32_t last = first.previousSibling;
      index_[last].nextSibling = v;
      record.previousSibling = last;
      first.previousSibling = v;
    } else {
      parent.firstChild = v;
      record.previousSibling = v;
    }
    record.firstChild = 0;
    record.flags = 0;
    record.start = token.start;
    record.length = token.length;
    record.tagLengths = static_cast<uint32_t>(token.length);  // end-tag length 0
    if (token.emptyElement) return;

    stack_[depth_].record = v;
    ++depth_;
    parent_ = v;
    if (static_cast<size_t>(depth_) == stack_.size()) stack_.resize(2 * stack_.size() + 6);
  }

  void OnEndTag(const NodeToken& token) {
    if (static_cast<uint32_t>(token.length) > ElementRecord::kMaxEndTagLength) {
      // Its length would not fit the record: the end tag is refused and closes nothing.
      MarkIllFormed();
      if (message_.empty()) {
        message_ = u"Element end tag";
        message_ += kAtOffset;
        AppendOffset(message_, token.start);
        message_ += u" too long";
      }
      return;
    }
    int32_t match = depth_ - 1;
    while (match >= 0 && !MatchName(cursor_, stack_[match].token.text)) --match;
    if (match < 0) {
      MarkIllFormed();
      if (message_.empty()) {
        message_ = u"No start tag for end tag '";
        message_ += TokenText(cursor_);
        message_ += u"'";
        message_ += kAtOffset;
        AppendOffset(message_, token.start);
      }
      return;
    }
    ElementRecord& element = index_[stack_[match].record];
    element.length = token.start + token.length - element.start;
    element.SetEndTagLength(static_cast<uint32_t>(token.length));
    if (match + 1 < depth_) CloseUnended(match + 1, &token);
    depth_ = match;
    parent_ = element.parent;
  }

  // Closes the open elements from stack place `from` to the innermost as unended: each
  // loses its end tag and its children, which follow it as siblings in their order.
  // Done for all of them at once so that every moved element is touched once.
  // `endTag` is the end tag that closed an element further out, or null at the end.
  void CloseUnended(int32_t from, const NodeToken* endTag) {
    MarkIllFormed();
    const OpenElement& innermost = stack_[depth_ - 1];
    if (message_.empty()) {
      const int32_t innerStart = index_[innermost.record].start;
      if (endTag != nullptr) {
        message_ = u"End tag '";
        message_ += TokenText(cursor_);
        message_ += u"'";
        message_ += kAtOffset;
        AppendOffset(message_, cursor_.left - 1);
        message_ += u" does not match start tag '";
        message_ += innermost.token.text;
        message_ += u"'";
        message_ += kAtOffset;
        AppendOffset(message_, innerStart);
      } else {
        message_ = u"Element '";
        message_ += innermost.token.text;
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
  TokenCursor cursor_;
  std::vector<OpenElement> stack_;  // open elements, innermost last, plus the scan slot
  int32_t depth_ = 0;
  int32_t parent_ = 0;
  int32_t firstTop_ = 0;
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
