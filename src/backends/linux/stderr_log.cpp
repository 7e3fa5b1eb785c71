/*
 * Formats log entries as single lines for a stream, with a prefix chosen once, at construction, by
 * whether that stream is the journal.
 */
#include "backends/linux/stderr_log.h"

#include <sys/stat.h>

#include <cstdlib>

namespace q63::linux_backend {

using platform::LogLevel;

StderrLog::StderrLog(std::string program, LogLevel threshold, std::FILE* out)
    : program_(std::move(program)),
      threshold_(threshold),
      out_(out),
      journal_(IsJournal(fileno(out))) {}

bool StderrLog::IsJournal(int fd) {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr || fd < 0) return false;
  unsigned long long device = 0, inode = 0;
  if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
  struct stat st {};
  // Inode numbers are unique within one device only, so both must match.
  return fstat(fd, &st) == 0 && static_cast<unsigned long long>(st.st_dev) == device &&
         static_cast<unsigned long long>(st.st_ino) == inode;
}

void StderrLog::Write(LogLevel level, std::string_view line) {
  if (!Enabled(level)) return;
  std::string text;
  if (journal_) {
    // The prefix is the enum's own number, so LogLevel must keep the numbering the journal reads.
    text = "<" + std::to_string(static_cast<int>(level)) + ">";
  } else {
    text = program_ + ": ";
    if (level == LogLevel::Error) text += "error: ";
    if (level == LogLevel::Warning) text += "warning: ";
  }
  // One entry is one line, whatever the text holds.
  for (char c : line) text += (c == '\n' || c == '\r') ? ' ' : c;
  text += '\n';
  std::lock_guard lock(mutex_);
  // The finished line goes out in one call under the mutex, so entries of several threads do not
  // mix.
  std::fwrite(text.data(), 1, text.size(), out_);
  std::fflush(out_);
}

}  // namespace q63::linux_backend
