// The Windows service's log: one line per event, with the local time and the level,
// appended to %LOCALAPPDATA%\Q63\q63hid.log and handed to OutputDebugStringW (seen
// by a debugger or DebugView). When the file passes its size limit it becomes
// q63hid.log.1 (replacing the one before) and a new file is begun. A log that cannot
// be written is no reason to stop: the line still goes to the debugger.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/log.h"

namespace q63::win32 {

class FileLog final : public platform::Log {
 public:
  static constexpr uint64_t kDefaultLimitBytes = 1024 * 1024;

  // `path`: the log file (its folder is created when missing); empty: the debugger only.
  FileLog(std::u16string path, platform::LogLevel threshold = platform::LogLevel::Info,
          uint64_t limitBytes = kDefaultLimitBytes);

  bool Enabled(platform::LogLevel level) const override {
    return static_cast<int>(level) <= static_cast<int>(threshold_);
  }
  void Write(platform::LogLevel level, std::string_view line) override;

  const std::u16string& path() const { return path_; }

 private:
  void RotateIfFull();

  std::u16string path_;
  platform::LogLevel threshold_;
  uint64_t limitBytes_;
  std::mutex mutex_;
};

// %LOCALAPPDATA%\Q63\q63hid.log; empty when the folder is not known.
std::u16string DefaultLogPath();

// One line of the file: "2026-12-18 02:10:05.123 [4242] warning: TEXT\r\n"; line
// breaks inside the text become spaces. (Pure: the time is given.)
std::string FormatLogLine(platform::LogLevel level, std::string_view text, int year, int month,
                          int day, int hour, int minute, int second, int millisecond,
                          uint32_t processId);

}  // namespace q63::win32
