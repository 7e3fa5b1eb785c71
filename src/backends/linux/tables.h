// The two small tables the processes of one user share through the runtime folder:
// the windows of the message bus (so that FindWindow works across processes) and the
// registered window messages (so that a name gives the same number everywhere).
// Each is a text file replaced whole (write, then rename) while its lock file is
// held, so a reader always sees a complete table.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace q63::linux_backend {

// Runs `update` on the file's contents (empty when it does not exist) while holding
// the lock file `path`.lock, then replaces the file with what `update` returned.
bool UpdateLocked(const std::string& path,
                  const std::function<std::string(const std::string&)>& update);
std::string ReadWholeFile(const std::string& path);

// Window ids of the bus have bit 31 set; window ids of the X display never do.
inline constexpr uint32_t kBusWindowBit = 0x80000000u;
inline bool IsBusWindow(uint32_t id) {
  return (id & kBusWindowBit) != 0;
}

struct WindowEntry {
  uint32_t id = 0;
  uint32_t processId = 0;
  uint32_t threadId = 0;
  std::u16string className;
  std::u16string title;
  // When the process started, in clock ticks since boot (/proc's start time), so that
  // an entry left by an ended process is not taken for a live one when its id is
  // reused; 0 when unknown (an entry written before the time was kept).
  uint64_t processStart = 0;
};

class WindowTable {
 public:
  explicit WindowTable(std::string path);
  ~WindowTable();
  WindowTable(const WindowTable&) = delete;
  WindowTable& operator=(const WindowTable&) = delete;

  // A new id, never handed out before in this runtime folder, with its entry added;
  // 0 on failure. Entries of processes that have ended are dropped on the way.
  uint32_t Add(uint32_t processId, uint32_t threadId, const std::u16string& className,
               const std::u16string& title);
  bool Remove(uint32_t id);
  void Remove(const std::vector<uint32_t>& ids);
  // The entries of running processes, oldest first.
  std::vector<WindowEntry> Read() const;
  // The oldest entry of a running process that `match` accepts. Only the entries it
  // accepts are checked for a running process, and nothing is copied on the way.
  std::optional<WindowEntry> FindFirst(const std::function<bool(const WindowEntry&)>& match) const;
  std::optional<WindowEntry> Find(uint32_t id) const;

  // For tests: a call made while a change is between its first count raise and its
  // rename, and the clock of the once-a-second check.
  struct TestHooks {
    std::function<void()> beforeRename;
    std::function<std::chrono::steady_clock::time_point()> now;
  };
  void SetTestHooks(TestHooks hooks) { hooks_ = std::move(hooks); }

 private:
  // Replaces the file through UpdateLocked, with the change count raised before and after.
  bool Update(const std::function<std::string(const std::string&)>& update);
  void CountChange();
  uint64_t ReadChanges() const;
  // Whether the entry's process still runs: the same id and the same start time.
  // The start time of another process is read at most once a second.
  bool Live(const WindowEntry& e) const;
  // Every entry of the file, valid while cacheMutex_ is held. The file is replaced whole
  // on each change, so what was read from it holds while it is the same file (inode,
  // time and size). Every process that replaces it also raises a count in the shared
  // file beside it ("windows.gen"); while that count stands still, a look-up reads
  // only the count (one pread). A stat at least once a second still covers a writer that ended
  // between its rename and its count.
  const std::vector<WindowEntry>& EntriesLocked() const;

  std::string path_;
  uint32_t self_ = 0;       // this process
  uint64_t selfStart_ = 0;  // and its start time
  // The shared count, eight bytes in a file of its own, read and written with pread
  // and pwrite (a mapping would fault on a file that another process shortened);
  // -1 when it cannot be opened.
  int changesFd_ = -1;
  mutable std::mutex cacheMutex_;
  struct CheckedStart {
    uint64_t start = 0;
    std::chrono::steady_clock::time_point at;
  };
  mutable std::map<uint32_t, CheckedStart> starts_;
  TestHooks hooks_;
  mutable bool cached_ = false;
  mutable uint64_t cachedChanges_ = 0;
  mutable std::chrono::steady_clock::time_point cachedAt_;
  mutable uint64_t cachedDevice_ = 0, cachedInode_ = 0, cachedSize_ = 0;
  mutable int64_t cachedSeconds_ = 0, cachedNanoseconds_ = 0;
  mutable std::vector<WindowEntry> cachedEntries_;
};

// RegisterWindowMessage: numbers 0xC000..0xFFFF by name, letter case ignored.
class MessageTable {
 public:
  explicit MessageTable(std::string path) : path_(std::move(path)) {}
  // 0 when the name is empty, the table is full or cannot be written.
  uint32_t Register(const std::u16string& name);

 private:
  std::string path_;
};

bool ProcessIsRunning(uint32_t processId);
// The process's start time in clock ticks since boot; 0 when it is not running.
uint64_t ProcessStartTime(uint32_t processId);

}  // namespace q63::linux_backend
