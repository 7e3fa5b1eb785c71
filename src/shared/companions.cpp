#include "shared/companions.h"

#include <string>

#include "shared/messages.h"

namespace q63::shared {

void Companions::NotifyConfigProgram(uint32_t message, platform::WPARAM wParam,
                                     platform::LPARAM lParam) {
  const std::u16string className = kConfigProgramClass;
  platform::WindowId window = desktop_.FindWindow(&className, nullptr);
  if (!window) return;
  platform::LRESULT answer = 0;
  // A configuration program that hangs must not hold the service: the probe gives
  // up after a second and the notification is dropped.
  if (!desktop_.SendMessageTimeout(window, MSG_CFG_PROBE, 0, 0, kProbeTimeoutMs, &answer)) return;
  if (answer != kProbeAnswer) return;
  desktop_.PostMessage(window, message, wParam, lParam);
}

void Companions::NotifyTrayProgram(uint32_t present) {
  const std::u16string title = kTrayWindowTitle;
  platform::WindowId window = desktop_.FindWindow(nullptr, &title);
  if (!window) return;
  desktop_.PostMessage(window, MSG_CFG_DEVICE_PRESENCE, present, 0);
}

}  // namespace q63::shared
