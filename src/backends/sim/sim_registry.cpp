/*
 * Keeps a registry tree in maps and answers the platform's registry calls from it. Paths and value
 * names are folded first, and the folded text is the lookup key, while the spelling as written is
 * kept for listing and journaling. A handle maps to a folded path rather than to a key object, so
 * each call resolves it again and notices a key deleted meanwhile. Public methods take the one
 * mutex themselves. The service's writes build their journal text under the lock and add it after
 * release; the test helpers leave no journal lines.
 */
#include "backends/sim/sim_registry.h"

#include <algorithm>

#include "platform/bytes.h"
#include "platform/text.h"

namespace q63::sim {

using namespace q63::platform;

// Returned when a handle is still open but its path no longer resolves in keys_; a handle number
// that was never issued or is already closed gives ERROR_INVALID_HANDLE instead.
inline constexpr long ERROR_KEY_DELETED = 1018;

std::u16string SimRegistry::Fold(const std::u16string& s) {
  std::u16string f = s;
  // Folding goes unit by unit and only trailing backslashes are dropped, so a position found in
  // the folded text is also valid in the original. CreateKey and Put rely on this when they cut
  // the path as written.
  for (auto& c : f) c = text::FoldAscii(c);
  while (!f.empty() && f.back() == u'\\') f.pop_back();
  return f;
}

SimRegistry::Key* SimRegistry::Find(const std::u16string& folded) {
  auto it = keys_.find(folded);
  return it == keys_.end() ? nullptr : &it->second;
}

const SimRegistry::Key* SimRegistry::Find(const std::u16string& folded) const {
  auto it = keys_.find(folded);
  return it == keys_.end() ? nullptr : &it->second;
}

SimRegistry::Key* SimRegistry::FromHandle(RegKey key) {
  auto it = handles_.find(key.value);
  if (it == handles_.end()) return nullptr;
  return Find(it->second);
}

long SimRegistry::OpenKey(const std::u16string& subKey, uint32_t, RegKey* key) {
  std::lock_guard lock(mutex_);
  *key = RegKey{};
  std::u16string f = Fold(subKey);
  // The injected failure is looked up before the key itself, so it wins whether or not the key
  // exists. It matches this exact path only, not the keys below it.
  if (auto fail = failing_.find(f); fail != failing_.end()) return fail->second;
  if (!Find(f)) return ERROR_FILE_NOT_FOUND;
  uint32_t h = nextHandle_++;
  handles_[h] = f;
  *key = RegKey{h};
  return ERROR_SUCCESS;
}

long SimRegistry::CreateKey(const std::u16string& subKey, uint32_t, RegKey* key, bool* created) {
  std::string line;
  long status = ERROR_SUCCESS;
  {
    std::lock_guard lock(mutex_);
    *key = RegKey{};
    std::u16string f = Fold(subKey);
    if (auto fail = failing_.find(f); fail != failing_.end()) return fail->second;
    bool made = false;
    // Every parent exists once the key does.
    size_t pos = 0;
    // Walks the path one backslash at a time, taking a longer prefix each round. For "A\B", the
    // first round finds the separator at 1 and makes the prefix of length 1; the second finds
    // none, takes the whole path and ends the loop. A leading backslash gives an empty prefix,
    // which is skipped.
    while (true) {
      size_t next = f.find(u'\\', pos);
      std::u16string part = f.substr(0, next);
      if (!part.empty() && !Find(part)) {
        keys_[part].path = subKey.substr(0, next == std::u16string::npos ? subKey.size() : next);
        made = true;
      }
      if (next == std::u16string::npos) break;
      pos = next + 1;
    }
    // True if at least one key on the path was new, even when that was only the last part.
    if (created) *created = made;
    uint32_t h = nextHandle_++;
    handles_[h] = f;
    *key = RegKey{h};
    if (made) line = "create " + text::ToUtf8(subKey);
  }
  if (!line.empty()) journal_.Add("reg", line);
  return status;
}

long SimRegistry::QueryValue(RegKey key, const std::u16string& name, uint32_t* type,
                             std::span<uint8_t> data, uint32_t* size) {
  std::lock_guard lock(mutex_);
  auto it = handles_.find(key.value);
  if (it == handles_.end()) return ERROR_INVALID_HANDLE;
  Key* k = Find(it->second);
  if (!k) return ERROR_KEY_DELETED;
  auto v = k->values.find(Fold(name));
  if (v == k->values.end()) return ERROR_FILE_NOT_FOUND;
  const RegistryValue& value = v->second;
  if (type) *type = value.type;
  // The usable room is the smaller of the caller's stated size and the real span. Without a size
  // pointer it is 0, so a value with any bytes then ends in ERROR_MORE_DATA.
  uint32_t capacity = size ? *size : 0;
  if (capacity > data.size()) capacity = static_cast<uint32_t>(data.size());
  // The full length is reported before the room is tested, so a caller that gets ERROR_MORE_DATA
  // knows how much to allocate for the next try.
  if (size) *size = static_cast<uint32_t>(value.data.size());
  if (data.empty() && size) return ERROR_SUCCESS;  // a size query
  if (value.data.size() > capacity) {
    // The buffer holds nothing the caller can trust.
    std::fill(data.begin(), data.begin() + capacity, uint8_t{0xA5});
    return ERROR_MORE_DATA;
  }
  std::copy(value.data.begin(), value.data.end(), data.begin());
  return ERROR_SUCCESS;
}

std::string SimRegistry::SetLine(const Key& k, const std::u16string& name, uint32_t type,
                                 std::span<const uint8_t> data) {
  std::string line = "set " + text::ToUtf8(k.path) + " " + text::ToUtf8(name);
  // Only a four-byte REG_DWORD is shown as a number: 05 00 00 00 reads "REG_DWORD 5". One of
  // another length falls through to the type number and byte count.
  if (type == REG_DWORD && data.size() == 4) {
    line += " REG_DWORD " + std::to_string(bytes::GetU32LE(data, 0));
  } else {
    line += (type == REG_BINARY ? " REG_BINARY " : " type=" + std::to_string(type) + " ") +
            std::to_string(data.size()) + " bytes";
  }
  return line;
}

long SimRegistry::SetValue(RegKey key, const std::u16string& name, uint32_t type,
                           std::span<const uint8_t> data) {
  std::string line;
  {
    std::lock_guard lock(mutex_);
    auto it = handles_.find(key.value);
    if (it == handles_.end()) return ERROR_INVALID_HANDLE;
    Key* k = Find(it->second);
    if (!k) return ERROR_KEY_DELETED;
    std::u16string f = Fold(name);
    // A name joins the order list only on its first write. Overwriting keeps both its position and
    // its first spelling, so indexes in EnumValue do not shift.
    if (!k->values.count(f)) k->order.push_back(name);
    k->values[f] = RegistryValue{type, std::vector<uint8_t>(data.begin(), data.end())};
    line = SetLine(*k, name, type, data);
  }
  journal_.Add("reg", line);
  return ERROR_SUCCESS;
}

long SimRegistry::EnumValue(RegKey key, uint32_t index, std::u16string* name) {
  std::lock_guard lock(mutex_);
  auto it = handles_.find(key.value);
  if (it == handles_.end()) return ERROR_INVALID_HANDLE;
  const Key* k = Find(it->second);
  if (!k) return ERROR_KEY_DELETED;
  if (index >= k->order.size()) return ERROR_NO_MORE_ITEMS;
  *name = k->order[index];
  return ERROR_SUCCESS;
}

long SimRegistry::SetValues(RegKey key, std::span<const ValueChange> changes) {
  std::vector<std::string> lines;
  {
    // Under one hold of the lock: no reader sees a part of the changes.
    std::lock_guard lock(mutex_);
    auto it = handles_.find(key.value);
    if (it == handles_.end()) return ERROR_INVALID_HANDLE;
    Key* k = Find(it->second);
    if (!k) return ERROR_KEY_DELETED;
    for (const ValueChange& c : changes) {
      std::u16string f = Fold(c.name);
      if (c.remove) {
        // Removing a value that is not there counts as success and leaves no journal line.
        if (k->values.erase(f) == 0) continue;
        // The order list holds names as written, so each is folded again to find the one that was
        // erased. Leaving it would make EnumValue report a value without data.
        std::erase_if(k->order, [&](const std::u16string& n) { return Fold(n) == f; });
        lines.push_back("delete " + text::ToUtf8(k->path) + " " + text::ToUtf8(c.name));
      } else {
        if (!k->values.count(f)) k->order.push_back(c.name);
        k->values[f] = RegistryValue{c.type, c.data};
        lines.push_back(SetLine(*k, c.name, c.type, c.data));
      }
    }
  }
  for (const auto& line : lines) journal_.Add("reg", line);
  return ERROR_SUCCESS;
}

long SimRegistry::CloseKey(RegKey key) {
  std::lock_guard lock(mutex_);
  return handles_.erase(key.value) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

bool SimRegistry::KeyExists(const std::u16string& subKey) const {
  std::lock_guard lock(mutex_);
  return Find(Fold(subKey)) != nullptr;
}

void SimRegistry::DeleteKey(const std::u16string& subKey) {
  std::lock_guard lock(mutex_);
  std::u16string f = Fold(subKey);
  for (auto it = keys_.begin(); it != keys_.end();) {
    // The added backslash keeps siblings apart: deleting "a\b" takes "a\b\c" with it but leaves
    // "a\bc". Entries in handles_ stay, which is what makes later calls through them return
    // ERROR_KEY_DELETED.
    if (it->first == f || it->first.starts_with(f + u"\\")) {
      it = keys_.erase(it);
    } else {
      ++it;
    }
  }
}

void SimRegistry::Put(const std::u16string& subKey, const std::u16string& name, uint32_t type,
                      std::vector<uint8_t> data) {
  {
    // Create without journaling: a test's set-up is not the service's effect.
    std::lock_guard lock(mutex_);
    std::u16string f = Fold(subKey);
    size_t pos = 0;
    while (true) {
      size_t next = f.find(u'\\', pos);
      std::u16string part = f.substr(0, next);
      if (!part.empty() && !Find(part)) {
        keys_[part].path = subKey.substr(0, next == std::u16string::npos ? subKey.size() : next);
      }
      if (next == std::u16string::npos) break;
      pos = next + 1;
    }
    Key* k = Find(f);
    std::u16string fn = Fold(name);
    if (!k->values.count(fn)) k->order.push_back(name);
    k->values[fn] = RegistryValue{type, std::move(data)};
  }
}

void SimRegistry::PutDword(const std::u16string& subKey, const std::u16string& name,
                           uint32_t value) {
  std::vector<uint8_t> data(4);
  bytes::PutU32LE(data, 0, value);
  // Put takes the mutex, which is not recursive, so it must not be held here.
  Put(subKey, name, REG_DWORD, std::move(data));
}

std::optional<RegistryValue> SimRegistry::Get(const std::u16string& subKey,
                                              const std::u16string& name) const {
  std::lock_guard lock(mutex_);
  const Key* k = Find(Fold(subKey));
  if (!k) return std::nullopt;
  auto v = k->values.find(Fold(name));
  if (v == k->values.end()) return std::nullopt;
  return v->second;
}

std::optional<uint32_t> SimRegistry::GetDword(const std::u16string& subKey,
                                              const std::u16string& name) const {
  // Get locks and returns a copy, so the checks below need no lock of their own. A wrong type or
  // length reads as absent.
  auto v = Get(subKey, name);
  if (!v || v->type != REG_DWORD || v->data.size() != 4) return std::nullopt;
  return bytes::GetU32LE(v->data, 0);
}

std::vector<std::u16string> SimRegistry::ValueNames(const std::u16string& subKey) const {
  std::lock_guard lock(mutex_);
  const Key* k = Find(Fold(subKey));
  if (!k) return {};
  return k->order;
}

size_t SimRegistry::openHandles() const {
  std::lock_guard lock(mutex_);
  return handles_.size();
}

void SimRegistry::FailKey(const std::u16string& subKey, long status) {
  std::lock_guard lock(mutex_);
  if (status == 0) {
    failing_.erase(Fold(subKey));
  } else {
    failing_[Fold(subKey)] = status;
  }
}

}  // namespace q63::sim
