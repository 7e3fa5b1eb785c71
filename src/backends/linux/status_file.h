// What the running service chose at start, for the configuration tools to show
// (`q63ctl status`, `q63ctl doctor`): one "key: text" line a topic in the runtime
// folder's file "status", such as
//
//   input: uinput
//   foreground: sway IPC
//
// A topic's line may carry why a better choice was not usable, after " (". The
// service rewrites the whole file on each change (written aside, then renamed, so
// a reader sees the old or the new file, never half of one) and removes it at its end.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace q63::linux_backend {

class StatusFile {
 public:
  explicit StatusFile(std::string path) : path_(std::move(path)) {}
  ~StatusFile();
  StatusFile(const StatusFile&) = delete;
  StatusFile& operator=(const StatusFile&) = delete;

  // Sets one topic's line ("input", "foreground") and rewrites the file. A line
  // break in `text` is written as a blank, so that one topic stays one line.
  void Set(const std::string& topic, const std::string& text);

  // The topics of a status file as written by a running service; empty when there
  // is none. Reads at most 64 KB; lines without ": " are skipped.
  static std::map<std::string, std::string> Read(const std::string& path);

 private:
  void WriteLocked();
  std::string path_;
  std::mutex mutex_;
  std::map<std::string, std::string> topics_;
};

}  // namespace q63::linux_backend
