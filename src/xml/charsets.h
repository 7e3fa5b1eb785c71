// Charset names as they appear in encoding declarations, and the code page each one
// stands for.
#pragma once

#include <cstdint>
#include <string_view>

namespace q63::xml {

// Code pages of the platform's conversion, and the few this reader gives a meaning.
inline constexpr int32_t kCodePageAnsi = 0;        // the system's ANSI code page
inline constexpr int32_t kCodePageUtf16LE = 1200;  // never converted (read as is)
inline constexpr int32_t kCodePageUtf16BE = 1201;  // the platform refuses it
inline constexpr int32_t kCodePageUtf7 = 65000;
inline constexpr int32_t kCodePageUtf8 = 65001;
inline constexpr int32_t kCodePageUtf32 = 65005;  // ours: 32-bit little-endian units
inline constexpr int32_t kCodePageUnknown = -1;   // the name is not in the table

// The charset names, stored as a fixed hash table: a name's bucket is the sum of its
// lower-case character codes modulo kCharsetBuckets. A bucket is a chain of entries,
// each the name's length as two decimal digits, the code page as five decimal digits,
// then the name; the chain ends at the string's zero.
inline constexpr int kCharsetBuckets = 150;
extern const char* const CharsetTable[kCharsetBuckets];

// Code page of a charset name that is already in lower case, or kCodePageUnknown.
int32_t LookupCharset(std::u16string_view lowerCaseName);

// Code page for a declared charset name: 0 for an empty name, 65005 for any name that
// begins with exactly "UTF-32", -1 for a name of 100 characters or more or one that is
// not in the table, otherwise the table's code page (letter case of A-Z ignored).
int32_t CodePageFromCharset(std::u16string_view name);

}  // namespace q63::xml
