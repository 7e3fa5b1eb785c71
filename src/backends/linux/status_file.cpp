/*
 * Mirrors a map of topics into a small text file. Set changes one topic and WriteLocked then
 * writes all topics anew, both under the one mutex; Read is independent of any object and turns
 * such a file back into a map.
 */
#include "backends/linux/status_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace q63::linux_backend {

StatusFile::~StatusFile() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Without a topic this object has written no file, so one that lies at the path is left alone.
  if (!topics_.empty()) unlink(path_.c_str());
}

void StatusFile::Set(const std::string& topic, const std::string& text) {
  std::string line = text;
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  std::lock_guard<std::mutex> lock(mutex_);
  topics_[topic] = line;
  WriteLocked();
}

void StatusFile::WriteLocked() {
  std::string body;
  for (const auto& [topic, text] : topics_) body += topic + ": " + text + "\n";
  const std::string aside = path_ + ".new-" + std::to_string(getpid());
  const int fd = open(aside.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  size_t done = 0;
  while (done < body.size()) {
    const ssize_t n = write(fd, body.data() + done, body.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
  // After a short write or a failed rename the file at path_ is still the previous one; just the
  // partial copy goes.
  if (done != body.size() || rename(aside.c_str(), path_.c_str()) != 0) unlink(aside.c_str());
}

std::map<std::string, std::string> StatusFile::Read(const std::string& path) {
  std::map<std::string, std::string> topics;
  std::FILE* f = std::fopen(path.c_str(), "re");
  if (f == nullptr) return topics;
  std::string text(64 * 1024, '\0');
  text.resize(std::fread(text.data(), 1, text.size(), f));
  std::fclose(f);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    // The first ": " splits the line, so "input: a: b" gives topic "input" with text "a: b".
    if (const size_t colon = line.find(": "); colon != std::string::npos && colon > 0) {
      topics[line.substr(0, colon)] = line.substr(colon + 2);
    }
    start = end + 1;
  }
  return topics;
}

}  // namespace q63::linux_backend
