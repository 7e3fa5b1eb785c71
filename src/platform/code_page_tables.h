// The code-page tables MultiByteToWideChar decodes with, generated from reference
// mappings by scripts/code_pages/generate.py (code_page_tables.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>

namespace q63::platform::tables {

// One character for each byte.
struct SingleByteTable {
  uint32_t codePage;
  const char16_t* chars;  // 256 characters
};

// Lead bytes start two-byte characters; every other byte is a character of its own.
struct DoubleByteTable {
  uint32_t codePage;
  char16_t defaultChar;     // what a byte or pair without a character gives
  const char16_t* singles;  // 256: the character of each byte that is not a lead byte
  const uint8_t* leadRow;   // 256: the row of each lead byte in `pairs`, 0xFF for others
  const uint8_t* isTrail;   // 256: 1 for the bytes that may follow a lead byte
  uint8_t trailFirst;       // the first trail byte of a row
  uint16_t rowWidth;        // characters in each row
  const char16_t* pairs;    // rows of characters, 0 where a pair has none
  const char16_t* triples;  // EUC-JP only: 94 x 94 characters after 0x8F, else null
};

extern const SingleByteTable kSingleByteTables[];
extern const size_t kSingleByteTableCount;
extern const DoubleByteTable kDoubleByteTables[];
extern const size_t kDoubleByteTableCount;

}  // namespace q63::platform::tables
