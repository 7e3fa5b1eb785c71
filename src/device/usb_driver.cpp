/*
 * Owns the one driver handle and relays the driver's events to a window. StartChannel has to run
 * before OpenDevice, because opening hands the driver the semaphore that StartChannel creates and
 * the reader thread waits on. Each signal then makes the reader fetch one event code under the
 * handle's lock and post it to the target window. Session changes and device-change broadcasts
 * arrive in WindowProc and close or re-open the device. A re-open uses the remembered path and
 * sends the saved blocks again, so the state set through this class outlives a closed handle.
 */
#include "device/usb_driver.h"

#include "shared/service_messages.h"
#include "platform/bytes.h"
#include "platform/text.h"
#include "settings/registry_values.h"

namespace q63::device {

using namespace q63::platform;
namespace b = q63::bytes;

CUSBDriver::CUSBDriver(Platform& platform)
    : Window(platform.desktop),
      platform_(platform),
      handleLock_(platform.threads.CreateCriticalSection()) {}

CUSBDriver::~CUSBDriver() = default;

bool CUSBDriver::HasDevice() {
  Lock lock(*handleLock_);
  return static_cast<bool>(deviceHandle_);
}

bool CUSBDriver::Control(uint32_t code, std::span<const uint8_t> in, std::span<uint8_t> out) {
  Lock lock(*handleLock_);
  // A closed device answers false, just as a refused code does, so callers may send without asking
  // HasDevice first.
  if (!deviceHandle_) return false;
  uint32_t returned = 0;
  return platform_.driver.DeviceIoControl(deviceHandle_, code, in, out, &returned);
}

void CUSBDriver::PostEvent(uint32_t code) {
  // Called from the reader thread as well as from the window's side, so the target is atomic.
  // While it is still zero the event is dropped.
  WindowId target{eventTarget_.load(std::memory_order_acquire)};
  if (target) platform_.desktop.PostMessage(target, shared::MSG_DEVICE_EVENT, code, 0);
}

int CUSBDriver::StartChannel(WindowId target) {
  // The target, the semaphore and the cleared stop flag have to be in place before the thread is
  // created: the reader copies the semaphore and tests the flag as soon as it runs.
  eventTarget_.store(target.value, std::memory_order_release);
  eventSemaphore_ = platform_.threads.CreateSemaphore(0, kMaxPendingEvents);
  readerStop_.store(0, std::memory_order_release);
  readerThread_ =
      platform_.threads.CreateThread([this] { return EventReaderThread(); }, &readerThreadId_);
  // The window has to exist before RegisterSession, which passes its handle to both the
  // registration and the retry timer.
  CreateEx(kWindowClass, kWindowTitle);
  sessionRegistered_ = false;
  sessionRetries_ = 0;
  RegisterSession();
  return 1;
}

void CUSBDriver::RegisterSession() {
  if (platform_.desktop.RegisterSessionNotification(GetSafeHwnd())) {
    sessionRegistered_ = true;
    // A count above zero means an earlier refusal started the timer. A first attempt that succeeds
    // has no timer to stop.
    if (sessionRetries_ > 0) {
      platform_.desktop.KillTimer(GetSafeHwnd(), kSessionRetryTimerId);
      platform_.log.Info("registered for session notifications after " +
                         LogNumber(static_cast<unsigned>(sessionRetries_)) + " retries");
    }
    return;
  }
  // Only the first refusal starts the timer. It repeats by itself, so later refusals just count.
  if (sessionRetries_ == 0) {
    platform_.log.Warning(
        "cannot register for session notifications: trying again every 2 seconds");
    platform_.desktop.SetTimer(GetSafeHwnd(), kSessionRetryTimerId, kSessionRetryMs);
  }
  // Counted first, then compared. The attempt in StartChannel makes the count 1, and 30 refused
  // ticks bring it to 31, which exceeds the limit of 30 after about 60 seconds. The value 31 also
  // tells WindowProc and StopChannel that no timer is running.
  if (++sessionRetries_ > kSessionRetryLimit) {
    platform_.desktop.KillTimer(GetSafeHwnd(), kSessionRetryTimerId);
    platform_.log.Error(
        "gave up registering for session notifications: locking and unlocking the session "
        "are not followed");
  }
}

uint32_t CUSBDriver::EventReaderThread() {
  // The reader's own copy: StopChannel forgets the semaphore once it has closed it, and
  // a reader that has not left by then must not read the member it changes.
  const SemaphoreHandle semaphore = eventSemaphore_;
  while (readerStop_.load(std::memory_order_acquire) == 0) {
    // A semaphore that cannot be waited on (never created, or closed by StopChannel)
    // would never put the reader to sleep again: it leaves instead of spinning.
    if (platform_.threads.WaitForSingleObject(semaphore, INFINITE) == WAIT_FAILED) break;
    std::array<uint8_t, driver::kEventCodeSize> buffer{};
    bool got = false;
    {
      // The lock covers the read but neither the wait above nor the post below, so the main thread
      // can use the handle while the reader sleeps. A signal that arrives with no device open
      // reads nothing and posts nothing.
      Lock lock(*handleLock_);
      if (deviceHandle_) {
        uint32_t returned = 0;
        got = platform_.driver.DeviceIoControl(deviceHandle_, driver::IOCTL_READ_EVENT, buffer,
                                               buffer, &returned);
      }
    }
    if (got) PostEvent(b::GetU32LE(buffer, 0));
  }
  return 0;
}

int CUSBDriver::StopChannel() {
  // True just while the retry timer runs: refused at least once, not yet registered and not yet
  // given up.
  if (!sessionRegistered_ && sessionRetries_ > 0 && sessionRetries_ <= kSessionRetryLimit) {
    platform_.desktop.KillTimer(GetSafeHwnd(), kSessionRetryTimerId);
  }
  platform_.desktop.UnregisterSessionNotification(GetSafeHwnd());
  // The flag is set before the semaphore is released. In the other order the reader could wake,
  // still see 0 and go back to an endless wait.
  readerStop_.store(1, std::memory_order_release);
  platform_.threads.ReleaseSemaphore(eventSemaphore_, 1);
  // The reader wakes, reads at most one code and leaves; it is given 500 ms.
  if (readerThread_) platform_.threads.WaitForThread(readerThread_, kStopGraceMs);
  platform_.threads.CloseSemaphore(eventSemaphore_);
  eventSemaphore_ = SemaphoreHandle{};
  platform_.threads.CloseThread(readerThread_);
  readerThread_ = ThreadHandle{};
  // Destroyed last, as the timer and the session registration above are ended through this
  // window's handle.
  DestroyWindow();
  return 1;
}

bool CUSBDriver::QueryPlug() {
  std::array<uint8_t, 4> answer{};
  // A failed request and an answer other than 1 both count as not plugged. Control takes the lock
  // itself, so the caller does not hold it.
  if (!Control(driver::IOCTL_QUERY_PLUG, {}, answer)) return false;
  return b::GetU32LE(answer, 0) == 1;
}

// The caller holds handleLock_ and has checked that the handle is open. The answer to the release
// is ignored, so the handle is closed whatever the driver says.
void CUSBDriver::CloseHandleLocked() {
  uint32_t returned = 0;
  platform_.driver.DeviceIoControl(deviceHandle_, driver::IOCTL_RELEASE, {}, {}, &returned);
  platform_.driver.CloseHandle(deviceHandle_);
  deviceHandle_ = DriverHandle{};
}

bool CUSBDriver::OpenDevice(const std::u16string& path) {
  // Remembered before the attempt, so that after a failed open ReopenDevice can try the same path
  // when a device-change broadcast arrives.
  devicePath_ = path;
  {
    // This scope ends before QueryPlug, which locks again through Control.
    Lock lock(*handleLock_);
    // A handle still open (a connect or unlock without a close before it) is
    // released and closed rather than leaked.
    if (deviceHandle_) CloseHandleLocked();
    long error = 0;
    deviceHandle_ = platform_.driver.CreateFile(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                                                OPEN_EXISTING, &error);
    if (!deviceHandle_) {
      // The level is tested first so the text is not built for nothing: with the mouse missing, a
      // device-change broadcast can lead here again and again.
      if (platform_.log.Enabled(LogLevel::Debug)) {
        platform_.log.Debug("no driver at " + text::ToUtf8(path) + " (error " +
                            LogNumber(static_cast<unsigned long>(error)) + ")");
      }
      return false;
    }
  }
  if (QueryPlug()) PostEvent(driver::EVENT_DEVICE_PRESENT);
  std::array<uint8_t, 4> semaphore{};
  // The driver is given the semaphore's value as four little-endian bytes.
  b::PutU32LE(semaphore, 0, eventSemaphore_.value);
  Lock lock(*handleLock_);
  uint32_t returned = 0;
  if (!platform_.driver.DeviceIoControl(deviceHandle_, driver::IOCTL_REGISTER_EVENT, semaphore, {},
                                        &returned)) {
    // Without the registration the reader would not be woken for this handle, so a device that
    // cannot deliver events counts as not opened.
    platform_.driver.CloseHandle(deviceHandle_);
    deviceHandle_ = DriverHandle{};
    platform_.log.Warning("the driver did not take the event registration: closed it again");
    return false;
  }
  if (platform_.log.Enabled(LogLevel::Info)) {
    platform_.log.Info("driver " + text::ToUtf8(path) + " opened");
  }
  return true;
}

int CUSBDriver::CloseDevice() {
  Lock lock(*handleLock_);
  if (deviceHandle_) {
    CloseHandleLocked();
    platform_.log.Info("driver closed");
  }
  return 1;
}

void CUSBDriver::ReleaseAndClose() {
  CloseDevice();
}

void CUSBDriver::ReopenDevice() {
  // The result is not needed here, since the steps that talk to the device ask HasDevice or go
  // through Control. The mode resender is called even when the open failed.
  OpenDevice(devicePath_);
  if (HasDevice()) Control(driver::IOCTL_SET_FILTER, savedFilter_, {});
  if (HasDevice()) Control(driver::IOCTL_SET_AUX_BLOCK, savedAux_, {});
  if (resendMode_) resendMode_();
  // OpenDevice may have posted the same code already. This one comes after the filter and the mode
  // have been sent again, so the receiver has to cope with both.
  if (HasDevice() && IsDevicePlugged()) PostEvent(driver::EVENT_DEVICE_PRESENT);
}

uint16_t CUSBDriver::BuildButtonMask() const {
  // Starts with every bit set, which is also the answer without a live profile. With all five
  // buttons native the result is 0xFFE0; with only button 1 re-assigned, bit 1 stays set and it is
  // 0xFFE2.
  uint16_t mask = 0xFFFF;
  if (!liveProfile_) return mask;
  const settings::ProfileRecord& profile = liveProfile_();
  // Bit i is the button in device slot i; it is cleared while that button keeps
  // its native function (left, right, middle, back, forward).
  if (profile.button(0).function() == settings::nativeFunction[0]) mask &= ~uint16_t{1u << 0};
  if (profile.button(1).function() == settings::nativeFunction[1]) mask &= ~uint16_t{1u << 1};
  if (profile.button(2).function() == settings::nativeFunction[2]) mask &= ~uint16_t{1u << 2};
  // Record index and bit number part here: button 5 (forward) owns bit 4 and button 6 (back) owns
  // bit 3.
  if (profile.button(5).function() == settings::nativeFunction[5]) mask &= ~uint16_t{1u << 4};
  if (profile.button(6).function() == settings::nativeFunction[6]) mask &= ~uint16_t{1u << 3};
  return mask;
}

void CUSBDriver::SendButtonFilter(bool active) {
  // When not active the block stays all zero and is sent like that, which clears the enable bytes.
  std::array<uint8_t, driver::kFilterBlockSize> block{};
  if (active) {
    namespace f = driver::filter;
    b::PutU8(block, f::kEnable0, 1);
    b::PutU8(block, f::kEnable1, 1);
    b::PutU32LE(block, f::kKind, 7);
    b::PutU32LE(block, f::kZero, 0);
    b::PutU32LE(block, f::kButtonMask, BuildButtonMask());
    b::PutU8(block, f::kFlag32, 1);
    b::PutU32LE(block, f::kFlag36, 1);
  }
  // Saved whether or not a device is open, so a filter chosen while the mouse is away is sent by
  // the next ReopenDevice.
  savedFilter_ = block;
  Control(driver::IOCTL_SET_FILTER, savedFilter_, {});
}

bool CUSBDriver::IsDevicePlugged() {
  return QueryPlug();
}

void CUSBDriver::WriteDevicePlug(uint32_t value) {
  settings::WriteSettingsDword(platform_.registry, u"DevicePlug", value);
}

// Maps 4.x below minor 90 to 1 and from 90 on to 2, 5.0 to 3, later 5.x to 4, 6.0 to 5, and 6.1 or
// anything newer to 6. A failed query or an unlisted version gives 0, which OnSessionChange
// handles like the old systems.
int CUSBDriver::GetOsClass() {
  OsVersionInfo info;
  if (!platform_.desktop.GetVersionEx(&info)) return 0;
  if (info.platformId == VER_PLATFORM_WIN32_WINDOWS && info.majorVersion == 4) {
    return info.minorVersion < 90 ? 1 : 2;
  }
  if (info.platformId == VER_PLATFORM_WIN32_NT) {
    if (info.majorVersion == 5) return info.minorVersion == 0 ? 3 : 4;
    if (info.majorVersion == 6) return info.minorVersion == 0 ? 5 : 6;
    if (info.majorVersion > 6) return 6;
  }
  return 0;
}

void CUSBDriver::OnSessionChange(uint32_t event) {
  if (platform_.log.Enabled(LogLevel::Info)) {
    const char* what = event == WTS_CONSOLE_CONNECT      ? "console connected"
                       : event == WTS_CONSOLE_DISCONNECT ? "console disconnected"
                       : event == WTS_SESSION_LOCK       ? "locked"
                       : event == WTS_SESSION_UNLOCK     ? "unlocked"
                                                         : nullptr;
    platform_.log.Info(what ? std::string("session ") + what
                            : "session event " + LogNumber(event) + ": nothing to do");
  }
  int osClass = GetOsClass();
  // From class 5 (version 6.0) on, locking and unlocking count like leaving and returning to the
  // console. Below it only the console events do.
  if (osClass >= 5) {
    if (event == WTS_CONSOLE_CONNECT || event == WTS_SESSION_UNLOCK) {
      sessionAway_ = 0;
      ReopenDevice();
    } else if (event == WTS_CONSOLE_DISCONNECT || event == WTS_SESSION_LOCK) {
      // Set before the close, so that a device-change broadcast does not re-open the device while
      // the session is away.
      sessionAway_ = 1;
      if (awayHandler_) awayHandler_();
      if (HasDevice()) CloseDevice();
    }
  } else {
    if (event == WTS_CONSOLE_CONNECT) {
      sessionAway_ = 0;
      ReopenDevice();
    } else if (event == WTS_CONSOLE_DISCONNECT) {
      if (awayHandler_) awayHandler_();
      if (HasDevice()) CloseDevice();
    }
  }
}

LRESULT CUSBDriver::WindowProc(uint32_t message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_WTSSESSION_CHANGE:
      OnSessionChange(static_cast<uint32_t>(wParam));
      return Default(message, wParam, lParam);
    case WM_DEVICECHANGE:
      // The broadcast does not say here which device changed, so it serves only as a hint to try
      // again. An open handle is left alone.
      if (!HasDevice() && sessionAway_ == 0) ReopenDevice();
      return 1;
    case WM_TIMER:
      // A tick already queued when the timer was killed can still arrive. These tests keep it from
      // registering twice or after giving up.
      if (wParam == kSessionRetryTimerId && !sessionRegistered_ &&
          sessionRetries_ <= kSessionRetryLimit) {
        RegisterSession();
      }
      return Default(message, wParam, lParam);
    default:
      return Default(message, wParam, lParam);
  }
}

}  // namespace q63::device
