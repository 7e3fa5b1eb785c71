// The service's own log: one line per thing worth telling, with a level. Which lines
// go where is the backend's business (the Linux service writes them to standard error,
// where the journal keeps them); a backend that keeps no log hands out NoLog().
#pragma once

#include <string>
#include <string_view>

namespace q63::platform {

// The syslog levels the journal understands.
enum class LogLevel { Error = 3, Warning = 4, Notice = 5, Info = 6, Debug = 7 };

class Log {
 public:
  virtual ~Log() = default;
  // Whether a line of this level would be kept; callers skip building it otherwise.
  virtual bool Enabled(LogLevel level) const = 0;
  virtual void Write(LogLevel level, std::string_view line) = 0;

  void Error(std::string_view line) { Say(LogLevel::Error, line); }
  void Warning(std::string_view line) { Say(LogLevel::Warning, line); }
  void Notice(std::string_view line) { Say(LogLevel::Notice, line); }
  void Info(std::string_view line) { Say(LogLevel::Info, line); }
  void Debug(std::string_view line) { Say(LogLevel::Debug, line); }

 private:
  void Say(LogLevel level, std::string_view line) {
    if (Enabled(level)) Write(level, line);
  }
};

// Keeps nothing.
class NullLog final : public Log {
 public:
  bool Enabled(LogLevel) const override { return false; }
  void Write(LogLevel, std::string_view) override {}
};

// One NullLog for every platform that has no log.
inline Log& NoLog() {
  static NullLog none;
  return none;
}

// A number as text, for log lines ("0x%X" style when `hex`).
inline std::string LogNumber(unsigned long long value, bool hex = false) {
  if (!hex) return std::to_string(value);
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  do {
    out.insert(out.begin(), kDigits[value & 0xF]);
    value >>= 4;
  } while (value != 0);
  return "0x" + out;
}

}  // namespace q63::platform
