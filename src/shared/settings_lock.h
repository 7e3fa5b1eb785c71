// `settingsLock`: one re-entrant critical section, entered on the main thread around
// the replacement of the live profile and the DPI report sequences. The main window's
// creation creates it and its destruction drops it; each hold keeps the section alive
// while it holds it, because the window can be destroyed inside a hold (a WM_CLOSE sent
// while a DPI switch waits for the configuration program's answer).
#pragma once

#include <memory>

#include "platform/platform.h"

namespace q63::shared {

class SettingsLock {
 public:
  void Create(platform::Threads& threads) { section_ = threads.CreateCriticalSection(); }
  void Drop() { section_.reset(); }
  bool exists() const { return section_ != nullptr; }

 private:
  friend class SettingsLockHold;
  std::shared_ptr<platform::CriticalSection> section_;
};

// Holds the lock for a scope (main thread only); holds nothing while the lock does not
// exist, before the main window's creation and after its destruction.
class SettingsLockHold {
 public:
  explicit SettingsLockHold(const SettingsLock& lock) : section_(lock.section_) {
    if (section_) section_->Enter();
  }
  ~SettingsLockHold() {
    if (section_) section_->Leave();
  }
  SettingsLockHold(const SettingsLockHold&) = delete;
  SettingsLockHold& operator=(const SettingsLockHold&) = delete;

 private:
  std::shared_ptr<platform::CriticalSection> section_;
};

}  // namespace q63::shared
