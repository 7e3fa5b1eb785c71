#include "backends/linux/sqlite_registry.h"

#include <sqlite3.h>

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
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
// How long a writer waits for the others, looking again every millisecond (SQLite's own
// time-out looks again after ever longer sleeps, up to 100 ms, which leaves the store
// idle while many writers wait for each other).
constexpr int kBusyTimeoutMs = 5000;

int WaitWhileBusy(void*, int attempts) {
  if (attempts >= kBusyTimeoutMs) return 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return 1;
}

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

// The bytes of the lock file (see the header).
constexpr off_t kStoreByte = 0;
constexpr off_t kCopyByte = 1;
constexpr off_t kCountByte = 2;
// What the lock file holds: two counts of 8 bytes, the writes that changed the store
// so far, and how many of them the last good copy holds.
constexpr off_t kWritesAt = 0;
constexpr off_t kCopiedAt = 8;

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

// A lock on one byte of the lock file, owned by the open file description (so that
// two registries of one process exclude each other as two processes do). A holder is
// waited for up to kBusyTimeoutMs, looking again every millisecond, as for SQLite's
// own locks: a program stopped while it holds one (Ctrl-Z) makes the others fail,
// not hang.
bool LockByte(int fd, short type, off_t byte) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = byte;
  lock.l_len = 1;
  for (int waited = 0;; ++waited) {
    if (fcntl(fd, F_OFD_SETLK, &lock) == 0) return true;
    if (errno != EAGAIN && errno != EACCES && errno != EINTR) return false;
    if (type == F_UNLCK || waited >= kBusyTimeoutMs) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void UnlockByte(int fd, off_t byte) {
  LockByte(fd, F_UNLCK, byte);
}

uint64_t ReadCount(int fd, off_t at) {
  uint8_t b[8] = {};
  if (::pread(fd, b, sizeof b, at) != static_cast<ssize_t>(sizeof b)) return 0;
  uint64_t n = 0;
  for (int i = 7; i >= 0; --i) n = n << 8 | b[i];
  return n;
}

void WriteCount(int fd, off_t at, uint64_t n) {
  uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(n >> (8 * i));
  [[maybe_unused]] ssize_t written = ::pwrite(fd, b, sizeof b, at);
}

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
    if (found.size() > 200) break;
  }
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) found = sqlite3_errmsg(db);
  sqlite3_finalize(statement);
  // One line, and short: the first problems say enough.
  for (size_t at = 0; (at = found.find('\n', at)) != std::string::npos;) found.replace(at, 1, "; ");
  if (found.size() > 200) found = found.substr(0, 200) + "...";
  return found;
}

// Whether the database holds settings: a value under the settings key.
bool HoldsSettings(sqlite3* db) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT 1 FROM registry_values WHERE key = ?1 LIMIT 1", -1,
                         &statement, nullptr) != SQLITE_OK) {
    return false;
  }
  BindText(statement, 1, KeyPath(std::u16string(kSettingsKeyPath)));
  const bool found = sqlite3_step(statement) == SQLITE_ROW;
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

bool SyncFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  return synced;
}

void SyncFolderOf(const std::string& path) {
  const size_t cut = path.find_last_of('/');
  const std::string folder = cut == std::string::npos ? "." : cut == 0 ? "/" : path.substr(0, cut);
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Copies a file whole, syncs it and renames it into place.
bool CopyInto(const std::string& from, const std::string& to) {
  const std::string scratch = to + ".restore-" + std::to_string(getpid());
  {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(scratch, std::ios::binary | std::ios::trunc);
    if (!in || !out) return false;
    out << in.rdbuf();
    if (!out.flush()) {
      std::remove(scratch.c_str());
      return false;
    }
  }
  if (!SyncFile(scratch) || std::rename(scratch.c_str(), to.c_str()) != 0) {
    std::remove(scratch.c_str());
    return false;
  }
  SyncFolderOf(to);
  return true;
}

std::string LocalTime(std::time_t when, const char* format) {
  std::tm parts{};
  localtime_r(&when, &parts);
  char text[48];
  std::strftime(text, sizeof text, format, &parts);
  return text;
}

// "3 minutes", "1 hour", "12 seconds".
std::string Duration(long long seconds) {
  if (seconds < 0) seconds = 0;
  struct {
    long long size;
    const char* unit;
  } const units[] = {{86400, "day"}, {3600, "hour"}, {60, "minute"}, {1, "second"}};
  for (const auto& u : units) {
    if (seconds >= u.size || u.size == 1) {
      const long long n = seconds / u.size;
      return std::to_string(n) + " " + u.unit + (n == 1 ? "" : "s");
    }
  }
  return "0 seconds";
}

// A name for a damaged file that no other has: PATH.damaged-DATE-TIME-PID, then -2, -3...
// (called while holding the store alone, so that nobody takes the name meanwhile).
std::string AsideName(const std::string& path) {
  const std::string base = path + ".damaged-" + LocalTime(std::time(nullptr), "%Y%m%d-%H%M%S") +
                           "-" + std::to_string(getpid());
  std::string name = base;
  for (int n = 2; Exists(name) || Exists(name + "-wal"); ++n) name = base + "-" + std::to_string(n);
  return name;
}

// Scratch files of copies and restores whose program is gone.
void RemoveLeftovers(const std::string& path) {
  const size_t cut = path.find_last_of('/');
  const std::string folder = cut == std::string::npos ? "." : path.substr(0, cut);
  const std::string file = cut == std::string::npos ? path : path.substr(cut + 1);
  DIR* dir = opendir(folder.c_str());
  if (!dir) return;
  const std::string prefixes[] = {file + ".last-good.new-", file + ".restore-"};
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    for (const std::string& prefix : prefixes) {
      if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
      const std::string digits = name.substr(prefix.size());
      if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 9) {
        continue;
      }
      const pid_t pid = static_cast<pid_t>(std::stol(digits));
      if (pid != getpid() && ::kill(pid, 0) != 0 && errno == ESRCH) {
        std::remove((folder + "/" + name).c_str());
      }
    }
  }
  closedir(dir);
}

// A file name as an SQLite URI.
std::string FileUri(const std::string& path) {
  std::string uri = "file:";
  for (unsigned char c : path) {
    if (c == '%' || c == '?' || c == '#' || c < 0x20 || c >= 0x7F) {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", c);
      uri += escaped;
    } else {
      uri += static_cast<char>(c);
    }
  }
  return uri;
}

// The last good copy as found: missing, damaged, without settings, or good.
enum class CopyState { Missing, Damaged, NoSettings, Good };

CopyState InspectCopy(const std::string& copy) {
  if (!Exists(copy)) return CopyState::Missing;
  // The copy is only ever replaced whole (a rename), never changed in place.
  sqlite3* db = nullptr;
  const std::string uri = FileUri(copy) + "?immutable=1";
  if (sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) !=
      SQLITE_OK) {
    sqlite3_close(db);
    return CopyState::Damaged;
  }
  CopyState state = CopyState::Damaged;
  if (CheckDatabase(db) == "ok") state = HoldsSettings(db) ? CopyState::Good : CopyState::NoSettings;
  sqlite3_close(db);
  return state;
}

}  // namespace

// One connection to the database, its statements, and the file it has open.
struct SqliteRegistry::Connection {
  sqlite3* db = nullptr;
  dev_t device = 0;
  ino_t inode = 0;
  sqlite3_stmt* keyExists = nullptr;
  sqlite3_stmt* insertKey = nullptr;
  sqlite3_stmt* selectValue = nullptr;
  sqlite3_stmt* upsertValue = nullptr;
  sqlite3_stmt* deleteKeys = nullptr;
  sqlite3_stmt* deleteValues = nullptr;
  sqlite3_stmt* enumValue = nullptr;
  sqlite3_stmt* deleteValue = nullptr;

  ~Connection() {
    for (sqlite3_stmt* s : {keyExists, insertKey, selectValue, upsertValue, deleteKeys,
                            deleteValues, enumValue, deleteValue}) {
      sqlite3_finalize(s);
    }
    sqlite3_close(db);
  }

  // Opens the file at `path` (creating it when `create`), keeps its WAL files at the
  // close and notes which file it is.
  bool Open(const std::string& path, bool create, std::string* problem, bool* damaged) {
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
    const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
      *problem = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
      *damaged = IsDamage(db ? sqlite3_extended_errcode(db) : rc);
      return false;
    }
    sqlite3_busy_handler(db, WaitWhileBusy, nullptr);
    // The WAL file stays at the close, emptied: a closing program deletes nothing by
    // name, and the next one finds no frames to copy into the database (a reader
    // would otherwise write them again at every close).
    int persist = 1;
    sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    sqlite3_exec(db, "PRAGMA journal_size_limit=0", nullptr, nullptr, nullptr);
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
      device = st.st_dev;
      inode = st.st_ino;
    }
    return true;
  }

  // WAL mode and the tables, when they are not there yet (a store that has them is
  // not written to), and the statements.
  bool Prepare(std::string* error) {
    auto single = [&](const char* sql, std::string* out) {
      sqlite3_stmt* s = nullptr;
      bool ok = sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK &&
                sqlite3_step(s) == SQLITE_ROW;
      if (ok) {
        const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
        *out = t ? t : "";
      }
      sqlite3_finalize(s);
      return ok;
    };
    std::string mode, tables;
    char* message = nullptr;
    auto fail = [&] {
      *error = message ? message : sqlite3_errmsg(db);
      sqlite3_free(message);
      return false;
    };
    if (!single("PRAGMA journal_mode", &mode)) return fail();
    if (mode != "wal" &&
        sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, &message) != SQLITE_OK) {
      return fail();
    }
    if (!single("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN "
                "('registry_keys', 'registry_values')",
                &tables)) {
      return fail();
    }
    if (tables != "2" && sqlite3_exec(db, kSchema, nullptr, nullptr, &message) != SQLITE_OK) {
      return fail();
    }
    struct {
      sqlite3_stmt** statement;
      const char* sql;
    } statements[] = {
        {&keyExists, "SELECT 1 FROM registry_keys WHERE path = ?1"},
        {&insertKey, "INSERT OR IGNORE INTO registry_keys(path, name) VALUES(?1, ?2)"},
        {&selectValue, "SELECT type, data FROM registry_values WHERE key = ?1 AND folded = ?2"},
        {&upsertValue,
         "INSERT INTO registry_values(key, folded, name, type, data) VALUES(?1, ?2, ?3, ?4, ?5) "
         "ON CONFLICT(key, folded) DO UPDATE SET type = excluded.type, data = excluded.data"},
        {&deleteKeys,
         "DELETE FROM registry_keys WHERE path = ?1 OR substr(path, 1, length(?1) + 1) = ?1 || "
         "'\\'"},
        {&deleteValues,
         "DELETE FROM registry_values WHERE key = ?1 OR substr(key, 1, length(?1) + 1) = ?1 || "
         "'\\'"},
        {&enumValue,
         "SELECT name FROM registry_values WHERE key = ?1 ORDER BY rowid LIMIT 1 OFFSET ?2"},
        {&deleteValue, "DELETE FROM registry_values WHERE key = ?1 AND folded = ?2"},
    };
    for (auto& s : statements) {
      if (sqlite3_prepare_v2(db, s.sql, -1, s.statement, nullptr) != SQLITE_OK) {
        *error = sqlite3_errmsg(db);
        return false;
      }
    }
    // A store is read seldom: a few pages of cache keep a resident service's memory low
    // (the default keeps the whole store once it is read; its pages stay in the system's
    // file cache anyway).
    sqlite3_exec(db, "PRAGMA cache_size=16", nullptr, nullptr, nullptr);
    return true;
  }

  // Whether the file at `path` is still the one this connection has open.
  bool IsFileAt(const std::string& path, bool* missing) const {
    struct stat st {};
    *missing = ::stat(path.c_str(), &st) != 0;
    return !*missing && st.st_dev == device && st.st_ino == inode;
  }
};

class SqliteRegistry::StoreHold {
 public:
  explicit StoreHold(SqliteRegistry& r) : r_(r) {
    if (r_.storeHolds_++ == 0) {
      ok_ = LockByte(r_.lockFd_, F_RDLCK, kStoreByte) && r_.Follow();
    }
  }
  ~StoreHold() {
    if (--r_.storeHolds_ == 0) UnlockByte(r_.lockFd_, kStoreByte);
  }
  StoreHold(const StoreHold&) = delete;
  StoreHold& operator=(const StoreHold&) = delete;
  bool ok() const { return ok_; }

 private:
  SqliteRegistry& r_;
  bool ok_ = true;
};

SqliteRegistry::Attempt SqliteRegistry::TryOpen(const std::string& path,
                                                std::unique_ptr<Connection>* out,
                                                std::string* problem) {
  auto connection = std::make_unique<Connection>();
  bool damaged = false;
  if (!connection->Open(path, true, problem, &damaged)) {
    return damaged ? Attempt::Damaged : Attempt::Failed;
  }
  if (!connection->Prepare(problem)) {
    return IsDamage(sqlite3_extended_errcode(connection->db)) ? Attempt::Damaged : Attempt::Failed;
  }
  if (std::string check = CheckDatabase(connection->db); check != "ok") {
    *problem = check;
    return Attempt::Damaged;
  }
  *out = std::move(connection);
  return Attempt::Ok;
}

std::unique_ptr<SqliteRegistry> SqliteRegistry::Open(const std::string& path, std::string* error,
                                                     std::string* damage) {
  const int lockFd = ::open(LockFile(path).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lockFd < 0) {
    *error = "cannot use the settings database " + path + ": cannot open its lock file " +
             LockFile(path) + ": " + std::strerror(errno);
    return nullptr;
  }
  RemoveLeftovers(path);
  const std::string lastGood = LastGoodCopy(path);

  // What the store is: usable (then `connection`), or damaged (then `problem` says how).
  std::unique_ptr<Connection> connection;
  std::string problem;
  auto inspect = [&]() -> Attempt {
    connection.reset();
    struct stat st {};
    const bool missing = ::stat(path.c_str(), &st) != 0;
    if ((missing || st.st_size == 0) && InspectCopy(lastGood) == CopyState::Good) {
      problem = missing ? "is missing" : "is empty (0 bytes)";
      return Attempt::Damaged;
    }
    Attempt attempt = TryOpen(path, &connection, &problem);
    if (attempt == Attempt::Damaged) problem = "is damaged (" + problem + ")";
    if (attempt == Attempt::Ok && !HoldsSettings(connection->db) &&
        InspectCopy(lastGood) == CopyState::Good) {
      connection.reset();
      problem = "holds no settings";
      attempt = Attempt::Damaged;
    }
    return attempt;
  };

  auto held = [&](const std::string& what) {
    *error = "cannot use the settings database " + path + ": " + what + " (" + LockFile(path) +
             " is held by another program for more than " +
             std::to_string(kBusyTimeoutMs / 1000) + " s)";
    UnlockByte(lockFd, kCopyByte);
    UnlockByte(lockFd, kStoreByte);
    ::close(lockFd);
    return nullptr;
  };
  if (!LockByte(lockFd, F_RDLCK, kStoreByte)) return held("it is being repaired");
  Attempt attempt = inspect();
  if (attempt == Attempt::Damaged) {
    // Only one program repairs, while no other reads or writes; one that came first
    // may have repaired it already.
    UnlockByte(lockFd, kStoreByte);
    if (!LockByte(lockFd, F_WRLCK, kStoreByte) || !LockByte(lockFd, F_WRLCK, kCopyByte)) {
      return held("it " + problem + " and cannot be repaired now");
    }
    attempt = inspect();
  }
  if (attempt == Attempt::Damaged) {
    std::string report = "the settings database " + path + " " + problem;
    struct stat found {};
    if (::stat(path.c_str(), &found) == 0 && found.st_size == 0) {
      std::remove(path.c_str());  // nothing in it to keep
      std::remove((path + "-wal").c_str());
    } else if (Exists(path)) {
      const std::string aside = AsideName(path);
      if (std::rename(path.c_str(), aside.c_str()) != 0) {
        *error = report + " and cannot be moved aside: " + std::strerror(errno);
        ::close(lockFd);
        return nullptr;
      }
      // Its WAL goes with it when it holds something.
      struct stat wal {};
      if (::stat((path + "-wal").c_str(), &wal) == 0 && wal.st_size > 0) {
        std::rename((path + "-wal").c_str(), (aside + "-wal").c_str());
      } else {
        std::remove((path + "-wal").c_str());
      }
      report += "; it was moved to " + aside;
    } else {
      std::remove((path + "-wal").c_str());
    }
    std::remove((path + "-shm").c_str());
    struct stat copied {};
    const CopyState copy = InspectCopy(lastGood);
    std::string copyProblem;
    if (copy == CopyState::Good && ::stat(lastGood.c_str(), &copied) == 0 &&
        CopyInto(lastGood, path) && TryOpen(path, &connection, &copyProblem) == Attempt::Ok) {
      const std::time_t saved = copied.st_mtim.tv_sec;
      report += "; the last good copy (" + lastGood + ", saved " +
                LocalTime(saved, "%Y-%m-%d %H:%M:%S") + ", " +
                Duration(static_cast<long long>(std::time(nullptr) - saved)) +
                " ago) is used in its place";
      attempt = Attempt::Ok;
    } else {
      for (const char* suffix : {"", "-wal", "-shm"}) std::remove((path + suffix).c_str());
      attempt = TryOpen(path, &connection, &problem);
      report += copy == CopyState::Missing      ? "; there is no good copy, so"
                : copy == CopyState::NoSettings ? "; the last good copy holds no settings, so"
                                                : "; the last good copy is damaged too, so";
      report += " the settings start again from the defaults";
    }
    if (damage) *damage = report;
  }
  UnlockByte(lockFd, kCopyByte);
  UnlockByte(lockFd, kStoreByte);
  if (attempt != Attempt::Ok || !connection) {
    *error = "cannot use the settings database " + path + ": " + problem;
    ::close(lockFd);
    return nullptr;
  }
  const bool firstCopy = !Exists(lastGood) && HoldsSettings(connection->db);
  std::unique_ptr<SqliteRegistry> registry(new SqliteRegistry(path, lockFd, std::move(connection)));
  // A store that checks out and has no copy yet gets one; otherwise opening writes nothing.
  if (firstCopy) registry->RequestCopy(0);
  return registry;
}

SqliteRegistry::SqliteRegistry(std::string path, int lockFd, std::unique_ptr<Connection> connection)
    : path_(std::move(path)), lockFd_(lockFd), db_(std::move(connection)) {}

SqliteRegistry::~SqliteRegistry() {
  {
    std::lock_guard lock(copyMutex_);
    copyStop_ = true;
  }
  copyChanged_.notify_all();
  if (copier_.joinable()) copier_.join();
  copySource_.reset();
  db_.reset();
  ::close(lockFd_);
}

bool SqliteRegistry::Follow() {
  bool missing = false;
  if (db_->IsFileAt(path_, &missing)) return true;
  // Another program set this file aside (or it was deleted): the store is the file at
  // the path now.
  if (missing) return false;
  auto connection = std::make_unique<Connection>();
  std::string problem;
  bool damaged = false;
  if (!connection->Open(path_, false, &problem, &damaged) || !connection->Prepare(&problem)) {
    return false;
  }
  db_ = std::move(connection);
  return true;
}

bool SqliteRegistry::KeyExists(const std::string& path) {
  if (path.empty()) return true;  // HKEY_CURRENT_USER itself
  Reset reset(db_->keyExists);
  BindText(db_->keyExists, 1, path);
  return sqlite3_step(db_->keyExists) == SQLITE_ROW;
}

long SqliteRegistry::Transaction(const std::function<long()>& body) {
  sqlite3* db = db_->db;
  if (depth_ > 0) {
    // Inside an Exclusive section: a part of its transaction, undone alone on failure.
    if (sqlite3_exec(db, "SAVEPOINT change", nullptr, nullptr, nullptr) != SQLITE_OK) {
      return kStoreFailure;
    }
    const long status = body();
    if (status != ERROR_SUCCESS) sqlite3_exec(db, "ROLLBACK TO change", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "RELEASE change", nullptr, nullptr, nullptr);
    return status;
  }
  if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return kStoreFailure;
  }
  const int before = sqlite3_total_changes(db);
  long status = body();
  if (status == ERROR_SUCCESS) {
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK) {
      if (sqlite3_total_changes(db) != before) RequestCopy(NoteWrite());
      return status;
    }
    status = kStoreFailure;
  }
  sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  return status;
}

long SqliteRegistry::Exclusive(const std::function<long()>& body) {
  std::lock_guard lock(mutex_);
  StoreHold hold(*this);
  if (!hold.ok()) return kStoreFailure;
  if (depth_ > 0) {
    ++depth_;
    const long status = body();
    --depth_;
    return status;
  }
  sqlite3* db = db_->db;
  if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return kStoreFailure;
  }
  const int before = sqlite3_total_changes(db);
  ++depth_;
  long status = body();
  --depth_;
  if (status == ERROR_SUCCESS) {
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK) {
      if (sqlite3_total_changes(db) != before) RequestCopy(NoteWrite());
      return status;
    }
    status = kStoreFailure;
  }
  sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  return status;
}

long SqliteRegistry::OpenKey(const std::u16string& subKey, uint32_t, RegKey* key) {
  std::lock_guard lock(mutex_);
  *key = RegKey{};
  StoreHold hold(*this);
  if (!hold.ok()) return kStoreFailure;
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
  StoreHold hold(*this);
  if (!hold.ok()) return kStoreFailure;
  std::u16string trimmed = subKey;
  while (!trimmed.empty() && trimmed.back() == u'\\') trimmed.pop_back();
  const std::string path = KeyPath(trimmed);
  // An existing key is opened without a write.
  bool made = false;
  if (!KeyExists(path)) {
    long status = Transaction([&]() -> long {
      // Every parent exists once the key does.
      for (size_t pos = 0;;) {
        size_t next = trimmed.find(u'\\', pos);
        const std::u16string part = trimmed.substr(0, next);
        if (!part.empty()) {
          Reset reset(db_->insertKey);
          BindText(db_->insertKey, 1, Folded(part));
          BindText(db_->insertKey, 2, text::ToUtf8(part));
          if (sqlite3_step(db_->insertKey) != SQLITE_DONE) return kStoreFailure;
          made = made || sqlite3_changes(db_->db) > 0;
        }
        if (next == std::u16string::npos) break;
        pos = next + 1;
      }
      return ERROR_SUCCESS;
    });
    if (status != ERROR_SUCCESS) return status;
  }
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
  StoreHold hold(*this);
  if (!hold.ok()) return kStoreFailure;
  sqlite3_stmt* select = db_->selectValue;
  Reset reset(select);
  BindText(select, 1, it->second);
  BindText(select, 2, Folded(name));
  int rc = sqlite3_step(select);
  if (rc == SQLITE_DONE) return KeyExists(it->second) ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED;
  if (rc != SQLITE_ROW) return kStoreFailure;
  const auto* stored = static_cast<const uint8_t*>(sqlite3_column_blob(select, 1));
  const size_t length = static_cast<size_t>(sqlite3_column_bytes(select, 1));
  if (type) *type = static_cast<uint32_t>(sqlite3_column_int64(select, 0));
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
  sqlite3_stmt* upsert = db_->upsertValue;
  Reset reset(upsert);
  BindText(upsert, 1, path);
  BindText(upsert, 2, Folded(name));
  BindText(upsert, 3, text::ToUtf8(name));
  sqlite3_bind_int64(upsert, 4, type);
  if (data.empty()) {
    sqlite3_bind_zeroblob(upsert, 5, 0);
  } else {
    sqlite3_bind_blob(upsert, 5, data.data(), static_cast<int>(data.size()), SQLITE_TRANSIENT);
  }
  return sqlite3_step(upsert) == SQLITE_DONE ? ERROR_SUCCESS : kStoreFailure;
}

long SqliteRegistry::SetValue(RegKey key, const std::u16string& name, uint32_t type,
                              std::span<const uint8_t> data) {
  std::lock_guard lock(mutex_);
  auto it = handles_.find(key.value);
  if (it == handles_.end()) return ERROR_INVALID_HANDLE;
  if (data.size() > 0x7FFFFFFF) return ERROR_INVALID_PARAMETER;
  StoreHold hold(*this);
  if (!hold.ok()) return kStoreFailure;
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
  StoreHold hold(*this);
  if (!hold.ok()) return kStoreFailure;
  sqlite3_stmt* enumerate = db_->enumValue;
  Reset reset(enumerate);
  BindText(enumerate, 1, it->second);
  sqlite3_bind_int64(enumerate, 2, index);
  int rc = sqlite3_step(enumerate);
  if (rc == SQLITE_DONE) return KeyExists(it->second) ? ERROR_NO_MORE_ITEMS : ERROR_KEY_DELETED;
  if (rc != SQLITE_ROW) return kStoreFailure;
  const auto* stored = reinterpret_cast<const char*>(sqlite3_column_text(enumerate, 0));
  *name = text::FromUtf8(stored ? stored : "");
  return ERROR_SUCCESS;
}

long SqliteRegistry::SetValues(RegKey key, std::span<const ValueChange> changes) {
  std::lock_guard lock(mutex_);
  auto it = handles_.find(key.value);
  if (it == handles_.end()) return ERROR_INVALID_HANDLE;
  StoreHold hold(*this);
  if (!hold.ok()) return kStoreFailure;
  const std::string path = it->second;
  return Transaction([&]() -> long {
    if (!KeyExists(path)) return ERROR_KEY_DELETED;
    for (const ValueChange& c : changes) {
      if (c.remove) {
        Reset reset(db_->deleteValue);
        BindText(db_->deleteValue, 1, path);
        BindText(db_->deleteValue, 2, Folded(c.name));
        if (sqlite3_step(db_->deleteValue) != SQLITE_DONE) return kStoreFailure;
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
  StoreHold hold(*this);
  if (!hold.ok()) return kStoreFailure;
  return Transaction([&]() -> long {
    if (!KeyExists(path)) return ERROR_FILE_NOT_FOUND;
    for (sqlite3_stmt* s : {db_->deleteValues, db_->deleteKeys}) {
      Reset reset(s);
      BindText(s, 1, path);
      if (sqlite3_step(s) != SQLITE_DONE) return kStoreFailure;
    }
    return ERROR_SUCCESS;
  });
}

// ---------------------------------------------------------------- the last good copy

uint64_t SqliteRegistry::NoteWrite() {
  // Counted after the commit: a copy that reads the count before it starts holds every
  // write counted so far.
  if (!LockByte(lockFd_, F_WRLCK, kCountByte)) return 0;
  const uint64_t writes = ReadCount(lockFd_, kWritesAt) + 1;
  WriteCount(lockFd_, kWritesAt, writes);
  UnlockByte(lockFd_, kCountByte);
  return writes;
}

void SqliteRegistry::RequestCopy(uint64_t write) {
  std::lock_guard lock(copyMutex_);
  copyRequested_ = true;
  copyWanted_ = write == 0 ? UINT64_MAX : std::max(copyWanted_, write);
  if (!copier_.joinable()) copier_ = std::thread([this] { CopyLoop(); });
  copyChanged_.notify_all();
}

void SqliteRegistry::WaitForCopy() {
  std::unique_lock lock(copyMutex_);
  copyChanged_.wait(lock, [&] { return !copyRequested_ && !copying_; });
}

void SqliteRegistry::CopyLoop() {
  // Signals go to the threads that ask for them, never here.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  std::unique_lock lock(copyMutex_);
  for (;;) {
    copyChanged_.wait(lock, [&] { return copyRequested_ || copyStop_; });
    if (!copyRequested_) return;  // stopping, with nothing left to copy
    // Requests made while a copy is made ask for one more: it may miss their write.
    copyRequested_ = false;
    const uint64_t wanted = copyWanted_;
    copyWanted_ = 0;
    copying_ = true;
    lock.unlock();
    MakeCopy(wanted);
    // The copier's connection, and the pages it read, go back between copies (writes
    // are rare; a resident service idles): its memory is returned to the system.
    copySource_.reset();
    malloc_trim(0);
    lock.lock();
    copying_ = false;
    copyChanged_.notify_all();
  }
}

void SqliteRegistry::MakeCopy(uint64_t wanted) {
  if (!LockByte(lockFd_, F_WRLCK, kCopyByte)) return;
  struct Unlock {
    int fd;
    ~Unlock() { UnlockByte(fd, kCopyByte); }
  } unlock{lockFd_};
  // A copy another program made since holds the write (under load most writers find
  // their write copied already); the count of writes it will hold is read first.
  LockByte(lockFd_, F_RDLCK, kCountByte);
  const uint64_t copied = ReadCount(lockFd_, kCopiedAt);
  const uint64_t writes = ReadCount(lockFd_, kWritesAt);
  UnlockByte(lockFd_, kCountByte);
  if (wanted != UINT64_MAX && copied >= wanted && Exists(LastGoodCopy(path_))) return;
  bool missing = false;
  if (!copySource_ || !copySource_->IsFileAt(path_, &missing)) {
    copySource_.reset();
    auto source = std::make_unique<Connection>();
    std::string problem;
    bool damaged = false;
    if (!source->Open(path_, false, &problem, &damaged)) return;
    copySource_ = std::move(source);
  }
  // Never a copy of a store without settings.
  if (!HoldsSettings(copySource_->db)) return;
  const std::string target = LastGoodCopy(path_);
  const std::string scratch = target + ".new-" + std::to_string(getpid());
  std::remove(scratch.c_str());
  sqlite3* copy = nullptr;
  bool made = false;
  if (sqlite3_open_v2(scratch.c_str(), &copy, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                      nullptr) == SQLITE_OK &&
      sqlite3_exec(copy, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF", nullptr, nullptr,
                   nullptr) == SQLITE_OK) {
    int rc = SQLITE_ERROR;
    if (sqlite3_backup* backup = sqlite3_backup_init(copy, "main", copySource_->db, "main")) {
      // The source's writers may hold it for a moment.
      for (int attempt = 0; attempt < 200; ++attempt) {
        rc = sqlite3_backup_step(backup, -1);
        if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      sqlite3_backup_finish(backup);
    }
    // A copy in rollback mode can be read without WAL files beside it; and it is
    // checked before it takes the place of the last one.
    made = rc == SQLITE_DONE &&
           sqlite3_exec(copy, "PRAGMA journal_mode=DELETE", nullptr, nullptr, nullptr) ==
               SQLITE_OK &&
           CheckDatabase(copy) == "ok" && HoldsSettings(copy);
  }
  sqlite3_close(copy);
  if (made && SyncFile(scratch) && std::rename(scratch.c_str(), target.c_str()) == 0) {
    SyncFolderOf(target);
    LockByte(lockFd_, F_WRLCK, kCountByte);
    if (ReadCount(lockFd_, kCopiedAt) < writes) WriteCount(lockFd_, kCopiedAt, writes);
    UnlockByte(lockFd_, kCountByte);
    return;
  }
  std::remove(scratch.c_str());
  std::remove((scratch + "-journal").c_str());
}

}  // namespace q63::linux_backend
