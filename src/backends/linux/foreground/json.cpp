/*
 * Turns JSON text into a tree of values by recursive descent and looks members up in it. Parse()
 * bounds the size and runs a Reader, whose single position moves forward through the text while
 * each value is written straight into its place in the tree. A false from any step goes up through
 * all callers, and Parse() then drops the half-built tree. The finished tree owns its strings, so
 * the source text may go away afterwards.
 */
#include "backends/linux/foreground/json.h"

#include <cmath>
#include <cstdlib>

namespace q63::linux_backend::json {

namespace {

// `at_` stays at or below the text's length, which the subtractions and substr() calls rely on.
// The text is only viewed, so it must outlive the Reader.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // Only white space may follow the value: "{} x" is refused as a whole.
  bool Document(Value* out) {
    if (!ReadValue(out, 0)) return false;
    SkipSpace();
    return at_ == text_.size();
  }

 private:
  void SkipSpace() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) {
      ++at_;
    }
  }

  // substr() stops at the end of the text, so a cut-off "tru" simply compares unequal.
  bool Literal(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  // Chooses the reader by the first character after white space. Whatever fits no other kind goes
  // to ReadNumber(), which refuses it for want of digits; that is also how the ']' in "[1,]" is
  // caught.
  bool ReadValue(Value* out, int depth) {
    // The outermost value has depth 0 and each array or object adds one. The bound keeps deeply
    // nested text from using up the stack.
    if (depth > kMaxJsonDepth) return false;
    SkipSpace();
    if (at_ >= text_.size()) return false;
    const char c = text_[at_];
    if (c == '{') return ReadObject(out, depth);
    if (c == '[') return ReadArray(out, depth);
    if (c == '"') {
      out->kind = Value::Kind::String;
      return ReadString(&out->text);
    }
    if (c == 't' || c == 'f') {
      out->kind = Value::Kind::Bool;
      out->boolean = c == 't';
      return Literal(c == 't' ? "true" : "false");
    }
    if (c == 'n') {
      out->kind = Value::Kind::Null;
      return Literal("null");
    }
    return ReadNumber(out);
  }

  // First gathers the characters that may occur in a number, then lets strtod judge their order.
  bool ReadNumber(Value* out) {
    const size_t start = at_;
    if (at_ < text_.size() && text_[at_] == '-') ++at_;
    bool digits = false;
    while (at_ < text_.size()) {
      const char c = text_[at_];
      if ((c >= '0' && c <= '9')) {
        digits = true;
      } else if (c != '.' && c != 'e' && c != 'E' && c != '+' && c != '-') {
        break;
      }
      ++at_;
    }
    if (!digits || at_ - start > 64) return false;
    // A terminated copy, since strtod needs a final zero that the viewed text does not promise.
    const std::string number(text_.substr(start, at_ - start));
    char* end = nullptr;
    out->number = std::strtod(number.c_str(), &end);
    // strtod must use up every gathered character: "1-2" stops after the 1 and is refused. "1e999"
    // overflows to infinity and is refused too.
    if (end != number.c_str() + number.size() || !std::isfinite(out->number)) return false;
    out->kind = Value::Kind::Number;
    return true;
  }

  static int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool ReadHex4(uint32_t* unit) {
    // Checked before the four digits are read; `at_` moves only once all of them are valid.
    if (text_.size() - at_ < 4) return false;
    *unit = 0;
    for (int i = 0; i < 4; ++i) {
      const int d = HexDigit(text_[at_ + i]);
      if (d < 0) return false;
      *unit = *unit * 16 + static_cast<uint32_t>(d);
    }
    at_ += 4;
    return true;
  }

  // Writes one code point as one to four bytes, the lead byte carrying the top bits and each
  // further byte six more. U+20AC takes the third branch and gives E2 82 AC.
  static void AppendUtf8(std::string* out, uint32_t code) {
    if (code < 0x80) {
      out->push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      out->push_back(static_cast<char>(0xC0 | (code >> 6)));
      out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      out->push_back(static_cast<char>(0xE0 | (code >> 12)));
      out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xF0 | (code >> 18)));
      out->push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  }

  // Expects `at_` on the opening quote and leaves it after the closing one. Text that ends before
  // that quote is refused.
  bool ReadString(std::string* out) {
    ++at_;  // the opening quote
    while (at_ < text_.size()) {
      const char c = text_[at_++];
      if (c == '"') return true;
      // Raw control characters are not allowed inside a JSON string. The cast keeps UTF-8 bytes of
      // 0x80 and above from looking negative, and so below 0x20.
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        out->push_back(c);
        continue;
      }
      if (at_ >= text_.size()) return false;
      const char e = text_[at_++];
      switch (e) {
        case '"':
          out->push_back('"');
          break;
        case '\\':
          out->push_back('\\');
          break;
        case '/':
          out->push_back('/');
          break;
        case 'b':
          out->push_back('\b');
          break;
        case 'f':
          out->push_back('\f');
          break;
        case 'n':
          out->push_back('\n');
          break;
        case 'r':
          out->push_back('\r');
          break;
        case 't':
          out->push_back('\t');
          break;
        case 'u': {
          uint32_t unit = 0;
          if (!ReadHex4(&unit)) return false;
          if (unit >= 0xD800 && unit <= 0xDBFF && text_.substr(at_, 2) == "\\u") {
            at_ += 2;
            uint32_t low = 0;
            if (!ReadHex4(&low) || low < 0xDC00 || low > 0xDFFF) return false;
            // Joins the two halves of a surrogate pair: D83D and DE00 give 0x10000 + (0x3D << 10)
            // + 0x200 = 0x1F600. A high half followed by an escape that is no low half makes the
            // whole text invalid.
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
          } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            // Replaced by U+FFFD, because a surrogate by itself has no valid UTF-8 form.
            unit = 0xFFFD;  // a lone half of a pair
          }
          AppendUtf8(out, unit);
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }

  bool ReadArray(Value* out, int depth) {
    ++at_;
    out->kind = Value::Kind::Array;
    SkipSpace();
    if (at_ < text_.size() && text_[at_] == ']') {
      ++at_;
      return true;
    }
    for (;;) {
      out->items.emplace_back();
      // The element is read in place. Deeper calls add only to the element's own lists, so the
      // pointer to it stays valid meanwhile.
      if (!ReadValue(&out->items.back(), depth + 1)) return false;
      SkipSpace();
      if (at_ >= text_.size()) return false;
      const char c = text_[at_++];
      if (c == ']') return true;
      if (c != ',') return false;
    }
  }

  bool ReadObject(Value* out, int depth) {
    ++at_;
    out->kind = Value::Kind::Object;
    SkipSpace();
    if (at_ < text_.size() && text_[at_] == '}') {
      ++at_;
      return true;
    }
    for (;;) {
      SkipSpace();
      // A name is required after each comma, so a trailing comma as in {"a":1,} is refused.
      if (at_ >= text_.size() || text_[at_] != '"') return false;
      std::string name;
      if (!ReadString(&name)) return false;
      SkipSpace();
      if (at_ >= text_.size() || text_[at_] != ':') return false;
      ++at_;
      // A repeated name is stored again and not merged.
      out->members.emplace_back(std::move(name), Value{});
      if (!ReadValue(&out->members.back().second, depth + 1)) return false;
      SkipSpace();
      if (at_ >= text_.size()) return false;
      const char c = text_[at_++];
      if (c == '}') return true;
      if (c != ',') return false;
    }
  }

  std::string_view text_;
  size_t at_ = 0;
};

}  // namespace

// Searches in text order, so the first of several equal names wins. The pointer leads into this
// value and is good only while its members are unchanged.
const Value* Value::Find(std::string_view name) const {
  if (kind != Kind::Object) return nullptr;
  for (const auto& [key, value] : members) {
    if (key == name) return &value;
  }
  return nullptr;
}

std::string Value::String(std::string_view name) const {
  const Value* v = Find(name);
  return v && v->kind == Kind::String ? v->text : std::string();
}

// Numbers are kept as doubles, so the value is checked for being whole: 1e3 gives 1000, while 3.5,
// -1 or anything above `limit` gives nothing.
std::optional<uint64_t> Value::Unsigned(std::string_view name, uint64_t limit) const {
  const Value* v = Find(name);
  if (!v || v->kind != Kind::Number || v->number < 0 || v->number > static_cast<double>(limit) ||
      std::floor(v->number) != v->number) {
    return std::nullopt;
  }
  return static_cast<uint64_t>(v->number);
}

// An absent member and a false one look the same here; a caller that must tell them apart uses
// Find().
bool Value::Bool(std::string_view name) const {
  const Value* v = Find(name);
  return v && v->kind == Kind::Bool && v->boolean;
}

std::optional<Value> Parse(std::string_view text) {
  if (text.size() > kMaxJsonBytes) return std::nullopt;
  Value value;
  Reader reader(text);
  if (!reader.Document(&value)) return std::nullopt;
  return value;
}

}  // namespace q63::linux_backend::json
