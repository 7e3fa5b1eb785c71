// The SQLite settings store: key semantics, typed values and their sizes, sharing the
// database between handles, names that look like SQL, and a damaged database file.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <functional>
#include <latch>
#include <optional>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "backends/linux/paths.h"
#include "backends/linux/sqlite_registry.h"
#include "backends/linux/linux_test_support.h"
#include "platform/text.h"

namespace q63::linux_backend {
namespace {

using namespace q63::platform;
using testing::TempHome;

constexpr long ERROR_KEY_DELETED = 1018;

class SqliteRegistryTest : public ::testing::Test {
 protected:
  std::unique_ptr<SqliteRegistry> OpenStore() {
    std::string error;
    auto registry = SqliteRegistry::Open(home_.path() + "/registry.sqlite", &error);
    EXPECT_TRUE(registry) << error;
    return registry;
  }

  RegKey Create(SqliteRegistry& r, const std::u16string& path, bool* created = nullptr) {
    RegKey key;
    EXPECT_EQ(r.CreateKey(path, KEY_WRITE, &key, created), ERROR_SUCCESS);
    return key;
  }

  static std::vector<uint8_t> Dword(uint32_t v) {
    std::vector<uint8_t> d(4);
    bytes::PutU32LE(d, 0, v);
    return d;
  }

  TempHome home_;
  std::unique_ptr<SqliteRegistry> store_ = OpenStore();
};

TEST_F(SqliteRegistryTest, OpeningAMissingKeyFailsAndCreatingMakesItsParents) {
  RegKey key;
  EXPECT_EQ(store_->OpenKey(u"SOFTWARE\\Velmora\\GamingDevice\\Q63", KEY_READ, &key),
            ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(key);

  bool created = false;
  RegKey made = Create(*store_, u"SOFTWARE\\Velmora\\GamingDevice\\Q63\\", &created);
  EXPECT_TRUE(made);
  EXPECT_TRUE(created);
  Create(*store_, u"software\\VELMORA\\gamingdevice\\q63", &created);
  EXPECT_FALSE(created) << "the key exists whatever the letter case";

  for (const char16_t* path :
       {u"SOFTWARE", u"Software\\Velmora", u"SOFTWARE\\Velmora\\GamingDevice"}) {
    EXPECT_EQ(store_->OpenKey(path, KEY_READ, &key), ERROR_SUCCESS) << text::ToUtf8(path);
    EXPECT_EQ(store_->CloseKey(key), ERROR_SUCCESS);
  }
  EXPECT_EQ(store_->OpenKey(u"SOFTWARE\\Velmora\\Other", KEY_READ, &key), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(store_->CloseKey(made), ERROR_SUCCESS);
  EXPECT_EQ(store_->CloseKey(made), ERROR_INVALID_HANDLE);
}

TEST_F(SqliteRegistryTest, ValuesKeepTypeAndBytesAndReportTheirSize) {
  RegKey key = Create(*store_, u"A\\B");
  std::vector<uint8_t> record(300);
  for (size_t i = 0; i < record.size(); ++i) record[i] = static_cast<uint8_t>(i * 7);
  ASSERT_EQ(store_->SetValue(key, u"config", REG_BINARY, record), ERROR_SUCCESS);
  ASSERT_EQ(store_->SetValue(key, u"DevicePlug", REG_DWORD, Dword(1)), ERROR_SUCCESS);
  ASSERT_EQ(store_->SetValue(key, u"empty", REG_BINARY, {}), ERROR_SUCCESS);

  uint32_t type = 0;
  uint32_t size = 0;
  // A size query.
  EXPECT_EQ(store_->QueryValue(key, u"CONFIG", &type, {}, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_BINARY);
  EXPECT_EQ(size, 300u);
  // A buffer one byte short.
  std::vector<uint8_t> buffer(299);
  size = 299;
  EXPECT_EQ(store_->QueryValue(key, u"config", &type, buffer, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 300u);
  // A buffer larger than the value.
  buffer.assign(400, 0xEE);
  size = 400;
  EXPECT_EQ(store_->QueryValue(key, u"config", &type, buffer, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 300u);
  EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 300), record);
  EXPECT_EQ(buffer[300], 0xEE) << "nothing is written past the value";

  std::array<uint8_t, 4> dword{};
  size = 4;
  EXPECT_EQ(store_->QueryValue(key, u"deviceplug", &type, dword, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(bytes::GetU32LE(dword, 0), 1u);

  size = 4;
  EXPECT_EQ(store_->QueryValue(key, u"empty", &type, dword, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(store_->QueryValue(key, u"missing", &type, dword, &size), ERROR_FILE_NOT_FOUND);

  // Writing again replaces type and bytes.
  ASSERT_EQ(store_->SetValue(key, u"DEVICEPLUG", REG_BINARY, std::vector<uint8_t>{9, 8}),
            ERROR_SUCCESS);
  size = 4;
  EXPECT_EQ(store_->QueryValue(key, u"DevicePlug", &type, dword, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_BINARY);
  EXPECT_EQ(size, 2u);
}

TEST_F(SqliteRegistryTest, AnotherConnectionSeesEveryWriteAndTheDataOutlivesIt) {
  auto other = OpenStore();
  RegKey mine = Create(*store_, u"Shared");
  RegKey theirs;
  ASSERT_EQ(other->OpenKey(u"shared", KEY_READ, &theirs), ERROR_SUCCESS);
  for (uint32_t v : {1u, 2u, 3u}) {
    ASSERT_EQ(store_->SetValue(mine, u"n", REG_DWORD, Dword(v)), ERROR_SUCCESS);
    std::array<uint8_t, 4> read{};
    uint32_t size = 4;
    ASSERT_EQ(other->QueryValue(theirs, u"N", nullptr, read, &size), ERROR_SUCCESS);
    EXPECT_EQ(bytes::GetU32LE(read, 0), v);
  }
  store_.reset();
  other.reset();
  auto reopened = OpenStore();
  RegKey key;
  ASSERT_EQ(reopened->OpenKey(u"Shared", KEY_READ, &key), ERROR_SUCCESS);
  std::array<uint8_t, 4> read{};
  uint32_t size = 4;
  ASSERT_EQ(reopened->QueryValue(key, u"n", nullptr, read, &size), ERROR_SUCCESS);
  EXPECT_EQ(bytes::GetU32LE(read, 0), 3u);
}

TEST_F(SqliteRegistryTest, ABatchOfChangesIsOneTransaction) {
  RegKey key = Create(*store_, u"Batch");
  ASSERT_EQ(store_->SetValue(key, u"gone", REG_DWORD, Dword(1)), ERROR_SUCCESS);
  ASSERT_EQ(store_->SetValue(key, u"kept", REG_DWORD, Dword(2)), ERROR_SUCCESS);
  std::vector<Registry::ValueChange> changes = {
      {u"kept", false, REG_DWORD, Dword(3)},
      {u"GONE", true, REG_NONE, {}},
      {u"new", false, REG_BINARY, {9, 8}},
  };
  ASSERT_EQ(store_->SetValues(key, changes), ERROR_SUCCESS);
  auto other = OpenStore();
  RegKey theirs;
  ASSERT_EQ(other->OpenKey(u"batch", KEY_READ, &theirs), ERROR_SUCCESS);
  std::vector<std::u16string> names;
  std::u16string name;
  for (uint32_t i = 0; other->EnumValue(theirs, i, &name) == ERROR_SUCCESS; ++i) {
    names.push_back(name);
  }
  EXPECT_EQ(names, (std::vector<std::u16string>{u"kept", u"new"}));
  EXPECT_EQ(other->EnumValue(theirs, 2, &name), ERROR_NO_MORE_ITEMS);

  // A change the database refuses half-way leaves every earlier one of the batch undone.
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((home_.path() + "/registry.sqlite").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TRIGGER refuse BEFORE INSERT ON registry_values "
                           "WHEN NEW.name = 'refused' BEGIN SELECT RAISE(ABORT, 'no'); END",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  std::vector<Registry::ValueChange> failing = {
      {u"kept", false, REG_DWORD, Dword(4)},
      {u"new", true, REG_NONE, {}},
      {u"refused", false, REG_DWORD, Dword(5)},
  };
  EXPECT_NE(store_->SetValues(key, failing), ERROR_SUCCESS);
  std::array<uint8_t, 4> read{};
  uint32_t size = 4;
  ASSERT_EQ(other->QueryValue(theirs, u"kept", nullptr, read, &size), ERROR_SUCCESS);
  EXPECT_EQ(bytes::GetU32LE(read, 0), 3u);
  std::array<uint8_t, 2> two{};
  size = 2;
  EXPECT_EQ(other->QueryValue(theirs, u"new", nullptr, two, &size), ERROR_SUCCESS);

  ASSERT_EQ(store_->DeleteKey(u"batch"), ERROR_SUCCESS);
  EXPECT_EQ(store_->SetValues(key, changes), ERROR_KEY_DELETED);
  EXPECT_EQ(store_->EnumValue(key, 0, &name), ERROR_KEY_DELETED);
}

TEST_F(SqliteRegistryTest, NamesThatLookLikeSqlOrPatternsAreJustNames) {
  const std::u16string hostile = u"x'); DROP TABLE registry_values; --";
  RegKey key = Create(*store_, u"a_b\\" + hostile);
  ASSERT_EQ(store_->SetValue(key, u"%' OR '1'='1", REG_DWORD, Dword(5)), ERROR_SUCCESS);
  RegKey sibling = Create(*store_, u"axb");
  ASSERT_EQ(store_->SetValue(sibling, u"kept", REG_DWORD, Dword(6)), ERROR_SUCCESS);

  std::array<uint8_t, 4> read{};
  uint32_t size = 4;
  EXPECT_EQ(store_->QueryValue(key, u"%' OR '1'='1", nullptr, read, &size), ERROR_SUCCESS);
  EXPECT_EQ(store_->QueryValue(key, u"anything", nullptr, read, &size), ERROR_FILE_NOT_FOUND);

  // Deleting "a_b" takes its subtree, not the key that '_' would match as a pattern.
  EXPECT_EQ(store_->DeleteKey(u"A_B"), ERROR_SUCCESS);
  EXPECT_EQ(store_->SetValue(key, u"late", REG_DWORD, Dword(1)), ERROR_KEY_DELETED);
  EXPECT_EQ(store_->QueryValue(key, u"%' OR '1'='1", nullptr, read, &size), ERROR_KEY_DELETED);
  size = 4;
  EXPECT_EQ(store_->QueryValue(sibling, u"kept", nullptr, read, &size), ERROR_SUCCESS);
  EXPECT_EQ(bytes::GetU32LE(read, 0), 6u);
}

// A file that is not a database is reported with its name, set aside, and an empty
// store takes its place (there is no good copy yet).
TEST(SqliteRegistryOpen, ADamagedDatabaseIsReportedAndSetAside) {
  TempHome home;
  const std::string path = home.path() + "/registry.sqlite";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  const std::string junk(4096, 'x');
  ASSERT_EQ(write(fd, junk.data(), junk.size()), static_cast<ssize_t>(junk.size()));
  close(fd);
  std::string error;
  std::string damage;
  auto store = SqliteRegistry::Open(path, &error, &damage);
  ASSERT_TRUE(store) << error;
  EXPECT_NE(damage.find(path), std::string::npos) << damage;
  EXPECT_NE(damage.find("moved to " + path + ".damaged-"), std::string::npos) << damage;
  EXPECT_NE(damage.find("start again from the defaults"), std::string::npos) << damage;
}

// ---------------------------------------------------------------- the last good copy

class StoreCopyTest : public ::testing::Test {
 protected:
  std::unique_ptr<SqliteRegistry> Open(std::string* damage = nullptr) {
    std::string error;
    auto registry = SqliteRegistry::Open(path_, &error, damage);
    EXPECT_TRUE(registry) << error;
    return registry;
  }
  // A value of the settings (written under the settings key), the copy made.
  static void Put(SqliteRegistry& r, const std::u16string& name, uint32_t value) {
    RegKey key;
    ASSERT_EQ(r.CreateKey(std::u16string(kSettingsKeyPath), KEY_WRITE, &key, nullptr),
              ERROR_SUCCESS);
    std::vector<uint8_t> data(4);
    bytes::PutU32LE(data, 0, value);
    ASSERT_EQ(r.SetValue(key, name, REG_DWORD, data), ERROR_SUCCESS);
    r.CloseKey(key);
    r.WaitForCopy();
  }
  static std::optional<uint32_t> Get(SqliteRegistry& r, const std::u16string& name) {
    RegKey key;
    if (r.OpenKey(std::u16string(kSettingsKeyPath), KEY_READ, &key) != ERROR_SUCCESS) {
      return std::nullopt;
    }
    std::array<uint8_t, 4> data{};
    uint32_t size = 4;
    const long status = r.QueryValue(key, name, nullptr, data, &size);
    r.CloseKey(key);
    if (status != ERROR_SUCCESS) return std::nullopt;
    return bytes::GetU32LE(data, 0);
  }
  // The file's identity and last change, to tell whether anything wrote it.
  static std::string Stamp(const std::string& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return "missing";
    return std::to_string(st.st_ino) + "/" + std::to_string(st.st_size) + "/" +
           std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
  }
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    if (DIR* d = opendir(home_.path().c_str())) {
      while (dirent* e = readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
      }
      closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  std::vector<std::string> DamagedFiles() const {
    std::vector<std::string> found;
    for (const std::string& n : Files()) {
      if (n.rfind("registry.sqlite.damaged-", 0) == 0 && !n.ends_with("-wal")) found.push_back(n);
    }
    return found;
  }
  void Damage() {
    // Every page but the first overwritten: the header stays, the tables are gone.
    int fd = ::open(path_.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const std::string junk(8 * 4096, '\xA5');
    ASSERT_EQ(pwrite(fd, junk.data(), junk.size(), 4096), static_cast<ssize_t>(junk.size()));
    ::close(fd);
  }

  TempHome home_;
  const std::string path_ = home_.path() + "/registry.sqlite";
  const std::string copy_ = SqliteRegistry::LastGoodCopy(path_);
};

// The copy is made after each write, so that the restore after damage brings back the
// last change, and its age is said.
TEST_F(StoreCopyTest, TheCopyFollowsEveryWriteAndTheRestoreBringsBackTheLastOne) {
  {
    auto r = Open();
    Put(*r, u"DPIStage", 1);
    Put(*r, u"DPIStage", 2);
  }
  Damage();
  std::string damage;
  auto r = Open(&damage);
  EXPECT_THAT(damage, ::testing::MatchesRegex(
                          ".*registry.sqlite is damaged \\(.*\\); it was moved to .*"
                          "registry.sqlite.damaged-[0-9]{8}-[0-9]{6}-[0-9]+; the last good copy "
                          "\\(.*registry.sqlite.last-good, saved [0-9-]+ [0-9:]+, [0-9]+ seconds? "
                          "ago\\) is used in its place"));
  EXPECT_EQ(Get(*r, u"DPIStage"), 2u);

  // A write made in a section (a read-modify-write) is copied as well.
  ASSERT_EQ(r->Exclusive([&]() -> long {
    RegKey key;
    long status = r->CreateKey(std::u16string(kSettingsKeyPath), KEY_WRITE, &key, nullptr);
    std::vector<uint8_t> data(4);
    bytes::PutU32LE(data, 0, 3);
    if (status == ERROR_SUCCESS) status = r->SetValue(key, u"DPIStage", REG_DWORD, data);
    r->CloseKey(key);
    return status;
  }),
            ERROR_SUCCESS);
  r->WaitForCopy();
  r.reset();
  Damage();
  // The copy's age in the largest unit it fills.
  const timespec hourAgo[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, copy_.c_str(), hourAgo, 0), 0);
  r = Open(&damage);
  EXPECT_THAT(damage, ::testing::HasSubstr(", 1 hour ago) is used in its place"));
  EXPECT_EQ(Get(*r, u"DPIStage"), 3u);
}

// Only a copy that checks out and holds settings takes a damaged store's place; any
// other is named for what it is, and the settings start from the defaults.
TEST_F(StoreCopyTest, ACopyThatIsNotGoodIsNotUsed) {
  struct Case {
    const char* what;
    std::function<void()> spoil;
    const char* says;
  };
  const Case cases[] = {
      {"damaged", [&] { std::ofstream(copy_, std::ios::trunc) << std::string(8192, 'x'); },
       "; the last good copy is damaged too, so the settings start again from the defaults"},
      {"without settings",
       [&] {
         ASSERT_EQ(unlink(copy_.c_str()), 0);
         sqlite3* db = nullptr;
         ASSERT_EQ(sqlite3_open(copy_.c_str(), &db), SQLITE_OK);
         sqlite3_exec(db, "CREATE TABLE other(x)", nullptr, nullptr, nullptr);
         sqlite3_close(db);
       },
       "; the last good copy holds no settings, so the settings start again from the "
       "defaults"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      auto r = Open();
      Put(*r, u"DPIStage", 1);
    }
    Damage();
    c.spoil();
    std::string damage;
    auto r = Open(&damage);
    EXPECT_THAT(damage, ::testing::HasSubstr(c.says));
    EXPECT_EQ(Get(*r, u"DPIStage"), std::nullopt);
  }
}

// A store that had settings and now has none is damage: emptied, deleted, or a new
// database in its place; the last good copy comes back in each case.
TEST_F(StoreCopyTest, AStoreEmptiedOrDeletedIsDamageAndTheCopyComesBack) {
  {
    auto r = Open();
    Put(*r, u"DPIStage", 3);
  }
  struct Case {
    const char* what;
    std::function<void()> harm;
    const char* says;
  };
  const Case cases[] = {
      {"emptied", [&] { ASSERT_EQ(truncate(path_.c_str(), 0), 0); }, " is empty (0 bytes); "},
      {"deleted", [&] { ASSERT_EQ(unlink(path_.c_str()), 0); }, " is missing; "},
      {"replaced",
       [&] {
         ASSERT_EQ(unlink(path_.c_str()), 0);
         sqlite3* db = nullptr;
         ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
         sqlite3_exec(db, "CREATE TABLE other(x)", nullptr, nullptr, nullptr);
         sqlite3_close(db);
       },
       " holds no settings; it was moved to "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.harm();
    std::string damage;
    auto r = Open(&damage);
    EXPECT_NE(damage.find(c.says), std::string::npos) << damage;
    EXPECT_NE(damage.find("the last good copy ("), std::string::npos) << damage;
    EXPECT_EQ(Get(*r, u"DPIStage"), 3u);
  }
  // Never a copy of a store without settings: other keys written leave the copy alone.
  const std::string before = Stamp(copy_);
  {
    auto r = Open();
    ASSERT_EQ(r->DeleteKey(std::u16string(kSettingsKeyPath)), ERROR_SUCCESS);
    RegKey key;
    ASSERT_EQ(r->CreateKey(u"SOFTWARE\\Elsewhere", KEY_WRITE, &key, nullptr), ERROR_SUCCESS);
    r->CloseKey(key);
    r->WaitForCopy();
  }
  EXPECT_EQ(Stamp(copy_), before);
}

// Without a copy that has settings, an empty or missing store is a first start: no report.
TEST_F(StoreCopyTest, AFirstStartIsNoDamage) {
  std::string damage;
  {
    auto r = Open(&damage);
    EXPECT_EQ(damage, "");
  }
  EXPECT_EQ(Stamp(copy_), "missing") << "no copy of a store without settings";
  ASSERT_EQ(truncate(path_.c_str(), 0), 0);
  auto r = Open(&damage);
  EXPECT_EQ(damage, "");
}

// Opening and reading write nothing: not the store, not the copy.
TEST_F(StoreCopyTest, ReadingWritesNothing) {
  {
    auto r = Open();
    Put(*r, u"DPIStage", 1);
  }
  const std::string store = Stamp(path_), copy = Stamp(copy_), wal = Stamp(path_ + "-wal");
  const std::vector<std::string> files = Files();
  for (int i = 0; i < 3; ++i) {
    auto r = Open();
    EXPECT_EQ(Get(*r, u"DPIStage"), 1u);
    std::u16string name;
    RegKey key;
    ASSERT_EQ(r->OpenKey(std::u16string(kSettingsKeyPath), KEY_READ, &key), ERROR_SUCCESS);
    EXPECT_EQ(r->EnumValue(key, 0, &name), ERROR_SUCCESS);
    r->CloseKey(key);
    // Opening an existing key is no write either.
    ASSERT_EQ(r->CreateKey(std::u16string(kSettingsKeyPath), KEY_READ, &key, nullptr),
              ERROR_SUCCESS);
    r->CloseKey(key);
    r->WaitForCopy();
  }
  EXPECT_EQ(Stamp(path_), store);
  EXPECT_EQ(Stamp(copy_), copy);
  EXPECT_EQ(Stamp(path_ + "-wal"), wal);
  EXPECT_EQ(Files(), files);
}

// A store that has settings and no copy yet gets one when it is opened.
TEST_F(StoreCopyTest, AStoreWithoutACopyGetsOneAtItsOpen) {
  {
    auto r = Open();
    Put(*r, u"DPIStage", 2);
  }
  ASSERT_EQ(unlink(copy_.c_str()), 0);
  {
    auto r = Open();
  }
  EXPECT_NE(Stamp(copy_), "missing");
}

// Scratch copies of programs that were killed go at the next open; one of a program
// that still runs stays.
TEST_F(StoreCopyTest, LeftoversOfKilledProgramsGo) {
  const pid_t child = fork();
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  const std::string dead = copy_ + ".new-" + std::to_string(child);
  const std::string alive = copy_ + ".new-" + std::to_string(getppid());
  const std::string restoring = path_ + ".restore-" + std::to_string(child);
  for (const std::string& f : {dead, alive, restoring}) std::ofstream(f) << "partial";
  auto r = Open();
  EXPECT_EQ(Stamp(dead), "missing");
  EXPECT_EQ(Stamp(restoring), "missing");
  EXPECT_NE(Stamp(alive), "missing");
}

// Damage found twice in one second gives two files set aside, each of its own name.
TEST_F(StoreCopyTest, DamagedFilesAreNeverOverwritten) {
  {
    auto r = Open();
    Put(*r, u"DPIStage", 1);
  }
  for (int i = 0; i < 3; ++i) {
    Damage();
    std::string damage;
    auto r = Open(&damage);
    EXPECT_NE(damage, "");
  }
  EXPECT_EQ(DamagedFiles().size(), 3u);
}

// Programs that find the store damaged at once: one sets it aside and restores the
// copy; the others find it repaired and set nothing more aside.
TEST_F(StoreCopyTest, OneOfTheProgramsThatFindDamageAtOnceRepairsIt) {
  {
    auto r = Open();
    Put(*r, u"DPIStage", 2);
  }
  for (size_t round = 1; round <= 5; ++round) {
    SCOPED_TRACE(round);
    Damage();
    std::latch start(2);
    std::string damage[2];
    std::optional<uint32_t> seen[2];
    auto open = [&](int i) {
      start.arrive_and_wait();
      std::string error;
      auto r = SqliteRegistry::Open(path_, &error, &damage[i]);
      if (r) seen[i] = Get(*r, u"DPIStage");
    };
    std::thread other(open, 1);
    open(0);
    other.join();
    EXPECT_EQ(seen[0], 2u);
    EXPECT_EQ(seen[1], 2u);
    EXPECT_EQ((damage[0] != "") + (damage[1] != ""), 1) << damage[0] << damage[1];
    EXPECT_EQ(DamagedFiles().size(), round);
  }
}

// A program that has the store open when another sets it aside follows it to the file
// that took its place: the two keep writing to one file.
TEST_F(StoreCopyTest, AProgramWithTheStoreOpenFollowsTheRestoredFile) {
  {
    auto first = Open();
    Put(*first, u"DPIStage", 1);
  }
  // Opened again, its writes in the database file itself (not only in the WAL).
  auto service = Open();
  Damage();
  std::string damage;
  auto tool = Open(&damage);
  ASSERT_NE(damage, "");
  Put(*service, u"Light", 7);
  EXPECT_EQ(Get(*tool, u"Light"), 7u);
  Put(*tool, u"pollingrate", 3);
  EXPECT_EQ(Get(*service, u"pollingrate"), 3u);
  // With no file at the path (deleted, and nobody has restored it yet) a write fails
  // instead of going to the file that is gone.
  tool.reset();
  ASSERT_EQ(unlink(path_.c_str()), 0);
  RegKey key;
  EXPECT_NE(service->CreateKey(std::u16string(kSettingsKeyPath), KEY_WRITE, &key, nullptr),
            ERROR_SUCCESS);
}

// Single writes from two connections at once (a set beside the service's own writes)
// wait for each other: none fails.
TEST_F(StoreCopyTest, WritesFromTwoConnectionsAtOnceAllSucceed) {
  {
    auto r = Open();
    Put(*r, u"count", 0);
  }
  auto work = [&](const std::u16string& name) {
    auto r = Open();
    RegKey key;
    ASSERT_EQ(r->CreateKey(std::u16string(kSettingsKeyPath), KEY_WRITE, &key, nullptr),
              ERROR_SUCCESS);
    std::vector<uint8_t> data(4);
    for (uint32_t i = 0; i < 100; ++i) {
      bytes::PutU32LE(data, 0, i);
      ASSERT_EQ(r->SetValue(key, name, REG_DWORD, data), ERROR_SUCCESS) << i;
    }
    r->CloseKey(key);
  };
  std::thread a(work, u"a"), b(work, u"b");
  a.join();
  b.join();
  auto r = Open();
  EXPECT_EQ(Get(*r, u"a"), 99u);
  EXPECT_EQ(Get(*r, u"b"), 99u);
}

// A section holds every other writer: read-modify-writes from two connections at once
// lose no increment.
TEST_F(StoreCopyTest, ExclusiveSectionsLoseNoReadModifyWrite) {
  {
    auto r = Open();
    Put(*r, u"count", 0);
  }
  constexpr int kRounds = 40;
  auto work = [&] {
    auto r = Open();
    for (int i = 0; i < kRounds; ++i) {
      ASSERT_EQ(r->Exclusive([&]() -> long {
        const uint32_t now = Get(*r, u"count").value_or(1000000);
        std::this_thread::yield();
        RegKey key;
        long status = r->CreateKey(std::u16string(kSettingsKeyPath), KEY_WRITE, &key, nullptr);
        std::vector<uint8_t> data(4);
        bytes::PutU32LE(data, 0, now + 1);
        if (status == ERROR_SUCCESS) status = r->SetValue(key, u"count", REG_DWORD, data);
        r->CloseKey(key);
        return status;
      }),
                ERROR_SUCCESS);
    }
  };
  std::thread a(work), b(work);
  a.join();
  b.join();
  auto r = Open();
  EXPECT_EQ(Get(*r, u"count"), 2u * kRounds);
  // A section that fails undoes what it wrote.
  EXPECT_EQ(r->Exclusive([&]() -> long {
    RegKey key;
    r->CreateKey(std::u16string(kSettingsKeyPath), KEY_WRITE, &key, nullptr);
    std::vector<uint8_t> data(4);
    r->SetValue(key, u"count", REG_DWORD, data);
    r->CloseKey(key);
    return ERROR_ACCESS_DENIED;
  }),
            ERROR_ACCESS_DENIED);
  EXPECT_EQ(Get(*r, u"count"), 2u * kRounds);
}

}  // namespace
}  // namespace q63::linux_backend
