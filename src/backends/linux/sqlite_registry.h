// The settings store: HKEY_CURRENT_USER as one SQLite database. Keys and value names
// compare ignoring (ASCII) letter case; values keep their type and bytes. Opening a
// missing key fails, creating a key makes its missing parents, a short buffer gives
// ERROR_MORE_DATA. Every write is one transaction, so several processes may use the
// database at once; names reach SQLite only as bound parameters.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/platform.h"

struct sqlite3;
struct sqlite3_stmt;

namespace q63::linux_backend {

class SqliteRegistry final : public platform::Registry {
 public:
  // Opens (or creates) the database at `path`; null, with the reason, on failure. A
  // database that is damaged is moved aside and replaced by the last good copy, or by
  // an empty one; `damage` then says what was wrong and what was done. A database
  // that checks out is copied to LastGoodCopy(path).
  static std::unique_ptr<SqliteRegistry> Open(const std::string& path, std::string* error,
                                              std::string* damage = nullptr);
  static std::string LastGoodCopy(const std::string& path) { return path + ".last-good"; }
  ~SqliteRegistry() override;
  SqliteRegistry(const SqliteRegistry&) = delete;
  SqliteRegistry& operator=(const SqliteRegistry&) = delete;

  long OpenKey(const std::u16string& subKey, uint32_t access, platform::RegKey* key) override;
  long CreateKey(const std::u16string& subKey, uint32_t access, platform::RegKey* key,
                 bool* created) override;
  long QueryValue(platform::RegKey key, const std::u16string& name, uint32_t* type,
                  std::span<uint8_t> data, uint32_t* size) override;
  long SetValue(platform::RegKey key, const std::u16string& name, uint32_t type,
                std::span<const uint8_t> data) override;
  long CloseKey(platform::RegKey key) override;
  long EnumValue(platform::RegKey key, uint32_t index, std::u16string* name) override;
  // Every change in one transaction.
  long SetValues(platform::RegKey key, std::span<const ValueChange> changes) override;

  // Deletes a key with everything below it (open handles to it then fail).
  long DeleteKey(const std::u16string& subKey);

 private:
  enum class Attempt { Ok, Damaged, Failed };
  static Attempt TryOpen(const std::string& path, std::unique_ptr<SqliteRegistry>* out,
                         std::string* problem);
  // Writes a consistent copy of the whole database to `copyPath`.
  void KeepCopy(const std::string& copyPath);
  explicit SqliteRegistry(sqlite3* db);
  bool Prepare(std::string* error);
  bool KeyExists(const std::string& path);
  long Upsert(const std::string& path, const std::u16string& name, uint32_t type,
              std::span<const uint8_t> data);
  long Transaction(const std::function<long()>& body);

  sqlite3* db_;
  std::mutex mutex_;
  sqlite3_stmt* keyExists_ = nullptr;
  sqlite3_stmt* insertKey_ = nullptr;
  sqlite3_stmt* selectValue_ = nullptr;
  sqlite3_stmt* upsertValue_ = nullptr;
  sqlite3_stmt* deleteKeys_ = nullptr;
  sqlite3_stmt* deleteValues_ = nullptr;
  sqlite3_stmt* enumValue_ = nullptr;
  sqlite3_stmt* deleteValue_ = nullptr;
  std::map<uint32_t, std::string> handles_;  // handle -> folded key path (UTF-8)
  uint32_t nextHandle_ = 0x100;
};

}  // namespace q63::linux_backend
