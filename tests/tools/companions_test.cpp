// The Windows companions' plain functions: the on-screen display's reading of a
// request, its fade on a simulated clock and its DPI scaling; the tray program's
// profile menu and presence text.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "actions/dpi_switching.h"
#include "osd_view.h"
#include "platform/bytes.h"
#include "settings/records.h"
#include "tray_menu.h"

namespace q63::companions {
namespace {

using actions::OsdRequest;

// Feeds the companions' functions with bytes and times made up in the test, so no window or
// running program is needed. Display requests start from OsdRequest::Build or a zeroed buffer, are
// changed in place and go through ParseOsdRequest, which gives no result for a wrong size. The
// fade functions take the elapsed time as an argument, so a loop can step through it without
// waiting. The tray's list is read from the bytes of a configuration record.
TEST(OsdRequestParse, TakesTheServicesRequestAsSent) {
  const std::array<uint8_t, OsdRequest::kSize> request = OsdRequest::Build(u" 1600 DPI");
  std::optional<OsdShow> show = ParseOsdRequest(request);
  ASSERT_TRUE(show);
  EXPECT_EQ(show->text, u" 1600 DPI");
  EXPECT_EQ(show->durationMs, 2000u);
  EXPECT_EQ(show->color, 0x00FF0000u);
  EXPECT_EQ(show->fontHeight, 35);
  EXPECT_EQ(show->fontFace, u"System");
}

TEST(OsdRequestParse, RefusesOtherSizesAndBringsFieldsIntoRange) {
  const std::array<uint8_t, OsdRequest::kSize> good = OsdRequest::Build(u"x");
  EXPECT_FALSE(ParseOsdRequest(std::span<const uint8_t>(good).first(OsdRequest::kSize - 1)));
  std::vector<uint8_t> longer(good.begin(), good.end());
  longer.push_back(0);
  EXPECT_FALSE(ParseOsdRequest(longer));
  EXPECT_FALSE(ParseOsdRequest({}));

  struct Case {
    uint32_t duration, height;
    uint32_t wantDuration;
    int32_t wantHeight;
  };
  // Zero selects the default, 2000 ms or height 35, and values above 60000 or 400 are cut to those
  // limits. The last case tells the two fields apart: the duration 0xFFFFFFFF counts as a large
  // unsigned number and is capped, while the height 0x80000000 is negative as a signed number and
  // gets the default 35, not 400.
  for (const Case& c : {Case{0, 0, 2000, 35}, Case{1, 1, 1, 1}, Case{60000, 400, 60000, 400},
                        Case{60001, 401, 60000, 400}, Case{0xFFFFFFFF, 0x80000000, 60000, 35}}) {
    SCOPED_TRACE(c.duration);
    // A fresh copy each round, so one case's fields do not leak into the next.
    std::array<uint8_t, OsdRequest::kSize> request = good;
    bytes::PutU32LE(request, OsdRequest::kDurationMs, c.duration);
    bytes::PutU32LE(request, OsdRequest::kFontHeight, c.height);
    std::optional<OsdShow> show = ParseOsdRequest(request);
    ASSERT_TRUE(show);
    EXPECT_EQ(show->durationMs, c.wantDuration);
    EXPECT_EQ(show->fontHeight, c.wantHeight);
  }
}

TEST(OsdRequestParse, UnterminatedTextsStopAtTheirFields) {
  std::array<uint8_t, OsdRequest::kSize> request{};
  for (size_t i = 0; i < 256; ++i) {
    bytes::PutU16LE(request, OsdRequest::kText + 2 * i, u'A');
    bytes::PutU16LE(request, OsdRequest::kFontFace + 2 * i, u'F');
  }
  bytes::PutU32LE(request, OsdRequest::kColor, 0xFF123456);
  std::optional<OsdShow> show = ParseOsdRequest(request);
  ASSERT_TRUE(show);
  // One of the 256 units is given up for the terminator, which leaves 255.
  EXPECT_EQ(show->text, std::u16string(255, u'A'));
  EXPECT_EQ(show->fontFace, u"");  // no font has so long a name
  // The top byte is dropped: 0xFF123456 becomes 0x00123456.
  EXPECT_EQ(show->color, 0x00123456u);
}

// The fade on a simulated clock: fully visible for the duration, then down in even
// steps to nothing, then finished.
TEST(OsdFade, StaysForItsDurationThenFadesOut) {
  EXPECT_EQ(OsdAlpha(0, 2000), 255);
  EXPECT_EQ(OsdAlpha(1999, 2000), 255);
  EXPECT_EQ(OsdAlpha(2000, 2000), 255);
  // Half of 255 is 127.5, rounded down.
  EXPECT_EQ(OsdAlpha(2000 + kOsdFadeMs / 2, 2000), 127);
  EXPECT_EQ(OsdAlpha(2000 + kOsdFadeMs, 2000), 0);
  EXPECT_FALSE(OsdFinished(2000 + kOsdFadeMs - 1, 2000));
  EXPECT_TRUE(OsdFinished(2000 + kOsdFadeMs, 2000));
  uint8_t last = 255;
  for (uint64_t t = 0; !OsdFinished(t, 300); t += kOsdTickMs) {
    const uint8_t alpha = OsdAlpha(t, 300);
    EXPECT_LE(alpha, last) << t;
    last = alpha;
  }
  // The last tick before the end lies at most one tick from zero, so about one step of brightness
  // may remain. With ten ticks in a fade, the bound would be 255 / 10 + 1 = 26.
  EXPECT_LT(last, 255 / (kOsdFadeMs / kOsdTickMs) + 1);
}

TEST(OsdFade, ScalesForTheMonitorsDpi) {
  EXPECT_EQ(ScaleForDpi(35, 96), 35);
  // A DPI of 0 is treated as 96, which leaves the size unchanged.
  EXPECT_EQ(ScaleForDpi(35, 0), 35);
  EXPECT_EQ(ScaleForDpi(35, 144), 53);  // 52.5 rounded
  EXPECT_EQ(ScaleForDpi(35, 192), 70);
  EXPECT_EQ(ScaleForDpi(12, 120), 15);
}

TEST(TrayMenu, ListsTheUsedProfilesWithTheCurrentOneMarked) {
  settings::ConfigurationRecord config;
  // Entries 0 to 2 are in use, so entry 3 is left out although it has a name. Entry 1 has none and
  // is labelled by its number counted from one, "Profile 2".
  config.setProfileCount(3);
  config.setEntryName(0, u"Desktop");
  config.setEntryName(2, u"Game");
  config.setEntryName(3, u"unused");
  // The current profile is an index from zero: 2 marks "Game".
  std::vector<TrayProfile> profiles = TrayProfiles(config.bytes(), 2);
  ASSERT_EQ(profiles.size(), 3u);
  EXPECT_EQ(profiles[0].label, u"Desktop");
  EXPECT_EQ(profiles[1].label, u"Profile 2");
  EXPECT_EQ(profiles[2].label, u"Game");
  EXPECT_FALSE(profiles[0].current);
  EXPECT_TRUE(profiles[2].current);

  // More than the table holds: the table's 100; a damaged value: none.
  config.setProfileCount(0xFFFFFFFF);
  EXPECT_EQ(TrayProfiles(config.bytes(), 0).size(), 100u);
  EXPECT_TRUE(TrayProfiles(config.bytes().first(100), 0).empty());
  // The tray's test under Wine waits for these exact texts in its window.
  EXPECT_EQ(PresenceText(true), u"Q63 mouse: connected");
  EXPECT_EQ(PresenceText(false), u"Q63 mouse: not connected");
}

}  // namespace
}  // namespace q63::companions
