// Registry exports of the settings key into and out of a snapshot, in both of the
// editor's encodings.
#include "profiles/settings_reg.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/text.h"
#include "profiles/settings_edit.h"
#include "settings/registry_values.h"

namespace q63::profiles {
namespace {

using namespace q63::platform;

SettingsSnapshot Settings() {
  SettingsSnapshot snapshot;
  EnsureSettings(snapshot);
  std::string error;
  EXPECT_TRUE(AddProfile(snapshot, "Game", std::nullopt, &error)) << error;
  EXPECT_TRUE(SetButton(snapshot, 1, "back", "macro count 2 +Ctrl C -Ctrl 30ms", &error)) << error;
  snapshot.SetDword(u"DevicePlug", 1);
  snapshot.Set(u"Extra", REG_SZ, {'x', 0, 0, 0});
  return snapshot;
}

TEST(SettingsReg, ExportImportKeepsEveryValueInBothEncodings) {
  const SettingsSnapshot stored = Settings();
  for (bool utf16 : {true, false}) {
    SCOPED_TRACE(utf16);
    std::vector<uint8_t> file = WriteSettingsReg(stored, utf16);
    EXPECT_EQ(file[0] == 0xFF && file[1] == 0xFE, utf16);
    SettingsSnapshot target;
    std::string error;
    ASSERT_TRUE(ReadSettingsReg(file, "settings.reg", &target, &error)) << error;
    for (const StoredValue& v : stored.values()) {
      if (v.name == u"DevicePlug") {
        EXPECT_FALSE(target.Find(v.name));  // the service's own value is not imported
        continue;
      }
      ASSERT_TRUE(target.Find(v.name)) << text::ToUtf8(v.name);
      EXPECT_EQ(*target.Find(v.name), v);
    }
  }
}

TEST(SettingsReg, AnImportReplacesTheProfilesAndDropsRecordsNoLongerNamed) {
  SettingsSnapshot target = Settings();
  SettingsSnapshot windows;
  EnsureSettings(windows);
  std::string error;
  ASSERT_TRUE(ReadSettingsReg(WriteSettingsReg(windows), "w.reg", &target, &error)) << error;
  EXPECT_EQ(ListProfiles(target).size(), 1u);
  EXPECT_FALSE(target.Find(u"2"));
  EXPECT_TRUE(target.Find(u"Extra"));  // not in the file: kept
}

TEST(SettingsReg, BadExportsAreRefusedWithTheirLineAndChangeNothing) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"REGEDIT4\n\n[HKEY_CURRENT_USER\\SOFTWARE\\Other]\n\"a\"=dword:00000001\n",
       "w.reg: holds no values of HKEY_CURRENT_USER\\SOFTWARE\\Velmora\\GamingDevice\\Q63"},
      {"REGEDIT4\n\n[HKEY_CURRENT_USER\\SOFTWARE\\Velmora\\GamingDevice\\Q63]\n@=\"x\"\n",
       "w.reg:4: the settings key has no default value (\"@\")"},
      {"REGEDIT4\n\n[HKEY_CURRENT_USER\\SOFTWARE\\Velmora\\GamingDevice\\Q63]\n\"config\"=hex:01\n",
       "w.reg: the configuration record must be 156412 binary bytes"},
      {"REGEDIT4\n\n[HKEY_CURRENT_USER\\SOFTWARE\\Velmora\\GamingDevice\\Q63]\n"
       "\"DPIStage\"=dword:00000007\n",
       "w.reg: the DPI stage is 7; it must be 0..3"},
  };
  const SettingsSnapshot start = Settings();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    SettingsSnapshot target = start;
    std::string error;
    std::string_view text = c.text;
    EXPECT_FALSE(
        ReadSettingsReg(std::vector<uint8_t>(text.begin(), text.end()), "w.reg", &target, &error));
    EXPECT_EQ(error, c.message);
    EXPECT_EQ(target.values(), start.values());
  }
  std::string error;
  SettingsSnapshot target;
  EXPECT_FALSE(ReadSettingsReg(std::vector<uint8_t>{'x', '\n'}, "w.reg", &target, &error));
  EXPECT_THAT(error, ::testing::StartsWith("w.reg:1: "));
}

}  // namespace
}  // namespace q63::profiles
