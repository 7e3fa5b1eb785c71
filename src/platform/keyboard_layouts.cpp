#include "platform/keyboard_layouts.h"

namespace q63::platform::layouts {

uint32_t MapVirtualKeyEx(uint32_t, uint32_t, KeyboardLayout) { return 0; }

}  // namespace q63::platform::layouts
