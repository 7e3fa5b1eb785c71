// The SQLite settings store: key semantics, typed values and their sizes, sharing the
// database between handles, names that look like SQL, and a damaged database file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <array>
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

}  // namespace
}  // namespace q63::linux_backend
