// Keyboard layouts as data: what MapVirtualKeyExW answers for a layout, shared by
// every backend.
#pragma once

#include <cstdint>

#include "platform/types.h"

namespace q63::platform::layouts {

// Layout handles as the desktop names them (language id in both halves).
inline constexpr KeyboardLayout kUnitedStates{0x04090409};
inline constexpr KeyboardLayout kGerman{0x04070407};

// MapVirtualKeyExW for map types 0 (virtual key to scan code), 1 (scan code to
// virtual key) and 3 (scan code, 0xE0-prefixed for extended keys, to virtual key
// distinguishing left and right). 0 when the layout maps nothing.
uint32_t MapVirtualKeyEx(uint32_t code, uint32_t mapType, KeyboardLayout layout);

}  // namespace q63::platform::layouts
