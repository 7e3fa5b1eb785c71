// Scanner entry points for the parser and the fuzz target; not for other callers. The
// shortcuts for the common node shapes live here so that the parse loop can inline them.
#pragma once

#include <array>
#include <bit>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "xml/scanner.h"

namespace q63::xml::internal {

// Where a start tag's name (or a processing instruction's target) lies in the text.
struct NameSpan {
  int32_t start = 0;
  int32_t length = 0;
};

// The character-by-character scan alone, without the shortcuts ScanNode takes for the
// common node shapes. Gives the same results as ScanNode; kept for checking that.
NodeType ScanNodeReference(TokenCursor& cursor, NodeToken& token);

// The character-by-character scan, with names copied into token.text or left in *name.
NodeType ScanGeneralCopy(TokenCursor& cursor, NodeToken& token, NameSpan* name);
NodeType ScanGeneralSpan(TokenCursor& cursor, NodeToken& token, NameSpan* name);

constexpr int32_t kNoChar = -1;  // prev and prev2 before any character

constexpr bool IsBlank(char32_t c) {
  return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r';
}

template <bool kCopyNames>
inline void StoreName(NodeToken& token, NameSpan* span, const char16_t* s, int32_t start,
                      int32_t end) {
  if constexpr (kCopyNames) {
    token.text.assign(s + start, static_cast<size_t>(end - start));
  } else {
    span->start = start;
    span->length = end - start;
  }
}

inline void BeginToken(NodeToken& token, int32_t start) {
  token.start = start;
  token.emptyElement = false;
  token.text.clear();
}

inline NodeType Finish(TokenCursor& cursor, NodeToken& token, NodeType type, int32_t end) {
  cursor.next = end + 1;
  token.type = type;
  token.length = end + 1 - token.start;
  return type;
}

// A node still open at the end of the text; `end` is the text's last character.
NodeType Unterminated(TokenCursor& cursor, NodeToken& token, NodeType type, int32_t end);

// Character classes of the shortcuts, for the ASCII range; every character from U+0080
// on may start a name and belongs to none of the other classes.
enum CharClass : uint8_t {
  kNameStart = 1,   // may begin a start tag's name: above U+0060, A-Z, "_", ":"
  kNameEnd = 2,     // ends a name: the end of the text, a blank, "/", ">"
  kTagSpecial = 4,  // matters inside a start tag: the end, a blank, ">", quotes, "="
  kBlank = 8,       // blank, tab, line feed, carriage return
};

// One entry per UTF-16 unit, so that a class costs one load; every unit from U+0080 on
// may start a name and belongs to none of the other classes.
constexpr std::array<uint8_t, 65536> MakeCharClasses() {
  std::array<uint8_t, 65536> t{};
  for (int c = 0; c < 128; ++c) {
    uint8_t f = 0;
    if (c > 0x60 || (c >= 'A' && c <= 'Z') || c == '_' || c == ':') f |= kNameStart;
    const bool blank = c == ' ' || c == '\t' || c == '\n' || c == '\r';
    if (c == 0 || blank || c == '/' || c == '>') f |= kNameEnd;
    if (c == 0 || blank || c == '>' || c == '"' || c == '\'' || c == '=') f |= kTagSpecial;
    if (blank) f |= kBlank;
    t[static_cast<size_t>(c)] = f;
  }
  for (size_t c = 128; c < t.size(); ++c) t[c] = kNameStart;
  return t;
}
inline constexpr std::array<uint8_t, 65536> kCharClasses = MakeCharClasses();

constexpr bool Is(char16_t c, CharClass what) {
  return (kCharClasses[c] & what) != 0;
}
constexpr bool IsNameStart(char16_t c) {
  return Is(c, kNameStart);
}
constexpr bool EndsName(char16_t c) {
  return Is(c, kNameEnd);
}

// The first "<" or end of the text at or after p, looking at eight units at a time while
// they lie before `limit`.
inline const char16_t* NextMarkup(const char16_t* p, const char16_t* limit) {
#if defined(__SSE2__)
  const __m128i lt = _mm_set1_epi16(u'<');
  const __m128i zero = _mm_setzero_si128();
  while (limit - p >= 8) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hit = _mm_or_si128(_mm_cmpeq_epi16(v, lt), _mm_cmpeq_epi16(v, zero));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    if (mask != 0) return p + std::countr_zero(mask) / 2;
    p += 8;
  }
#else
  (void)limit;
#endif
  while (*p != u'<' && *p != 0) ++p;
  return p;
}

// Where a text node ends when its characters from k on are still to be examined: at a
// ">" (included), before a "<", or at the end of the text. When the caller knows that
// `readable` units of the text may be read, long runs are examined eight at a time.
inline int32_t TextEnd(const char16_t* s, int32_t k, int32_t readable) {
#if defined(__SSE2__)
  const __m128i lt = _mm_set1_epi16(u'<');
  const __m128i gt = _mm_set1_epi16(u'>');
  const __m128i zero = _mm_setzero_si128();
  while (k + 8 <= readable) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + k));
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi16(v, lt), _mm_cmpeq_epi16(v, gt)),
                                     _mm_cmpeq_epi16(v, zero));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    if (mask != 0) {
      k += std::countr_zero(mask) / 2;
      break;
    }
    k += 8;
  }
#else
  (void)readable;
#endif
  for (;; ++k) {
    const char16_t c = s[k];
    if (c == u'<' || c == 0) return k - 1;
    if (c == u'>') return k;
  }
}

// A start tag taken the short way, by pointers: its name's end, its ">" (null when the
// tag is not of the common shape below) and whether it is an empty-element tag.
struct CommonTag {
  const char16_t* nameEnd;
  const char16_t* end;
  bool empty;
};

// The start tag whose "<" is at lt, when it holds nothing but attributes written
// name="value" or name='value', each after blanks, and ends in ">" or "/>" (most tags
// do); otherwise end is null and ScanStartTag must scan the tag.
[[gnu::always_inline]] inline CommonTag ScanCommonStartTag(const char16_t* lt) {
  const char16_t* n = lt + 2;
  while (!EndsName(*n)) ++n;
  const char16_t* p = n;
  for (;;) {
    // p is at the name's end, after a closing quote or at a blank: the character before
    // p is never "/", and the one before a "/" at p allows an empty element.
    if (*p == u'>') return CommonTag{n, p, false};
    if (*p == u'/' && p[1] == u'>') return CommonTag{n, p + 1, true};
    if (!Is(*p, kBlank)) break;
    const char16_t* a = p + 1;
    if (*a == u'/' || Is(*a, kTagSpecial)) {
      p = a;
      continue;
    }
    // The attribute's name (a "/" inside it is an ordinary character here), then "="
    // right after it and a quote right after that: the quote opens the value.
    do ++a;
    while (!Is(*a, kTagSpecial));
    if (*a != u'=') break;
    const char16_t quote = a[1];
    if (quote != u'"' && quote != u'\'') break;
    const char16_t* q = a + 2;
    while (*q != quote && *q != 0) ++q;
    if (*q == 0) break;
    p = q + 1;
  }
  return CommonTag{n, nullptr, false};
}

// A start or end tag scanned from its "<" at i.
struct TagScan {
  int32_t nameEnd;  // the character after the name
  int32_t end;      // the closing ">", or the terminating zero when the text ends first
  bool complete;    // the ">" was found
  bool empty;       // a start tag closed by "/>" after a blank, a quote or the name
};

// A start tag whose name begins at i + 1. The name ends at a blank, "/" or ">"; the tag
// ends at the first ">" outside a quoted value, and quotes open a value only right
// after "=" (blanks between allowed). The rules' prev and prev2 (the characters met
// before the current one since the name ended) are simply s[k - 1] and s[k - 2] while
// those lie at or after the name's end, since every character from there on is met.
[[gnu::always_inline]] inline TagScan ScanStartTag(const char16_t* s, int32_t i) {
  const CommonTag common = ScanCommonStartTag(s + i);
  const auto nameEnd = static_cast<int32_t>(common.nameEnd - s);
  if (common.end != nullptr) {
    return TagScan{nameEnd, static_cast<int32_t>(common.end - s), true, common.empty};
  }
  int32_t k = nameEnd;

  bool valueExpected = false;
  for (;; ++k) {
    const char16_t ch = s[k];
    if (!Is(ch, kTagSpecial)) {
      valueExpected = false;
      continue;
    }
    if (ch == u'>') {
      const bool empty =
          k - 1 >= nameEnd && s[k - 1] == u'/' &&
          (k - 2 < nameEnd || IsBlank(s[k - 2]) || s[k - 2] == u'\'' || s[k - 2] == u'"');
      return TagScan{nameEnd, k, true, empty};
    }
    if (ch == 0) return TagScan{nameEnd, k, false, false};
    if (ch == u'=') {
      valueExpected = !valueExpected && !(k - 1 >= nameEnd && s[k - 1] == u'=');
    } else if (ch == u'"' || ch == u'\'') {
      if (valueExpected) {
        valueExpected = false;
        int32_t q = k + 1;
        while (s[q] != ch && s[q] != 0) ++q;
        if (s[q] == 0) return TagScan{nameEnd, q, false, false};
        k = q;
      }
    }
    // A blank leaves value-expected as it is.
  }
}

// An end tag whose "/" is at i + 1: the name, then anything up to the first ">".
[[gnu::always_inline]] inline TagScan ScanEndTag(const char16_t* s, int32_t i) {
  int32_t k = i + 2;
  while (!EndsName(s[k])) ++k;
  const int32_t nameEnd = k;
  while (s[k] != u'>' && s[k] != 0) ++k;
  return TagScan{nameEnd, k, s[k] != 0, false};
}

// Text, blanks, start tags, end tags, comments, CDATA sections and processing
// instructions outside a document type declaration are scanned by these shortcuts,
// which give exactly what the character-by-character rules give; anything else (a
// declaration, a malformed tag) goes through ScanGeneral.
template <bool kCopyNames>
[[gnu::always_inline]] inline NodeType ScanFast(TokenCursor& cursor, NodeToken& token,
                                                NameSpan* span, int32_t readable) {
  const char16_t* const s = cursor.text;
  const int32_t i = cursor.next;
  const char16_t c0 = s[i];
  if (c0 != u'<') {
    BeginToken(token, i);
    if (c0 == 0) {
      token.type = NodeType::End;
      token.length = 0;
      return NodeType::End;
    }
    int32_t k = i + 1;
    if (IsBlank(c0)) {
      while (IsBlank(s[k])) ++k;
      if (s[k] == u'<' || s[k] == 0) return Finish(cursor, token, NodeType::Whitespace, k - 1);
      ++k;  // the character that ends the blank run begins the text unexamined
    }
    return Finish(cursor, token, NodeType::Text, TextEnd(s, k, readable));
  }

  const char16_t c1 = s[i + 1];
  if (IsNameStart(c1)) {
    BeginToken(token, i);
    const TagScan tag = ScanStartTag(s, i);
    if (!tag.complete) return Unterminated(cursor, token, NodeType::Element, tag.end - 1);
    StoreName<kCopyNames>(token, span, s, i + 1, tag.nameEnd);
    token.emptyElement = tag.empty;
    return Finish(cursor, token, NodeType::Element, tag.end);
  }
  if (c1 == u'/') {
    BeginToken(token, i);
    const TagScan tag = ScanEndTag(s, i);
    if (s[tag.nameEnd] != 0) {
      cursor.left = i + 2;
      cursor.right = tag.nameEnd - 1;
    }
    if (!tag.complete) return Unterminated(cursor, token, NodeType::EndTag, tag.end - 1);
    return Finish(cursor, token, NodeType::EndTag, tag.end);
  }
  if (c1 == u'?') {
    BeginToken(token, i);
    int32_t k = i + 2;
    while (!EndsName(s[k])) ++k;
    if (s[k] == 0) return Unterminated(cursor, token, NodeType::ProcessingInstruction, k - 1);
    StoreName<kCopyNames>(token, span, s, i + 2, k);
    for (;; ++k) {
      const char16_t ch = s[k];
      if (ch == 0) return Unterminated(cursor, token, NodeType::ProcessingInstruction, k - 1);
      // "?>" closes only past offset 2: at the very start "<?>" stays open.
      if (ch == u'>' && k > 2 && s[k - 1] == u'?') {
        return Finish(cursor, token, NodeType::ProcessingInstruction, k);
      }
    }
  }
  if (c1 == u'!' &&
      ((s[i + 2] == u'-' && s[i + 3] == u'-') || (s[i + 2] == u'[' && s[i + 3] == u'C'))) {
    const bool comment = s[i + 2] == u'-';
    const NodeType type = comment ? NodeType::Comment : NodeType::CData;
    const char16_t closer = comment ? u'-' : u']';
    BeginToken(token, i);
    // The delimiter may share its first two characters with the opening ("<!-->").
    for (int32_t k = i + 4;; ++k) {
      const char16_t ch = s[k];
      if (ch == 0) return Unterminated(cursor, token, type, k - 1);
      if (ch == u'>' && s[k - 1] == closer && s[k - 2] == closer) {
        return Finish(cursor, token, type, k);
      }
    }
  }
  if constexpr (kCopyNames) {
    return ScanGeneralCopy(cursor, token, span);
  } else {
    return ScanGeneralSpan(cursor, token, span);
  }
}

// ScanNode that does not copy names: for Element and ProcessingInstruction the name's
// place is left in `name` and token.text stays empty. `readable` is the number of units
// of cursor.text that may be read (its length), or 0 when unknown. Otherwise as ScanNode.
[[gnu::always_inline]] inline NodeType ScanNodeSpan(TokenCursor& cursor, NodeToken& token,
                                                    NameSpan& name, int32_t readable) {
  return ScanFast<false>(cursor, token, &name, readable);
}

}  // namespace q63::xml::internal
