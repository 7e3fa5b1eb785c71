// The settings store: HKEY_CURRENT_USER as one SQLite database. Keys and value names
// compare ignoring (ASCII) letter case; values keep their type and bytes. Opening a
// missing key fails, creating a key makes its missing parents, a short buffer gives
// ERROR_MORE_DATA. Every write is one transaction, so several processes may use the
// database at once; names reach SQLite only as bound parameters.
//
// Sharing. Each program opens the database for itself and SQLite keeps their writes
// apart; Exclusive() holds SQLite's write lock over a read-modify-write. Besides, the
// lock file PATH.lock orders what SQLite does not (locks of open file descriptions):
//  - byte 0: every read and write holds it shared; a program that sets a damaged store
//    aside and puts the last good copy in its place holds it alone. Before each read
//    or write a program checks that the file at PATH is the one it has open and, if
//    another program replaced it, opens the new one: every program uses one file.
//  - byte 1: held alone while the last good copy is made, so that copies are made one
//    at a time and the last one made is of the newest store;
//  - byte 2: guards the file's content, two counts: of the writes that changed the
//    store, and of those the last good copy holds. A writer whose write a copy made
//    since already holds makes none (many writers at once make a few copies).
// WAL files are kept when a program closes the database (SQLITE_FCNTL_PERSIST_WAL), so
// that a program still holding a file that was set aside never deletes, by name, the
// WAL or shared-memory file of the one that took its place.
//
// The last good copy (PATH.last-good): after each write that changed something, a copy
// of the whole store, made with the SQLite backup, checked, synced and renamed into
// place. A thread of the registry makes it, so that the writer does not wait for it;
// destruction waits for it. It is made only from a store that holds settings (a value
// under the settings key). Opening and reading write nothing (the copy is made at an
// open only when there is none yet).
//
// Damage, found when the store is opened: a file that fails SQLite's check, and a store
// that is missing, empty or without settings while the last good copy has settings.
// The damaged file is set aside under a name of its own (PATH.damaged-DATE-TIME-PID,
// with -2, -3, ... added when taken) and the last good copy takes its place; the report
// says what was wrong, where the file went, and how old the copy is. Leftovers of
// programs killed while making a copy (PATH.last-good.new-PID) go at the next open.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/platform.h"

struct sqlite3;
struct sqlite3_stmt;

namespace q63::linux_backend {

// The key whose values are the settings (settings::kSettingsKey; the backends know no
// settings layer, and the integration tests check that the two agree).
inline constexpr std::u16string_view kSettingsKeyPath = u"SOFTWARE\\Velmora\\GamingDevice\\Q63";

class SqliteRegistry final : public platform::Registry {
 public:
  // Opens (or creates) the database at `path`; null, with the reason, on failure. A
  // damaged store (see above) is set aside and replaced by the last good copy, or by an
  // empty one; `damage` then says what was wrong and what was done.
  static std::unique_ptr<SqliteRegistry> Open(const std::string& path, std::string* error,
                                              std::string* damage = nullptr);
  static std::string LastGoodCopy(const std::string& path) { return path + ".last-good"; }
  static std::string LockFile(const std::string& path) { return path + ".lock"; }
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
  // One SQLite write transaction (BEGIN IMMEDIATE, waiting up to 5 s for other writers)
  // around `body`; the last good copy is made once, after it.
  long Exclusive(const std::function<long()>& body) override;

  // Deletes a key with everything below it (open handles to it then fail).
  long DeleteKey(const std::u16string& subKey);

  // Waits until the last good copy asked for by the writes so far is made (or failed).
  void WaitForCopy();

 private:
  enum class Attempt { Ok, Damaged, Failed };
  struct Connection;
  static Attempt TryOpen(const std::string& path, std::unique_ptr<Connection>* out,
                         std::string* problem);
  SqliteRegistry(std::string path, int lockFd, std::unique_ptr<Connection> connection);

  // Holds byte 0 of the lock file shared for a read or write (nested holds are one)
  // and follows the store to a file that took its place.
  class StoreHold;
  bool Follow();
  long Transaction(const std::function<long()>& body);
  bool KeyExists(const std::string& path);
  long Upsert(const std::string& path, const std::u16string& name, uint32_t type,
              std::span<const uint8_t> data);

  // The last good copy, made by `copier_`. NoteWrite counts a write that changed the
  // store (in the lock file) and gives its number; a copy is asked for to hold write
  // `write` (0: a copy in any case).
  uint64_t NoteWrite();
  void RequestCopy(uint64_t write);
  void CopyLoop();
  void MakeCopy(uint64_t wanted);

  const std::string path_;
  const int lockFd_;
  std::unique_ptr<Connection> db_;
  std::recursive_mutex mutex_;  // the connection; held through an Exclusive section
  int storeHolds_ = 0;          // nested holds of byte 0
  int depth_ = 0;               // nested Exclusive sections
  std::map<uint32_t, std::string> handles_;  // handle -> folded key path (UTF-8)
  uint32_t nextHandle_ = 0x100;

  std::mutex copyMutex_;
  std::condition_variable copyChanged_;
  bool copyRequested_ = false;
  uint64_t copyWanted_ = 0;
  bool copying_ = false;
  bool copyStop_ = false;
  std::thread copier_;
  std::unique_ptr<Connection> copySource_;  // the copier's own connection
};

}  // namespace q63::linux_backend
