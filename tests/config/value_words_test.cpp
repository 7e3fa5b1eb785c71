// The words people type for settings: what each parser takes and what it refuses.
#include "config/value_words.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace q63::config {
namespace {

struct DpiCase {
  const char* word;
  // Empty when the parser must refuse the word.
  std::optional<uint8_t> level;
};

TEST(ValueWords, DpiLevelsByCodeOrResolution) {
  // A bare number may be a code or a resolution, so "2" written as 0x2 and "1600" both give level
  // 2. With the dpi suffix, in either case, only a resolution fits: "5dpi" is refused. 256 would
  // wrap to 0 in a uint8_t, and 99999999999 does not fit in 32 bits.
  for (const DpiCase& c : std::initializer_list<DpiCase>{
           {"1", 1}, {"6", 6}, {"7", std::nullopt}, {"255", std::nullopt}, {"5600", std::nullopt}, {"800", 1}, {"1600", 2}, {"3200", 3},
           {"4000", 4}, {"4800", 6}, {"1600dpi", 2}, {"3200DPI", 3}, {"0x2", 2},
           {"0", std::nullopt}, {"256", std::nullopt}, {"2400", std::nullopt},
           {"5dpi", std::nullopt}, {"-1", std::nullopt}, {"", std::nullopt},
           {"fast", std::nullopt}, {"99999999999", std::nullopt}}) {
    // Fresh for each word, so a message left by a refused word cannot fail the next accepted one.
    std::string error;
    EXPECT_EQ(ParseDpiLevel(c.word, &error), c.level) << c.word;
    // A message must be there exactly when no level is returned.
    EXPECT_EQ(error.empty(), c.level.has_value()) << c.word << ": " << error;
  }
}

TEST(ValueWords, NumbersWithinTheirRange) {
  struct Case {
    const char* word;
    uint32_t max;
    std::optional<uint32_t> value;
  };
  // The maximum is inclusive: with 3, "3" passes and "4" does not. The whole word must be a
  // number, so a leading space, a fraction or a bare "0x" is refused.
  for (const Case& c : std::initializer_list<Case>{{"0", 3, 0},
                                                   {"3", 3, 3},
                                                   {"4", 3, std::nullopt},
                                                   {"65535", 65535, 65535},
                                                   {"65536", 65535, std::nullopt},
                                                   {"0xFFFF", 65535, 65535},
                                                   {"1.5", 10, std::nullopt},
                                                   {" 1", 10, std::nullopt},
                                                   {"0x", 10, std::nullopt}}) {
    std::string error;
    EXPECT_EQ(ParseNumber(c.word, c.max, "the DPI stage", &error), c.value) << c.word;
    if (!c.value) {
      EXPECT_EQ(error, "the DPI stage must be a number 0.." + std::to_string(c.max) + ", not '" +
                           c.word + "'");
    }
  }
}

TEST(ValueWords, OnAndOff) {
  std::string error;
  EXPECT_EQ(ParseOnOff("ON", "osd", &error), true);
  // An empty optional does not equal false, so this tells "off" from a refused word.
  EXPECT_EQ(ParseOnOff("no", "osd", &error), false);
  EXPECT_EQ(ParseOnOff("maybe", "osd", &error), std::nullopt);
  EXPECT_EQ(error, "osd must be on or off, not 'maybe'");
}

}  // namespace
}  // namespace q63::config
