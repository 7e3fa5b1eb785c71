/*
 * Turns typed words into settings values. Digits reads the number for ParseNumber and
 * ParseDpiLevel, which then apply their own range, while Lower lets the DPI suffix and the on/off
 * words match in either case. A parser writes *error only when it refuses a word, so error must
 * point to a string and keeps its old text after a success.
 */
#include "config/value_words.h"

#include "profiles/profile_text.h"

namespace q63::config {

namespace {

std::string Quoted(std::string_view word) {
  return "'" + std::string(word) + "'";
}

std::optional<uint64_t> Digits(std::string_view word) {
  int base = 10;
  if (word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) {
    base = 16;
    word.remove_prefix(2);
  }
  // Ten digits at most keep the sum far inside 64 bits, even in hex. A bare "0x" is too short for
  // the prefix test and fails at the x.
  if (word.empty() || word.size() > 10) return std::nullopt;
  uint64_t value = 0;
  for (char c : word) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
  }
  return value;
}

std::string Lower(std::string_view word) {
  std::string out(word);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::optional<uint32_t> ParseNumber(std::string_view word, uint32_t max, std::string_view what,
                                    std::string* error) {
  std::optional<uint64_t> value = Digits(word);
  if (!value || *value > max) {
    *error =
        std::string(what) + " must be a number 0.." + std::to_string(max) + ", not " + Quoted(word);
    return std::nullopt;
  }
  return static_cast<uint32_t>(*value);
}

std::optional<uint8_t> ParseDpiLevel(std::string_view word, std::string* error) {
  std::string_view number = word;
  const std::string lower = Lower(word);
  // A lone "dpi" has no number before it, so it is not stripped and Digits refuses it.
  const bool dpiSuffix = lower.size() > 3 && lower.ends_with("dpi");
  if (dpiSuffix) number = word.substr(0, word.size() - 3);
  std::optional<uint64_t> value = Digits(number);
  // "3" is taken here as level 3; "3dpi" can only be a resolution.
  if (value && !dpiSuffix && *value >= 1 && *value <= kHighestDpiLevel) {
    return static_cast<uint8_t>(*value);
  }
  // Checked before narrowing: 4294968896 would otherwise wrap to 1600 and pass as a resolution.
  if (value && *value <= 0xFFFFFFFFu) {
    std::optional<unsigned> level = profiles::LevelOfDpi(static_cast<unsigned>(*value));
    if (level && *level >= 1 && *level <= kHighestDpiLevel) return static_cast<uint8_t>(*level);
  }
  *error =
      "a DPI level is one of the mouse's resolutions 800, 1600, 3200, 4000, 4800 or its "
      "level code 1..6, not " +
      Quoted(word);
  return std::nullopt;
}

std::optional<bool> ParseOnOff(std::string_view word, std::string_view what, std::string* error) {
  const std::string lower = Lower(word);
  if (lower == "on" || lower == "yes" || lower == "true" || lower == "1") return true;
  if (lower == "off" || lower == "no" || lower == "false" || lower == "0") return false;
  *error = std::string(what) + " must be on or off, not " + Quoted(word);
  return std::nullopt;
}

}  // namespace q63::config
