/*
 * Reopens the driver channel, closing it first if a device is open, and sets device mode and
 * button filter together from the stored onboard setting.
 */
#include "device/activation_link.h"

#include "platform/driver_protocol.h"

namespace q63::device {

void ActivationLink::ReopenDevice() {
  if (channel_.HasDevice()) channel_.CloseDevice();
  channel_.OpenDevice(driver::kDevicePath);
}

void ActivationLink::SendModeAndFilter() {
  if (store_.configuration.onboardMode() != 0) {
    reports_.SendDeviceMode(driver::DEVICE_MODE_ONBOARD);
    channel_.SendButtonFilter(false);
  } else {
    reports_.SendDeviceMode(driver::DEVICE_MODE_HOST);
    channel_.SendButtonFilter(true);
  }
}

}  // namespace q63::device
