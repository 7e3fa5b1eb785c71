// The service's notifications in words: buttons by name from the bank reports, macros by
// their button, profiles by name, DPI stages from 1.
#include "config/notification_words.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace q63::config {
namespace {

using Kind = Notification::Kind;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

Notification Make(Kind kind, uint64_t wParam, int64_t lParam = 0) {
  return Notification{kind, 0, static_cast<platform::WPARAM>(wParam),
                      static_cast<platform::LPARAM>(lParam)};
}

TEST(NotificationWords, BankReportsNameTheButtonsThatChanged) {
  NotificationWords words;
  // Slot 3 is the back button, slot 6 dpi-up, slot 0 left.
  EXPECT_THAT(words.Describe(Make(Kind::DeviceEvent, 0x08)), ElementsAre("back pressed"));
  EXPECT_THAT(words.Describe(Make(Kind::DeviceEvent, 0x49)),
              ElementsAre("left pressed", "dpi-up pressed"));
  EXPECT_THAT(words.Describe(Make(Kind::DeviceEvent, 0x49)), IsEmpty());
  EXPECT_THAT(words.Describe(Make(Kind::DeviceEvent, 0x00)),
              ElementsAre("left released", "back released", "dpi-up released"));
  // The wheel's bank: a notch is its bit going to 1.
  EXPECT_THAT(words.Describe(Make(Kind::DeviceEvent, 0x201)), ElementsAre("wheel up"));
  EXPECT_THAT(words.Describe(Make(Kind::DeviceEvent, 0x200)), IsEmpty());
  EXPECT_THAT(words.Describe(Make(Kind::DeviceEvent, 0x202)), ElementsAre("wheel down"));
  EXPECT_THAT(words.Describe(Make(Kind::DeviceEvent, 0x0101)), ElementsAre("device event 0x0101"));
  // Removal forgets what was held: the next report names what is down again.
  words.Describe(Make(Kind::DeviceEvent, 0x08));
  EXPECT_THAT(words.Describe(Make(Kind::DeviceEvent, 0xFFFD)), ElementsAre("mouse removed"));
  EXPECT_THAT(words.Describe(Make(Kind::DeviceEvent, 0xFFFE)), ElementsAre("mouse present"));
  EXPECT_THAT(words.Describe(Make(Kind::DeviceEvent, 0x08)), ElementsAre("back pressed"));
}

TEST(NotificationWords, MacrosProfilesStagesAndProgress) {
  NotificationWords words;
  words.SetProfileNames({"Desktop", "Game", ""});
  struct Case {
    Notification n;
    const char* line;
  };
  for (const Case& c : {
           Case{Make(Kind::Playback, 6, 1), "macro on back started"},
           Case{Make(Kind::Playback, 0, 0), "macro on left ended"},
           Case{Make(Kind::ProfileChanged, 1), "profile Game is current"},
           Case{Make(Kind::ProfileChanged, 2), "profile 3 is current"},  // no name
           Case{Make(Kind::ProfileChanged, 7), "profile 8 is current"},
           Case{Make(Kind::DpiStage, 0), "DPI stage 1"},
           Case{Make(Kind::DpiStage, 3), "DPI stage 4"},
           Case{Make(Kind::DpiStage, 4), "DPI stage sniper"},
           Case{Make(Kind::Presence, 0), "mouse removed"},
           Case{Make(Kind::UploadProgress, 40), "upload 40%"},
       }) {
    EXPECT_THAT(words.Describe(c.n), ElementsAre(c.line));
  }
}

}  // namespace
}  // namespace q63::config
