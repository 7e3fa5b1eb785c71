/*
 * Turns report-rate and lighting codes into words, and typed words back into codes. Both parsers
 * split the text at blanks and try the "code N" form first; a text that starts with "code" but has
 * a bad number ends there, with the error already set. Otherwise a rate is looked up among the
 * known ones, and lighting is read as an effect name and an optional colour. Colours are handled
 * as 0..255 channels and shrink to four bits each when encoded. No state is kept between calls.
 */
#include "profiles/device_values.h"

#include <vector>

namespace q63::profiles {

namespace {

constexpr uint32_t kLargestCode = 0xFFFF;  // the mouse is sent 16 bits

std::string Lower(std::string_view word) {
  std::string out(word);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The words of `text`, split at spaces and tabs.
std::vector<std::string> Words(std::string_view text) {
  std::vector<std::string> out;
  std::string word;
  for (char c : text) {
    if (c == ' ' || c == '\t') {
      if (!word.empty()) out.push_back(std::move(word));
      // A moved-from string has no specified content, so it is emptied before the next word is
      // collected.
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) out.push_back(std::move(word));
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A number in decimal or 0x hex, at most `max`.
std::optional<uint32_t> Number(std::string_view word, uint32_t max) {
  int base = 10;
  // A bare "0x" stays decimal and then fails at the x.
  if (word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) {
    base = 16;
    word.remove_prefix(2);
  }
  // Ten digits, even in hex, stay below 2^40, so the sum cannot overflow before it is compared
  // with max.
  if (word.empty() || word.size() > 10) return std::nullopt;
  uint64_t value = 0;
  for (char c : word) {
    const int digit = HexDigit(c);
    // HexDigit also accepts a..f, which the base check refuses in a decimal number.
    if (digit < 0 || digit >= base) return std::nullopt;
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
  }
  if (value > max) return std::nullopt;
  return static_cast<uint32_t>(value);
}

// "code N" as the whole of `words`; nothing when they are not that, and *error set
// when they are but N is no code.
std::optional<uint32_t> Code(const std::vector<std::string>& words, std::string* error,
                             bool* wasCode) {
  *wasCode = !words.empty() && Lower(words[0]) == "code";
  // Leaves *error alone, since the caller still has its own words to try.
  if (!*wasCode) return std::nullopt;
  std::optional<uint32_t> code;
  if (words.size() == 2) code = Number(words[1], kLargestCode);
  if (!code) *error = "a code is written \"code N\", N a number 0..65535";
  return code;
}

struct NamedColour {
  const char* name;
  uint8_t red, green, blue;
};
// Each channel is a multiple of 17 (136 is 8 * 17, 204 is 12 * 17), so a named colour is stored
// without rounding.
constexpr NamedColour kColours[] = {
    {"red", 255, 0, 0},      {"green", 0, 255, 0},     {"blue", 0, 0, 255},
    {"white", 255, 255, 255}, {"yellow", 255, 255, 0},  {"cyan", 0, 255, 255},
    {"magenta", 255, 0, 255}, {"orange", 255, 136, 0},  {"purple", 136, 0, 255},
    {"pink", 255, 136, 204},
};

// The nearest of the sixteen steps of a channel (0..15).
uint32_t Step(uint8_t channel) {
  // Adding 127 before the division rounds to the nearest step: 8 gives 247 / 255 = 0, 9 gives 262
  // / 255 = 1.
  return (uint32_t{channel} * 15 + 127) / 255;
}

// The effect in the result is a placeholder that ParseLighting overwrites.
std::optional<Lighting> Colour(std::string_view word) {
  const std::string lower = Lower(word);
  for (const NamedColour& c : kColours) {
    if (lower == c.name) return Lighting{LightEffect::Off, c.red, c.green, c.blue};
  }
  // The lengths count the '#', which also keeps the digits within the six places of the array.
  if (lower.size() != 4 && lower.size() != 7) return std::nullopt;
  if (lower[0] != '#') return std::nullopt;
  int digits[6];
  for (size_t i = 1; i < lower.size(); ++i) {
    digits[i - 1] = HexDigit(lower[i]);
    if (digits[i - 1] < 0) return std::nullopt;
  }
  if (lower.size() == 4) {
    // Times 17 doubles a hex digit: 8 becomes 136, which is 0x88, so #f80 equals #ff8800.
    return Lighting{LightEffect::Off, static_cast<uint8_t>(digits[0] * 17),
                    static_cast<uint8_t>(digits[1] * 17), static_cast<uint8_t>(digits[2] * 17)};
  }
  return Lighting{LightEffect::Off, static_cast<uint8_t>(digits[0] * 16 + digits[1]),
                  static_cast<uint8_t>(digits[2] * 16 + digits[3]),
                  static_cast<uint8_t>(digits[4] * 16 + digits[5])};
}

}  // namespace

// ---------------------------------------------------------------- report rate

std::optional<unsigned> HzOfReportRate(uint32_t code) {
  for (unsigned hz : kReportRatesHz) {
    // Compares intervals instead of dividing by the code, so code 0 is harmless and 3 matches no
    // rate.
    if (code == 1000 / hz) return hz;
  }
  return std::nullopt;
}

std::optional<uint32_t> ReportRateOfHz(unsigned hz) {
  for (unsigned known : kReportRatesHz) {
    if (hz == known) return 1000 / hz;
  }
  return std::nullopt;
}

std::string DescribeReportRate(uint32_t code) {
  if (std::optional<unsigned> hz = HzOfReportRate(code)) return std::to_string(*hz) + " Hz";
  return "code " + std::to_string(code);
}

std::optional<uint32_t> ParseReportRate(std::string_view text, std::string* error) {
  const std::vector<std::string> words = Words(text);
  bool wasCode = false;
  if (std::optional<uint32_t> code = Code(words, error, &wasCode)) return code;
  if (wasCode) return std::nullopt;
  std::string joined;
  // Joining the words makes "1000 Hz" and "1000hz" the same text.
  for (const std::string& w : words) joined += Lower(w);
  if (joined.size() > 2 && joined.ends_with("hz")) joined.resize(joined.size() - 2);
  // At most six digits, so that std::stoul cannot throw for a number out of range.
  bool digits = !joined.empty() && joined.size() <= 6;
  for (char c : joined) digits = digits && c >= '0' && c <= '9';
  if (digits) {
    if (std::optional<uint32_t> code = ReportRateOfHz(static_cast<unsigned>(std::stoul(joined)))) {
      return code;
    }
  }
  *error = "the report rate is 125, 250, 500 or 1000 Hz (or \"code N\" for a code by number), "
           "not \"" + std::string(text) + "\"";
  return std::nullopt;
}

// ---------------------------------------------------------------- lighting

std::optional<Lighting> DecodeLighting(uint32_t value) {
  if (value > kLargestCode) return std::nullopt;
  const uint32_t effect = value >> 12;
  // Effects 4..15 stop here, which keeps the cast and the index into kLightEffectNames in
  // DescribeLighting valid.
  if (effect >= kLightEffectNames.size()) return std::nullopt;
  // For 0x1F80 the effect is 1, red 15 * 17 = 255, green 8 * 17 = 136 and blue 0.
  return Lighting{static_cast<LightEffect>(effect), static_cast<uint8_t>(((value >> 8) & 0xF) * 17),
                  static_cast<uint8_t>(((value >> 4) & 0xF) * 17),
                  static_cast<uint8_t>((value & 0xF) * 17)};
}

// Undoes DecodeLighting exactly, because multiples of 17 round to their own step; other channel
// values move to the nearest one.
uint32_t EncodeLighting(const Lighting& l) {
  return (static_cast<uint32_t>(l.effect) & 0xF) << 12 | Step(l.red) << 8 | Step(l.green) << 4 |
         Step(l.blue);
}

std::string LightingColour(const Lighting& l) {
  static constexpr char kHex[] = "0123456789abcdef";
  return {'#', kHex[Step(l.red)], kHex[Step(l.green)], kHex[Step(l.blue)]};
}

std::string DescribeLighting(uint32_t value) {
  std::optional<Lighting> l = DecodeLighting(value);
  if (!l) return "code " + std::to_string(value);
  std::string out = kLightEffectNames[static_cast<size_t>(l->effect)];
  // A lit effect shows its colour even when black ("static #000"), because ParseLighting would
  // otherwise fill in the current colour. Off and spectrum show one just when its bits are set, so
  // reading the words back gives the same value.
  const bool lit = l->effect == LightEffect::Static || l->effect == LightEffect::Breathing;
  if (lit || (value & 0xFFF) != 0) out += " " + LightingColour(*l);
  return out;
}

std::optional<uint32_t> ParseLighting(std::string_view text, std::optional<uint32_t> current,
                                      std::string* error) {
  const std::vector<std::string> words = Words(text);
  bool wasCode = false;
  if (std::optional<uint32_t> code = Code(words, error, &wasCode)) return code;
  if (wasCode) return std::nullopt;
  std::optional<size_t> effect;
  if (!words.empty()) {
    for (size_t i = 0; i < kLightEffectNames.size(); ++i) {
      if (Lower(words[0]) == kLightEffectNames[i]) effect = i;
    }
    if (Lower(words[0]) == "steady") effect = 1;  // another word for static
  }
  std::optional<Lighting> colour;
  // A second word that is no colour leaves this empty, which the next check reports as an error.
  if (effect && words.size() == 2) colour = Colour(words[1]);
  if (!effect || words.size() > 2 || (words.size() == 2 && !colour)) {
    *error = "the lighting is an effect (off, static, breathing, spectrum) and a colour (#rgb, "
             "#rrggbb or a name such as red), or \"code N\", not \"" + std::string(text) + "\"";
    return std::nullopt;
  }
  Lighting l;
  if (colour) {
    l = *colour;
  } else if (*effect == 1 || *effect == 2) {
    // A lit effect keeps the stored colour (white without one); off and spectrum alone
    // are what "off" and "spectrum" describe, with no colour.
    std::optional<Lighting> was = current ? DecodeLighting(*current) : std::nullopt;
    // A current value that does not decode counts as none. With 0x1F80 stored, "breathing" alone
    // gives 0x2F80.
    l = was ? *was : Lighting{LightEffect::Off, 255, 255, 255};
  }
  l.effect = static_cast<LightEffect>(*effect);
  return EncodeLighting(l);
}

}  // namespace q63::profiles
