/*
 * Collects entries from several threads in one list under mutex_ and hands out copies or formatted
 * text, so callers keep no reference into the list. Add stamps and appends; the readers filter by
 * category and starting index. A caller can note size() before an action and pass it as `from` to
 * see only what came after.
 */
#include "backends/sim/journal.h"

#include <algorithm>

namespace q63::sim {

std::string JournalEntry::Line() const {
  return std::to_string(time) + " " + category + " " + text;
}

// The stamp callback runs before the lock is taken, so it may use the journal itself without
// deadlock. Without a callback the time stays 0 and the thread empty.
void Journal::Add(std::string_view category, std::string text) {
  JournalEntry entry;
  if (stamp_) stamp_(&entry.time, &entry.thread);
  entry.category = std::string(category);
  entry.text = std::move(text);
  std::lock_guard lock(mutex_);
  entries_.push_back(std::move(entry));
}

std::vector<JournalEntry> Journal::Entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

size_t Journal::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

namespace {
// Categories must match exactly; no prefixes.
bool Matches(const JournalEntry& e, std::initializer_list<std::string_view> categories) {
  return categories.size() == 0 ||
         std::find(categories.begin(), categories.end(), e.category) != categories.end();
}
}  // namespace

std::vector<std::string> Journal::Lines(std::initializer_list<std::string_view> categories,
                                        size_t from) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> lines;
  // `from` counts all entries, not just matching ones; past the end the result is empty.
  for (size_t i = from; i < entries_.size(); ++i) {
    if (Matches(entries_[i], categories)) lines.push_back(entries_[i].Line());
  }
  return lines;
}

std::vector<std::string> Journal::Texts(std::initializer_list<std::string_view> categories,
                                        size_t from) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> lines;
  for (size_t i = from; i < entries_.size(); ++i) {
    if (Matches(entries_[i], categories)) {
      lines.push_back(entries_[i].category + " " + entries_[i].text);
    }
  }
  return lines;
}

std::string Journal::Dump() const {
  std::lock_guard lock(mutex_);
  std::string out;
  for (const auto& e : entries_) {
    out += std::to_string(e.time);
    out += " [" + e.thread + "] ";
    out += e.category + " " + e.text + "\n";
  }
  return out;
}

// Indexes noted from size() before this no longer fit.
void Journal::Clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

}  // namespace q63::sim
