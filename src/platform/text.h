// UTF-16 <-> UTF-8 for paths, journal lines and tools. Unpaired surrogates and
// malformed UTF-8 become U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace q63::text {

std::string ToUtf8(std::u16string_view text);
std::u16string FromUtf8(std::string_view text);
// ASCII-only case folding, as file names are compared ignoring case.
char16_t FoldAscii(char16_t c);
bool EqualsIgnoreCase(std::u16string_view a, std::u16string_view b);

}  // namespace q63::text
