// Token-level reading of markup: one node, one word or one attribute of a tag at a
// time, in place on a zero-terminated UTF-16 text, by offsets. Nothing here keeps
// state beyond the cursor and the token that the caller owns.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "xml/entities.h"

namespace q63::xml {

// Kind of one scanned node.
enum class NodeType : int32_t {
  EndTag = 0,
  Element = 1,                 // start tag or empty-element tag
  Text = 2,                    // character data that is not blanks only
  Whitespace = 4,              // blanks followed by "<" or by the end of the text
  CData = 8,                   // CDATA section
  ProcessingInstruction = 16,  // includes the XML declaration
  Comment = 32,
  DocumentType = 64,  // document type declaration, or a declaration inside one
  Error = -1,         // malformed or unterminated node; the token's text holds the message
  End = -2,           // no more text
};

// One scanned node.
struct NodeToken {
  NodeType type = NodeType::End;
  int32_t start = 0;          // offset of the node's first character
  int32_t length = 0;         // characters of the node
  bool emptyElement = false;  // a start tag closed by "/>" (see ScanNode)
  // Element: the element name. ProcessingInstruction: its target. Error: the message.
  // DocumentType: the name of a construct nested in it, if any. Otherwise empty.
  std::u16string text;
};

// Position of a reader in a text. Offsets count UTF-16 units from the start of `text`,
// which must stay alive and end with a zero unit (std::u16string::c_str() does); the
// first zero unit is the end of the text for every operation here.
struct TokenCursor {
  int32_t left = 0;    // first character of the last token
  int32_t right = -1;  // its last character; right < left means an empty token
  int32_t next = 0;    // where the next scan starts
  const char16_t* text = u"";
  bool caseInsensitive = false;  // name comparisons fold ASCII letters

  TokenCursor() = default;
  explicit TokenCursor(const char16_t* zeroTerminated, int32_t start = 0, bool foldCase = false)
      : next(start), text(zeroTerminated), caseInsensitive(foldCase) {}
};

// Scans one node from cursor.next, fills `token` and moves next past the node. For an
// EndTag the end tag's name is also left in cursor.left/right. Never fails: malformed
// or unterminated markup comes back as Error with its message in token.text.
NodeType ScanNode(TokenCursor& cursor, NodeToken& token);

// Scans one word from cursor.next (blanks skipped); true when a word was found.
bool NextWord(TokenCursor& cursor);

// The characters from left through right; empty when right < left.
std::u16string TokenText(const TokenCursor& cursor);

// Compares the last token with `name`: the token must equal the start of the name,
// and the name must end there or go on with a blank, "=", "/", "[" or "]".
bool MatchName(const TokenCursor& cursor, std::u16string_view name);

// Looks for the attribute `name` in the tag whose name begins at cursor.next (just
// after its "<"). On success left/right delimit the value without quotes, or the
// attribute's own name when it has no value.
bool FindAttribute(TokenCursor& cursor, std::u16string_view name);

// Messages of Error tokens and their pieces, exactly as reported.
inline constexpr std::u16string_view kIncorrect = u"Incorrect ";
inline constexpr std::u16string_view kAtOffset = u" at offset ";
inline constexpr std::u16string_view kUnterminated = u" unterminated";

// Appends the decimal form of a non-negative offset (no sign, no leading zeros).
void AppendOffset(std::u16string& out, int64_t offset);

}  // namespace q63::xml
