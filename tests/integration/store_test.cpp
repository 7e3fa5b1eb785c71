// The settings store on a user's machine: a first start cut short by kill -9, and a
// database whose pages were overwritten.
#include <dirent.h>

#include <fstream>

#include "integration/integration_support.h"
#include "platform/text.h"

namespace q63::linux_backend::testing {
namespace {

// "none" without a settings key, "complete" with the four values of a first run,
// else which are missing.
std::string SettingsState(Platform& p) {
  RegKey key;
  if (p.registry.OpenKey(std::u16string(settings::kSettingsKey), KEY_READ, &key) != ERROR_SUCCESS) {
    return "none";
  }
  std::string missing;
  for (const char16_t* name : {u"config", u"currentprofile", u"DPIStage", u"1"}) {
    uint32_t size = 0;
    if (p.registry.QueryValue(key, name, nullptr, {}, &size) != ERROR_SUCCESS) {
      missing += " " + text::ToUtf8(name);
    }
  }
  p.registry.CloseKey(key);
  // A key that holds none of the settings is no settings: the next start writes them.
  if (missing == " config currentprofile DPIStage 1") return "none";
  return missing.empty() ? "complete" : "missing" + missing;
}

std::string HomeSettingsState(const std::string& home) {
  LinuxPlatform p(TestOptions(home));
  return p.ok() ? SettingsState(p.platform()) : "cannot open: " + p.error();
}

std::unique_ptr<Program> StartServiceIn(const std::string& home, const std::string& name) {
  return std::make_unique<Program>(
      home, std::vector<std::string>{Q63_HID_PROGRAM, "--backend", "linux", "--no-display"},
      home + "/" + name + ".err", false);
}

TEST(FirstRun, CutShortAtAnyPointItLeavesNoSettingsOrCompleteOnesAndTheNextStartFinishes) {
  // kill -9 at a spread of moments through the first start.
  for (int run = 0; run < 18; ++run) {
    SCOPED_TRACE("killed after " + std::to_string(run * 3) + " ms");
    TempHome home;
    {
      auto first = StartServiceIn(home.path(), "first");
      std::this_thread::sleep_for(std::chrono::milliseconds(run * 3));
      ASSERT_EQ(kill(first->pid(), SIGKILL), 0);
      ASSERT_TRUE(first->Wait());
    }
    const std::string cut = HomeSettingsState(home.path());
    EXPECT_TRUE(cut == "none" || cut == "complete") << cut;

    auto again = StartServiceIn(home.path(), "again");
    EXPECT_TRUE(Eventually([&] { return HomeSettingsState(home.path()) == "complete"; }))
        << HomeSettingsState(home.path()) << again->Errors();
    // SIGTERM closes the main window, so it is sent once the service says it has started.
    EXPECT_TRUE(Eventually([&] { return again->Errors().find("q63hid: started") != std::string::npos; }))
        << again->Errors();
    ASSERT_EQ(kill(again->pid(), SIGTERM), 0);
    EXPECT_EQ(again->Wait(), 0) << again->Errors();
  }
}

// Overwrites every page of the database but the first (the header stays, the
// tables are gone).
void OverwritePages(const std::string& database) {
  std::fstream file(database, std::ios::in | std::ios::out | std::ios::binary);
  ASSERT_TRUE(file) << database;
  file.seekg(0, std::ios::end);
  const auto size = static_cast<size_t>(file.tellg());
  unsigned char header[18] = {};
  file.seekg(0);
  file.read(reinterpret_cast<char*>(header), sizeof header);
  const size_t page = header[16] == 0 && header[17] == 1 ? 65536 : (header[16] << 8 | header[17]);
  ASSERT_GT(size, page);
  const std::string junk(size - page, '\xA5');
  file.seekp(static_cast<std::streamoff>(page));
  file.write(junk.data(), static_cast<std::streamsize>(junk.size()));
}

std::vector<std::string> FilesStartingWith(const std::string& folder, const std::string& prefix) {
  std::vector<std::string> found;
  if (DIR* d = opendir(folder.c_str())) {
    while (dirent* e = readdir(d)) {
      if (std::string(e->d_name).rfind(prefix, 0) == 0) found.push_back(e->d_name);
    }
    closedir(d);
  }
  return found;
}

std::u16string FirstProfileName(const std::string& home) {
  LinuxPlatform p(TestOptions(home));
  Platform& platform = p.platform();
  RegKey key;
  if (platform.registry.OpenKey(std::u16string(settings::kSettingsKey), KEY_READ, &key) !=
      ERROR_SUCCESS) {
    return u"(no settings)";
  }
  settings::ConfigurationRecord config;
  settings::QueryRecordValue(platform.registry, key, settings::kConfigValue, config.bytes());
  platform.registry.CloseKey(key);
  return config.entryName(0);
}

TEST(DamagedStore, IsReportedSetAsideAndReplacedByTheLastGoodCopy) {
  TempHome home;
  const std::string config = home.path() + "/config";
  {
    LinuxPlatform p(TestOptions(home.path()));
    ASSERT_TRUE(p.ok()) << p.error();
    StoreUserSettings(p.platform());
  }
  // A start of the service checks the store and keeps a copy of it.
  {
    auto service = StartServiceIn(home.path(), "before");
    ASSERT_TRUE(Eventually([&] { return Contains(service->Errors(), "q63hid: started"); }))
        << service->Errors();
    ASSERT_EQ(kill(service->pid(), SIGTERM), 0);
    ASSERT_EQ(service->Wait(), 0) << service->Errors();
  }
  OverwritePages(config + "/registry.sqlite");

  auto service = StartServiceIn(home.path(), "after");
  ASSERT_TRUE(Eventually([&] { return Contains(service->Errors(), "q63hid: started"); }))
      << service->Errors();
  const std::string errors = service->Errors();
  EXPECT_TRUE(
      Contains(errors, "error: the settings database " + config + "/registry.sqlite is damaged ("))
      << errors;
  EXPECT_TRUE(Contains(errors, "the last good copy")) << errors;
  EXPECT_EQ(FilesStartingWith(config, "registry.sqlite.damaged-").size(), 1u);
  ASSERT_EQ(kill(service->pid(), SIGTERM), 0);
  EXPECT_EQ(service->Wait(), 0) << service->Errors();
  // The user's profile is back.
  EXPECT_EQ(FirstProfileName(home.path()), u"Demo");
}

TEST(DamagedStore, WithoutAGoodCopyTheServiceSaysSoAndStartsFromTheDefaults) {
  TempHome home;
  const std::string config = home.path() + "/config";
  {
    LinuxPlatform p(TestOptions(home.path()));
    ASSERT_TRUE(p.ok()) << p.error();
    StoreUserSettings(p.platform());
  }
  std::remove((config + "/registry.sqlite.last-good").c_str());
  OverwritePages(config + "/registry.sqlite");

  auto service = StartServiceIn(home.path(), "after");
  ASSERT_TRUE(Eventually([&] { return Contains(service->Errors(), "q63hid: started"); }))
      << service->Errors();
  EXPECT_TRUE(Contains(service->Errors(), "start again from the defaults")) << service->Errors();
  EXPECT_TRUE(Eventually([&] { return HomeSettingsState(home.path()) == "complete"; }));
  ASSERT_EQ(kill(service->pid(), SIGTERM), 0);
  EXPECT_EQ(service->Wait(), 0) << service->Errors();
  EXPECT_NE(FirstProfileName(home.path()), u"Demo");
  EXPECT_EQ(FilesStartingWith(config, "registry.sqlite.damaged-").size(), 1u);
}

}  // namespace
}  // namespace q63::linux_backend::testing
