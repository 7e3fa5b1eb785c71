// The registry keys and values of the mouse's settings, and small helpers for the
// code that reads or writes one value: each opens the key, does its one read or
// write and closes the key again. Every read goes through a buffer of its own, so a
// value of the wrong length never reaches memory outside the destination.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "platform/platform.h"
#include "settings/records.h"

namespace q63::settings {

// Under HKEY_CURRENT_USER.
inline constexpr std::u16string_view kSettingsKey = u"SOFTWARE\\Velmora\\GamingDevice\\Q63";
inline constexpr std::u16string_view kVendorKey = u"SOFTWARE\\Velmora\\GamingDevice";
// KEY_READ | KEY_WRITE, for every open and create of the keys.
inline constexpr uint32_t kSettingsKeyAccess = platform::KEY_READ | platform::KEY_WRITE;
static_assert(kSettingsKeyAccess == 0x2001F);

// Values under kSettingsKey (the profile records are named by their profile entries).
inline constexpr std::u16string_view kConfigValue = u"config";
inline constexpr std::u16string_view kCurrentProfileValue = u"currentprofile";
inline constexpr std::u16string_view kDpiStageValue = u"DPIStage";
inline constexpr std::u16string_view kLightValue = u"Light";
inline constexpr std::u16string_view kPollingRateValue = u"pollingrate";
inline constexpr std::u16string_view kDevicePlugValue = u"DevicePlug";
// Under kVendorKey.
inline constexpr std::u16string_view kDisableTrayValue = u"DisableTray";

// Our own addition, kept apart from the settings key so that its records stay as they
// are: the profile (table index, REG_DWORD) that the application watch makes current
// when no profile's application is in front. Missing: the watch never falls back.
inline constexpr std::u16string_view kExtrasKey = u"SOFTWARE\\Velmora\\GamingDevice\\Q63Extras";
inline constexpr std::u16string_view kFallbackProfileValue = u"FallbackProfile";

// ---- over a key the caller has opened ----

// Reads a value into a buffer of exactly out.size() bytes and takes what was stored
// into `out`: a shorter value fills only the first bytes (the rest of `out` keeps
// its content). Returns the number of bytes taken; nothing, with `out` unchanged,
// when the value cannot be read or is longer than `out` (the registry then leaves
// the buffer untrustworthy).
std::optional<size_t> QueryRecordValue(platform::Registry& registry, platform::RegKey key,
                                       std::u16string_view name, std::span<uint8_t> out);
// A REG_DWORD read into 4 bytes that hold `current` beforehand: a shorter value
// replaces only the low bytes; an unreadable or longer value gives `current`.
uint32_t QueryDword(platform::Registry& registry, platform::RegKey key, std::u16string_view name,
                    uint32_t current);
bool SetDword(platform::Registry& registry, platform::RegKey key, std::u16string_view name,
              uint32_t value);
bool SetBinary(platform::Registry& registry, platform::RegKey key, std::u16string_view name,
               std::span<const uint8_t> data);
// Reads the profile record value `name` over `record` (ProfileRecord::ReadFrom of
// the bytes taken). False, with `record` unchanged, as QueryRecordValue.
bool ReadProfileRecordValue(platform::Registry& registry, platform::RegKey key,
                            std::u16string_view name, ProfileRecord& record);

// ---- one open, one read or write, one close ----

// False when the key cannot be opened (*key is then null).
bool OpenSettingsKey(platform::Registry& registry, platform::RegKey* key);
// The REG_DWORD `name` under `subKey`; `defaultValue` when the key or the value
// cannot be read.
uint32_t ReadRegistryDword(platform::Registry& registry, std::u16string_view subKey,
                           std::u16string_view name, uint32_t defaultValue);
// The same under the settings key.
uint32_t ReadSettingsDword(platform::Registry& registry, std::u16string_view name,
                           uint32_t defaultValue);
// Writes a REG_DWORD under the settings key; skipped (false) when the key cannot be
// opened. The key is never created here.
bool WriteSettingsDword(platform::Registry& registry, std::u16string_view name, uint32_t value);

}  // namespace q63::settings
