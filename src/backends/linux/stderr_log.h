// The Linux service's log: one line per entry on standard error. When standard error
// is the systemd journal (JOURNAL_STREAM names it), each line starts with the
// journal's level prefix ("<6>"); otherwise it starts with the program's name and,
// for warnings and errors, the level in words.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>

#include "platform/log.h"

namespace q63::linux_backend {

class StderrLog final : public platform::Log {
 public:
  // Keeps the lines up to `threshold` (Info: what the service does; Debug: every
  // button event and action too).
  StderrLog(std::string program, platform::LogLevel threshold, std::FILE* out = stderr);

  bool Enabled(platform::LogLevel level) const override { return level <= threshold_; }
  void Write(platform::LogLevel level, std::string_view line) override;

  // Whether the descriptor is the stream JOURNAL_STREAM ("device:inode") names.
  static bool IsJournal(int fd);

 private:
  const std::string program_;
  const platform::LogLevel threshold_;
  std::FILE* const out_;
  const bool journal_;
  std::mutex mutex_;
};

}  // namespace q63::linux_backend
