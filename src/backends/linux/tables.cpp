/*
 * Keeps two text tables in files that several processes share: windows with their owners, and
 * numbers for message names. A change to either goes through UpdateLocked, which reads the file
 * under a lock, lets a callback compute the new contents and renames them into place. Look-ups in
 * the window table take no file lock; they use a cached parse, checked against a change count that
 * writers raise around their update, and pass over windows whose process is gone. The message
 * table has no cache, since Register reads and writes in one step.
 */
#include "backends/linux/tables.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "platform/text.h"

namespace q63::linux_backend {

namespace {

// An exclusive lock between processes, held for the object's lifetime. It belongs on a file that
// is never replaced: a lock on the table itself would stay with the old inode after a rename. The
// constructor reports failure through held() alone, so callers must ask it.
class FileLock {
 public:
  explicit FileLock(const std::string& path) {
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) return;
    while (flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        close(fd_);
        fd_ = -1;
        return;
      }
    }
  }
  ~FileLock() {
    if (fd_ >= 0) close(fd_);  // closing releases the lock
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// On failure a partial file may remain at `path`, so callers pass a temporary name and rename
// after success. The result of close counts too, because some file systems report a failed write
// only there.
bool WriteWholeFile(const std::string& path, const std::string& contents) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < contents.size()) {
    ssize_t n = write(fd, contents.data() + done, contents.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return close(fd) == 0;
}

// Hex keeps blanks and line breaks out of the tables, whose lines are split at white space; "Ab"
// becomes "4162". The "-" for an empty text keeps its place in the line, so that later fields do
// not move up.
std::string Hex(std::u16string_view text) {
  const std::string utf8 = text::ToUtf8(text);
  if (utf8.empty()) return "-";
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : utf8) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Accepts what Hex writes, thus lower-case digits only: "41" gives 4 * 16 + 1 = 65, "A".
std::optional<std::u16string> Unhex(const std::string& hex) {
  if (hex == "-") return std::u16string();
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string utf8;
  for (size_t i = 0; i < hex.size(); i += 2) {
    auto digit = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      return -1;
    };
    int hi = digit(hex[i]);
    int lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    utf8.push_back(static_cast<char>(hi * 16 + lo));
  }
  return text::FromUtf8(utf8);
}

// Parses a whole word or nothing. The largest 64-bit value has 20 decimal digits; a larger one of
// that length is caught through errno, which strtoull sets but never clears. Signs are refused
// because strtoull would turn "-1" into the largest value.
std::optional<uint64_t> Number(const std::string& word, int base) {
  if (word.empty() || word.size() > 20) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(word.c_str(), &end, base);
  if (errno != 0 || end == nullptr || *end != '\0' || word[0] == '-' || word[0] == '+') {
    return std::nullopt;
  }
  return v;
}

// The windows file: "next N" once, then "w ID PID TID CLASS TITLE START" a line, with
// ID in hex, the texts as hex of their UTF-8 ("-" for empty) and START the process's
// start time (absent in files of earlier versions: unknown). Lines that do not parse
// are dropped.
struct WindowFile {
  // Counter for the next id, from which Add takes the low 31 bits. It stays 1 when the file is
  // missing or has no usable "next" line; Add still skips ids in use.
  uint64_t next = 1;
  std::vector<WindowEntry> entries;

  static WindowFile Parse(const std::string& contents) {
    WindowFile file;
    std::istringstream in(contents);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream words(line);
      std::string tag;
      words >> tag;
      if (tag == "next") {
        std::string n;
        words >> n;
        if (auto v = Number(n, 10); v && *v > 0) file.next = *v;
      } else if (tag == "w") {
        std::string id, pid, tid, cls, title, start;
        words >> id >> pid >> tid >> cls >> title >> start;
        auto vid = Number(id, 16);
        auto vpid = Number(pid, 10);
        auto vtid = Number(tid, 10);
        auto vcls = Unhex(cls);
        auto vtitle = Unhex(title);
        // The ranges are checked before the casts below, which would otherwise cut a large number
        // down to a different, valid-looking one.
        if (!vid || !vpid || !vtid || !vcls || !vtitle || *vid > 0xFFFFFFFFu ||
            !IsBusWindow(static_cast<uint32_t>(*vid)) || *vpid > 0xFFFFFFFFu ||
            *vtid > 0xFFFFFFFFu) {
          continue;
        }
        // A start time that is absent or does not parse becomes 0, unknown: the entry is kept and
        // judged by its process id alone.
        auto vstart = start.empty() ? std::optional<uint64_t>(0) : Number(start, 10);
        file.entries.push_back(
            WindowEntry{static_cast<uint32_t>(*vid), static_cast<uint32_t>(*vpid),
                        static_cast<uint32_t>(*vtid), *vcls, *vtitle, vstart ? *vstart : 0});
      }
    }
    return file;
  }

  std::string Format() const {
    std::string out = "next " + std::to_string(next) + "\n";
    char id[16];
    for (const WindowEntry& e : entries) {
      std::snprintf(id, sizeof id, "%08x", e.id);
      out += "w " + std::string(id) + " " + std::to_string(e.processId) + " " +
             std::to_string(e.threadId) + " " + Hex(e.className) + " " + Hex(e.title) + " " +
             std::to_string(e.processStart) + "\n";
    }
    return out;
  }
};

std::u16string FoldName(const std::u16string& name) {
  std::u16string folded = name;
  for (auto& c : folded) c = text::FoldAscii(c);
  return folded;
}

}  // namespace

// Signal 0 delivers nothing and only tests for the process; EPERM means that it exists but belongs
// to another user. Zero and numbers beyond a positive pid_t are refused first, as kill takes zero
// and negative ids for process groups.
bool ProcessIsRunning(uint32_t processId) {
  if (processId == 0 || processId > 0x7FFFFFFF) return false;
  return kill(static_cast<pid_t>(processId), 0) == 0 || errno == EPERM;
}

// Process ids are reused, so the tables pair an id with this start time to tell a process from a
// later one with the same id. 0 means unknown or gone.
uint64_t ProcessStartTime(uint32_t processId) {
  if (processId == 0 || processId > 0x7FFFFFFF) return 0;
  const std::string stat = ReadWholeFile("/proc/" + std::to_string(processId) + "/stat");
  // "PID (NAME) STATE ..." with NAME possibly holding spaces and parentheses; the
  // start time is the 22nd field, the 20th after the name.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  // Counting starts at 3, the state, because the id and the name were cut off; after the pass with
  // i = 22 `field` holds the start time.
  for (int i = 3; i <= 22; ++i) {
    if (!(fields >> field)) return 0;
  }
  auto start = Number(field, 10);
  return start ? *start : 0;
}

// The lock spans reading, `update` and the rename, so no change of another writer is lost and the
// fixed name ".new" has one user at a time. `update` gets an empty string when there is no file
// yet. It has already run when a later write fails, so callers must discard what it computed if
// this returns false.
bool UpdateLocked(const std::string& path,
                  const std::function<std::string(const std::string&)>& update) {
  FileLock lock(path + ".lock");
  if (!lock.held()) return false;
  const std::string next = update(ReadWholeFile(path));
  const std::string temporary = path + ".new";
  if (!WriteWholeFile(temporary, next)) return false;
  return rename(temporary.c_str(), path.c_str()) == 0;
}

// A file that is missing or cannot be opened reads as empty. Readers need no lock: the rename in
// UpdateLocked leaves an open descriptor on the old, complete file.
std::string ReadWholeFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return {};
  std::string contents;
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    contents.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return contents;
}

WindowTable::WindowTable(std::string path)
    : path_(std::move(path)),
      self_(static_cast<uint32_t>(getpid())),
      selfStart_(ProcessStartTime(self_)) {
  // The change count: eight bytes in a file of their own, shared by every process of
  // the user. Without it every look-up stats the table.
  const std::string countPath = path_ + ".gen";
  int fd = open(countPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  struct stat st {};
  // The count is read and written at offset 0, which a pipe, for one, does not allow.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return;
  }
  changesFd_ = fd;
}

WindowTable::~WindowTable() {
  if (changesFd_ >= 0) close(changesFd_);
}

uint64_t WindowTable::ReadChanges() const {
  if (changesFd_ < 0) return 0;
  uint8_t bytes[8] = {};
  // A file shortened by someone reads short: the missing bytes count as zero, and the
  // next change writes them again.
  ssize_t n;
  do {
    n = pread(changesFd_, bytes, sizeof bytes, 0);
  } while (n < 0 && errno == EINTR);
  uint64_t value = 0;
  // The lowest byte comes first in the file, whatever the machine's byte order: bytes 2, 1, 0, ...
  // give 1 * 256 + 2 = 258. CountChange writes the same layout.
  for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

void WindowTable::CountChange() {
  if (changesFd_ < 0) return;
  // Raised under a lock of its own, so that two writers never lose a raise.
  while (flock(changesFd_, LOCK_EX) != 0) {
    // Without the lock the count is not raised; readers then notice the change when their cache is
    // a second old.
    if (errno != EINTR) return;
  }
  const uint64_t next = ReadChanges() + 1;
  uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(next >> (8 * i));
  ssize_t n;
  do {
    n = pwrite(changesFd_, bytes, sizeof bytes, 0);
  } while (n < 0 && errno == EINTR);
  flock(changesFd_, LOCK_UN);
}

bool WindowTable::Update(const std::function<std::string(const std::string&)>& update) {
  // Raised before the rename too: a reader that took the count between the two and
  // then saw the old file sees the count move again afterwards.
  CountChange();
  const bool ok = UpdateLocked(path_, [&](const std::string& contents) {
    if (hooks_.beforeRename) hooks_.beforeRename();
    return update(contents);
  });
  // Raised after a failed update as well, which costs readers one stat and no new parse. With a
  // count of 5 before, a reader that cached the old table at 6 finds 7 here and looks again.
  CountChange();
  return ok;
}

// Adding also clears out windows of processes that have ended, so the table does not grow with
// what they left behind. Returns 0 when the table could not be written.
uint32_t WindowTable::Add(uint32_t processId, uint32_t threadId, const std::u16string& className,
                          const std::u16string& title) {
  uint32_t id = 0;
  bool ok = Update([&](const std::string& contents) {
    WindowFile file = WindowFile::Parse(contents);
    // An entry under this process's id but with another start time was left by an earlier process
    // that had the same id. A start of 0 is unknown and never counts as a mismatch.
    std::erase_if(file.entries, [this](const WindowEntry& e) {
      if (e.processId == self_) return e.processStart != 0 && e.processStart != selfStart_;
      return !ProcessIsRunning(e.processId) ||
             (e.processStart != 0 && ProcessStartTime(e.processId) != e.processStart);
    });
    // Ids count up and are not handed out twice; after 2^31 windows they wrap,
    // skipping the ids still in use.
    for (;;) {
      // At the wrap, next = 0x7FFFFFFF gives the last id and becomes 0x80000000; the following
      // pass masks that to 0, skips the bare bit as no valid id, and goes on with 1.
      uint32_t candidate = kBusWindowBit | static_cast<uint32_t>(file.next & 0x7FFFFFFFu);
      file.next = (file.next & 0x7FFFFFFFu) + 1;
      if (candidate == kBusWindowBit) continue;
      bool used = false;
      for (const WindowEntry& e : file.entries) used = used || e.id == candidate;
      if (!used) {
        id = candidate;
        break;
      }
    }
    file.entries.push_back(
        WindowEntry{id, processId, threadId, className, title,
                    processId == self_ ? selfStart_ : ProcessStartTime(processId)});
    return file.Format();
  });
  // `id` was chosen before the write, so it counts only if the new table is in place.
  return ok ? id : 0;
}

// False both when the id was not in the table and when the table could not be written.
bool WindowTable::Remove(uint32_t id) {
  bool found = false;
  bool ok = Update([&](const std::string& contents) {
    WindowFile file = WindowFile::Parse(contents);
    found = std::erase_if(file.entries, [&](const WindowEntry& e) { return e.id == id; }) > 0;
    return file.Format();
  });
  return ok && found;
}

void WindowTable::Remove(const std::vector<uint32_t>& ids) {
  // Saves taking the lock, rewriting the file and sending all readers to look again for nothing.
  if (ids.empty()) return;
  Update([&](const std::string& contents) {
    WindowFile file = WindowFile::Parse(contents);
    std::erase_if(file.entries, [&](const WindowEntry& e) {
      return std::find(ids.begin(), ids.end(), e.id) != ids.end();
    });
    return file.Format();
  });
}

// The caller must hold cacheMutex_ for as long as it uses the returned reference, since the next
// call may refill the vector. An unchanged count answers without touching the table for up to a
// second; after that, or when the count moved, a stat decides whether to parse again.
const std::vector<WindowEntry>& WindowTable::EntriesLocked() const {
  // Read before the stat and the file: a change that comes later leaves a higher count than the
  // one stored, so the next look-up checks again.
  const uint64_t changes = ReadChanges();
  const auto now = hooks_.now ? hooks_.now() : std::chrono::steady_clock::now();
  if (cached_ && changesFd_ >= 0 && changes == cachedChanges_ &&
      now - cachedAt_ < std::chrono::seconds(1)) {
    return cachedEntries_;
  }
  struct stat st {};
  // A table that cannot be examined counts as empty, and with cached_ off the next look-up tries
  // the file again.
  if (stat(path_.c_str(), &st) != 0) {
    cached_ = false;
    cachedEntries_.clear();
    return cachedEntries_;
  }
  // A rename normally brings a new inode, but a freed inode number can be used again, so size and
  // modification time are compared as well.
  if (!cached_ || cachedDevice_ != static_cast<uint64_t>(st.st_dev) ||
      cachedInode_ != static_cast<uint64_t>(st.st_ino) ||
      cachedSize_ != static_cast<uint64_t>(st.st_size) || cachedSeconds_ != st.st_mtim.tv_sec ||
      cachedNanoseconds_ != st.st_mtim.tv_nsec) {
    // Replaced after the stat, the file is read anew at the next look-up: its stat
    // no longer matches, and its writer has raised the count.
    cachedEntries_ = WindowFile::Parse(ReadWholeFile(path_)).entries;
    cachedDevice_ = static_cast<uint64_t>(st.st_dev);
    cachedInode_ = static_cast<uint64_t>(st.st_ino);
    cachedSize_ = static_cast<uint64_t>(st.st_size);
    cachedSeconds_ = st.st_mtim.tv_sec;
    cachedNanoseconds_ = st.st_mtim.tv_nsec;
  }
  cached_ = true;
  cachedChanges_ = changes;
  cachedAt_ = now;
  return cachedEntries_;
}

// Callers hold cacheMutex_, which also guards starts_. Whether the process runs is asked on every
// call; only its start time, which takes reading /proc, is remembered for a second.
bool WindowTable::Live(const WindowEntry& e) const {
  if (e.processId == self_) return e.processStart == 0 || e.processStart == selfStart_;
  if (!ProcessIsRunning(e.processId)) return false;
  if (e.processStart == 0) return true;
  const auto now = std::chrono::steady_clock::now();
  // Bounds the memory kept for ids long gone; dropping it all costs just new reads of /proc.
  if (starts_.size() > 256) starts_.clear();
  CheckedStart& checked = starts_[e.processId];
  // A start of 0 is a new slot or a failed read, so it is read at once instead of being trusted
  // for a second.
  if (checked.start == 0 || now - checked.at >= std::chrono::seconds(1)) {
    checked.start = ProcessStartTime(e.processId);
    checked.at = now;
  }
  return checked.start == e.processStart;
}

std::vector<WindowEntry> WindowTable::Read() const {
  std::vector<WindowEntry> entries;
  std::lock_guard lock(cacheMutex_);
  for (const WindowEntry& e : EntriesLocked()) {
    if (Live(e)) entries.push_back(e);
  }
  return entries;
}

std::optional<WindowEntry> WindowTable::FindFirst(
    const std::function<bool(const WindowEntry&)>& match) const {
  std::lock_guard lock(cacheMutex_);
  for (const WindowEntry& e : EntriesLocked()) {
    // `match` goes first because Live may need system calls. It runs with cacheMutex_ held.
    if (match(e) && Live(e)) return e;
  }
  return std::nullopt;
}

std::optional<WindowEntry> WindowTable::Find(uint32_t id) const {
  return FindFirst([id](const WindowEntry& e) { return e.id == id; });
}

// Gives a name its number, the same for all processes using this file and for any ASCII case of
// the name. Lines of registered names are carried over on each call, so their numbers are not
// given out again. 0 means an empty name, a full range or a failed write.
uint32_t MessageTable::Register(const std::u16string& name) {
  if (name.empty()) return 0;
  const std::string key = Hex(FoldName(name));
  uint32_t number = 0;
  bool ok = UpdateLocked(path_, [&](const std::string& contents) {
    // "m NUMBER NAME" a line: NUMBER in hex, NAME as hex of the folded name's UTF-8.
    std::istringstream in(contents);
    std::string line;
    // One below the first number, so an empty table starts at 0xC000; with 0xC000 and 0xC001
    // taken, a new name gets 0xC002.
    uint32_t highest = 0xBFFF;
    std::string kept;
    while (std::getline(in, line)) {
      std::istringstream words(line);
      std::string tag, n, k;
      words >> tag >> n >> k;
      auto v = Number(n, 16);
      // A skipped line is not added to `kept` and so vanishes from the file with this rewrite.
      if (tag != "m" || !v || *v < 0xC000 || *v > 0xFFFF || !Unhex(k)) continue;
      kept += line + "\n";
      if (*v > highest) highest = static_cast<uint32_t>(*v);
      if (k == key) number = static_cast<uint32_t>(*v);
    }
    // Once 0xFFFF is taken a new name gets no number, while names already in the table are still
    // found.
    if (number == 0 && highest < 0xFFFF) {
      number = highest + 1;
      char hex[8];
      std::snprintf(hex, sizeof hex, "%04x", number);
      kept += "m " + std::string(hex) + " " + key + "\n";
    }
    return kept;
  });
  return ok ? number : 0;
}

}  // namespace q63::linux_backend
