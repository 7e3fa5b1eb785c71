// Profile activation's view of the mouse, over the command reports and the channel.
#pragma once

#include "device/reports.h"
#include "device/usb_driver.h"
#include "settings/activation_device.h"
#include "settings/settings_store.h"

namespace q63::device {

// Forwards each activation step to the command reports, except the button filter and reopening,
// which go straight to the driver channel. It owns none of the three objects it is given, so they
// must outlive it.
class ActivationLink final : public settings::ActivationDevice {
 public:
  ActivationLink(CommandReports& reports, CUSBDriver& channel, const settings::SettingsStore& store)
      : reports_(reports), channel_(channel), store_(store) {}

  // Here `store` is a number handed on to the report, not the settings kept in store_.
  void SendButtonMap(const settings::ProfileRecord& profile, uint16_t store) override {
    reports_.SendButtonMap(profile, store);
  }
  void SendMacroData(const settings::ProfileRecord& profile) override {
    reports_.SendMacroData(profile);
  }
  void SendButtonModes(const settings::ProfileRecord& profile) override {
    reports_.SendButtonModes(profile);
  }
  void SendDpiLevels(uint16_t store) override { reports_.SendDpiLevels(store); }
  void SetDpiStage(int32_t stage) override { reports_.SetDpiStage(stage); }
  void SendDeviceMode(uint32_t mode) override { reports_.SendDeviceMode(mode); }
  void SendLighting(uint32_t value) override { reports_.SendLighting(value); }
  void SendPollingRate(uint32_t value) override { reports_.SendPollingRate(value); }
  void SendValue13(uint32_t value) override { reports_.SendValue13(value); }
  uint8_t ReadDpiStage() override { return reports_.ReadDpiStage(); }
  uint8_t ReadDeviceState() override { return reports_.ReadDeviceState(); }
  void WaitDeviceReady(uint32_t delayMs) override { reports_.WaitDeviceReady(delayMs); }
  void SendButtonFilter(bool active) override { channel_.SendButtonFilter(active); }
  void ReopenDevice() override;
  void SendModeAndFilter() override;

 private:
  CommandReports& reports_;
  CUSBDriver& channel_;
  // Read afresh at each SendModeAndFilter, so a changed onboard setting counts from the next call
  // without rebuilding the link.
  const settings::SettingsStore& store_;
};

}  // namespace q63::device
