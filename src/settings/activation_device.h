// What profile activation asks of the mouse. The command reports and the channel live
// in the device layer above; the composition root hands activation an implementation
// over them (device::ActivationLink), so settings never reaches upward.
#pragma once

#include <cstdint>

#include "settings/records.h"

namespace q63::settings {

class ActivationDevice {
 public:
  // The command reports.
  virtual void SendButtonMap(const ProfileRecord& profile, uint16_t store) = 0;
  virtual void SendMacroData(const ProfileRecord& profile) = 0;
  virtual void SendButtonModes(const ProfileRecord& profile) = 0;
  virtual void SendDpiLevels(uint16_t store) = 0;
  virtual void SetDpiStage(int32_t stage) = 0;
  virtual void SendDeviceMode(uint32_t mode) = 0;
  virtual void SendLighting(uint32_t value) = 0;
  virtual void SendPollingRate(uint32_t value) = 0;
  virtual void SendValue13(uint32_t value) = 0;
  virtual uint8_t ReadDpiStage() = 0;
  virtual uint8_t ReadDeviceState() = 0;
  virtual void WaitDeviceReady(uint32_t delayMs) = 0;
  // The channel.
  virtual void SendButtonFilter(bool active) = 0;
  // Closes the driver handle if one is open, then opens the device again.
  virtual void ReopenDevice() = 0;
  // The device mode and button filter for the configuration as last loaded: mode 1 and
  // the inactive filter in on-board mode, mode 2 and the active filter otherwise.
  virtual void SendModeAndFilter() = 0;

 protected:
  ~ActivationDevice() = default;
};

}  // namespace q63::settings
