// Shared pieces of the settings tests: a re-entrant lock that counts its holders, a
// registry that checks the live-profile lock is never held across its calls, and
// byte helpers that place fields at literal offsets.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "backends/sim/journal.h"
#include "backends/sim/sim_registry.h"
#include "settings/registry_values.h"
#include "settings/settings_store.h"

namespace q63::settings::testing {

// A re-entrant critical section standing in for the platform's.
class CountingLock final : public platform::CriticalSection {
 public:
  void Enter() override {
    mutex_.lock();
    ++depth_;
    ++entries_;
  }
  void Leave() override {
    --depth_;
    mutex_.unlock();
  }
  int depth() const { return depth_.load(); }
  int entries() const { return entries_.load(); }

 private:
  std::recursive_mutex mutex_;
  std::atomic<int> depth_{0};
  std::atomic<int> entries_{0};
};

// Forwards to the sim registry and counts the calls made while `lock` was held.
class ProbedRegistry final : public platform::Registry {
 public:
  ProbedRegistry(platform::Registry& inner, const CountingLock& lock)
      : inner_(inner), lock_(lock) {}
  long OpenKey(const std::u16string& subKey, uint32_t access, platform::RegKey* key) override {
    Note();
    return inner_.OpenKey(subKey, access, key);
  }
  long CreateKey(const std::u16string& subKey, uint32_t access, platform::RegKey* key,
                 bool* created) override {
    Note();
    return inner_.CreateKey(subKey, access, key, created);
  }
  long QueryValue(platform::RegKey key, const std::u16string& name, uint32_t* type,
                  std::span<uint8_t> data, uint32_t* size) override {
    Note();
    return inner_.QueryValue(key, name, type, data, size);
  }
  long SetValue(platform::RegKey key, const std::u16string& name, uint32_t type,
                std::span<const uint8_t> data) override {
    Note();
    return inner_.SetValue(key, name, type, data);
  }
  long CloseKey(platform::RegKey key) override {
    Note();
    return inner_.CloseKey(key);
  }
  long EnumValue(platform::RegKey key, uint32_t index, std::u16string* name) override {
    Note();
    return inner_.EnumValue(key, index, name);
  }
  long SetValues(platform::RegKey key, std::span<const ValueChange> changes) override {
    Note();
    return inner_.SetValues(key, changes);
  }
  int callsUnderLock() const { return callsUnderLock_; }

 private:
  void Note() {
    if (lock_.depth() > 0) ++callsUnderLock_;
  }
  platform::Registry& inner_;
  const CountingLock& lock_;
  int callsUnderLock_ = 0;
};

inline void PutU16(std::vector<uint8_t>& b, size_t o, uint16_t v) {
  b.at(o) = static_cast<uint8_t>(v);
  b.at(o + 1) = static_cast<uint8_t>(v >> 8);
}
inline void PutU32(std::vector<uint8_t>& b, size_t o, uint32_t v) {
  for (size_t i = 0; i < 4; ++i) b.at(o + i) = static_cast<uint8_t>(v >> (8 * i));
}
inline void PutText(std::vector<uint8_t>& b, size_t o, std::u16string_view text) {
  for (size_t i = 0; i < text.size(); ++i) PutU16(b, o + 2 * i, text[i]);
}
inline uint32_t GetU32(const std::vector<uint8_t>& b, size_t o) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v |= static_cast<uint32_t>(b.at(o + i)) << (8 * i);
  return v;
}
inline std::vector<uint8_t> Dword(uint32_t v) {
  std::vector<uint8_t> b(4);
  PutU32(b, 0, v);
  return b;
}

inline std::vector<uint8_t> StoredProfile(const ProfileRecord& profile) {
  std::vector<uint8_t> data(ProfileRecord::kSize);
  profile.WriteTo(data);
  return data;
}

// A lookup over a fixed table of (section, key) -> text.
inline StringLookup TableLookup(
    std::map<std::pair<std::u16string, std::u16string>, std::u16string> table) {
  return [table = std::move(table)](std::u16string_view section, std::u16string_view key) {
    auto it = table.find({std::u16string(section), std::u16string(key)});
    return it == table.end() ? std::u16string() : it->second;
  };
}

// One store over a fresh sim registry, as the service sets it up.
// Keeps every line the settings code logs, as "LEVEL: TEXT" (warning or error only).
class KeptLog final : public platform::Log {
 public:
  bool Enabled(platform::LogLevel level) const override {
    return level <= platform::LogLevel::Warning;
  }
  void Write(platform::LogLevel level, std::string_view line) override {
    lines.push_back((level == platform::LogLevel::Error ? "error: " : "warning: ") +
                    std::string(line));
  }
  std::vector<std::string> lines;
};

struct SettingsFixture {
  explicit SettingsFixture(StringLookup lookup = {}) {
    auto owned = std::make_unique<CountingLock>();
    lock = owned.get();
    store = std::make_unique<SettingsStore>(std::move(owned));
    probed = std::make_unique<ProbedRegistry>(registry, *lock);
    settings = std::make_unique<Settings>(*probed, *store, std::move(lookup), log);
  }
  KeptLog log;
  sim::Journal journal;
  sim::SimRegistry registry{journal};
  CountingLock* lock = nullptr;
  std::unique_ptr<SettingsStore> store;
  std::unique_ptr<ProbedRegistry> probed;
  std::unique_ptr<Settings> settings;
};

inline const std::u16string kKey(kSettingsKey);

}  // namespace q63::settings::testing
