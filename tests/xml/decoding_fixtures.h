// Test fixtures for the text decoder: Unicode text encoded into the byte forms a
// string file may come in, written to files in a scratch directory.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace q63::xml::testing {

using Bytes = std::vector<uint8_t>;

inline Bytes Ascii(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Code points of a UTF-16 text (pairs joined).
inline std::vector<uint32_t> CodePoints(std::u16string_view text) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t c = text[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size()) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    }
    out.push_back(c);
  }
  return out;
}

inline Bytes Utf8(std::u16string_view text) {
  Bytes out;
  for (uint32_t c : CodePoints(text)) {
    if (c < 0x80) {
      out.push_back(static_cast<uint8_t>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<uint8_t>(0xC0 | (c >> 6)));
      out.push_back(static_cast<uint8_t>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<uint8_t>(0xE0 | (c >> 12)));
      out.push_back(static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<uint8_t>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<uint8_t>(0xF0 | (c >> 18)));
      out.push_back(static_cast<uint8_t>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<uint8_t>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

inline Bytes Utf16(std::u16string_view text, bool bigEndian) {
  Bytes out;
  for (char16_t u : text) {
    const uint8_t lo = static_cast<uint8_t>(u), hi = static_cast<uint8_t>(u >> 8);
    out.push_back(bigEndian ? hi : lo);
    out.push_back(bigEndian ? lo : hi);
  }
  return out;
}

inline Bytes Utf32LE(std::u16string_view text) {
  Bytes out;
  for (uint32_t c : CodePoints(text)) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(c >> (8 * i)));
  }
  return out;
}

// Latin-1 subset and the euro sign, as windows-1252 bytes.
inline Bytes Cp1252(std::u16string_view text) {
  Bytes out;
  for (char16_t u : text) {
    if (u == u'\u20AC') {
      out.push_back(0x80);
    } else {
      EXPECT_LT(u, 0x100) << "not in the fixture's 1252 subset";
      out.push_back(static_cast<uint8_t>(u));
    }
  }
  return out;
}

inline const Bytes kBomUtf8 = {0xEF, 0xBB, 0xBF};
inline const Bytes kBomUtf16LE = {0xFF, 0xFE};
inline const Bytes kBomUtf16BE = {0xFE, 0xFF};

// A scratch directory for one test, removed with it.
class ScratchDir {
 public:
  ScratchDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string("q63_") + info->test_suite_name() + "_" + info->name();
    for (char& c : name) {
      if (c == '/') c = '_';
    }
    dir_ = std::filesystem::path(::testing::TempDir()) / name;
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // Writes the bytes to a file of that name and returns its path as UTF-16.
  std::u16string Write(const std::string& name, const Bytes& bytes) const {
    const std::filesystem::path path = dir_ / name;
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    return Path(name);
  }
  std::u16string Path(const std::string& name) const {
    const std::string s = (dir_ / name).string();
    return std::u16string(s.begin(), s.end());  // scratch paths are ASCII
  }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

}  // namespace q63::xml::testing
