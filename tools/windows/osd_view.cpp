/*
 * Turns the raw bytes of a display request into an OsdShow with its numbers brought into range,
 * and does the fade and DPI arithmetic for the window code. Nothing here keeps state. The caller
 * parses a request once, then passes the elapsed time and the parsed duration to OsdFinished and
 * OsdAlpha on each tick.
 */
#include "osd_view.h"

#include <algorithm>

#include "actions/dpi_switching.h"
#include "platform/bytes.h"

namespace q63::companions {

using actions::OsdRequest;

namespace {

// Stops at a zero unit, the field's end or `maxUnits`, so a field without a zero still ends.
std::u16string TextAt(std::span<const uint8_t> data, size_t offset, size_t units, size_t maxUnits) {
  std::u16string text;
  for (size_t i = 0; i < units && text.size() < maxUnits; ++i) {
    const auto unit = static_cast<char16_t>(bytes::GetU16LE(data, offset + 2 * i));
    if (unit == 0) break;
    text.push_back(unit);
  }
  return text;
}

}  // namespace

std::optional<OsdShow> ParseOsdRequest(std::span<const uint8_t> data) {
  if (data.size() != OsdRequest::kSize) return std::nullopt;
  OsdShow show;
  show.text = TextAt(data, OsdRequest::kText, OsdRequest::kTextUnits, OsdRequest::kMaxTextUnits);
  show.durationMs = bytes::GetU32LE(data, OsdRequest::kDurationMs);
  if (show.durationMs == 0) show.durationMs = kOsdDefaultDurationMs;
  show.durationMs = std::min(show.durationMs, kOsdMaxDurationMs);
  show.color = bytes::GetU32LE(data, OsdRequest::kColor) & 0x00FFFFFF;
  // Read as signed, so 0xFFFFFFFF becomes -1 and takes the default below.
  show.fontHeight = static_cast<int32_t>(bytes::GetU32LE(data, OsdRequest::kFontHeight));
  if (show.fontHeight <= 0) show.fontHeight = kOsdDefaultFontHeight;
  show.fontHeight = std::min(show.fontHeight, kOsdMaxFontHeight);
  show.fontFace = TextAt(data, OsdRequest::kFontFace, OsdRequest::kFontFaceUnits,
                         OsdRequest::kFontFaceUnits - 1);
  // A face name longer than the system's 31 units names no font.
  if (show.fontFace.size() > 31) show.fontFace.clear();
  return show;
}

uint8_t OsdAlpha(uint64_t elapsedMs, uint32_t durationMs) {
  if (elapsedMs < durationMs) return 255;
  const uint64_t fading = elapsedMs - durationMs;
  if (fading >= kOsdFadeMs) return 0;
  // 100 ms into the 400 ms fade: 255 * 300 / 400 = 191.
  return static_cast<uint8_t>(255 * (kOsdFadeMs - fading) / kOsdFadeMs);
}

bool OsdFinished(uint64_t elapsedMs, uint32_t durationMs) {
  // Widened first, so a huge duration cannot wrap the sum.
  return elapsedMs >= uint64_t{durationMs} + kOsdFadeMs;
}

int32_t ScaleForDpi(int32_t value, uint32_t dpi) {
  if (dpi == 0) dpi = 96;
  // Adding 48, half of 96, rounds: 35 at 120 DPI is 43.75 and gives 44.
  return static_cast<int32_t>((int64_t{value} * dpi + 48) / 96);
}

}  // namespace q63::companions
