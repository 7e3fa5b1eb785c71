/*
 * Converts between Windows registry export text and a flat list of values, each holding its key
 * path, name, type number and raw bytes. Reading runs from ReadRegFile through ParseRegFile, which
 * picks the encoding, to a Parser that walks the lines; the parser remembers the last [key] line
 * and stamps that key on the values after it. The first fault ends the parse with no values and a
 * message giving file and line. Key paths are kept relative to HKEY_CURRENT_USER, so the reader
 * strips that root and the writer puts it back. WriteRegText builds the text and WriteRegFile
 * encodes it in a form DecodeRegText accepts.
 */
#include "profiles/reg_file.h"

#include <cstdio>
#include <fstream>
#include <iterator>

#include "platform/text.h"
#include "profiles/input_file.h"

namespace q63::profiles {

namespace {

// The registry's own type numbers. They are also what stands in the parentheses of "hex(N):",
// while a bare "hex:" means 3.
constexpr uint32_t kRegSz = 1;
constexpr uint32_t kRegBinary = 3;
constexpr uint32_t kRegDword = 4;
constexpr std::u16string_view kHeader5 = u"Windows Registry Editor Version 5.00";
constexpr std::u16string_view kHeader4 = u"REGEDIT4";
constexpr std::u16string_view kCurrentUser = u"HKEY_CURRENT_USER";
constexpr std::u16string_view kCurrentUserShort = u"HKCU";
constexpr size_t kLineWidth = 80;

bool IsSpace(char16_t c) {
  return c == u' ' || c == u'\t';
}

// Strips '\r' along with blanks, because Run splits on '\n' alone and a CRLF file would otherwise
// leave a '\r' at the end of each line.
std::u16string_view Trim(std::u16string_view s) {
  while (!s.empty() && (IsSpace(s.front()) || s.front() == u'\r')) s.remove_prefix(1);
  while (!s.empty() && (IsSpace(s.back()) || s.back() == u'\r')) s.remove_suffix(1);
  return s;
}

// Gives 0..15, or -1 for any other character; callers must test for the -1 before using the digit
// in arithmetic.
int HexDigit(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

bool StartsWithIgnoreCase(std::u16string_view s, std::u16string_view prefix) {
  return s.size() >= prefix.size() && text::EqualsIgnoreCase(s.substr(0, prefix.size()), prefix);
}

// Holds the state of one parse. Run hands its values out by move, so a parser serves for a single
// text; ParseRegText makes a new one per call. The file name is only a view and must outlive the
// parser.
class Parser {
 public:
  Parser(std::string_view fileName, std::string* error) : fileName_(fileName), error_(error) {}

  // Returns false so that callers can write "return Fail(...)". The message is dropped when no
  // error string was given.
  bool Fail(int line, const std::string& what) {
    if (error_) *error_ = std::string(fileName_) + ":" + std::to_string(line) + ": " + what;
    return false;
  }

  // A quoted text starting at s[0] == '"'; the text without quotes and escapes in
  // *out, the rest after the closing quote in *rest.
  bool Quoted(std::u16string_view s, int line, std::u16string* out, std::u16string_view* rest) {
    out->clear();
    for (size_t i = 1; i < s.size(); ++i) {
      char16_t c = s[i];
      if (c == u'\\' && i + 1 < s.size()) {
        out->push_back(s[++i]);
      } else if (c == u'"') {
        *rest = s.substr(i + 1);
        return true;
      } else {
        out->push_back(c);
      }
    }
    return Fail(line, "a quoted text has no closing '\"'");
  }

  // Appends the bytes of a comma-separated list to *out. An empty list is valid and gives no
  // bytes, and one trailing comma is accepted, but a gap as in "01,,02" fails, as does a single
  // digit.
  bool HexBytes(std::u16string_view s, int line, std::vector<uint8_t>* out) {
    s = Trim(s);
    if (s.empty()) return true;
    size_t start = 0;
    for (;;) {
      size_t comma = s.find(u',', start);
      std::u16string_view item =
          Trim(s.substr(start, comma == std::u16string_view::npos ? s.npos : comma - start));
      if (item.empty() && comma == std::u16string_view::npos) return true;  // a trailing comma
      if (item.size() != 2 || HexDigit(item[0]) < 0 || HexDigit(item[1]) < 0) {
        return Fail(line, "'" + text::ToUtf8(item) + "' is not a hex byte (two hex digits)");
      }
      out->push_back(static_cast<uint8_t>(HexDigit(item[0]) * 16 + HexDigit(item[1])));
      if (comma == std::u16string_view::npos) return true;
      start = comma + 1;
    }
  }

  // Expects a non-empty line starting with '"' or '@', which Run has checked. The value is added
  // to values_ only once its whole line has parsed.
  bool Value(std::u16string_view s, int line) {
    if (!haveKey_) return Fail(line, "a value before the first [key] line");
    RegValue value;
    value.key = key_;
    value.line = line;
    std::u16string_view rest;
    // '@' is the key's default value; it is stored with an empty name, which the writer turns back
    // into '@'.
    if (s.front() == u'@') {
      rest = s.substr(1);
    } else if (!Quoted(s, line, &value.name, &rest)) {
      return false;
    }
    rest = Trim(rest);
    if (rest.empty() || rest.front() != u'=')
      return Fail(line, "'=' expected after the value name");
    rest = Trim(rest.substr(1));
    if (rest == u"-") return Fail(line, "deleting a value is not supported here");
    if (!rest.empty() && rest.front() == u'"') {
      std::u16string textValue;
      std::u16string_view after;
      if (!Quoted(rest, line, &textValue, &after)) return false;
      if (!Trim(after).empty()) return Fail(line, "text after the closing '\"'");
      value.type = kRegSz;
      // Stored as the registry holds it: UTF-16 little-endian with a closing zero unit. "A"
      // becomes 41 00 00 00.
      for (char16_t c : textValue) {
        value.data.push_back(static_cast<uint8_t>(c & 0xFF));
        value.data.push_back(static_cast<uint8_t>(c >> 8));
      }
      value.data.push_back(0);
      value.data.push_back(0);
    } else if (StartsWithIgnoreCase(rest, u"dword:")) {
      std::u16string_view digits = Trim(rest.substr(6));
      // Eight digits fill 32 bits exactly, so the limit keeps the sum below from overflowing.
      if (digits.empty() || digits.size() > 8) {
        return Fail(line, "a dword needs 1 to 8 hex digits");
      }
      uint32_t number = 0;
      for (char16_t c : digits) {
        int d = HexDigit(c);
        if (d < 0) return Fail(line, "'" + text::ToUtf8(digits) + "' is not a hex dword");
        number = number * 16 + static_cast<uint32_t>(d);
      }
      value.type = kRegDword;
      // Lowest byte first: dword:00000320 becomes 20 03 00 00.
      for (int i = 0; i < 4; ++i) value.data.push_back(static_cast<uint8_t>(number >> (8 * i)));
    } else if (StartsWithIgnoreCase(rest, u"hex")) {
      std::u16string_view after = rest.substr(3);
      value.type = kRegBinary;
      // "hex(N):" carries any type, with N itself in hex. For "hex(2):00" the digits are "2" and
      // `after` is left at ":00"; without a ')' the digits stay empty and the check below rejects
      // the line.
      if (!after.empty() && after.front() == u'(') {
        size_t close = after.find(u')');
        std::u16string_view digits =
            close == after.npos ? std::u16string_view{} : after.substr(1, close - 1);
        if (digits.empty() || digits.size() > 8) return Fail(line, "hex(N): needs a type number");
        uint32_t type = 0;
        for (char16_t c : digits) {
          int d = HexDigit(c);
          if (d < 0) return Fail(line, "hex(N): needs a hex type number");
          type = type * 16 + static_cast<uint32_t>(d);
        }
        value.type = type;
        after = after.substr(close + 1);
      }
      if (after.empty() || after.front() != u':') return Fail(line, "':' expected after 'hex'");
      if (!HexBytes(after.substr(1), line, &value.data)) return false;
    } else {
      return Fail(line, "unknown value form '" + text::ToUtf8(rest.substr(0, 20)) +
                            "' (expected \"text\", dword: or hex:)");
    }
    values_.push_back(std::move(value));
    return true;
  }

  // Expects a line starting with '['. A lone "[" fails the first test, so the line has at least
  // two characters when the brackets are cut off.
  bool Key(std::u16string_view s, int line) {
    if (s.back() != u']') return Fail(line, "a key line must end with ']'");
    std::u16string_view path = s.substr(1, s.size() - 2);
    if (!path.empty() && path.front() == u'-')
      return Fail(line, "deleting a key is not supported here");
    // The root is everything before the first backslash, or the whole path if there is none.
    // "HKCU\Software\X" leaves "Software\X", and the root alone leaves an empty key.
    std::u16string_view root = path.substr(0, path.find(u'\\'));
    if (!text::EqualsIgnoreCase(root, kCurrentUser) &&
        !text::EqualsIgnoreCase(root, kCurrentUserShort)) {
      return Fail(line, "only keys under HKEY_CURRENT_USER can be imported, not '" +
                            text::ToUtf8(root) + "'");
    }
    path.remove_prefix(root.size());
    if (!path.empty()) path.remove_prefix(1);
    key_ = std::u16string(path);
    // Needed beside key_, since an empty key_ is also the valid path of the root itself.
    haveKey_ = true;
    return true;
  }

  std::optional<std::vector<RegValue>> Run(std::u16string_view text) {
    bool header = false;
    size_t pos = 0;
    int lineNo = 0;
    // "<=" gives a text without a final newline, and even an empty text, its last pass; pos then
    // becomes size + 1 and ends the loop.
    while (pos <= text.size()) {
      size_t end = text.find(u'\n', pos);
      if (end == text.npos) end = text.size();
      std::u16string_view line = Trim(text.substr(pos, end - pos));
      pos = end + 1;
      // Faults in a continued value are reported at the line where it starts, while lineNo goes on
      // counting the lines joined to it.
      const int first = ++lineNo;
      // A value's data may go on over lines that end with '\'.
      std::u16string joined;
      if (!line.empty() && (line.front() == u'"' || line.front() == u'@')) {
        joined = std::u16string(line);
        // The backslash goes and the next line is added without its indent: "hex:01,\" followed by
        // "  02" becomes "hex:01,02". Since the line was trimmed, the backslash is its last
        // character even in a CRLF file.
        while (!joined.empty() && joined.back() == u'\\' && pos <= text.size()) {
          joined.pop_back();
          end = text.find(u'\n', pos);
          if (end == text.npos) end = text.size();
          joined += Trim(text.substr(pos, end - pos));
          pos = end + 1;
          ++lineNo;
        }
        // `line` now points into `joined`, which therefore has to live until the end of this pass.
        line = joined;
      }
      if (line.empty() || line.front() == u';') continue;
      // The first line that is neither blank nor a ';' comment must be one of the two headers,
      // matched exactly including case.
      if (!header) {
        if (line != kHeader5 && line != kHeader4) {
          return Fail(first, "not a registry export: the first line must be '" +
                                 text::ToUtf8(kHeader5) + "'"),
                 std::nullopt;
        }
        header = true;
        continue;
      }
      bool ok = line.front() == u'[' ? Key(line, first)
                : (line.front() == u'"' || line.front() == u'@')
                    ? Value(line, first)
                    : Fail(first, "expected a [key] line or a \"name\"=value line");
      if (!ok) return std::nullopt;
    }
    if (!header) return Fail(1, "empty file: no registry export header"), std::nullopt;
    return std::move(values_);
  }

 private:
  std::string_view fileName_;
  std::string* error_;
  // The path from the latest [key] line, without the root; Value copies it into each value.
  std::u16string key_;
  bool haveKey_ = false;
  std::vector<RegValue> values_;
};

void AppendAscii(std::u16string& out, std::string_view s) {
  for (char c : s) out.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
}

// The counterpart of Parser::Quoted: it escapes just the backslash and the quote, which is what
// lets Quoted find the real end.
void AppendQuoted(std::u16string& out, std::u16string_view s) {
  out.push_back(u'"');
  for (char16_t c : s) {
    if (c == u'\\' || c == u'"') out.push_back(u'\\');
    out.push_back(c);
  }
  out.push_back(u'"');
}

// A REG_SZ that reads back unchanged as "text": UTF-16 units up to one final zero.
std::optional<std::u16string> PlainText(const std::vector<uint8_t>& data) {
  // Strings with an odd byte count, no closing zero, a zero inside or a line break have no
  // faithful quoted form. They return nothing and the writer falls back to hex(1):, which keeps
  // their bytes as they are.
  if (data.size() < 2 || data.size() % 2 != 0) return std::nullopt;
  std::u16string s;
  for (size_t i = 0; i + 2 < data.size(); i += 2) {
    char16_t c = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    if (c == 0 || c == u'\r' || c == u'\n') return std::nullopt;
    s.push_back(c);
  }
  if (data[data.size() - 2] != 0 || data.back() != 0) return std::nullopt;
  return s;
}

}  // namespace

// The first bytes decide: FF FE means UTF-16 little-endian, FE FF is refused, and anything else is
// taken as UTF-8, with a leading EF BB BF skipped.
std::optional<std::u16string> DecodeRegText(std::span<const uint8_t> bytes, std::string* error) {
  if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
    if (bytes.size() % 2 != 0) {
      if (error) *error = "a UTF-16 file of odd length";
      return std::nullopt;
    }
    std::u16string s;
    s.reserve(bytes.size() / 2);
    for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
      s.push_back(static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8)));
    }
    return s;
  }
  if (bytes.size() >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF) {
    if (error) *error = "UTF-16 big-endian is not a registry export encoding";
    return std::nullopt;
  }
  size_t skip =
      bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF ? 3 : 0;
  return text::FromUtf8(
      std::string_view(reinterpret_cast<const char*>(bytes.data()) + skip, bytes.size() - skip));
}

std::optional<std::vector<RegValue>> ParseRegText(std::u16string_view text,
                                                  std::string_view fileName, std::string* error) {
  return Parser(fileName, error).Run(text);
}

std::optional<std::vector<RegValue>> ParseRegFile(std::span<const uint8_t> bytes,
                                                  std::string_view fileName, std::string* error) {
  std::string why;
  std::optional<std::u16string> text = DecodeRegText(bytes, &why);
  if (!text) {
    if (error) *error = std::string(fileName) + ":1: " + why;
    return std::nullopt;
  }
  return ParseRegText(*text, fileName, error);
}

std::optional<std::vector<RegValue>> ReadRegFile(const std::string& path, std::string* error) {
  std::string bytes, why;
  if (!ReadSettingsFile(path, kRegFileLimit, &bytes, &why)) {
    if (error) *error = why;
    return std::nullopt;
  }
  return ParseRegFile(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
                      path, error);
}

std::u16string WriteRegText(std::span<const RegValue> values) {
  std::u16string out;
  AppendAscii(out, "Windows Registry Editor Version 5.00\r\n");
  // The distinct keys in order of first appearance. Each gets one section even when its values are
  // scattered through the input, and within a section the values keep their input order. Keys are
  // compared exactly, so a difference in case makes two sections.
  std::vector<std::u16string> keys;
  for (const RegValue& v : values) {
    bool seen = false;
    for (const auto& k : keys) seen = seen || k == v.key;
    if (!seen) keys.push_back(v.key);
  }
  // Fits the longest forms below: "dword:" with 8 digits is 14 characters and "hex(ffffffff):" is
  // 14 too, plus the final zero.
  char buffer[16];
  for (const auto& key : keys) {
    AppendAscii(out, "\r\n[");
    out += kCurrentUser;
    if (!key.empty()) out += u"\\" + key;
    AppendAscii(out, "]\r\n");
    for (const RegValue& v : values) {
      if (v.key != key) continue;
      size_t lineStart = out.size();
      if (v.name.empty()) {
        out.push_back(u'@');
      } else {
        AppendQuoted(out, v.name);
      }
      out.push_back(u'=');
      std::optional<std::u16string> plain = v.type == kRegSz ? PlainText(v.data) : std::nullopt;
      // A dword whose data is not 4 bytes long cannot be written as "dword:" and goes out as
      // "hex(4):" with its bytes unchanged.
      if (v.type == kRegDword && v.data.size() == 4) {
        uint32_t n = static_cast<uint32_t>(v.data[0] | (v.data[1] << 8) | (v.data[2] << 16) |
                                           (static_cast<uint32_t>(v.data[3]) << 24));
        std::snprintf(buffer, sizeof buffer, "dword:%08x", n);
        AppendAscii(out, buffer);
      } else if (plain) {
        AppendQuoted(out, *plain);
      } else {
        if (v.type == kRegBinary) {
          AppendAscii(out, "hex:");
        } else {
          std::snprintf(buffer, sizeof buffer, "hex(%x):", v.type);
          AppendAscii(out, buffer);
        }
        for (size_t i = 0; i < v.data.size(); ++i) {
          std::snprintf(buffer, sizeof buffer, "%02x", v.data[i]);
          AppendAscii(out, buffer);
          // Leaves before the comma, so the list ends on a byte and no line break follows the last
          // one.
          if (i + 1 == v.data.size()) break;
          out.push_back(u',');
          // The editor breaks the list before a line would pass 80 characters.
          if (out.size() - lineStart + 3 >= kLineWidth - 1) {
            AppendAscii(out, "\\\r\n  ");
            // Counts the two spaces of indent as part of the new line. Such a line takes 25 bytes:
            // 2 + 25 * 3 = 77 characters, where one more byte would reach 80, and the backslash
            // makes 78.
            lineStart = out.size() - 2;
          }
        }
      }
      AppendAscii(out, "\r\n");
    }
  }
  AppendAscii(out, "\r\n");
  return out;
}

// The UTF-16 form starts with the FF FE mark by which DecodeRegText recognises it; the UTF-8 form
// is written without a mark.
std::vector<uint8_t> WriteRegFile(std::span<const RegValue> values, bool utf16) {
  std::u16string text = WriteRegText(values);
  if (!utf16) {
    std::string s = text::ToUtf8(text);
    return std::vector<uint8_t>(s.begin(), s.end());
  }
  std::vector<uint8_t> bytes{0xFF, 0xFE};
  bytes.reserve(2 + text.size() * 2);
  for (char16_t c : text) {
    bytes.push_back(static_cast<uint8_t>(c & 0xFF));
    bytes.push_back(static_cast<uint8_t>(c >> 8));
  }
  return bytes;
}

}  // namespace q63::profiles
