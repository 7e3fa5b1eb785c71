// The element index of a markup document: one record per element with its offsets in
// the text and its links to parent, first child and siblings. Everything else (text,
// comments, CDATA, processing instructions, declarations) is read again from the text
// when it is needed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace q63::xml {

// One element. Record 0 stands for the document itself.
struct ElementRecord {
  static constexpr uint32_t kIllFormed = 1;  // flags of record 0: an error was met
  static constexpr uint32_t kMaxStartTagLength = (1u << 22) - 1;
  static constexpr uint32_t kMaxEndTagLength = (1u << 10) - 1;

  // No member initialisers: the index allocates its blocks without clearing them,
  // since a parse writes every field of each record it hands out. ElementRecord{} is
  // all zero.
  int32_t start;        // offset of the "<" of the start tag
  int32_t length;       // "<" through the ">" of the end tag (start tag alone when none)
  uint32_t tagLengths;  // start-tag length in the low 22 bits, end-tag length above
  uint32_t flags;       // record 0 only
  int32_t parent;       // 0: a top-level element
  int32_t firstChild;   // 0: none
  int32_t nextSibling;  // 0: the last
  // First child of a parent: the parent's last child. Any other: the preceding sibling.
  int32_t previousSibling;

  uint32_t StartTagLength() const { return tagLengths & kMaxStartTagLength; }
  uint32_t EndTagLength() const { return tagLengths >> 22; }
  void SetStartTagLength(uint32_t n) {
    tagLengths = (tagLengths & ~kMaxStartTagLength) | (n & kMaxStartTagLength);
  }
  void SetEndTagLength(uint32_t n) {
    tagLengths = (tagLengths & kMaxStartTagLength) | ((n & kMaxEndTagLength) << 22);
  }
};

static_assert(std::is_trivially_copyable_v<ElementRecord>);

// Records in blocks of 65,536: record i lives in block i >> 16 at slot i & 0xFFFF.
// Growing adds at most one block per call and never moves a full block.
class ElementIndex {
 public:
  static constexpr int32_t kBlockShift = 16;
  static constexpr int32_t kBlockSize = 1 << kBlockShift;

  ElementIndex() = default;
  ~ElementIndex();
  ElementIndex(const ElementIndex&) = delete;
  ElementIndex& operator=(const ElementIndex&) = delete;
  ElementIndex(ElementIndex&& other) noexcept;
  ElementIndex& operator=(ElementIndex&& other) noexcept;

  // Record i; i must lie below Capacity().
  ElementRecord& operator[](int32_t i) { return blocks_[i >> kBlockShift][i & (kBlockSize - 1)]; }
  const ElementRecord& operator[](int32_t i) const {
    return blocks_[i >> kBlockShift][i & (kBlockSize - 1)];
  }

  int32_t Capacity() const { return capacity_; }  // records allocated
  int32_t BlockTableCapacity() const { return tableCapacity_; }
  int32_t BlockCount() const { return capacity_ == 0 ? 0 : ((capacity_ - 1) >> kBlockShift) + 1; }
  // Block b's first record; b must lie below BlockCount(). Records of a block lie one
  // after the other, so record i of block 0 is BlockAddress(0)[i].
  const ElementRecord* BlockAddress(int32_t b) const { return blocks_[b]; }
  ElementRecord* BlockAddress(int32_t b) { return blocks_[b]; }
  // The block table: record i is BlockTable()[i >> kBlockShift][i & (kBlockSize - 1)].
  // It moves when the index grows.
  ElementRecord* const* BlockTable() { return blocks_; }

  // Grows to hold n records (n = 0: one and a half times nextFree). Adds at most one
  // block per call, so the capacity reached may be less than n.
  void Grow(int32_t n, int32_t nextFree);

  // Frees every block and the block table.
  void Release();

 private:
  ElementRecord** blocks_ = nullptr;
  int32_t capacity_ = 0;
  int32_t tableCapacity_ = 0;
  int32_t lastRoom_ = 0;  // records the last block has room for (capacity is what counts)
};

// Kind of the node the navigation stands on.
enum class NodeKind : uint8_t { None, Element };

// A markup document: its text, the element index of the last parse and the status
// texts. Navigation positions belong to the string lookup.
struct MarkupDocument {
  std::u16string text;           // every offset counts UTF-16 units from its start
  ElementIndex index;            // records built by the last parse
  int32_t nextFree = 0;          // next record to hand out; 1 after the start of a parse
  std::u16string resultText;     // load status followed by the first message of the parse
  bool caseInsensitive = false;  // name option of the cursors that parse and search
  int32_t parentPos = 0;
  int32_t currentPos = 0;
  int32_t childPos = 0;
  NodeKind currentKind = NodeKind::None;

  void ResetNavigation() {
    parentPos = currentPos = childPos = 0;
    currentKind = NodeKind::None;
  }
};

// Builds the element index from document.text and composes resultText; repairs
// missing and mismatched end tags and keeps the first message. True when the document
// is well-formed: no error, one top-level element.
bool ParseDocument(MarkupDocument& document);

// Messages composed by the parse itself.
inline constexpr std::u16string_view kEmptyDocument = u"Empty document";
inline constexpr std::u16string_view kNoRootElement = u"No root element";
inline constexpr std::u16string_view kRootElementHasSibling = u"Root element has sibling";

}  // namespace q63::xml
