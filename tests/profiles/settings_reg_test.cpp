// Registry exports of the settings key into and out of a snapshot, in both of the
// editor's encodings.
#include "profiles/settings_reg.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>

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

// The fallback profile travels in its own key beside the settings key: a profile's
// index, or none (0xFFFFFFFF); a file without it (an older export) leaves it to the
// caller; one that names no imported profile is refused at its line.
TEST(SettingsReg, TheFallbackProfileTravelsInItsOwnKey) {
  const SettingsSnapshot stored = Settings();  // "Profile 1", "Game"
  for (uint32_t fallback : {1u, kNoFallbackProfile}) {
    SCOPED_TRACE(fallback);
    const std::vector<uint8_t> file = WriteSettingsReg(stored, false, fallback);
    const std::string text(file.begin(), file.end());
    char line[64];
    std::snprintf(line, sizeof line, "\"FallbackProfile\"=dword:%08x", fallback);
    EXPECT_THAT(text, ::testing::HasSubstr(
                          "[HKEY_CURRENT_USER\\SOFTWARE\\Velmora\\GamingDevice\\Q63Extras]\r\n" +
                          std::string(line)));
    SettingsSnapshot target;
    std::optional<uint32_t> back = 7;
    std::string error;
    ASSERT_TRUE(ReadSettingsReg(file, "f.reg", &target, &error, TextImport::Replace, &back))
        << error;
    EXPECT_EQ(back, fallback);
  }
  // An index past the profiles is written as none.
  const std::vector<uint8_t> stale = WriteSettingsReg(stored, false, 5);
  EXPECT_THAT(std::string(stale.begin(), stale.end()),
              ::testing::HasSubstr("\"FallbackProfile\"=dword:ffffffff"));
  // An older export: nothing said about the fallback profile.
  std::optional<uint32_t> untouched = 1;
  SettingsSnapshot target;
  std::string error;
  ASSERT_TRUE(ReadSettingsReg(WriteSettingsReg(stored), "old.reg", &target, &error,
                              TextImport::Replace, &untouched))
      << error;
  EXPECT_EQ(untouched, 1u);
  // Faults of the value, at its line.
  const std::string head =
      "REGEDIT4\n\n[HKEY_CURRENT_USER\\SOFTWARE\\Velmora\\GamingDevice\\Q63]\n"
      "\"DPIStage\"=dword:00000001\n\n[HKEY_CURRENT_USER\\SOFTWARE\\Velmora\\GamingDevice\\Q63Extras]\n";
  for (const auto& [value, message] : std::vector<std::pair<std::string, std::string>>{
           {"\"FallbackProfile\"=dword:00000002\n",
            "w.reg:7: the fallback profile is number 3, and there are 2 profiles (dword:ffffffff: "
            "none)"},
           {"\"FallbackProfile\"=\"Game\"\n", "w.reg:7: the fallback profile is a dword (dword:NUMBER)"},
       }) {
    const std::string bad = head + value;
    SettingsSnapshot into = stored;
    std::optional<uint32_t> fallback;
    EXPECT_FALSE(ReadSettingsReg(std::vector<uint8_t>(bad.begin(), bad.end()), "w.reg", &into,
                                 &error, TextImport::Replace, &fallback));
    EXPECT_EQ(error, message);
    EXPECT_FALSE(fallback);
    EXPECT_EQ(into.values(), stored.values());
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
       "w.reg:4: the configuration record must be 156412 binary bytes"},
      {"REGEDIT4\n\n[HKEY_CURRENT_USER\\SOFTWARE\\Velmora\\GamingDevice\\Q63]\n"
       "\"DPIStage\"=dword:00000007\n",
       "w.reg:4: the DPI stage is 7; it must be 0..3"},
      // The number as given and the range it must be in.
      {"REGEDIT4\n\n[HKEY_CURRENT_USER\\SOFTWARE\\Velmora\\GamingDevice\\Q63]\n\n"
       "\"currentprofile\"=dword:ffffffff\n",
       "w.reg:5: \"currentprofile\" is 4294967295 (0xFFFFFFFF); it counts from 0, so with 2 "
       "profiles it must be 0..1"},
      {"REGEDIT4\n\n[HKEY_CURRENT_USER\\SOFTWARE\\Velmora\\GamingDevice\\Q63]\n"
       "\"1\"=hex:00,01\n",
       "w.reg:4: profile 1 (\"Profile 1\"): the record \"1\" must be 58472 binary bytes"},
  };
  const SettingsSnapshot start = Settings();
  for (TextImport mode : {TextImport::Replace, TextImport::Merge}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.text);
      SettingsSnapshot target = start;
      std::string error;
      std::string_view text = c.text;
      EXPECT_FALSE(ReadSettingsReg(std::vector<uint8_t>(text.begin(), text.end()), "w.reg", &target,
                                   &error, mode));
      EXPECT_EQ(error, c.message);
      EXPECT_EQ(target.values(), start.values());
    }
  }
  std::string error;
  SettingsSnapshot target;
  EXPECT_FALSE(ReadSettingsReg(std::vector<uint8_t>{'x', '\n'}, "w.reg", &target, &error));
  EXPECT_THAT(error, ::testing::StartsWith("w.reg:1: "));
}

// The .reg export of `snapshot` with its configuration record and profile records
// only (what a user brings from another machine).
std::vector<uint8_t> ProfilesOnly(const SettingsSnapshot& snapshot) {
  SettingsSnapshot only;
  for (const StoredValue& v : snapshot.values()) {
    if (v.name != u"DevicePlug" && v.name != u"Extra" && v.name != u"currentprofile") {
      only.Set(v.name, v.type, v.data);
    }
  }
  return WriteSettingsReg(only);
}

std::vector<std::string> Names(const SettingsSnapshot& snapshot) {
  std::vector<std::string> names;
  for (const ProfileSummary& p : ListProfiles(snapshot)) names.push_back(p.name);
  return names;
}

TEST(SettingsReg, AMergeKeepsTheProfilesTheFileDoesNotNameWithTheirRecords) {
  SettingsSnapshot target = Settings();  // "Profile 1" (record 1), "Game" (record 2)
  std::string error;
  ASSERT_TRUE(SetButton(target, 0, "back", "key F5", &error)) << error;
  const std::vector<uint8_t> game = target.Find(u"2")->data;
  // The file: "Office" stored as record 1, and "Profile 1" stored as record 2.
  SettingsSnapshot other;
  EnsureSettings(other);
  ASSERT_TRUE(RenameProfile(other, 0, "Office", &error)) << error;
  ASSERT_TRUE(AddProfile(other, "profile 1", std::nullopt, &error)) << error;
  ASSERT_TRUE(SetButton(other, 1, "back", "key F9", &error)) << error;
  const std::vector<uint8_t> file = ProfilesOnly(other);

  SettingsSnapshot merged = target;
  ASSERT_TRUE(ReadSettingsReg(file, "o.reg", &merged, &error, TextImport::Merge)) << error;
  EXPECT_EQ(Names(merged), (std::vector<std::string>{"Office", "profile 1", "Game"}));
  // "Game" keeps its record under a value name the file does not use.
  const std::u16string gameRecord = ListProfiles(merged)[2].valueName;
  EXPECT_NE(gameRecord, u"1");
  EXPECT_NE(gameRecord, u"2");
  ASSERT_TRUE(merged.Find(gameRecord));
  EXPECT_EQ(merged.Find(gameRecord)->data, game);
  // The file's "profile 1" replaced the store's "Profile 1".
  EXPECT_EQ(DescribeButtonFunction(*merged.Profile(ListProfiles(merged)[1].valueName), 6),
            "key F9");
  EXPECT_TRUE(merged.Validate().empty());

  // Replacing, the profiles the file does not name go.
  SettingsSnapshot replaced = target;
  ASSERT_TRUE(ReadSettingsReg(file, "o.reg", &replaced, &error, TextImport::Replace)) << error;
  EXPECT_EQ(Names(replaced), (std::vector<std::string>{"Office", "profile 1"}));
}

TEST(SettingsReg, TheCurrentProfileStaysTheProfileOfItsName) {
  SettingsSnapshot target = Settings();
  std::string error;
  ASSERT_TRUE(SetCurrentProfile(target, 1, &error)) << error;  // "Game"
  // The same profiles in the other order.
  SettingsSnapshot reordered = target;
  ASSERT_TRUE(MoveProfile(reordered, 1, 0, &error)) << error;
  for (TextImport mode : {TextImport::Replace, TextImport::Merge}) {
    SettingsSnapshot imported = target;
    ASSERT_TRUE(ReadSettingsReg(ProfilesOnly(reordered), "r.reg", &imported, &error, mode)) << error;
    EXPECT_EQ(Names(imported), (std::vector<std::string>{"Game", "Profile 1"}));
    EXPECT_EQ(CurrentProfile(imported), 0u);
  }
  // A file without the current profile's name: its first profile is current.
  SettingsSnapshot other;
  EnsureSettings(other);
  ASSERT_TRUE(AddProfile(other, "Office", std::nullopt, &error)) << error;
  ASSERT_TRUE(MoveProfile(other, 1, 0, &error)) << error;
  SettingsSnapshot without = target;
  ASSERT_TRUE(ReadSettingsReg(ProfilesOnly(other), "o.reg", &without, &error)) << error;
  EXPECT_EQ(Names(without), (std::vector<std::string>{"Office", "Profile 1"}));
  EXPECT_EQ(CurrentProfile(without), 0u);
  // A file that gives "currentprofile" decides.
  SettingsSnapshot imported = target;
  ASSERT_TRUE(ReadSettingsReg(WriteSettingsReg(reordered), "r.reg", &imported, &error)) << error;
  EXPECT_EQ(CurrentProfile(imported), CurrentProfile(reordered));
}

// A merge keeps the store's other profiles only while all fit in the table of 100.
TEST(SettingsReg, AMergeThatWouldPassAHundredProfilesIsRefused) {
  const SettingsSnapshot start = Settings();  // two profiles the files do not name
  auto file = [](size_t profiles) {
    SettingsSnapshot other;
    EnsureSettings(other);
    std::string error;
    EXPECT_TRUE(RenameProfile(other, 0, "P1", &error)) << error;
    for (size_t n = 2; n <= profiles; ++n) {
      EXPECT_TRUE(AddProfile(other, "P" + std::to_string(n), std::nullopt, &error)) << error;
    }
    return ProfilesOnly(other);
  };
  std::string error;
  SettingsSnapshot target = start;
  ASSERT_TRUE(ReadSettingsReg(file(98), "m.reg", &target, &error, TextImport::Merge)) << error;
  EXPECT_EQ(Names(target).size(), 100u);
  target = start;
  EXPECT_FALSE(ReadSettingsReg(file(99), "m.reg", &target, &error, TextImport::Merge));
  // The file and its line, then the reason (no regular expression: the Windows build's
  // test library has only a simple one).
  EXPECT_THAT(error, ::testing::AllOf(
                         ::testing::StartsWith("m.reg:"),
                         ::testing::EndsWith(": with the profiles it does not name there would be "
                                             "more than 100 profiles")));
  EXPECT_EQ(target.values(), start.values());
}

TEST(SettingsReg, UnknownValuesAreKeptUpToTheSizeOfTheLargestRecord) {
  const SettingsSnapshot start = Settings();
  auto file = [](size_t size) {
    std::string text =
        "Windows Registry Editor Version 5.00\n\n"
        "[HKEY_CURRENT_USER\\SOFTWARE\\Velmora\\GamingDevice\\Q63]\n\"Other tool\"=hex:";
    for (size_t i = 0; i < size; ++i) text += i ? ",00" : "00";
    text += "\n";
    return std::vector<uint8_t>(text.begin(), text.end());
  };
  SettingsSnapshot target = start;
  std::string error;
  ASSERT_TRUE(ReadSettingsReg(file(156412), "u.reg", &target, &error)) << error;
  EXPECT_EQ(target.Find(u"Other tool")->data.size(), 156412u);
  target = start;
  EXPECT_FALSE(ReadSettingsReg(file(156413), "u.reg", &target, &error));
  EXPECT_EQ(error,
            "u.reg:4: the value \"Other tool\" holds 156413 bytes; no value of the settings is "
            "larger than 156412 (the configuration record)");
  EXPECT_EQ(target.values(), start.values());
}

TEST(SettingsReg, TextValuesOfAnyLengthComeBackByteForByte) {
  // REG_SZ as other programs store them: without the terminator, of odd length, with a
  // zero inside.
  const std::vector<std::vector<uint8_t>> texts = {
      {'a', 0, 'b', 0, 0}, {'a', 0, 'b', 0, 0, 0}, {'a', 0, 'b'}, {'a'}, {}, {0, 0, 'x', 0, 0, 0}};
  for (const auto& data : texts) {
    SCOPED_TRACE(data.size());
    SettingsSnapshot stored = Settings();
    stored.Set(u"Extra", REG_SZ, data);
    for (bool utf16 : {true, false}) {
      SettingsSnapshot target;
      std::string error;
      ASSERT_TRUE(ReadSettingsReg(WriteSettingsReg(stored, utf16), "t.reg", &target, &error))
          << error;
      ASSERT_TRUE(target.Find(u"Extra"));
      EXPECT_EQ(target.Find(u"Extra")->type, REG_SZ);
      EXPECT_EQ(target.Find(u"Extra")->data, data);
    }
  }
}

}  // namespace
}  // namespace q63::profiles
