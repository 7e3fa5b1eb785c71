// The report rate and the lighting in words: every code the words name comes back
// from its words, every other code is shown and taken as "code N", and what people
// type is read as they mean it or refused with what is taken.
#include "profiles/device_values.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace q63::profiles {
namespace {

// Comparing the returned optional with the code fails on a refusal as well as on a wrong value, so
// one assertion covers both. The fixed strings after the loop are needed too: writing "code N" for
// every value would pass the round trip by itself.
TEST(DeviceValues, EveryReportRateCodeComesBackFromItsWords) {
  for (uint32_t code = 0; code <= 0xFFFF; ++code) {
    const std::string words = DescribeReportRate(code);
    std::string error;
    EXPECT_EQ(ParseReportRate(words, &error), code) << words << ": " << error;
  }
  EXPECT_EQ(DescribeReportRate(1), "1000 Hz");
  EXPECT_EQ(DescribeReportRate(2), "500 Hz");
  EXPECT_EQ(DescribeReportRate(4), "250 Hz");
  EXPECT_EQ(DescribeReportRate(8), "125 Hz");
  EXPECT_EQ(DescribeReportRate(3), "code 3");
  EXPECT_EQ(DescribeReportRate(0), "code 0");
}

TEST(DeviceValues, EveryLightingCodeComesBackFromItsWords) {
  for (uint32_t value = 0; value <= 0xFFFF; ++value) {
    const std::string words = DescribeLighting(value);
    std::string error;
    // Whatever is stored beforehand, the words give the value.
    EXPECT_EQ(ParseLighting(words, 0x1FFF, &error), value) << words << ": " << error;
    EXPECT_EQ(ParseLighting(words, std::nullopt, &error), value) << words << ": " << error;
  }
  // The top hex digit is the effect and the next three are red, green and blue: 0x1F80 is effect
  // 1, static, with colour #f80. Off shows a stored colour as well, since 0x0F00 would otherwise
  // come back as 0.
  EXPECT_EQ(DescribeLighting(0), "off");
  EXPECT_EQ(DescribeLighting(0x0F00), "off #f00");
  EXPECT_EQ(DescribeLighting(0x1000), "static #000");
  EXPECT_EQ(DescribeLighting(0x1F80), "static #f80");
  EXPECT_EQ(DescribeLighting(0x2FFF), "breathing #fff");
  EXPECT_EQ(DescribeLighting(0x3000), "spectrum");
  EXPECT_EQ(DescribeLighting(0x4000), "code 16384");
  EXPECT_EQ(DescribeLighting(0x10000), "code 65536");
  // Each colour digit widens to a byte by multiplying by 17: F gives 255, 8 gives 136 and 0 stays
  // 0.
  EXPECT_EQ(DecodeLighting(0x1F80), (Lighting{LightEffect::Static, 255, 136, 0}));
  EXPECT_FALSE(DecodeLighting(0x4000));
  EXPECT_FALSE(DecodeLighting(0x10000));
  // A colour between the steps goes to the nearest one.
  EXPECT_EQ(EncodeLighting({LightEffect::Breathing, 250, 9, 8}), 0x2F10u);
}

TEST(DeviceValues, WhatPeopleTypeIsTakenOrRefusedWithWhatIsTaken) {
  struct Case {
    const char* words;
    std::optional<uint32_t> current;
    std::optional<uint32_t> value;
  };
  // Breathing without a colour takes the stored one, so 0x1123 becomes 0x2123; static with nothing
  // stored turns white. Off and spectrum typed alone give colour 0. Typed codes stop at 65535,
  // although a larger stored value is still described as a code.
  const Case lighting[] = {
      {"steady red", std::nullopt, 0x1F00},   {"STEADY #00ff00", std::nullopt, 0x10F0},
      {"breathing", 0x1123, 0x2123},          {"static", std::nullopt, 0x1FFF},
      {"off", std::nullopt, 0x0000},          {"off", 0x1F80, 0x0000},
      {"spectrum", 0x5000, 0x3000},           {"code 0x4abc", std::nullopt, 0x4ABC},
      {"  Static   orange ", std::nullopt, 0x1F80},
      {"glow", std::nullopt, std::nullopt},   {"steady #ff", std::nullopt, std::nullopt},
      {"steady red blue", std::nullopt, std::nullopt},
      {"code 65536", std::nullopt, std::nullopt}, {"code", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},       {"#f00", std::nullopt, std::nullopt},
  };
  for (const Case& c : lighting) {
    std::string error;
    EXPECT_EQ(ParseLighting(c.words, c.current, &error), c.value) << c.words;
    if (!c.value) {
      EXPECT_FALSE(error.empty()) << c.words;
    }
  }
  // A bare number is a rate in Hz, so "1" is refused although 1 is the code of 1000 Hz; codes need
  // the word in front.
  const Case rates[] = {
      {"1000", std::nullopt, 1u},     {"125Hz", std::nullopt, 8u}, {"250 HZ", std::nullopt, 4u},
      {"code 9", std::nullopt, 9u},   {"300", std::nullopt, std::nullopt},
      {"1", std::nullopt, std::nullopt}, {"fast", std::nullopt, std::nullopt},
      {"99999999Hz", std::nullopt, std::nullopt},
  };
  for (const Case& c : rates) {
    std::string error;
    EXPECT_EQ(ParseReportRate(c.words, &error), c.value) << c.words;
    if (!c.value) {
      EXPECT_THAT(error, ::testing::HasSubstr("125, 250, 500 or 1000 Hz")) << c.words;
    }
  }
}

}  // namespace
}  // namespace q63::profiles
