#include "platform/text.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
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

// The one decoding loop behind both calls; kWrite false only counts. Runs of ASCII
// are taken 16 bytes at a time (8 without SSE2); `out` has room for every byte, and
// no more units than bytes are ever written, so a whole block may be stored before
// its first non-ASCII byte is known.
template <bool kWrite>
size_t DecodeUtf8(const uint8_t* p, size_t size, char16_t* out) {
  size_t i = 0;
  size_t n = 0;
  while (i < size) {
#if defined(__SSE2__)
    while (i + 16 <= size) {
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
    while (i + 8 <= size) {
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
    const uint8_t lead = p[i];
    if (lead < 0x80) {
      if constexpr (kWrite) out[n] = lead;
      ++n;
      ++i;
      continue;
    }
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
      ++i;
      continue;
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
    i = j;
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
  }
  return n;
}

}  // namespace

size_t Utf8ToUtf16(std::span<const uint8_t> in, char16_t* out) {
  return DecodeUtf8<true>(in.data(), in.size(), out);
}

size_t Utf8ToUtf16Length(std::span<const uint8_t> in) {
  return DecodeUtf8<false>(in.data(), in.size(), nullptr);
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
