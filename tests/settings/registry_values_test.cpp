// Single registry values read and written by one open, one access and one close.
#include "settings/registry_values.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "settings_test_support.h"

namespace q63::settings {
namespace {

using namespace q63::settings::testing;
using platform::REG_BINARY;
using platform::REG_DWORD;

// The registry is constructed with a reference to the journal, so the journal must be declared
// first: members are built in declaration order and destroyed in reverse.
struct RegistryValues : ::testing::Test {
  sim::Journal journal;
  sim::SimRegistry registry{journal};
};

TEST_F(RegistryValues, KeyNamesAndAccess) {
  EXPECT_EQ(kSettingsKey, u"SOFTWARE\\Velmora\\GamingDevice\\Q63");
  EXPECT_EQ(kVendorKey, u"SOFTWARE\\Velmora\\GamingDevice");
  EXPECT_EQ(kSettingsKeyAccess, 0x2001Fu);
}

TEST_F(RegistryValues, ReadDwordFallsBackToTheDefault) {
  EXPECT_EQ(ReadSettingsDword(registry, u"DPIStage", 1), 1u);  // no key
  registry.PutDword(kKey, u"Light", 5);
  EXPECT_EQ(ReadSettingsDword(registry, u"DPIStage", 1), 1u);  // no value
  EXPECT_EQ(ReadSettingsDword(registry, u"Light", 0), 5u);
  EXPECT_EQ(ReadSettingsDword(registry, u"light", 0), 5u);  // names ignore case

  // Shorter values replace the low bytes of the default; longer ones are not taken.
  registry.Put(kKey, u"DPIStage", REG_DWORD, {3});
  // The one stored byte, 03, replaces the lowest byte 01 of the default, and AABBCC stays from the
  // default.
  EXPECT_EQ(ReadSettingsDword(registry, u"DPIStage", 0xAABBCC01), 0xAABBCC03u);
  registry.Put(kKey, u"DPIStage", REG_BINARY, {3, 0, 0, 0, 9});
  // Five bytes do not fit a DWORD, so the default 1 comes back and not the 3 that the first four
  // bytes would give.
  EXPECT_EQ(ReadSettingsDword(registry, u"DPIStage", 1), 1u);

  registry.PutDword(std::u16string(kVendorKey), u"DisableTray", 1);
  EXPECT_EQ(ReadRegistryDword(registry, kVendorKey, u"DisableTray", 0), 1u);
  EXPECT_EQ(ReadSettingsDword(registry, u"DisableTray", 0), 0u);  // not under Q63

  registry.FailKey(kKey, platform::ERROR_ACCESS_DENIED);
  // The stored 5 is still there, but the key cannot be opened, so the caller's 7 is returned.
  EXPECT_EQ(ReadSettingsDword(registry, u"Light", 7), 7u);
  EXPECT_EQ(registry.openHandles(), 0u);
}

TEST_F(RegistryValues, WriteDwordOnlyIntoAnExistingKey) {
  EXPECT_FALSE(WriteSettingsDword(registry, u"pollingrate", 3));
  EXPECT_FALSE(registry.KeyExists(kKey));
  EXPECT_TRUE(journal.Texts().empty());

  registry.PutDword(kKey, u"Light", 0);
  EXPECT_TRUE(WriteSettingsDword(registry, u"pollingrate", 3));
  EXPECT_EQ(registry.GetDword(kKey, u"pollingrate"), 3u);
  // Only the write made through WriteSettingsDword is journalled. The PutDword that prepares the
  // key leaves no line, so tests can seed values without disturbing this check.
  EXPECT_EQ(journal.Texts(),
            (std::vector<std::string>{"reg set SOFTWARE\\Velmora\\GamingDevice\\Q63 pollingrate "
                                      "REG_DWORD 3"}));
  EXPECT_EQ(registry.openHandles(), 0u);
}

TEST_F(RegistryValues, ProfileRecordValueReadOverARecord) {
  ProfileRecord stored;
  stored.button(5).setFunction(Launch);
  stored.button(5).setProgramPath(u"notepad.exe");
  stored.setDpiLevel(2, 3);
  registry.Put(kKey, u"Game", REG_BINARY, StoredProfile(stored));
  registry.Put(kKey, u"Short", REG_BINARY, std::vector<uint8_t>(2, 0x42));
  // One byte more than a whole record of 58472 bytes, the smallest length that is too long.
  registry.Put(kKey, u"Long", REG_BINARY, std::vector<uint8_t>(58473, 0x42));

  platform::RegKey key;
  ASSERT_TRUE(OpenSettingsKey(registry, &key));
  ProfileRecord r;
  // A marker in an otherwise fresh record: it shows whether a refused read touched the record, and
  // which bytes a short read leaves alone.
  r.button(0).setRepeatCount(0x0707);
  const ProfileRecord before = r;
  EXPECT_FALSE(ReadProfileRecordValue(registry, key, u"Missing", r));
  EXPECT_FALSE(ReadProfileRecordValue(registry, key, u"Long", r));
  EXPECT_EQ(r, before);
  // Two bytes reach just the button number and the function of button 0. The repeat count lies
  // further in and keeps the marker.
  EXPECT_TRUE(ReadProfileRecordValue(registry, key, u"Short", r));
  EXPECT_EQ(r.button(0).button(), 0x42);
  EXPECT_EQ(r.button(0).function(), 0x42);
  EXPECT_EQ(r.button(0).repeatCount(), 0x0707);
  EXPECT_TRUE(ReadProfileRecordValue(registry, key, u"Game", r));
  // A full-length value replaces the whole record, so neither the marker nor the 0x42 bytes
  // survive.
  EXPECT_EQ(r, stored);
  registry.CloseKey(key);
}

}  // namespace
}  // namespace q63::settings
