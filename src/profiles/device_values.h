// The report rate and the lighting in words, as people read and type them, shared by
// the command-line tool, the profile text and the graphical program.
//
// Report rate ("pollingrate", CMD_SET_POLLING_RATE): the code is the USB polling
// interval in milliseconds, so 1 = 1000 Hz, 2 = 500 Hz, 4 = 250 Hz, 8 = 125 Hz.
//
// Lighting ("Light", CMD_SET_LIGHTING): a 16-bit value, the effect in the top four
// bits and the colour in the other twelve, four bits for each of red, green and blue:
//   0xE RGB   E: 0 off, 1 static, 2 breathing, 3 spectrum (the colours in turn)
// so that 0x1F80 is static orange. The colour is written #rgb (one hex digit a
// channel, "#f80"), which names the twelve bits exactly.
//
// Every other value (an effect 4..15, a lighting value above 16 bits, a report-rate
// code that is no interval above) is a code these words do not name: it is shown and
// taken as "code N" and kept as it is, so nothing stored is lost or rewritten.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace q63::profiles {

// ---- report rate ----

// The rates the mouse knows, slowest first.
inline constexpr std::array<unsigned, 4> kReportRatesHz = {125, 250, 500, 1000};
// The rate of a code (1 -> 1000); nothing for a code that is no rate.
std::optional<unsigned> HzOfReportRate(uint32_t code);
// The code of a rate (1000 -> 1); nothing for a rate the mouse does not have.
std::optional<uint32_t> ReportRateOfHz(unsigned hz);
// "1000 Hz", or "code N" for a code that is no rate.
std::string DescribeReportRate(uint32_t code);
// "1000", "1000Hz", "1000 Hz", or "code N" (N decimal or 0x hex, 0..65535); nothing,
// with the reason in *error, for anything else.
std::optional<uint32_t> ParseReportRate(std::string_view words, std::string* error);

// ---- lighting ----

enum class LightEffect : uint8_t { Off = 0, Static = 1, Breathing = 2, Spectrum = 3 };
inline constexpr std::array<const char*, 4> kLightEffectNames = {"off", "static", "breathing",
                                                                  "spectrum"};

struct Lighting {
  LightEffect effect = LightEffect::Off;
  // 0..255 each; what is stored is the nearest of the sixteen steps 0, 17, ..., 255.
  uint8_t red = 0;
  uint8_t green = 0;
  uint8_t blue = 0;
  bool operator==(const Lighting&) const = default;
};

// The effect and colour of a value; nothing for a code these words do not name.
std::optional<Lighting> DecodeLighting(uint32_t value);
// The value of an effect and colour (each channel rounded to the nearest step).
uint32_t EncodeLighting(const Lighting& lighting);
// "#f80": the colour of a lighting value, exactly.
std::string LightingColour(const Lighting& lighting);
// "off", "spectrum", "static #f80", "off #f80" (the colour kept for when it is on
// again), or "code N" for a code these words do not name.
std::string DescribeLighting(uint32_t value);
// "EFFECT [COLOUR]" or "code N" (0..65535); "steady" is taken for static. The colour is #rgb, #rrggbb or one of
// red, green, blue, white, yellow, cyan, magenta, orange, purple, pink. Left out, a
// lit effect (static, breathing) keeps the colour of `current` (white when `current`
// has none), and off and spectrum have none. Nothing, with the reason in *error, for
// anything else.
std::optional<uint32_t> ParseLighting(std::string_view words, std::optional<uint32_t> current,
                                      std::string* error);

}  // namespace q63::profiles
