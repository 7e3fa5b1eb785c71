// The messages by which the system says that the session ends or the machine sleeps,
// with the values the desktop gives them.
#pragma once

#include <cstdint>

namespace q63::platform {

inline constexpr uint32_t WM_QUERYENDSESSION = 0x0011;
inline constexpr uint32_t WM_ENDSESSION = 0x0016;
inline constexpr uint32_t WM_POWERBROADCAST = 0x0218;

// Power events (wParam of WM_POWERBROADCAST).
inline constexpr uint32_t PBT_APMSUSPEND = 0x0004;
inline constexpr uint32_t PBT_APMRESUMESUSPEND = 0x0007;
inline constexpr uint32_t PBT_APMRESUMEAUTOMATIC = 0x0012;

}  // namespace q63::platform
