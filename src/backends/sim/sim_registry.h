// HKEY_CURRENT_USER in memory, with the semantics the service relies on: opening a
// missing key fails, create makes missing parents, a query with a short buffer gives
// ERROR_MORE_DATA and leaves nothing trustworthy in the buffer, keys can be deleted
// (by tests) under open handles. Writes are journaled.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "backends/sim/journal.h"

namespace q63::sim {

struct RegistryValue {
  uint32_t type = platform::REG_NONE;
  std::vector<uint8_t> data;
};

class SimRegistry final : public platform::Registry {
 public:
  explicit SimRegistry(Journal& journal) : journal_(journal) {}

  long OpenKey(const std::u16string& subKey, uint32_t access, platform::RegKey* key) override;
  long CreateKey(const std::u16string& subKey, uint32_t access, platform::RegKey* key,
                 bool* created) override;
  long QueryValue(platform::RegKey key, const std::u16string& name, uint32_t* type,
                  std::span<uint8_t> data, uint32_t* size) override;
  long SetValue(platform::RegKey key, const std::u16string& name, uint32_t type,
                std::span<const uint8_t> data) override;
  long CloseKey(platform::RegKey key) override;
  long EnumValue(platform::RegKey key, uint32_t index, std::u16string* name) override;
  long SetValues(platform::RegKey key, std::span<const ValueChange> changes) override;

  // ---- for tests ----
  bool KeyExists(const std::u16string& subKey) const;
  // Deletes the key and everything below it; open handles to it then fail.
  void DeleteKey(const std::u16string& subKey);
  void Put(const std::u16string& subKey, const std::u16string& name, uint32_t type,
           std::vector<uint8_t> data);  // creates the key; not journaled
  void PutDword(const std::u16string& subKey, const std::u16string& name, uint32_t value);
  std::optional<RegistryValue> Get(const std::u16string& subKey, const std::u16string& name) const;
  std::optional<uint32_t> GetDword(const std::u16string& subKey, const std::u16string& name) const;
  // Value names under a key, in the order they were first written.
  std::vector<std::u16string> ValueNames(const std::u16string& subKey) const;
  size_t openHandles() const;
  // Makes every open or create of `subKey` fail with `status` (0 to stop).
  void FailKey(const std::u16string& subKey, long status);

 private:
  struct Key {
    std::u16string path;
    std::vector<std::u16string> order;               // value names as written
    std::map<std::u16string, RegistryValue> values;  // by folded name
  };
  static std::u16string Fold(const std::u16string& s);
  static std::string SetLine(const Key& k, const std::u16string& name, uint32_t type,
                             std::span<const uint8_t> data);
  Key* Find(const std::u16string& folded);
  const Key* Find(const std::u16string& folded) const;
  Key* FromHandle(platform::RegKey key);

  Journal& journal_;
  mutable std::mutex mutex_;
  std::map<std::u16string, Key> keys_;  // by folded path
  std::map<uint32_t, std::u16string> handles_;
  std::map<std::u16string, long> failing_;
  uint32_t nextHandle_ = 0x100;
};

}  // namespace q63::sim
