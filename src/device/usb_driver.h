// The device channel: the one driver handle, its opening, closing and re-opening,
// the event reader thread that turns the driver's wake-ups into MSG_DEVICE_EVENT
// messages for the hidden main window, the button filter, and the driver window
// that follows session changes and device-change broadcasts.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "device/device_io.h"
#include "platform/driver_protocol.h"
#include "platform/platform.h"
#include "platform/window.h"
#include "settings/records.h"

namespace q63::device {

class CUSBDriver final : public platform::Window, public DeviceIo {
 public:
  static constexpr char16_t kWindowTitle[] = u"UniversalMouseDriver";
  static constexpr char16_t kWindowClass[] = u"Q63DriverWindow";
  static constexpr int32_t kMaxPendingEvents = 100;
  static constexpr uint32_t kStopGraceMs = 500;
  // A refused session-notification registration (at log-on the terminal service may
  // not be ready yet) is tried again on the driver window's timer, for a minute.
  static constexpr uint64_t kSessionRetryTimerId = 1;
  static constexpr uint32_t kSessionRetryMs = 2000;
  static constexpr int kSessionRetryLimit = 30;

  explicit CUSBDriver(platform::Platform& platform);
  ~CUSBDriver() override;

  // Wiring to the rest of the service.
  // The live profile whose button functions decide the filter's mask.
  void SetLiveProfile(std::function<const settings::ProfileRecord&()> liveProfile) {
    liveProfile_ = std::move(liveProfile);
  }
  // Sends the remembered device mode again after a re-open (the mode report).
  void SetModeResender(std::function<void()> resendMode) { resendMode_ = std::move(resendMode); }
  // Called when the session is locked or disconnected, before the driver is closed:
  // the desktop is no longer the user's, so nothing may stay pressed on it.
  void SetSessionAwayHandler(std::function<void()> away) { awayHandler_ = std::move(away); }

  // target window -> 1. Creates the event semaphore, the reader thread and the driver
  // window, and registers for this session's notifications.
  int StartChannel(platform::WindowId target);
  // -> 1. Unregisters, stops and wakes the reader, waits for it to leave (at most
  // 500 ms), closes its handles and destroys the driver window.
  int StopChannel();
  // True when the handle is open and event delivery is registered; posts
  // EVENT_DEVICE_PRESENT when the mouse reports itself present.
  bool OpenDevice(const std::u16string& path);
  // -> 1; IOCTL_RELEASE and the handle closed. Callers check HasDevice() first.
  int CloseDevice();
  // Restores the device after it was closed for a session change or was missing.
  void ReopenDevice();
  void SendButtonFilter(bool active);
  uint16_t BuildButtonMask() const;
  bool IsDevicePlugged();
  void WriteDevicePlug(uint32_t value);
  // The driver's answer to IOCTL_RELEASE before the handle is closed at shutdown.
  void ReleaseAndClose();

  // DeviceIo
  bool HasDevice() override;
  bool Control(uint32_t code, std::span<const uint8_t> in, std::span<uint8_t> out) override;

  // The system's version class (0..6) from GetVersionEx.
  int GetOsClass();

  // State, for the service and for tests.
  const std::u16string& devicePath() const { return devicePath_; }
  const std::array<uint8_t, driver::kFilterBlockSize>& savedFilter() const { return savedFilter_; }
  int sessionAway() const { return sessionAway_; }
  bool sessionRegistered() const { return sessionRegistered_; }
  platform::ThreadId readerThreadId() const { return readerThreadId_; }
  platform::SemaphoreHandle eventSemaphore() const { return eventSemaphore_; }

  // The driver window's message map.
  platform::LRESULT WindowProc(uint32_t message, platform::WPARAM wParam,
                               platform::LPARAM lParam) override;

 private:
  uint32_t EventReaderThread();
  void OnSessionChange(uint32_t event);
  // One attempt at the session-notification registration; starts, or ends, the retry
  // timer.
  void RegisterSession();
  bool QueryPlug();  // IOCTL_QUERY_PLUG answered 1
  void CloseHandleLocked();
  void PostEvent(uint32_t code);

  platform::Platform& platform_;
  std::function<const settings::ProfileRecord&()> liveProfile_;
  std::function<void()> resendMode_;
  std::function<void()> awayHandler_;

  std::u16string devicePath_;
  std::array<uint8_t, driver::kFilterBlockSize> savedFilter_{};
  std::array<uint8_t, driver::kAuxBlockSize> savedAux_{};
  int sessionAway_ = 0;
  bool sessionRegistered_ = false;
  int sessionRetries_ = 0;

  // The handle is guarded by handleLock_: the main thread holds it while it opens,
  // closes or uses the handle, the reader while it reads an event, so the reader
  // never issues a code on a handle that has been closed.
  std::unique_ptr<platform::CriticalSection> handleLock_;
  platform::DriverHandle deviceHandle_;
  platform::SemaphoreHandle eventSemaphore_;
  platform::ThreadHandle readerThread_;
  platform::ThreadId readerThreadId_;
  std::atomic<int> readerStop_{0};
  std::atomic<uint32_t> eventTarget_{0};
};

}  // namespace q63::device
