// Keyboard layouts as data: what MapVirtualKeyExW answers for a layout, shared by
// every backend.
//
// A layout is the desktop's scan code set 1 table of a standard 101/102-key keyboard:
// one virtual key for each plain scan code 0x00..0x7F, a second table for the
// 0xE0-prefixed (extended) scan codes, and one entry for the 0xE1-prefixed Pause key.
// The layouts differ only in where some keys sit (the German layout swaps Y and Z and
// puts its own keys on the OEM positions); the extended tables are the same for all.
//
// What each map type gives (0 whenever nothing maps):
//   0 (MAPVK_VK_TO_VSC): virtual key to plain scan code. Shift, Control and Menu
//     (0x10..0x12) count as their left keys. Extended keys give their scan code
//     without the 0xE0 prefix (Right Control 0xA3 gives 0x1D, Home 0x24 gives 0x47).
//     The numeric keypad's NumLock keys VK_NUMPAD0..9 and VK_DECIMAL give the scan
//     codes of their keys although no table names them (VK_NUMPAD7 0x67 gives 0x47,
//     the scan code it shares with Home). Pause, reached only through 0xE1, gives 0.
//   1 (MAPVK_VSC_TO_VK): scan code to virtual key without the left/right
//     distinction: 0x2A and 0x36 give VK_SHIFT, 0x1D and 0xE01D give VK_CONTROL.
//     A code of the form 0xE0xx or 0xE1xx is looked up in the extended tables.
//   3 (MAPVK_VSC_TO_VK_EX): as 1, keeping left and right apart (0x1D gives
//     VK_LCONTROL 0xA2, 0xE01D gives VK_RCONTROL 0xA3). A plain keypad scan code
//     gives its navigation key, not the NumLock key (0x47 gives VK_HOME 0x24), and so
//     does its 0xE0 form (0xE047 gives 0x24); 0xE01C gives VK_RETURN.
//   Other map types are not modelled and give 0.
// An unknown or null layout handle is served by the United States layout, the
// desktop's default.
#pragma once

#include <cstdint>
#include <span>

#include "platform/types.h"

namespace q63::platform::layouts {

// Layout handles as the desktop names them (language id in both halves).
inline constexpr KeyboardLayout kUnitedStates{0x04090409};
inline constexpr KeyboardLayout kGerman{0x04070407};

// MapVirtualKeyExW for map types 0, 1 and 3 as described above.
uint32_t MapVirtualKeyEx(uint32_t code, uint32_t mapType, KeyboardLayout layout);

// The layouts modelled, the United States layout first.
std::span<const KeyboardLayout> KnownLayouts();
// True for a handle of KnownLayouts().
bool IsKnownLayout(KeyboardLayout layout);
// A short readable name ("United States", "German"); the default layout's name for
// an unknown handle.
const char* LayoutName(KeyboardLayout layout);

}  // namespace q63::platform::layouts
