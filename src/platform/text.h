// UTF-16 <-> UTF-8 for paths, journal lines and tools. Unpaired surrogates and
// malformed UTF-8 become U+FFFD.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace q63::text {

std::string ToUtf8(std::u16string_view text);
std::u16string FromUtf8(std::string_view text);
// UTF-8 to UTF-16 as code page 65001 converts: a well-formed sequence gives its
// character (a surrogate pair above U+FFFF), each maximal subpart of an ill-formed
// sequence gives one U+FFFD. Utf8ToUtf16 writes into `out`, which must have room for
// in.size() units (a byte never gives more than one unit), and returns the units
// written; Utf8ToUtf16Length returns the same number without writing anything.
size_t Utf8ToUtf16(std::span<const uint8_t> in, char16_t* out);
size_t Utf8ToUtf16Length(std::span<const uint8_t> in);
// The same conversion into `out` of any length, straight into it: the units written,
// or nothing when they do not all fit (then nothing is written past `out`).
std::optional<size_t> Utf8ToUtf16Within(std::span<const uint8_t> in, std::span<char16_t> out);
// Utf8ToUtf16Length by one way of counting in particular, so that each can be held to
// the others: sequence by sequence, or checking 64-byte blocks with 16-byte (SSE2) or
// 32-byte (AVX2) vectors. A way this build or processor lacks counts sequence by
// sequence.
enum class Utf8Counting { Sequences, Vector16, Vector32 };
size_t Utf8ToUtf16LengthBy(Utf8Counting way, std::span<const uint8_t> in);

// ASCII-only case folding, as file names are compared ignoring case.
char16_t FoldAscii(char16_t c);
bool EqualsIgnoreCase(std::u16string_view a, std::u16string_view b);

}  // namespace q63::text
