// Telling the companion programs: the configuration program through its probe, and
// the tray program of the mouse's presence. Every message is fire-and-forget.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace q63::shared {

class Companions {
 public:
  explicit Companions(platform::Desktop& desktop) : desktop_(desktop) {}

  // Finds the configuration program's window by class, probes it with 1801 and
  // posts the message only when the answer is exactly 8. Repeats every step on
  // every call; safe from any thread.
  void NotifyConfigProgram(uint32_t message, platform::WPARAM wParam, platform::LPARAM lParam);
  // Posts 2055 (present, 0) to the window titled "VelmoraTrayIcon", if it exists.
  void NotifyTrayProgram(uint32_t present);

  // How long the probe waits for a configuration program that does not answer.
  static constexpr uint32_t kProbeTimeoutMs = 1000;

 private:
  platform::Desktop& desktop_;
};

}  // namespace q63::shared
