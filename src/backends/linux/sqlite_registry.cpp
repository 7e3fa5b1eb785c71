#include "backends/linux/sqlite_registry.h"

#include <sqlite3.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>

#include "platform/text.h"

namespace q63::linux_backend {

using namespace q63::platform;

namespace {

inline constexpr long ERROR_KEY_DELETED = 1018;
// A failure of the database itself (locked for too long, disk full, damaged).
inline constexpr long kStoreFailure = ERROR_GEN_FAILURE;

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS registry_keys("
    "  path TEXT PRIMARY KEY,"  // folded full path, components joined by '\'
    "  name TEXT NOT NULL);"    // the path as first created
    "CREATE TABLE IF NOT EXISTS registry_values("
    "  key TEXT NOT NULL,"     // folded path of the key
    "  folded TEXT NOT NULL,"  // folded value name
    "  name TEXT NOT NULL,"    // the value name as first written
    "  type INTEGER NOT NULL,"
    "  data BLOB NOT NULL,"
    "  PRIMARY KEY(key, folded));";

std::string Folded(const std::u16string& text) {
  std::u16string f = text;
  for (auto& c : f) c = text::FoldAscii(c);
  return text::ToUtf8(f);
}

std::string KeyPath(const std::u16string& subKey) {
  std::u16string trimmed = subKey;
  while (!trimmed.empty() && trimmed.back() == u'\\') trimmed.pop_back();
  return Folded(trimmed);
}

void BindText(sqlite3_stmt* statement, int index, const std::string& text) {
  sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

// Resets a statement when the scope ends, so that no read stays open.
class Reset {
 public:
  explicit Reset(sqlite3_stmt* statement) : statement_(statement) {}
  ~Reset() {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
  }
  Reset(const Reset&) = delete;
  Reset& operator=(const Reset&) = delete;

 private:
  sqlite3_stmt* statement_;
};

}  // namespace

namespace {

// What the database's own check finds: "ok", or the problems it lists.
std::string CheckDatabase(sqlite3* db) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &statement, nullptr) != SQLITE_OK) {
    return sqlite3_errmsg(db);
  }
  std::string found;
  int rc;
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    const auto* line = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    if (!found.empty()) found += "; ";
    found += line ? line : "?";
    if (found.size() > 300) break;
  }
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) found = sqlite3_errmsg(db);
  sqlite3_finalize(statement);
  return found;
}

bool IsDamage(int rc) {
  rc &= 0xFF;
  return rc == SQLITE_CORRUPT || rc == SQLITE_NOTADB;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool CopyWhole(const std::string& from, const std::string& to) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  if (!in || !out) return false;
  out << in.rdbuf();
  return static_cast<bool>(out.flush());
}

std::string Timestamp() {
  std::time_t now = std::time(nullptr);
  std::tm parts{};
  localtime_r(&now, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &parts);
  return text;
}

}  // namespace

SqliteRegistry::Attempt SqliteRegistry::TryOpen(const std::string& path,
                                                std::unique_ptr<SqliteRegistry>* out,
                                                std::string* problem) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(
      path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    *problem = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    const bool damaged = IsDamage(db ? sqlite3_extended_errcode(db) : rc);
    sqlite3_close(db);
    return damaged ? Attempt::Damaged : Attempt::Failed;
  }
  std::unique_ptr<SqliteRegistry> registry(new SqliteRegistry(db));
  if (!registry->Prepare(problem)) {
    return IsDamage(sqlite3_extended_errcode(db)) ? Attempt::Damaged : Attempt::Failed;
  }
  if (std::string check = CheckDatabase(db); check != "ok") {
    *problem = check;
    return Attempt::Damaged;
  }
  *out = std::move(registry);
  return Attempt::Ok;
}

void SqliteRegistry::KeepCopy(const std::string& copyPath) {
  std::lock_guard lock(mutex_);
  const std::string scratch = copyPath + ".new-" + std::to_string(getpid());
  sqlite3* copy = nullptr;
  if (sqlite3_open_v2(scratch.c_str(), &copy, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                      nullptr) == SQLITE_OK) {
    if (sqlite3_backup* backup = sqlite3_backup_init(copy, "main", db_, "main")) {
      const int rc = sqlite3_backup_step(backup, -1);
      sqlite3_backup_finish(backup);
      sqlite3_close(copy);
      copy = nullptr;
      if (rc == SQLITE_DONE && std::rename(scratch.c_str(), copyPath.c_str()) == 0) return;
    }
  }
  sqlite3_close(copy);
  std::remove(scratch.c_str());
}

std::unique_ptr<SqliteRegistry> SqliteRegistry::Open(const std::string& path, std::string* error,
                                                     std::string* damage) {
  std::unique_ptr<SqliteRegistry> registry;
  std::string problem;
  Attempt attempt = TryOpen(path, &registry, &problem);
  if (attempt == Attempt::Damaged) {
    // Set the damaged file aside (with its write-ahead log) and go on with the last
    // good copy, or with an empty store that the service fills with its defaults.
    const std::string aside = path + ".damaged-" + Timestamp();
    std::string report = "the settings database " + path + " is damaged (" + problem + ")";
    if (std::rename(path.c_str(), aside.c_str()) != 0) {
      *error = report + " and cannot be moved aside: " + std::strerror(errno);
      return nullptr;
    }
    std::rename((path + "-wal").c_str(), (aside + "-wal").c_str());
    std::remove((path + "-shm").c_str());
    report += "; it was moved to " + aside;
    const std::string lastGood = LastGoodCopy(path);
    std::string copyProblem;
    if (Exists(lastGood) && CopyWhole(lastGood, path) &&
        TryOpen(path, &registry, &copyProblem) == Attempt::Ok) {
      report += " and the last good copy (" + lastGood + ") is used in its place";
    } else {
      std::remove(path.c_str());
      std::remove((path + "-wal").c_str());
      std::remove((path + "-shm").c_str());
      attempt = TryOpen(path, &registry, &problem);
      report += Exists(lastGood) ? "; the last good copy is damaged too, so"
                                 : "; there is no "
                                   "good copy, so";
      report += " the settings start again from the defaults";
    }
    if (damage) *damage = report;
    if (!registry) attempt = Attempt::Failed;
  }
  if (!registry) {
    *error = "cannot use the settings database " + path + ": " + problem;
    return nullptr;
  }
  registry->KeepCopy(LastGoodCopy(path));
  return registry;
}

SqliteRegistry::SqliteRegistry(sqlite3* db) : db_(db) {}

SqliteRegistry::~SqliteRegistry() {
  for (sqlite3_stmt* s : {keyExists_, insertKey_, selectValue_, upsertValue_, deleteKeys_,
                          deleteValues_, enumValue_, deleteValue_}) {
    sqlite3_finalize(s);
  }
  sqlite3_close(db_);
}

bool SqliteRegistry::Prepare(std::string* error) {
  // Other processes may hold the database for a moment; wait for them.
  sqlite3_busy_timeout(db_, 5000);
  char* message = nullptr;
  if (sqlite3_exec(db_, "PRAGMA journal_mode=WAL", nullptr, nullptr, &message) != SQLITE_OK ||
      sqlite3_exec(db_, kSchema, nullptr, nullptr, &message) != SQLITE_OK) {
    *error = message ? message : sqlite3_errmsg(db_);
    sqlite3_free(message);
    return false;
  }
  struct {
    sqlite3_stmt** statement;
    const char* sql;
  } statements[] = {
      {&keyExists_, "SELECT 1 FROM registry_keys WHERE path = ?1"},
      {&insertKey_, "INSERT OR IGNORE INTO registry_keys(path, name) VALUES(?1, ?2)"},
      {&selectValue_, "SELECT type, data FROM registry_values WHERE key = ?1 AND folded = ?2"},
      {&upsertValue_,
       "INSERT INTO registry_values(key, folded, name, type, data) VALUES(?1, ?2, ?3, ?4, ?5) "
       "ON CONFLICT(key, folded) DO UPDATE SET type = excluded.type, data = excluded.data"},
      {&deleteKeys_,
       "DELETE FROM registry_keys WHERE path = ?1 OR substr(path, 1, length(?1) + 1) = ?1 || '\\'"},
      {&deleteValues_,
       "DELETE FROM registry_values WHERE key = ?1 OR substr(key, 1, length(?1) + 1) = ?1 || '\\'"},
      {&enumValue_,
       "SELECT name FROM registry_values WHERE key = ?1 ORDER BY rowid LIMIT 1 OFFSET ?2"},
      {&deleteValue_, "DELETE FROM registry_values WHERE key = ?1 AND folded = ?2"},
  };
  for (auto& s : statements) {
    if (sqlite3_prepare_v2(db_, s.sql, -1, s.statement, nullptr) != SQLITE_OK) {
      *error = sqlite3_errmsg(db_);
      return false;
    }
  }
  return true;
}

bool SqliteRegistry::KeyExists(const std::string& path) {
  if (path.empty()) return true;  // HKEY_CURRENT_USER itself
  Reset reset(keyExists_);
  BindText(keyExists_, 1, path);
  return sqlite3_step(keyExists_) == SQLITE_ROW;
}

long SqliteRegistry::Transaction(const std::function<long()>& body) {
  if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return kStoreFailure;
  }
  long status = body();
  if (status == ERROR_SUCCESS) {
    if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK) return status;
    status = kStoreFailure;
  }
  sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  return status;
}

long SqliteRegistry::OpenKey(const std::u16string& subKey, uint32_t, RegKey* key) {
  std::lock_guard lock(mutex_);
  *key = RegKey{};
  const std::string path = KeyPath(subKey);
  if (!KeyExists(path)) return ERROR_FILE_NOT_FOUND;
  uint32_t h = nextHandle_++;
  handles_[h] = path;
  *key = RegKey{h};
  return ERROR_SUCCESS;
}

long SqliteRegistry::CreateKey(const std::u16string& subKey, uint32_t, RegKey* key, bool* created) {
  std::lock_guard lock(mutex_);
  *key = RegKey{};
  std::u16string trimmed = subKey;
  while (!trimmed.empty() && trimmed.back() == u'\\') trimmed.pop_back();
  const std::string path = KeyPath(trimmed);
  bool made = false;
  long status = Transaction([&]() -> long {
    // Every parent exists once the key does.
    for (size_t pos = 0;;) {
      size_t next = trimmed.find(u'\\', pos);
      const std::u16string part = trimmed.substr(0, next);
      if (!part.empty()) {
        Reset reset(insertKey_);
        BindText(insertKey_, 1, Folded(part));
        BindText(insertKey_, 2, text::ToUtf8(part));
        if (sqlite3_step(insertKey_) != SQLITE_DONE) return kStoreFailure;
        made = made || sqlite3_changes(db_) > 0;
      }
      if (next == std::u16string::npos) break;
      pos = next + 1;
    }
    return ERROR_SUCCESS;
  });
  if (status != ERROR_SUCCESS) return status;
  if (created) *created = made;
  uint32_t h = nextHandle_++;
  handles_[h] = path;
  *key = RegKey{h};
  return ERROR_SUCCESS;
}

long SqliteRegistry::QueryValue(RegKey key, const std::u16string& name, uint32_t* type,
                                std::span<uint8_t> data, uint32_t* size) {
  std::lock_guard lock(mutex_);
  auto it = handles_.find(key.value);
  if (it == handles_.end()) return ERROR_INVALID_HANDLE;
  Reset reset(selectValue_);
  BindText(selectValue_, 1, it->second);
  BindText(selectValue_, 2, Folded(name));
  int rc = sqlite3_step(selectValue_);
  if (rc == SQLITE_DONE) return KeyExists(it->second) ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED;
  if (rc != SQLITE_ROW) return kStoreFailure;
  const auto* stored = static_cast<const uint8_t*>(sqlite3_column_blob(selectValue_, 1));
  const size_t length = static_cast<size_t>(sqlite3_column_bytes(selectValue_, 1));
  if (type) *type = static_cast<uint32_t>(sqlite3_column_int64(selectValue_, 0));
  uint32_t capacity = size ? *size : 0;
  if (capacity > data.size()) capacity = static_cast<uint32_t>(data.size());
  if (size) *size = static_cast<uint32_t>(length);
  if (data.empty() && size) return ERROR_SUCCESS;  // a size query
  if (length > capacity) return ERROR_MORE_DATA;
  if (length > 0) std::copy(stored, stored + length, data.begin());
  return ERROR_SUCCESS;
}

long SqliteRegistry::Upsert(const std::string& path, const std::u16string& name, uint32_t type,
                            std::span<const uint8_t> data) {
  if (data.size() > 0x7FFFFFFF) return ERROR_INVALID_PARAMETER;
  Reset reset(upsertValue_);
  BindText(upsertValue_, 1, path);
  BindText(upsertValue_, 2, Folded(name));
  BindText(upsertValue_, 3, text::ToUtf8(name));
  sqlite3_bind_int64(upsertValue_, 4, type);
  if (data.empty()) {
    sqlite3_bind_zeroblob(upsertValue_, 5, 0);
  } else {
    sqlite3_bind_blob(upsertValue_, 5, data.data(), static_cast<int>(data.size()),
                      SQLITE_TRANSIENT);
  }
  return sqlite3_step(upsertValue_) == SQLITE_DONE ? ERROR_SUCCESS : kStoreFailure;
}

long SqliteRegistry::SetValue(RegKey key, const std::u16string& name, uint32_t type,
                              std::span<const uint8_t> data) {
  std::lock_guard lock(mutex_);
  auto it = handles_.find(key.value);
  if (it == handles_.end()) return ERROR_INVALID_HANDLE;
  if (data.size() > 0x7FFFFFFF) return ERROR_INVALID_PARAMETER;
  const std::string path = it->second;
  return Transaction([&]() -> long {
    if (!KeyExists(path)) return ERROR_KEY_DELETED;
    return Upsert(path, name, type, data);
  });
}

long SqliteRegistry::EnumValue(RegKey key, uint32_t index, std::u16string* name) {
  std::lock_guard lock(mutex_);
  auto it = handles_.find(key.value);
  if (it == handles_.end()) return ERROR_INVALID_HANDLE;
  Reset reset(enumValue_);
  BindText(enumValue_, 1, it->second);
  sqlite3_bind_int64(enumValue_, 2, index);
  int rc = sqlite3_step(enumValue_);
  if (rc == SQLITE_DONE) return KeyExists(it->second) ? ERROR_NO_MORE_ITEMS : ERROR_KEY_DELETED;
  if (rc != SQLITE_ROW) return kStoreFailure;
  const auto* stored = reinterpret_cast<const char*>(sqlite3_column_text(enumValue_, 0));
  *name = text::FromUtf8(stored ? stored : "");
  return ERROR_SUCCESS;
}

long SqliteRegistry::SetValues(RegKey key, std::span<const ValueChange> changes) {
  std::lock_guard lock(mutex_);
  auto it = handles_.find(key.value);
  if (it == handles_.end()) return ERROR_INVALID_HANDLE;
  const std::string path = it->second;
  return Transaction([&]() -> long {
    if (!KeyExists(path)) return ERROR_KEY_DELETED;
    for (const ValueChange& c : changes) {
      if (c.remove) {
        Reset reset(deleteValue_);
        BindText(deleteValue_, 1, path);
        BindText(deleteValue_, 2, Folded(c.name));
        if (sqlite3_step(deleteValue_) != SQLITE_DONE) return kStoreFailure;
      } else if (long status = Upsert(path, c.name, c.type, c.data); status != ERROR_SUCCESS) {
        return status;
      }
    }
    return ERROR_SUCCESS;
  });
}

long SqliteRegistry::CloseKey(RegKey key) {
  std::lock_guard lock(mutex_);
  return handles_.erase(key.value) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

long SqliteRegistry::DeleteKey(const std::u16string& subKey) {
  std::lock_guard lock(mutex_);
  const std::string path = KeyPath(subKey);
  if (path.empty()) return ERROR_ACCESS_DENIED;
  return Transaction([&]() -> long {
    if (!KeyExists(path)) return ERROR_FILE_NOT_FOUND;
    for (sqlite3_stmt* s : {deleteValues_, deleteKeys_}) {
      Reset reset(s);
      BindText(s, 1, path);
      if (sqlite3_step(s) != SQLITE_DONE) return kStoreFailure;
    }
    return ERROR_SUCCESS;
  });
}

}  // namespace q63::linux_backend
