#include "platform/text.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace q63::text {

namespace {
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}
}  // namespace

std::string ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    AppendUtf8(out, c);
  }
  return out;
}

std::u16string FromUtf8(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    uint8_t b = static_cast<uint8_t>(text[i]);
    uint32_t cp = 0xFFFD;
    size_t len = 1;
    if (b < 0x80) {
      cp = b;
    } else if (b >= 0xC2 && b <= 0xF4) {
      size_t need = b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
      if (i + need <= text.size()) {
        uint32_t v = b & (need == 2 ? 0x1F : need == 3 ? 0x0F : 0x07);
        bool ok = true;
        for (size_t k = 1; k < need; ++k) {
          uint8_t cb = static_cast<uint8_t>(text[i + k]);
          if ((cb & 0xC0) != 0x80) {
            ok = false;
            break;
          }
          v = (v << 6) | (cb & 0x3F);
        }
        bool overlong = (need == 3 && v < 0x800) || (need == 4 && v < 0x10000);
        if (ok && !overlong && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF)) {
          cp = v;
          len = need;
        }
      }
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  return out;
}

namespace {

// Decodes the sequence that starts at p[i] (not ASCII), adds its units to n (writing
// them at out + n when kWrite) and returns where the next one starts.
template <bool kWrite>
size_t DecodeSequence(const uint8_t* p, size_t size, size_t i, char16_t* out, size_t& n) {
  const uint8_t lead = p[i];
  int need;
  uint32_t cp;
  uint8_t low = 0x80;
  uint8_t high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    cp = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    cp = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    if constexpr (kWrite) out[n] = 0xFFFD;
    ++n;
    return i + 1;
  }
  // Continuation bytes as far as they fit; a sequence cut short is one U+FFFD for
  // the bytes taken so far (its maximal subpart).
  size_t j = i + 1;
  int taken = 0;
  while (taken < need && j < size && p[j] >= low && p[j] <= high) {
    cp = (cp << 6) | (p[j] & 0x3F);
    low = 0x80;
    high = 0xBF;
    ++j;
    ++taken;
  }
  if (taken < need) {
    if constexpr (kWrite) out[n] = 0xFFFD;
    ++n;
  } else if (cp < 0x10000) {
    if constexpr (kWrite) out[n] = static_cast<char16_t>(cp);
    ++n;
  } else {
    if constexpr (kWrite) {
      cp -= 0x10000;
      out[n] = static_cast<char16_t>(0xD800 | (cp >> 10));
      out[n + 1] = static_cast<char16_t>(0xDC00 | (cp & 0x3FF));
    }
    n += 2;
  }
  return j;
}

#if defined(__SSE2__) && defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define Q63_HAVE_TWO_BYTE_RUN 1
#define Q63_SSSE3 __attribute__((target("ssse3")))

// Text in the Cyrillic, Greek, Hebrew or Arabic alphabets is mostly two-byte sequences
// with ASCII blanks and marks among them. TwoByteRun converts such text eight bytes at
// a time or more: where bytes 0 to 8 of a 16-byte vector are ASCII, two-byte leads
// (0xC2 to 0xDF) and their continuation bytes (0x80 to 0xBF) only, each in its place,
// the characters that begin at bytes 0 to 7 are moved into 16-bit lanes by one
// shuffle, chosen by which of bytes 0 to 8 begin a character. A lane holds the lead (or zero)
// high and the last byte low; the character is then (high & 0x1F) << 6 | (low & 0x7F).

// For each set of bytes 0..8 that begin a character (bit k: byte k): the shuffle, the
// characters it gives and the bytes it takes (a lead at byte 7 takes byte 8 with it).
struct TwoByteTable {
  alignas(16) uint8_t shuffle[512][16];
  uint8_t units[512];
  uint8_t bytes[512];
};

constexpr TwoByteTable MakeTwoByteTable() {
  TwoByteTable table{};
  for (unsigned starts = 0; starts < 512; ++starts) {
    unsigned lane = 0;
    for (unsigned k = 0; k < 16; ++k) table.shuffle[starts][k] = 0x80;  // zero
    for (unsigned at = 0; at < 8; ++at) {
      if (!(starts & (1u << at))) continue;
      const bool lead = !(starts & (1u << (at + 1)));
      table.shuffle[starts][2 * lane] = static_cast<uint8_t>(lead ? at + 1 : at);
      table.shuffle[starts][2 * lane + 1] = static_cast<uint8_t>(lead ? at : 0x80);
      ++lane;
    }
    table.units[starts] = static_cast<uint8_t>(lane);
    table.bytes[starts] = (starts & 0x80) && !(starts & 0x100) ? 9 : 8;
  }
  return table;
}

constexpr TwoByteTable kTwoByteTable = MakeTwoByteTable();

// Which bytes of 16 are continuation bytes, two-byte leads, and neither those nor ASCII.
struct ByteKinds {
  unsigned continuations;
  unsigned leads;
  unsigned others;
};

Q63_SSSE3 inline ByteKinds KindsOf(__m128i v) {
  // Signed compares: 0x80 to 0xBF are -128 to -65, 0xC2 to 0xDF are -62 to -33.
  const __m128i continuation = _mm_cmpgt_epi8(_mm_set1_epi8(static_cast<char>(0xC0)), v);
  const __m128i lead = _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(static_cast<char>(0xC1))),
                                     _mm_cmpgt_epi8(_mm_set1_epi8(static_cast<char>(0xE0)), v));
  const __m128i known = _mm_or_si128(_mm_or_si128(continuation, lead),
                                     _mm_cmpgt_epi8(v, _mm_set1_epi8(-1)));  // or ASCII
  return {static_cast<unsigned>(_mm_movemask_epi8(continuation)),
          static_cast<unsigned>(_mm_movemask_epi8(lead)),
          ~static_cast<unsigned>(_mm_movemask_epi8(known)) & 0xFFFF};
}

// The characters that begin at bytes 0 to 7 of v, `starts` (bits 0 to 8) telling which
// bytes begin one, as eight units (those past the characters are zero).
Q63_SSSE3 inline __m128i Units(__m128i v, unsigned starts) {
  const __m128i shuffle =
      _mm_load_si128(reinterpret_cast<const __m128i*>(kTwoByteTable.shuffle[starts]));
  const __m128i lanes = _mm_and_si128(_mm_shuffle_epi8(v, shuffle), _mm_set1_epi16(0x1F7F));
  return _mm_or_si128(_mm_and_si128(lanes, _mm_set1_epi16(0x007F)),
                      _mm_srli_epi16(_mm_and_si128(lanes, _mm_set1_epi16(0x1F00)), 2));
}

// Converts from p[i], a sequence boundary, while the text is ASCII and two-byte
// sequences, writing at out + n and never past out[room - 1] nor reading past
// p[size - 1]; returns where it stopped (a sequence boundary). Sixteen bytes are taken
// at a time as two windows of eight (the second read again from byte 8, so that a
// lead at byte 15 finds its continuation), else eight.
Q63_SSSE3 size_t TwoByteRun(const uint8_t* p, size_t size, size_t i, char16_t* out, size_t& n,
                            size_t room) {
  for (;;) {
    if (i + 24 <= size && n + 16 <= room) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 8));
      const ByteKinds a = KindsOf(v);
      const ByteKinds b = KindsOf(w);
      // Bytes 0 to 16: each continuation right after a lead and nowhere else (byte 0
      // follows a whole character); bytes 0 to 15 nothing but the three kinds.
      const unsigned continuations = a.continuations | (b.continuations << 8);
      const unsigned leads = a.leads | (b.leads << 8);
      if (((continuations ^ (leads << 1)) & 0x1FFFF) == 0 && a.others == 0) {
        const unsigned starts = ~continuations & 0x1FFFF;
        const unsigned first = starts & 0x1FF;
        const unsigned second = (starts >> 8) & 0x1FF;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + n), Units(v, first));
        n += kTwoByteTable.units[first];
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + n), Units(w, second));
        n += kTwoByteTable.units[second];
        i += 16 + ((starts >> 15) & ~(starts >> 16) & 1);  // a lead at byte 15 takes 16
        continue;
      }
    }
    if (i + 16 <= size && n + 8 <= room) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      const ByteKinds a = KindsOf(v);
      if (((a.continuations ^ (a.leads << 1)) & 0x1FF) == 0 && (a.others & 0xFF) == 0) {
        const unsigned starts = ~a.continuations & 0x1FF;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + n), Units(v, starts));
        n += kTwoByteTable.units[starts];
        i += kTwoByteTable.bytes[starts];
        continue;
      }
    }
    return i;
  }
}
#undef Q63_SSSE3

bool HasSsse3() {
  static const bool has = __builtin_cpu_supports("ssse3");
  return has;
}
#endif

// The one decoding loop behind both calls; kWrite false only counts. Runs of ASCII
// are taken 16 bytes at a time (8 without SSE2); `out` has room for every byte, and
// no more units than bytes are ever written, so a whole block may be stored before
// its first non-ASCII byte is known. Decoding starts at p[i] with n units already
// counted, and stops at the first sequence boundary at or after `stop`.
//
// With kBounded, `out` has room for `room` units only, however many bytes there are:
// a block is stored only where it fits, and near the end each sequence is counted
// before it is written. When the text does not fit, decoding stops with n above
// `room` and nothing is written past out[room - 1].
template <bool kWrite, bool kBounded = false>
size_t DecodeUtf8(const uint8_t* p, size_t size, size_t i, size_t stop, char16_t* out, size_t& n,
                  size_t room = 0) {
  while (i < stop) {
#if defined(__SSE2__)
    while (i + 16 <= size && (!kBounded || n + 16 <= room)) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      if constexpr (kWrite) {
        const __m128i zero = _mm_setzero_si128();
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + n), _mm_unpacklo_epi8(v, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + n + 8), _mm_unpackhi_epi8(v, zero));
      }
      const unsigned high = static_cast<unsigned>(_mm_movemask_epi8(v));
      if (high == 0) {
        i += 16;
        n += 16;
        continue;
      }
      const unsigned ascii = static_cast<unsigned>(__builtin_ctz(high));
      i += ascii;
      n += ascii;
      break;
    }
#else
    while (i + 8 <= size && (!kBounded || n + 8 <= room)) {
      uint64_t word;
      std::memcpy(&word, p + i, 8);
      if ((word & 0x8080808080808080ull) != 0) break;
      if constexpr (kWrite) {
        for (size_t k = 0; k < 8; ++k) out[n + k] = p[i + k];
      }
      i += 8;
      n += 8;
    }
#endif
    if (i >= size) break;
    if constexpr (kBounded) {
      if (n + 2 > room) {
        // Room for one unit at most: the next character is written only if it fits.
        size_t after = n + 1;
        size_t next = i + 1;
        if (p[i] >= 0x80) {
          after = n;
          next = DecodeSequence<false>(p, size, i, nullptr, after);
        }
        if (after > room) {
          n = after;
          return next;
        }
      }
    }
    if (p[i] < 0x80) {
      if constexpr (kWrite) out[n] = p[i];
      ++n;
      ++i;
      continue;
    }
#if defined(Q63_HAVE_TWO_BYTE_RUN)
    if constexpr (kWrite) {
      if (p[i] >= 0xC2 && p[i] <= 0xDF && HasSsse3()) {
        const size_t from = i;
        i = TwoByteRun(p, size, i, out, n, kBounded ? room : size);
        if (i != from) continue;
      }
    }
#endif
    i = DecodeSequence<kWrite>(p, size, i, out, n);
  }
  return i;
}

// The counting call. The UTF-16 length of well-formed UTF-8 is its bytes less its
// continuation bytes, plus one for each four-byte lead (a surrogate pair). Blocks of
// 64 bytes are checked for well-formedness with vectors, each byte against the three
// before it; a block that fails, and the bytes at the end, are counted sequence by
// sequence by DecodeUtf8, from the start of the sequence that the last good block
// left open. The same block check is written for 16-byte (SSE2, every x86-64) and
// 32-byte (AVX2, where the processor has it) vectors.
//
// For each vector v of bytes j.., with v1 to v3 the bytes 1 to 3 places before:
// - a continuation byte (0x80 to 0xBF) belongs exactly where a lead (0xC0 and up) is
//   1 place before, a three- or four-byte lead (0xE0 and up) 2 places before, or a
//   four-byte lead (0xF0 and up) 3 places before;
// - "rare" bytes before (0xC0, 0xC1, 0xE0, 0xED, 0xF0 and up) call for a closer look:
//   0xC0, 0xC1 and 0xF5 and up never belong to a well-formed sequence, and the byte
//   after 0xE0 must be 0xA0 or more, after 0xED below 0xA0, after 0xF0 0x90 or more,
//   after 0xF4 below 0x90.
// Every byte is thus checked as the `v1` of the byte after it: the last byte of the
// last good block is checked by the next block, or else taken again by DecodeUtf8,
// since a lead or bad byte there always starts the open sequence.
//
// Four-byte leads are counted as `v3` (3 places before), so that the lead of a
// sequence left open at the end, the only one not yet counted that way, needs no
// correction: the open sequence has counted exactly one unit, its lead.

// What the good blocks of one run add up to.
struct BlockRun {
  size_t end;    // the first byte not taken by a good block
  size_t units;  // the UTF-16 units of the good blocks
  bool failed;   // a block at `end` failed the check
};

#if defined(__SSE2__)

struct Sse2 {
  using V = __m128i;
  static constexpr size_t kWidth = 16;
  static V Load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const V*>(p)); }
  static V Set(uint8_t byte) { return _mm_set1_epi8(static_cast<char>(byte)); }
  static V Zero() { return _mm_setzero_si128(); }
  static V Or(V a, V b) { return _mm_or_si128(a, b); }
  static V And(V a, V b) { return _mm_and_si128(a, b); }
  static V AndNot(V a, V b) { return _mm_andnot_si128(a, b); }
  static V Xor(V a, V b) { return _mm_xor_si128(a, b); }
  static V Eq(V a, V b) { return _mm_cmpeq_epi8(a, b); }
  static V Gt(V a, V b) { return _mm_cmpgt_epi8(a, b); }
  static V Add(V a, V b) { return _mm_add_epi8(a, b); }
  static V Sub(V a, V b) { return _mm_sub_epi8(a, b); }
  static V SubSat(V a, V b) { return _mm_subs_epu8(a, b); }
  static bool AnyTop(V v) { return _mm_movemask_epi8(v) != 0; }
  static size_t SumLanes(V v) {
    const V sums = _mm_sad_epu8(v, Zero());
    return static_cast<size_t>(_mm_cvtsi128_si32(sums)) +
           static_cast<size_t>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
  }
};

#define Q63_VECTOR_FUNCTION inline
#define Q63_VECTOR_SET Sse2
#define Q63_GOOD_BLOCKS GoodBlocksSse2
#include "platform/utf8_blocks.inc"
#undef Q63_GOOD_BLOCKS
#undef Q63_VECTOR_SET
#undef Q63_VECTOR_FUNCTION

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define Q63_HAVE_AVX2_COUNT 1
#define Q63_AVX2 __attribute__((target("avx2")))

struct Avx2 {
  using V = __m256i;
  static constexpr size_t kWidth = 32;
  Q63_AVX2 static V Load(const uint8_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const V*>(p));
  }
  Q63_AVX2 static V Set(uint8_t byte) { return _mm256_set1_epi8(static_cast<char>(byte)); }
  Q63_AVX2 static V Zero() { return _mm256_setzero_si256(); }
  Q63_AVX2 static V Or(V a, V b) { return _mm256_or_si256(a, b); }
  Q63_AVX2 static V And(V a, V b) { return _mm256_and_si256(a, b); }
  Q63_AVX2 static V AndNot(V a, V b) { return _mm256_andnot_si256(a, b); }
  Q63_AVX2 static V Xor(V a, V b) { return _mm256_xor_si256(a, b); }
  Q63_AVX2 static V Eq(V a, V b) { return _mm256_cmpeq_epi8(a, b); }
  Q63_AVX2 static V Gt(V a, V b) { return _mm256_cmpgt_epi8(a, b); }
  Q63_AVX2 static V Add(V a, V b) { return _mm256_add_epi8(a, b); }
  Q63_AVX2 static V Sub(V a, V b) { return _mm256_sub_epi8(a, b); }
  Q63_AVX2 static V SubSat(V a, V b) { return _mm256_subs_epu8(a, b); }
  Q63_AVX2 static bool AnyTop(V v) { return _mm256_movemask_epi8(v) != 0; }
  Q63_AVX2 static size_t SumLanes(V v) {
    const V sums = _mm256_sad_epu8(v, Zero());
    return static_cast<size_t>(_mm256_extract_epi64(sums, 0)) +
           static_cast<size_t>(_mm256_extract_epi64(sums, 1)) +
           static_cast<size_t>(_mm256_extract_epi64(sums, 2)) +
           static_cast<size_t>(_mm256_extract_epi64(sums, 3));
  }
};

#define Q63_VECTOR_FUNCTION Q63_AVX2 inline
#define Q63_VECTOR_SET Avx2
#define Q63_GOOD_BLOCKS GoodBlocksAvx2
#include "platform/utf8_blocks.inc"
#undef Q63_GOOD_BLOCKS
#undef Q63_VECTOR_SET
#undef Q63_VECTOR_FUNCTION
#undef Q63_AVX2

bool HasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#endif

#endif  // __SSE2__

// The counting call with the block check `goodBlocks` (null: sequence by sequence).
size_t CountUtf16(const uint8_t* p, size_t size,
                  BlockRun (*goodBlocks)(const uint8_t*, size_t, size_t)) {
  size_t n = 0;
  size_t i = 0;
  if (goodBlocks == nullptr) {
    DecodeUtf8<false>(p, size, 0, size, nullptr, n);
    return n;
  }
  while (i < size) {
    const BlockRun run = goodBlocks(p, i, size);
    n += run.units;
    // A sequence the last good block left open has counted one unit; it is counted
    // again from its lead. A run begins on a sequence boundary.
    size_t from = run.end;
    if (run.end > i) {
      if (p[run.end - 1] >= 0xC0) {
        from = run.end - 1;
      } else if (p[run.end - 2] >= 0xE0) {
        from = run.end - 2;
      } else if (p[run.end - 3] >= 0xF0) {
        from = run.end - 3;
      }
      if (from < run.end) --n;
    }
    // After a failed block, sequence by sequence past it; else to the end.
    const size_t stop = run.failed ? std::min(size, run.end + 64) : size;
    i = DecodeUtf8<false>(p, size, from, stop, nullptr, n);
  }
  return n;
}

}  // namespace

size_t Utf8ToUtf16LengthBy(Utf8Counting way, std::span<const uint8_t> in) {
  BlockRun (*goodBlocks)(const uint8_t*, size_t, size_t) = nullptr;
#if defined(__SSE2__)
  if (way == Utf8Counting::Vector16) goodBlocks = GoodBlocksSse2;
#if defined(Q63_HAVE_AVX2_COUNT)
  if (way == Utf8Counting::Vector32) goodBlocks = HasAvx2() ? GoodBlocksAvx2 : nullptr;
#endif
#endif
  return CountUtf16(in.data(), in.size(), goodBlocks);
}

size_t Utf8ToUtf16Length(std::span<const uint8_t> in) {
#if defined(Q63_HAVE_AVX2_COUNT)
  if (HasAvx2()) return CountUtf16(in.data(), in.size(), GoodBlocksAvx2);
#endif
#if defined(__SSE2__)
  return CountUtf16(in.data(), in.size(), GoodBlocksSse2);
#else
  return CountUtf16(in.data(), in.size(), nullptr);
#endif
}

size_t Utf8ToUtf16(std::span<const uint8_t> in, char16_t* out) {
  size_t n = 0;
  DecodeUtf8<true>(in.data(), in.size(), 0, in.size(), out, n);
  return n;
}

std::optional<size_t> Utf8ToUtf16Within(std::span<const uint8_t> in, std::span<char16_t> out) {
  if (out.size() >= in.size()) return Utf8ToUtf16(in, out.data());
  size_t n = 0;
  DecodeUtf8<true, true>(in.data(), in.size(), 0, in.size(), out.data(), n, out.size());
  if (n > out.size()) return std::nullopt;
  return n;
}

char16_t FoldAscii(char16_t c) {
  return (c >= u'A' && c <= u'Z') ? c + 32 : c;
}

bool EqualsIgnoreCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
  }
  return true;
}

}  // namespace q63::text
