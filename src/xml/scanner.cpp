// One node, one word or one attribute at a time, in place on a zero-terminated text.
#include "xml/scanner.h"

#include "xml/scanner_internal.h"

namespace q63::xml {
namespace {

using internal::IsBlank;
using internal::kNoChar;

// Delimiter still awaited by ScanNode.
enum class Delimiter : uint8_t { None, Lt, Gt, PiEnd, CommentEnd, CDataEnd };

// The doctype test comes first because inside a doctype the type is that of the last nested node,
// or still Error before the first one. A comment left open inside a doctype is therefore reported
// as "Doctype". The default covers a text that stops before the kind is known, such as "<" or
// "<!".
std::u16string_view UnterminatedWhat(NodeType type, bool inDoctype) {
  if (inDoctype || type == NodeType::DocumentType) return u"Doctype";
  switch (type) {
    case NodeType::Element:
      return u"Element tag";
    case NodeType::EndTag:
      return u"Element end tag";
    case NodeType::CData:
      return u"CDATA Section";
    case NodeType::ProcessingInstruction:
      return u"Processing instruction";
    case NodeType::Comment:
      return u"Comment";
    default:
      return u"tag";
  }
}

void SetIncorrect(NodeToken& token, std::u16string_view what, int32_t offset) {
  token.text.assign(kIncorrect);
  token.text.append(what);
  token.text.append(kAtOffset);
  AppendOffset(token.text, offset);
}

// Characters that end a word in NextWord; standing first, one of these that is not a blank forms a
// word of its own.
bool IsWordStop(char16_t c) {
  switch (c) {
    case u' ':
    case u'\t':
    case u'\n':
    case u'\r':
    case u'<':
    case u'>':
    case u'=':
    case u'\\':
    case u'/':
    case u'?':
    case u'!':
    case u'"':
    case u'\'':
    case u';':
      return true;
    default:
      return false;
  }
}

}  // namespace

// Digits come out lowest first and are then appended in reverse: 305 is stored as 5, 0, 3. The do
// loop runs once even for 0, which gives "0". Twenty places are enough, since the largest int64_t
// has 19 digits. A negative offset is written as 0.
void AppendOffset(std::u16string& out, int64_t offset) {
  if (offset < 0) offset = 0;
  char16_t digits[20];
  int n = 0;
  do {
    digits[n++] = static_cast<char16_t>(u'0' + offset % 10);
    offset /= 10;
  } while (offset != 0);
  while (n > 0) out.push_back(digits[--n]);
}

namespace {

// The scan character by character, exactly by the rules; ScanFast below takes
// shortcuts for the common node shapes and comes here for everything else.
template <bool kCopyNames>
NodeType ScanGeneral(TokenCursor& cursor, NodeToken& token, internal::NameSpan* span) {
  // The text must be zero-terminated and cursor.next must not lie past the terminator, as the scan
  // has no other bound.
  const char16_t* const s = cursor.text;
  int32_t i = cursor.next;
  token.start = i;
  token.emptyElement = false;
  token.text.clear();
  // The cursor stays on the terminator, so a further call gives End again.
  if (s[i] == 0) {
    token.type = NodeType::End;
    token.length = 0;
    return NodeType::End;
  }

  // Error stands until the characters after "<" settle the kind, so a text that stops earlier is
  // reported as an unterminated tag.
  NodeType type = NodeType::Error;
  Delimiter delimiter = Delimiter::None;
  // At most one of the after flags and blankRun is set at a time. inDoctype is different: once set
  // it holds to the end of the node, alongside the others.
  bool afterLt = false, afterBang = false, afterBangDash = false, afterBangBracket = false;
  bool blankRun = false, inDoctype = false;
  bool inSingleQuote = false, inDoubleQuote = false, valueExpected = false;
  int32_t nameStart = -1;
  int32_t prev = kNoChar, prev2 = kNoChar;
  // Offset given in "incorrect" messages: the start of the node or, in a doctype, the last ">" met
  // while a delimiter was awaited.
  int32_t mark = i;
  int32_t end = 0;
  bool ended = false;

  for (;; ++i) {
    const char16_t ch = s[i];
    if (ch == 0) break;

    // 1. A name being collected ends at a blank, "/" or ">".
    if (nameStart >= 0) {
      // The ending character is not consumed here but falls through to step 2, so in "<a>" the one
      // ">" ends both the name and the tag.
      if (!IsBlank(ch) && ch != u'/' && ch != u'>') continue;
      // An end tag's name is left as a range in the cursor, with right inclusive, ready for
      // MatchName. In "</>" the range is empty, with right one below left.
      if (type == NodeType::EndTag) {
        cursor.left = nameStart;
        cursor.right = i - 1;
      } else {
        internal::StoreName<kCopyNames>(token, span, s, nameStart, i);
      }
      nameStart = -1;
      // Forgetting the name's characters makes a "/" directly after it count as the empty-element
      // mark: in "<a/>" prev is "/" and prev2 is kNoChar.
      prev = prev2 = kNoChar;
    }

    // 2. A delimiter is awaited.
    if (delimiter != Delimiter::None) {
      // A ">" inside a quoted value does not end the tag: the element in <a b="x>y"> runs to the
      // last character.
      if (ch == u'>' && !inSingleQuote && !inDoubleQuote) {
        mark = i;
        bool found;
        if (delimiter == Delimiter::Lt || delimiter == Delimiter::Gt) {
          // Text awaits Lt and ends here too when it meets ">", which it then includes: "a>b"
          // gives "a>" first and "b" on the next call.
          found = true;
          // The "/" must follow the name, a blank or a quote. <a b="c"/> is empty, but in <a b=c/>
          // prev2 is "c", so the slash belongs to the unquoted value, just as FindAttribute reads
          // it.
          if (type == NodeType::Element && prev == u'/' &&
              (prev2 == kNoChar || IsBlank(static_cast<char32_t>(prev2)) || prev2 == u'\'' ||
               prev2 == u'"')) {
            token.emptyElement = true;
          }
        } else {
          // "?>", "-->" or "]]>": the characters before ">" must complete it.
          const char16_t first = delimiter == Delimiter::PiEnd        ? u'?'
                                 : delimiter == Delimiter::CommentEnd ? u'-'
                                                                      : u']';
          const int32_t length = delimiter == Delimiter::PiEnd ? 2 : 3;
          found = i > length && s[i - 1] == first && (length == 2 || s[i - 2] == first);
        }
        if (found) {
          delimiter = Delimiter::None;
          // Inside a doctype only the nested declaration or node is finished; the scan goes on to
          // the ">" of the doctype itself.
          if (!inDoctype) {
            end = i;
            ended = true;
            break;
          }
        }
        continue;
      }
      // Stops before the "<", which starts the next node. After a bad tag the scan thus resumes at
      // the next one: "<5 <a>" gives an Error of three characters, then the element.
      if (ch == u'<' && (type == NodeType::Text || type == NodeType::Error)) {
        end = i - 1;
        ended = true;
        break;
      }
      switch (type) {
        case NodeType::Element:
        case NodeType::Error:
          if (inSingleQuote || inDoubleQuote) {
            // Quoted value: only its own quote closes it.
            if (ch == (inSingleQuote ? u'\'' : u'"')) inSingleQuote = inDoubleQuote = false;
          } else if (ch == u'"' || ch == u'\'') {
            // A quote opens a value only after "="; a stray one elsewhere in the tag is passed
            // over, so it cannot hide the closing ">".
            if (valueExpected) {
              (ch == u'"' ? inDoubleQuote : inSingleQuote) = true;
              valueExpected = false;
            }
          } else if (ch == u'=') {
            // Only a single "=" announces a value. A second one cancels it, and the prev test
            // keeps a third in a row from announcing it again. Blanks leave the state alone, so b
            // = "x" works.
            valueExpected = !valueExpected && prev != u'=';
          } else if (!IsBlank(ch)) {
            valueExpected = false;
          }
          prev2 = prev;
          prev = ch;
          break;
        case NodeType::DocumentType:
          // Declarations need no "=" before a quote; each kind of quote is ignored while the other
          // is open.
          if (ch == u'"' && !inSingleQuote) {
            inDoubleQuote = !inDoubleQuote;
          } else if (ch == u'\'' && !inDoubleQuote) {
            inSingleQuote = !inSingleQuote;
          }
          break;
        // Quotes mean nothing in the other kinds, so an apostrophe in a comment does not hide its
        // "-->".
        default:
          break;
      }
      continue;
    }

    // 3. No delimiter awaited: by state, first case that applies.
    if (!(afterLt || afterBang || afterBangDash || afterBangBracket || blankRun || inDoctype)) {
      if (ch == u'<') {
        afterLt = true;
      } else if (IsBlank(ch)) {
        blankRun = true;
        type = NodeType::Whitespace;
      } else {
        type = NodeType::Text;
        delimiter = Delimiter::Lt;
      }
    } else if (blankRun) {
      if (ch == u'<') {
        end = i - 1;
        ended = true;
        break;
      }
      if (!IsBlank(ch)) {
        // Leading blanks belong to the text that follows: "  x<" is one Text node of three
        // characters. Whitespace is returned only for a run that reaches "<" or the end of the
        // text.
        blankRun = false;
        type = NodeType::Text;
        delimiter = Delimiter::Lt;
      }
    } else if (afterLt) {
      afterLt = false;
      // Everything above 0x60 may start a name, which takes in the lower-case letters and the
      // whole non-ASCII range without a table.
      if (ch > 0x60 || (ch >= u'A' && ch <= u'Z') || ch == u'_' || ch == u':') {
        type = NodeType::Element;
        nameStart = i;
        delimiter = Delimiter::Gt;
      } else if (ch == u'/') {
        type = NodeType::EndTag;
        nameStart = i + 1;
        delimiter = Delimiter::Gt;
      } else if (ch == u'!') {
        afterBang = true;
      } else if (ch == u'?') {
        type = NodeType::ProcessingInstruction;
        nameStart = i + 1;
        delimiter = Delimiter::PiEnd;
      } else {
        type = NodeType::Error;
        delimiter = Delimiter::Gt;
        SetIncorrect(token, u"tag name character", mark);
      }
    } else if (afterBang) {
      afterBang = false;
      if (ch == u'-') {
        afterBangDash = true;
      } else if (ch == u'[' && !inDoctype) {
        afterBangBracket = true;
      } else if (ch == u'D' && !inDoctype) {
        // The first letter alone decides. Neither type nor delimiter is set yet, so the following
        // characters reach the inDoctype case below, which looks for nested nodes or the closing
        // ">".
        inDoctype = true;
      } else {
        delimiter = Delimiter::Gt;
        // First letters of the ELEMENT, ENTITY, ATTLIST and NOTATION declarations, accepted inside
        // a doctype and on their own.
        if (ch == u'E' || ch == u'A' || ch == u'N') {
          type = NodeType::DocumentType;
        } else {
          type = NodeType::Error;
          SetIncorrect(token, u"! tag", mark);
        }
      }
    } else if (afterBangDash) {
      afterBangDash = false;
      if (ch == u'-') {
        type = NodeType::Comment;
        delimiter = Delimiter::CommentEnd;
      } else {
        type = NodeType::Error;
        delimiter = Delimiter::Gt;
        SetIncorrect(token, u"comment tag", mark);
      }
    } else if (afterBangBracket) {
      afterBangBracket = false;
      if (ch == u'C') {
        type = NodeType::CData;
        delimiter = Delimiter::CDataEnd;
      } else {
        type = NodeType::Error;
        delimiter = Delimiter::Gt;
        SetIncorrect(token, u"tag", mark);
      }
    } else if (inDoctype) {
      if (ch == u'<') {
        afterLt = true;
      } else if (ch == u'>') {
        // Replaces the type that the last nested node left behind.
        type = NodeType::DocumentType;
        end = i;
        ended = true;
        break;
      }
    }
  }

  if (!ended) {
    // 4. The end of the text: the node ends at its last character.
    end = i - 1;
    // Blanks and text may end with the document. Other kinds still lack their delimiter, and
    // assign replaces an "incorrect" message set earlier in the same node.
    if (type != NodeType::Whitespace && type != NodeType::Text) {
      token.text.assign(UnterminatedWhat(type, inDoctype));
      token.text.append(kAtOffset);
      AppendOffset(token.text, token.start);
      token.text.append(kUnterminated);
      type = NodeType::Error;
    }
  }
  cursor.next = end + 1;
  token.type = type;
  token.length = end + 1 - token.start;
  return type;
}

}  // namespace

namespace internal {

NodeType Unterminated(TokenCursor& cursor, NodeToken& token, NodeType type, int32_t end) {
  token.text.assign(UnterminatedWhat(type, false));
  token.text.append(kAtOffset);
  AppendOffset(token.text, token.start);
  token.text.append(kUnterminated);
  return Finish(cursor, token, NodeType::Error, end);
}

// This and the next function give ScanFast, which lives outside this source, a way into the
// ScanGeneral template, which is local to it.
NodeType ScanGeneralSpan(TokenCursor& cursor, NodeToken& token, NameSpan* name) {
  return ScanGeneral<false>(cursor, token, name);
}

NodeType ScanGeneralCopy(TokenCursor& cursor, NodeToken& token, NameSpan* name) {
  return ScanGeneral<true>(cursor, token, name);
}

// Bypasses the shortcuts of ScanFast, so the result follows from the character-by-character rules
// alone.
NodeType ScanNodeReference(TokenCursor& cursor, NodeToken& token) {
  return ScanGeneral<true>(cursor, token, nullptr);
}

}  // namespace internal

NodeType ScanNode(TokenCursor& cursor, NodeToken& token) {
  return internal::ScanFast<true>(cursor, token, nullptr, 0);
}

// Words of b="x" are b, =, ", x and ". At the end of the text the range is made empty, so
// TokenText then gives an empty string.
bool NextWord(TokenCursor& cursor) {
  const char16_t* const s = cursor.text;
  int32_t i = cursor.next;
  while (IsBlank(s[i])) ++i;
  if (s[i] == 0) {
    cursor.left = cursor.next = i;
    cursor.right = i - 1;
    return false;
  }
  cursor.left = i;
  int32_t j = i;
  while (s[j] != 0 && !IsWordStop(s[j])) ++j;
  // A stop character is taken as a word of one character; without this the cursor would not
  // advance.
  if (j == i) j = i + 1;
  cursor.right = j - 1;
  cursor.next = j;
  return true;
}

std::u16string TokenText(const TokenCursor& cursor) {
  if (cursor.right < cursor.left) return {};
  return std::u16string(cursor.text + cursor.left,
                        static_cast<size_t>(cursor.right - cursor.left + 1));
}

// True when the cursor's word equals name or the leading part of it up to a blank, "=", "/", "["
// or "]". The word "item" thus matches "item[2]" and "item/price", but not "items".
bool MatchName(const TokenCursor& cursor, std::u16string_view name) {
  // Widened to 64 bits so that the subtraction cannot overflow.
  const int64_t k64 = static_cast<int64_t>(cursor.right) - cursor.left + 1;
  if (k64 < 0 || static_cast<uint64_t>(k64) > name.size()) return false;
  const size_t k = static_cast<size_t>(k64);
  const char16_t* t = cursor.text + cursor.left;
  if (!cursor.caseInsensitive) {
    for (size_t j = 0; j < k; ++j)
      if (t[j] != name[j]) return false;
  } else {
    bool exact = false;
    for (size_t j = 0; j < k; ++j) {
      const char16_t a = t[j], b = name[j];
      if (a == b) {
        // Folding covers ASCII letters only and stops after the first non-ASCII character: "Aé"
        // matches "aé", but "éA" does not match "éa".
        if (a >= 0x80) exact = true;
        continue;
      }
      if (exact) return false;
      const bool folds =
          (a >= u'a' && a <= u'z' && b == a - 32) || (b >= u'a' && b <= u'z' && a == b - 32);
      if (!folds) return false;
    }
  }
  if (k == name.size()) return true;
  const char16_t after = name[k];
  return after == u' ' || after == u'=' || after == u'/' || after == u'[' || after == u']';
}

// Takes the first name it meets for the tag name, so cursor.next must stand at the "<" of an
// element or at its name, and must be set back before another search. On success the cursor's
// range is the value without its quotes, or the attribute's name when it has no value.
bool FindAttribute(TokenCursor& cursor, std::u16string_view name) {
  const char16_t* const s = cursor.text;
  bool valueExpected = false;
  bool matched = false;
  bool tagNamePassed = false;
  int32_t matchedLeft = 0, matchedRight = -1;
  int32_t i = cursor.next;

  for (;;) {
    // 1. Skip blanks.
    const int32_t blanksStart = i;
    while (IsBlank(s[i])) ++i;
    if (s[i] == 0) {
      cursor.next = i;
      break;
    }
    // 2. One token.
    const char16_t first = s[i];
    const bool quoted = first == u'"' || first == u'\'';
    int32_t left, right;
    if (quoted) {
      int32_t j = i + 1;
      while (s[j] != 0 && s[j] != first) ++j;
      left = i + 1;
      right = j - 1;
      // An unclosed quote leaves i on the terminator, and the next round ends the search.
      i = s[j] == 0 ? j : j + 1;
    } else {
      int32_t j = i;
      // After "=" only a blank or ">" ends an unquoted value, so href=a/b yields "a/b" whole.
      if (valueExpected) {
        while (s[j] != 0 && !IsBlank(s[j]) && s[j] != u'>') ++j;
      } else {
        while (s[j] != 0 && !IsBlank(s[j]) && s[j] != u'>' && s[j] != u'=' && s[j] != u'/' &&
               s[j] != u'?')
          ++j;
      }
      // Takes "=", "/", "?" or ">" as a token of one character, so that the loop moves on.
      if (j == i) j = i + 1;
      left = i;
      right = j - 1;
      i = j;
    }
    cursor.next = i;
    cursor.left = left;
    cursor.right = right;

    // 3. Values.
    if (valueExpected || quoted) {
      if (matched) {
        // A quoted string without "=" before it is not the attribute's value, so the range goes
        // back to the name.
        if (!valueExpected) {
          cursor.left = matchedLeft;
          cursor.right = matchedRight;
        }
        return true;
      }
      valueExpected = false;
      continue;
    }
    // 4. "=" and the end of the tag.
    if (first == u'=') {
      valueExpected = true;
      continue;
    }
    if (first == u'>' || first == u'/' || first == u'?') {
      // Leaves next directly behind the last token, before the blanks: offset 8 in <a b="1" />.
      cursor.next = blanksStart;
      break;
    }
    // 5. A name.
    if (matched) {
      cursor.left = matchedLeft;
      cursor.right = matchedRight;
      return true;
    }
    if (!tagNamePassed) {
      tagNamePassed = true;
    } else if (MatchName(cursor, name)) {
      matched = true;
      matchedLeft = left;
      matchedRight = right;
    }
  }
  // 6. The end of the tag.
  if (matched) {
    cursor.left = matchedLeft;
    cursor.right = matchedRight;
    return true;
  }
  return false;
}

}  // namespace q63::xml
