// The journal of the simulated desktop: every outward effect of the service, one
// readable line each, stamped with its virtual time and thread.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace q63::sim {

struct JournalEntry {
  uint64_t time = 0;
  std::string thread;
  std::string category;
  std::string text;
  // "<time> <category> <text>", e.g. "2000 report CMD_SET_MODE value=2 store=0".
  std::string Line() const;
};

class Journal {
 public:
  using Stamp = std::function<void(uint64_t* time, std::string* thread)>;
  void SetStamp(Stamp stamp) { stamp_ = std::move(stamp); }

  void Add(std::string_view category, std::string text);

  std::vector<JournalEntry> Entries() const;
  size_t size() const;
  // Lines whose category is one of `categories` (all lines when empty), from entry
  // index `from` on.
  std::vector<std::string> Lines(std::initializer_list<std::string_view> categories = {},
                                 size_t from = 0) const;
  // Lines without their time: "<category> <text>".
  std::vector<std::string> Texts(std::initializer_list<std::string_view> categories = {},
                                 size_t from = 0) const;
  // Every line with its thread, for people.
  std::string Dump() const;
  void Clear();

 private:
  mutable std::mutex mutex_;
  Stamp stamp_;
  std::vector<JournalEntry> entries_;
};

}  // namespace q63::sim
