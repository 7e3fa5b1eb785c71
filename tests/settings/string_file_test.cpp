// First-run defaults named from a real string file, on the simulated desktop: the
// store is set up as the service does it (its lock from the platform's threads) and
// the settings are loaded on a world thread.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "backends/sim/sim_world.h"
#include "platform/text.h"
#include "settings/registry_values.h"
#include "settings/settings_store.h"
#include "settings_test_support.h"
#include "xml/strings.h"

namespace q63::settings {
namespace {

using testing::kKey;

// Drives a first start of the settings from an XML file on disk through to the registry. A test
// hands StartUp a path, either to a file it has just written or to one that does not exist.
// StartUp loads the strings and then the settings on a thread of the simulated world. The tests
// then compare the names with the live records in the store, and those with the values left in the
// registry.
class StringFileDefaults : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's name is part of the folder, so the tests of this fixture do not remove each
    // other's files when run side by side.
    dir_ = std::filesystem::temp_directory_path() /
           ("q63_settings_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
            "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::u16string WriteFile(const std::string& utf8) {
    std::filesystem::path path = dir_ / "String.xml";
    // Binary mode keeps the bytes as given, and the temporary stream closes the file before its
    // path is handed out.
    std::ofstream(path, std::ios::binary) << utf8;
    return text::FromUtf8(path.string());
  }

  // Loads the string file (when given) and then the settings on a world thread.
  void StartUp(const std::u16string& path) {
    world.Spawn("main", [&] {
      // The strings must come first, since LoadSettings asks the lookup below for names while it
      // makes the defaults.
      if (!path.empty()) strings.LoadStringFile(path);
      // A member, so the tests can read it after the thread has ended; Settings goes with the
      // thread's body.
      store = std::make_unique<SettingsStore>(world.platform().threads);
      Settings settings(world.platform().registry, *store,
                        [&](std::u16string_view section, std::u16string_view key) {
                          return strings.LookupString(section, key);
                        });
      settings.LoadSettings();
      return 0u;
    });
    // The body holds path by reference, so it must finish before StartUp returns.
    ASSERT_TRUE(world.RunUntilIdle());
    ASSERT_TRUE(store);
  }

  std::filesystem::path dir_;
  sim::SimWorld world;
  // Stays below world, whose code pages it is built from: members are initialised in the order
  // they are declared.
  xml::StringTable strings{world.platform().codePages};
  std::unique_ptr<SettingsStore> store;
};

TEST_F(StringFileDefaults, NamesComeFromTheFile) {
  // The literal is split after \xBC because a hex escape takes in each hex digit that follows, and
  // the c of "ck" is one.
  StartUp(WriteFile(
      "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<Strings>\n"
      "  <ManageProfile><Title>Profile verwalten</Title><Profile>Profil</Profile></ManageProfile>\n"
      "  <FUNCTIONS>\n"
      "    <Left>Links</Left><Right>Rechts</Right><Middle>Mitte</Middle>\n"
      "    <DPI_Up>DPI hoch</DPI_Up><DPI_Down>DPI runter</DPI_Down>\n"
      "    <Forward>Vor</Forward><Back>Zur\xC3\xBC"
      "ck</Back>\n"
      "    <Scroll_Up>Rad hoch</Scroll_Up>\n"
      "    <Sniper>Scharfsch\xC3\xBC"
      "tze</Sniper>\n"
      "  </FUNCTIONS>\n"
      "</Strings>\n"));

  EXPECT_EQ(store->configuration.entryName(0), u"Profil 1");
  const ProfileRecord& live = store->liveProfile();
  EXPECT_EQ(live.button(0).functionName(), u"Links");
  EXPECT_EQ(live.button(3).function(), DPI_Up);
  EXPECT_EQ(live.button(3).functionName(), u"DPI hoch");
  EXPECT_EQ(live.button(6).function(), Back);
  EXPECT_EQ(live.button(6).functionName(), u"Zur\u00fcck");
  EXPECT_EQ(live.button(8).functionName(), u"");  // "Scroll_Down" is not in the file

  auto stored = world.registry().Get(kKey, u"1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->data, testing::StoredProfile(live));
  auto config = world.registry().Get(kKey, u"config");
  ASSERT_TRUE(config);
  EXPECT_TRUE(std::ranges::equal(config->data, store->configuration.bytes()));
}

TEST_F(StringFileDefaults, MissingFileLeavesTheNamesEmpty) {
  StartUp((dir_ / "none" / "String.xml").u16string());
  // With no text for the word "Profile", the space and the number are left; with "Profil" the same
  // entry reads "Profil 1".
  EXPECT_EQ(store->configuration.entryName(0), u" 1");
  for (size_t i = 0; i < kButtonCount; ++i) {
    EXPECT_EQ(store->liveProfile().button(i).functionName(), u"");
  }
  // Comparing vectors checks the order too, and a fifth value would fail the test.
  EXPECT_EQ(world.registry().ValueNames(kKey),
            (std::vector<std::u16string>{u"config", u"currentprofile", u"DPIStage", u"1"}));
}

}  // namespace
}  // namespace q63::settings
