// What the on-screen display (Pellin.exe) makes of a request, as plain functions: the
// request's fields, their sane ranges, the fade of the text and the scaling for the
// monitor's DPI. The window code (pellin.cpp) only applies them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace q63::companions {

// One request, as the service sends it by WM_COPYDATA (1044 bytes).
struct OsdShow {
  std::u16string text;      // up to its zero, at most 255 units
  uint32_t durationMs = 0;  // how long the text stays fully visible
  uint32_t color = 0;       // COLORREF: 0x00BBGGRR
  int32_t fontHeight = 0;   // in pixels at 96 DPI
  std::u16string fontFace;  // empty: the system's font
};

inline constexpr uint32_t kOsdDefaultDurationMs = 2000;
inline constexpr uint32_t kOsdMaxDurationMs = 60000;
inline constexpr int32_t kOsdDefaultFontHeight = 35;
inline constexpr int32_t kOsdMaxFontHeight = 400;
// After its duration the text fades out over this time, in steps of kOsdTickMs.
inline constexpr uint32_t kOsdFadeMs = 400;
inline constexpr uint32_t kOsdTickMs = 40;

// The request in `data`; nothing when it is not exactly one request long. Fields out
// of range are brought in: a duration of 0 is the default, a longer one than a minute
// is a minute; a font height of 0 or less is the default, a taller one is capped.
std::optional<OsdShow> ParseOsdRequest(std::span<const uint8_t> data);

// The window's opacity (255 opaque, 0 gone) `elapsedMs` after the text was shown.
uint8_t OsdAlpha(uint64_t elapsedMs, uint32_t durationMs);
// True once the fade has ended and the window may hide.
bool OsdFinished(uint64_t elapsedMs, uint32_t durationMs);

// A length given at 96 DPI, for a monitor of `dpi` (0: 96), rounded.
int32_t ScaleForDpi(int32_t value, uint32_t dpi);

}  // namespace q63::companions
