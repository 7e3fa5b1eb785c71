// A small reader of the JSON that compositors answer over their sockets (sway's tree,
// Hyprland's window lists). It keeps everything in one value tree, refuses text over
// `kMaxJsonBytes` or nested deeper than `kMaxJsonDepth`, and never reads past the text
// it is given: a reply cut short or malformed yields no value at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace q63::linux_backend::json {

inline constexpr size_t kMaxJsonBytes = 16 << 20;
inline constexpr int kMaxJsonDepth = 200;

struct Value {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  double number = 0;
  std::string text;
  std::vector<Value> items;                            // Array
  std::vector<std::pair<std::string, Value>> members;  // Object, in the text's order

  // The member `name` of an object; null when absent or not an object.
  const Value* Find(std::string_view name) const;
  // A member's text, "" when absent or not a string.
  std::string String(std::string_view name) const;
  // A member's whole non-negative number up to `limit`; nothing otherwise.
  std::optional<uint64_t> Unsigned(std::string_view name, uint64_t limit = UINT32_MAX) const;
  bool Bool(std::string_view name) const;
};

std::optional<Value> Parse(std::string_view text);

}  // namespace q63::linux_backend::json
