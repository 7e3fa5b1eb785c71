// Character references: the named entities of HTML 4.01 plus apos, and decimal and
// hexadecimal character references.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace q63::xml {

// The 253 entity names (all in lower case) with their code points, kept as a fixed
// hash table of 130 buckets. A name's bucket is the sum of its character codes modulo
// 130. A bucket is a run of entries, each made of the name's length as one decimal
// digit, the code point as four decimal digits, then the name; a zero ends the bucket.
//
// 64 names exist twice in HTML, differing only in letter case (Eacute and eacute, uArr
// and uarr). In each bucket the variant written with a capital letter comes first.
class EntityTable {
 public:
  static constexpr int kBucketCount = 130;
  static constexpr int kEntryCount = 253;
  static constexpr int kMaxNameLength = 8;

  // The stored entries of one bucket, up to (not including) its terminating zero.
  static std::u16string_view Bucket(int bucket);

  // Code point of a lower-case name, first match in its bucket; 0 when absent.
  static uint32_t FindFolded(std::u16string_view lowerCaseName);

  // Code point of a name as written in a document, letter case folded. Where two HTML
  // names differ only in case, the written letter at the first place where the two
  // differ decides: &eacute; gives U+00E9, &Eacute; and &EACUTE; U+00C9, &uarr; U+2191
  // and &uArr; U+21D1. 0 when absent.
  static uint32_t Find(std::u16string_view name);
};

// The given characters with every complete reference ("&" name ";", name at most nine
// characters below U+0080) replaced by its character. A reference that is not in the
// table, has the value 0, or a value above U+10FFFF stays as ordinary text. The result
// is never longer than the input.
std::u16string DecodeEntities(const char16_t* text, int32_t length);

}  // namespace q63::xml
