// The settings store on a user's machine: a first start cut short by kill -9, and a
// database whose pages were overwritten.
#include <dirent.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "backends/linux/sqlite_registry.h"
#include "integration/integration_support.h"
#include "platform/text.h"
#include "profiles/profile_text.h"
#include "profiles/settings_edit.h"
#include "profiles/settings_snapshot.h"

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

// The backend knows the settings key without the settings layer: the two agree.
TEST(SettingsKey, TheStoreKnowsTheKeyOfTheSettings) {
  EXPECT_EQ(kSettingsKeyPath, settings::kSettingsKey);
}

// One writer of many: a program's own connection, one read-modify-write, closed (its
// copy made).
bool SetButtonAlone(const std::string& path, size_t profile, const char* button,
                    const std::string& function, std::string* error) {
  auto store = SqliteRegistry::Open(path, error);
  if (!store) return false;
  return profiles::EditStoredSettings(
      *store,
      [&](profiles::SettingsSnapshot& s, std::string* e) {
        return profiles::SetButton(s, profile, button, function, e);
      },
      error);
}

// 100 pairs of writers at once, each pair one profile's back and forward buttons (the
// same record), as `q63ctl set button back ...` and `q63ctl set button forward ...`
// make them: each writer opens the store for itself as a program does, reads, changes
// and writes its profile, and closes. The pairs run in 10 rounds of 10 pairs (20
// writers at once), each pair on its own profile, so that a change lost shows as a
// profile with one of its pair's functions missing. (Threads, not 200 programs: the
// same SQLite locks and lock-file locks, at a fraction of the time; q63ctl's own path
// is tested with programs in the q63ctl tests.) The store is in memory where it can
// be: each commit and copy waits for the disk otherwise (20-50 ms here).
TEST(ConcurrentWriters, HundredPairsOfSetsLoseNoChange) {
  TempHome home(TempHome::MemoryBase());
  const std::string path = home.path() + "/registry.sqlite";
  constexpr size_t kProfiles = 10;
  constexpr int kRounds = 10;
  {
    std::string error;
    auto store = SqliteRegistry::Open(path, &error);
    ASSERT_TRUE(store) << error;
    ASSERT_TRUE(profiles::EditStoredSettings(
        *store,
        [&](profiles::SettingsSnapshot& s, std::string* e) {
          profiles::EnsureSettings(s);
          for (size_t p = 1; p < kProfiles; ++p) {
            if (!profiles::AddProfile(s, "P" + std::to_string(p + 1), std::nullopt, e)) return false;
          }
          return true;
        },
        &error))
        << error;
  }
  const auto start = std::chrono::steady_clock::now();
  int lost = 0;
  for (int round = 0; round < kRounds; ++round) {
    const std::string back = "key F" + std::to_string(round + 1);
    const std::string forward = "key " + std::string(1, static_cast<char>('A' + round));
    std::atomic<int> failed{0};
    std::string firstError;
    std::mutex errorLock;
    std::vector<std::thread> writers;
    for (size_t p = 0; p < kProfiles; ++p) {
      for (const auto& [button, function] : {std::pair{"back", back}, std::pair{"forward", forward}}) {
        writers.emplace_back([&, p, button, function] {
          std::string error;
          if (!SetButtonAlone(path, p, button, function, &error)) {
            ++failed;
            std::lock_guard lock(errorLock);
            firstError = error;
          }
        });
      }
    }
    for (auto& w : writers) w.join();
    EXPECT_EQ(failed, 0) << firstError;
    std::string error;
    auto store = SqliteRegistry::Open(path, &error);
    ASSERT_TRUE(store) << error;
    auto snapshot = profiles::SettingsSnapshot::Load(*store, &error);
    ASSERT_TRUE(snapshot) << error;
    for (const profiles::ProfileSummary& p : profiles::ListProfiles(*snapshot)) {
      const settings::ProfileRecord record = *snapshot->Profile(p.valueName);
      lost += profiles::DescribeButtonFunction(record, 6) != back;
      lost += profiles::DescribeButtonFunction(record, 5) != forward;
    }
  }
  EXPECT_EQ(lost, 0) << "changes lost of " << 2 * kProfiles * kRounds;
  std::printf("%zu pairs of writers in %lld ms\n", kProfiles * kRounds,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - start)
                                         .count()));
}

// What a file is: its identity, size and last change.
std::string Stamp(const std::string& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return "missing";
  return std::to_string(st.st_ino) + "/" + std::to_string(st.st_size) + "/" +
         std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
}

struct CtlRun {
  std::optional<int> status;
  std::string out;
  std::string err;
};

CtlRun Ctl(const std::string& home, std::vector<std::string> args) {
  static int runs = 0;
  args.insert(args.begin(), Q63_CTL_PROGRAM);
  const std::string errors = home + "/ctl" + std::to_string(++runs) + ".err";
  Program ctl(home, args, errors, true);
  CtlRun r;
  while (auto line = ctl.ReadLine()) r.out += *line + "\n";
  r.status = ctl.Wait();
  r.err = ctl.Errors();
  return r;
}

// q63ctl set, then the store damaged in three ways: each time the next program brings
// back the settings as they were after the set, and says what happened.
TEST(DamagedStore, TheRestoreHasTheLastChangeWhateverTheDamage) {
  TempHome home;
  const std::string store = home.path() + "/config/registry.sqlite";
  {
    LinuxPlatform p(TestOptions(home.path()));
    ASSERT_TRUE(p.ok()) << p.error();
    StoreUserSettings(p.platform());
  }
  struct Case {
    const char* what;
    std::function<void()> harm;
    const char* says;
  };
  const Case cases[] = {
      {"overwritten", [&] { OverwritePages(store); }, " is damaged ("},
      {"emptied", [&] { ASSERT_EQ(truncate(store.c_str(), 0), 0); }, " is empty (0 bytes); "},
      {"deleted", [&] { ASSERT_EQ(unlink(store.c_str()), 0); }, " is missing; "},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string function = "key F" + std::to_string(++n);
    CtlRun set = Ctl(home.path(), {"set", "button", "forward", function});
    ASSERT_EQ(set.status, 0) << set.err;
    c.harm();
    CtlRun show = Ctl(home.path(), {"show"});
    EXPECT_EQ(show.status, 0) << show.err;
    EXPECT_TRUE(Contains(show.err, "q63: the settings database " + store + c.says)) << show.err;
    EXPECT_TRUE(Contains(show.err, "the last good copy (")) << show.err;
    EXPECT_TRUE(Contains(show.out, "forward = \"" + function + "\"")) << show.out;
    EXPECT_TRUE(Contains(show.out, "name = \"Demo\"")) << show.out;
    // Said once: the next program finds the store sound.
    CtlRun again = Ctl(home.path(), {"list"});
    EXPECT_EQ(again.err, "");
  }
}

// Programs that only read the settings write nothing: neither the store nor its copy.
TEST(Store, ReadingProgramsWriteNothing) {
  TempHome home;
  const std::string store = home.path() + "/config/registry.sqlite";
  {
    LinuxPlatform p(TestOptions(home.path()));
    ASSERT_TRUE(p.ok()) << p.error();
    StoreUserSettings(p.platform());
  }
  ASSERT_EQ(Ctl(home.path(), {"set", "dpi-stage", "1"}).status, 0);
  const std::string before = Stamp(store) + " " + Stamp(store + ".last-good") + " " +
                             Stamp(store + "-wal");
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"status"}, {"list"}, {"show"}, {"export"}, {"export", "--reg"}}) {
    CtlRun r = Ctl(home.path(), args);
    // status says with 3 that the service is not running.
    EXPECT_EQ(r.status, args[0] == "status" ? 3 : 0) << args[0] << r.err;
  }
  EXPECT_EQ(Stamp(store) + " " + Stamp(store + ".last-good") + " " + Stamp(store + "-wal"), before);
}

}  // namespace
}  // namespace q63::linux_backend::testing
