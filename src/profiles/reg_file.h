// Registry export files (".reg") as the registry editor writes them:
//
//   Windows Registry Editor Version 5.00
//
//   [HKEY_CURRENT_USER\SOFTWARE\Velmora\GamingDevice\Q63]
//   "DPIStage"=dword:00000002
//   "1"=hex:01,10,00,<backslash: the list goes on>
//     00,...
//   "Name"="text"
//
// in UTF-16LE with a byte-order mark (what the editor writes by default) or in UTF-8
// (with or without a mark, as the older "REGEDIT4" files and hand-written ones are).
// Values are read into plain (key, name, type, bytes) entries; the writer gives the
// same entries back in the editor's form. Only keys under HKEY_CURRENT_USER are
// taken: the settings of the mouse live there and nothing else is ours to write.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace q63::profiles {

// One value of the file. `key` is the path below HKEY_CURRENT_USER
// ("SOFTWARE\Velmora\GamingDevice\Q63"); `name` is empty for the key's default
// value ("@"). `type` is the registry type (REG_SZ 1, REG_BINARY 3, REG_DWORD 4, or
// the number in "hex(N):"); `data` the value's bytes as the registry holds them (a
// REG_DWORD little-endian, a string UTF-16LE with its terminating zero).
struct RegValue {
  std::u16string key;
  std::u16string name;
  uint32_t type = 0;
  std::vector<uint8_t> data;
  int line = 0;  // where the value starts in the file (1-based); 0 for values not read
  friend bool operator==(const RegValue& a, const RegValue& b) {
    return a.key == b.key && a.name == b.name && a.type == b.type && a.data == b.data;
  }
};

// A file's text: UTF-16LE after its mark, or UTF-8 (a UTF-8 mark is skipped). A
// UTF-16 file of odd length, or UTF-16BE, is refused with the reason in *error.
std::optional<std::u16string> DecodeRegText(std::span<const uint8_t> bytes, std::string* error);

// Parses the text of a file. On the first fault returns nothing and sets *error to
// "FILE:LINE: what is wrong" (`fileName` as given). Empty lines and lines starting
// with ';' are skipped; the first non-empty line must be the editor's header
// ("Windows Registry Editor Version 5.00" or "REGEDIT4"). A key or value deletion
// ("[-...]", "=-") is refused: an import here only stores values.
std::optional<std::vector<RegValue>> ParseRegText(std::u16string_view text,
                                                  std::string_view fileName, std::string* error);
// DecodeRegText, then ParseRegText.
std::optional<std::vector<RegValue>> ParseRegFile(std::span<const uint8_t> bytes,
                                                  std::string_view fileName, std::string* error);
// Reads the file at `path` and parses it; a file that cannot be read gives
// "FILE: cannot read it".
std::optional<std::vector<RegValue>> ReadRegFile(const std::string& path, std::string* error);

// The values in the editor's form, grouped by key in order of first appearance,
// lines of hex bytes broken with "\" after about 80 characters, CRLF line ends.
std::u16string WriteRegText(std::span<const RegValue> values);
// WriteRegText as UTF-16LE with a byte-order mark (`utf16`) or as UTF-8 without one.
std::vector<uint8_t> WriteRegFile(std::span<const RegValue> values, bool utf16 = true);

}  // namespace q63::profiles
