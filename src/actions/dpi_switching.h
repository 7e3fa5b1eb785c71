// The DPI and sniper functions of the buttons, the profile switch of the application
// watch, and the client side of the on-screen display ("Pellin.exe", window
// "VelmoraOSDMain"): finding it, starting it when it is not running, and sending it a
// text to show.
//
// The mouse moves its DPI stage by itself; the service asks it for the new stage,
// tells the configuration program (2056 with lParam 8) and shows the new resolution.
// Everything here runs on the main thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "actions/companion_launch.h"
#include "device/reports.h"
#include "platform/platform.h"
#include "settings/settings_store.h"
#include "shared/companions.h"
#include "shared/settings_lock.h"

namespace q63::actions {

// The request the on-screen display takes as the data of a WM_COPYDATA message:
// little-endian, the fields following each other without gaps.
struct OsdRequest {
  static constexpr size_t kSize = 1044;
  static constexpr size_t kText = 0;  // 256 units, zero-terminated
  static constexpr size_t kReserved1 = 512;
  static constexpr size_t kDurationMs = 516;
  static constexpr size_t kReserved2 = 520;
  static constexpr size_t kColor = 524;
  static constexpr size_t kFontHeight = 528;
  static constexpr size_t kFontFace = 532;  // 256 units, zero-terminated
  static constexpr size_t kTextUnits = 256;
  static constexpr size_t kFontFaceUnits = 256;
  // The longest text shown; longer texts are cut.
  static constexpr size_t kMaxTextUnits = 255;

  static constexpr uint32_t kDuration = 2000;
  static constexpr uint32_t kTextColor = 0x00FF0000;
  static constexpr uint32_t kTextHeight = 35;
  static constexpr char16_t kFace[] = u"System";

  // The request for `text`, cut to 255 units (never in the middle of a surrogate
  // pair).
  static std::array<uint8_t, kSize> Build(std::u16string_view text);
};

// The resolution of a DPI level code: 800 per step, with levels 3 and 4 one step
// higher (1 = 800, 2 = 1600, 3 = 3200, 4 = 4000, 5 = 4000, 6 = 4800).
uint32_t DpiOfLevel(uint8_t level);
// " %d DPI" for a resolution.
std::u16string DpiText(uint32_t dpi);
// " %s " for a profile name.
std::u16string ProfileText(std::u16string_view name);

class DpiSwitching {
 public:
  // What the switching works with; the composition root supplies each.
  struct Collaborators {
    platform::Platform& platform;
    settings::SettingsStore& store;
    device::CommandReports& reports;
    shared::Companions& companions;
    const shared::SettingsLock& settingsLock;
  };
  explicit DpiSwitching(const Collaborators& collaborators) : use_(collaborators) {}

  static constexpr uint32_t kStageQueryDelayMs = 100;
  // "DPI_Up" waits this much longer before it reports.
  static constexpr uint32_t kDpiUpExtraMs = 100;
  static constexpr uint32_t kSniperReleaseDelayMs = 100;
  // The stage reported while the sniper button is held.
  static constexpr uint32_t kSniperStage = 4;
  // Starts of the display program while its window is missing, and the pause after
  // each before looking again.
  static constexpr int kOsdStartAttempts = 5;
  static constexpr uint32_t kOsdStartWaitMs = 500;
  // How long the main thread waits for a display that does not take a request.
  static constexpr uint32_t kOsdSendTimeoutMs = 1000;

  // "DPI_Select" (48), "DPI_Up" (49) and "DPI_Down" (50): reports the stage the
  // mouse went to and shows its resolution. A stage outside 0..3 has no level in
  // the profile: it is reported, and nothing is shown.
  void RunDpiFunction(uint8_t function);
  // "Sniper" pressed: stage 4 is reported, the mouse is not asked.
  void RunSniperPress();
  // "Sniper" released: the stage the mouse is in 100 ms later is reported.
  void RunSniperRelease();

  // Shows a text on the on-screen display, starting the display first when its
  // window is missing; the text is dropped when the display does not appear.
  void ShowOnScreenDisplay(std::u16string_view text);
  // The current profile's name, when the display is enabled.
  void ShowProfileOnScreen();
  // Makes profile `index` current: "currentprofile", the live profile, 2049 to the
  // configuration program, and 1792 (1, 255) to `window` so that the profile is
  // applied to the mouse and shown.
  void SwitchProfile(platform::WindowId window, uint32_t index);

 private:
  Collaborators use_;
};

}  // namespace q63::actions
