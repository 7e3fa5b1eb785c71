/*
 * Moves single registry values between the registry and memory, as raw bytes or as little-endian
 * 32-bit numbers. Both QueryDword and ReadProfileRecordValue read through QueryRecordValue, so
 * they share its rule that a failed read leaves the destination as it was. The functions without a
 * key parameter wrap these helpers: they open a key, do one read or write, and close it before
 * returning the result.
 */
#include "settings/registry_values.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "platform/bytes.h"

namespace q63::settings {

using platform::ERROR_SUCCESS;
using platform::Registry;
using platform::RegKey;

std::optional<size_t> QueryRecordValue(Registry& registry, RegKey key, std::u16string_view name,
                                       std::span<uint8_t> out) {
  // The registry may scribble over its buffer when the value does not fit; only a
  // complete read is copied to the destination.
  std::vector<uint8_t> buffer(out.size());
  uint32_t type = 0;
  // Goes in as the capacity of the buffer and comes back as the length of the stored value, so it
  // must be set before the call.
  uint32_t size = static_cast<uint32_t>(buffer.size());
  long status = registry.QueryValue(key, std::u16string(name), &type, buffer, &size);
  // The size test also bounds the copy below, which would otherwise run past both buffers.
  if (status != ERROR_SUCCESS || size > buffer.size()) return std::nullopt;
  std::copy_n(buffer.begin(), size, out.begin());
  return size;
}

uint32_t QueryDword(Registry& registry, RegKey key, std::u16string_view name, uint32_t current) {
  std::array<uint8_t, 4> value{};
  // Preloading `current` lets the result of the read be ignored. With current 0x11223344 and a
  // stored value of the two bytes 01 00, the result is 0x11220001; after a failed read it is
  // 0x11223344 again.
  bytes::PutU32LE(value, 0, current);
  QueryRecordValue(registry, key, name, value);
  return bytes::GetU32LE(value, 0);
}

bool SetDword(Registry& registry, RegKey key, std::u16string_view name, uint32_t value) {
  std::array<uint8_t, 4> data{};
  bytes::PutU32LE(data, 0, value);
  return registry.SetValue(key, std::u16string(name), platform::REG_DWORD, data) == ERROR_SUCCESS;
}

bool SetBinary(Registry& registry, RegKey key, std::u16string_view name,
               std::span<const uint8_t> data) {
  return registry.SetValue(key, std::u16string(name), platform::REG_BINARY, data) == ERROR_SUCCESS;
}

bool ReadProfileRecordValue(Registry& registry, RegKey key, std::u16string_view name,
                            ProfileRecord& record) {
  std::vector<uint8_t> data(ProfileRecord::kSize);
  std::optional<size_t> taken = QueryRecordValue(registry, key, name, data);
  if (!taken) return false;
  // Passes on only the bytes taken; the whole buffer would overwrite the end of the record with
  // zeros after a short read.
  record.ReadFrom(std::span<const uint8_t>(data).first(*taken));
  return true;
}

bool OpenSettingsKey(Registry& registry, RegKey* key) {
  return registry.OpenKey(std::u16string(kSettingsKey), kSettingsKeyAccess, key) == ERROR_SUCCESS;
}

uint32_t ReadRegistryDword(Registry& registry, std::u16string_view subKey, std::u16string_view name,
                           uint32_t defaultValue) {
  RegKey key;
  if (registry.OpenKey(std::u16string(subKey), kSettingsKeyAccess, &key) != ERROR_SUCCESS) {
    return defaultValue;
  }
  uint32_t value = QueryDword(registry, key, name, defaultValue);
  registry.CloseKey(key);
  return value;
}

uint32_t ReadSettingsDword(Registry& registry, std::u16string_view name, uint32_t defaultValue) {
  return ReadRegistryDword(registry, kSettingsKey, name, defaultValue);
}

bool WriteSettingsDword(Registry& registry, std::u16string_view name, uint32_t value) {
  RegKey key;
  if (!OpenSettingsKey(registry, &key)) return false;
  // The result is kept in a variable so that the key is closed after a failed write too.
  bool written = SetDword(registry, key, name, value);
  registry.CloseKey(key);
  return written;
}

}  // namespace q63::settings
