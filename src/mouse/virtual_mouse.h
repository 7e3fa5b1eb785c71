// The virtual mouse: the mouse and its kernel driver as the service sees them
// through the driver interface. It keeps what it is sent, answers queries, and
// produces event codes from button presses, wheel notches, removal and arrival.
// The sim backend holds one in-process; the q63-mouse program serves one to the
// Linux backend. It is not thread-safe: its host serialises every call.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "mouse/profile_decoder.h"
#include "platform/driver_protocol.h"

namespace q63::mouse {

// What the mouse needs from whoever hosts it.
class DeviceHost {
 public:
  virtual ~DeviceHost() = default;
  virtual uint64_t NowMs() = 0;
  // Releases the semaphore the service registered, once; false when it cannot
  // (the semaphore is at its maximum or gone).
  virtual bool SignalEvent(uint32_t semaphoreValue) = 0;
  // One readable line about what the mouse was given, for the host's journal.
  virtual void Record(const std::string& line) = 0;
};

// One command report as the mouse received it.
struct ReceivedReport {
  uint8_t command = 0;
  uint16_t value = 0;
  uint16_t store = 0;
  uint32_t payloadLength = 0;
  std::vector<uint8_t> payload;  // the meaningful bytes (at most 8192)
  bool query = false;
};

class VirtualMouse {
 public:
  explicit VirtualMouse(DeviceHost& host);

  // ---- the driver side (the platform's driver link calls these) ----
  // False with ERROR_FILE_NOT_FOUND (2) in *error when the driver is not installed.
  bool Open(long* error);
  void Close();
  // One control code; false when the code is unknown, a buffer has the wrong size,
  // or the call has no answer (READ_EVENT with an empty queue).
  bool Control(uint32_t code, std::span<const uint8_t> in, std::span<uint8_t> out,
               uint32_t* bytesReturned);

  // ---- the user's side ----
  void SetDriverInstalled(bool installed) { driverInstalled_ = installed; }
  bool driverInstalled() const { return driverInstalled_; }
  void Plug();    // queues EVENT_DEVICE_PRESENT while a service listens
  void Unplug();  // queues EVENT_DEVICE_REMOVED while a service listens
  bool plugged() const { return plugged_; }
  // Presses or releases the button in device slot 0..6 (first bank, one code each)
  // or 7..8 (second bank).
  void PressSlot(int slot);
  void ReleaseSlot(int slot);
  // Presses and releases a button index 0..8 (converted to its slot).
  void PressButton(int buttonIndex) { PressSlot(driver::kDeviceSlot[buttonIndex]); }
  void ReleaseButton(int buttonIndex) { ReleaseSlot(driver::kDeviceSlot[buttonIndex]); }
  // One wheel notch: second bank bit 0 (up) or 1 (down) set, then cleared.
  void WheelNotch(bool up);
  // Queues any code (for codes the buttons never produce).
  void QueueEvent(uint32_t code);

  // Behaviour knobs for tests.
  void SetBusyAfterWriteMs(uint32_t ms) { busyAfterWriteMs_ = ms; }
  void SetAlwaysBusy(bool busy) { alwaysBusy_ = busy; }
  void SetDeviceStateCode(uint8_t code) { stateCode_ = code; }
  void SetDeviceInfo(uint8_t info) { deviceInfo_ = info; }
  void SetDpiState(const std::array<uint8_t, driver::kDpiStateSize>& block) { dpiState_ = block; }
  void SetRegisterFails(bool fails) { registerFails_ = fails; }
  // Puts the mouse in a DPI stage, as its own buttons would.
  void SetCurrentDpiStage(uint8_t stage) { dpiState_[1] = stage; }

  // ---- what the mouse holds ----
  bool open() const { return openCount_ > 0; }
  bool registered() const { return semaphore_ != 0; }
  uint16_t mode() const { return mode_; }
  const std::array<uint8_t, driver::kFilterBlockSize>& filter() const { return filter_; }
  bool filterActive() const { return filter_[0] != 0; }
  uint16_t buttonMask() const;
  const std::array<uint8_t, driver::kAuxBlockSize>& aux() const { return aux_; }
  uint8_t dpiStage() const { return dpiState_[1]; }
  // While a button with the sniper function is held the mouse runs at its low sniper
  // resolution; its stage stays what it was and counts again on the release.
  bool sniperHeld() const { return sniperSlots_ != 0; }
  // The function the mouse gives slot 0..8 by itself: the entry type of the latest
  // button map, or its factory map's before any map came.
  uint8_t SlotFunction(int slot) const;
  const std::array<uint8_t, driver::kDpiStateSize>& dpiState() const { return dpiState_; }
  uint16_t lighting() const { return lighting_; }
  uint16_t pollingRate() const { return pollingRate_; }
  uint16_t value13() const { return value13_; }
  // The latest button map, whatever its store: in host mode the map the service
  // plays by (store 0), which names key and macro data that stay with the service.
  const std::vector<uint8_t>& buttonMap() const { return buttonMap_; }
  // The button map of the profile written into the mouse's memory (store 1), the
  // one its key and macro data and button modes belong to.
  const std::vector<uint8_t>& storedButtonMap() const { return storedButtonMap_; }
  const std::vector<uint8_t>& macroData() const { return macroData_; }
  const std::vector<uint8_t>& buttonModes() const { return buttonModes_; }
  const std::vector<uint8_t>& dpiLevels() const { return dpiLevels_; }
  // The profile written into the mouse's memory (its button map, key and macro data
  // and button modes) as the mouse understands them.
  DecodedProfile DecodeStoredProfile() const {
    return DecodeProfile(storedButtonMap_, macroData_, buttonModes_);
  }
  uint16_t lastStore() const { return lastStore_; }
  // The latest reports received, oldest first (at most kReportHistory).
  static constexpr size_t kReportHistory = 1024;
  const std::vector<ReceivedReport>& reports() const { return reports_; }
  size_t pendingEvents() const { return events_.size(); }
  // For a host that hands each code over with its wake-up (from SignalEvent): the
  // oldest queued code, and its removal once handed over.
  std::optional<uint32_t> nextEvent() const {
    return events_.empty() ? std::nullopt : std::optional<uint32_t>(events_.front());
  }
  void HandOverEvent() {
    if (!events_.empty()) events_.pop_front();
  }
  uint32_t releaseCount() const { return releaseCount_; }

  // A parsed command report, or false when the buffer is not a report.
  static bool ParseReport(std::span<const uint8_t> buffer, ReceivedReport* report);
  // One readable line for a report, e.g. "CMD_SET_MODE value=2 store=0".
  static std::string Describe(const ReceivedReport& report);
  static const char* CommandName(uint8_t command);

 private:
  bool HandleReport(std::span<const uint8_t> in, std::span<uint8_t> out, bool query);
  void Emit(uint32_t code);
  bool Busy() const;
  // What the mouse does by itself when slot `slot` goes down or up: DPI up and down
  // move the stage within 0..3, DPI select cycles through the stages, sniper holds.
  void OwnFunction(int slot, bool pressed);

  DeviceHost& host_;
  bool driverInstalled_ = true;
  bool plugged_ = true;
  int openCount_ = 0;
  uint32_t semaphore_ = 0;
  std::deque<uint32_t> events_;
  uint32_t unsignalled_ = 0;  // queued codes whose wake-up could not be given yet
  uint8_t bank1_ = 0;
  uint8_t bank2_ = 0;
  uint16_t sniperSlots_ = 0;  // bit s: slot s holds the sniper resolution

  uint16_t mode_ = driver::DEVICE_MODE_ONBOARD;
  std::array<uint8_t, driver::kFilterBlockSize> filter_{};
  std::array<uint8_t, driver::kAuxBlockSize> aux_{};
  std::array<uint8_t, driver::kDpiStateSize> dpiState_{0x04, 0x01, 0x01, 0x02, 0x03,
                                                       0x04, 0x00, 0x00, 0x00, 0x00};
  uint16_t lighting_ = 0;
  uint16_t pollingRate_ = 0;
  uint16_t value13_ = 0;
  uint16_t lastStore_ = 0;
  std::vector<uint8_t> buttonMap_;
  std::vector<uint8_t> storedButtonMap_;
  std::vector<uint8_t> macroData_;
  std::vector<uint8_t> buttonModes_;
  std::vector<uint8_t> dpiLevels_;
  std::vector<ReceivedReport> reports_;

  uint32_t busyAfterWriteMs_ = 0;
  bool alwaysBusy_ = false;
  uint64_t busyUntil_ = 0;
  uint8_t stateCode_ = 1;
  uint8_t deviceInfo_ = 0x63;
  bool registerFails_ = false;
  uint32_t releaseCount_ = 0;
};

}  // namespace q63::mouse
