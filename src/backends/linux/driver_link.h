// The driver reached over a socket: "\\.\NAME" is the socket NAME in the devices
// folder, served by whatever plays the driver (the q63-mouse program). A handle is a
// connection. Each control code is one request datagram answered by one answer
// datagram with the same sequence number. IOCTL_REGISTER_EVENT brings the driver an
// event socket of the link's own: the driver's wake-ups come there as signal
// datagrams, each with its event code, and the thread that waits on the registered
// semaphore reads that socket itself, releases the semaphore and keeps the code for
// its IOCTL_READ_EVENT, which then needs no round trip. So a button's event crosses
// no thread between the driver and the waiting reader. (A driver that does not take
// the socket sends bare signals on the connection; the reactor releases the
// semaphore for those and IOCTL_READ_EVENT asks the driver.)
//
// The driver's connection closing is the driver going away, which to the service is
// the mouse's removal: the handle stays open and reads EVENT_DEVICE_REMOVED once. When
// a device socket appears again (DevicesChanged), the handle is connected to the new
// driver, its semaphore registered again, and when the mouse answers present the
// handle reads EVENT_DEVICE_PRESENT, so that the service runs its arrival set-up.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "backends/linux/reactor.h"
#include "backends/linux/threads.h"
#include "platform/platform.h"

namespace q63::linux_backend {

class SocketDriverLink final : public platform::DriverLink {
 public:
  // How long the driver may take to open a connection or answer one control code.
  static constexpr uint32_t kAnswerTimeoutMs = 5000;

  SocketDriverLink(std::string devicesDir, Reactor& reactor, LinuxThreads& threads);
  ~SocketDriverLink() override;

  // Every call in progress fails and no new handle opens.
  void BeginShutdown();
  // Something changed in the devices folder: handles whose driver went away try to
  // reach it again (on a thread of the link's own, never the caller's).
  void DevicesChanged();
  // Called with the device name when a handle's driver goes away or comes back.
  void SetPresenceHook(std::function<void(const std::string& device, bool back)> hook) {
    presenceHook_ = std::move(hook);
  }

  platform::DriverHandle CreateFile(const std::u16string& path, uint32_t access, uint32_t shareMode,
                                    uint32_t disposition, long* lastError) override;
  bool DeviceIoControl(platform::DriverHandle handle, uint32_t code, std::span<const uint8_t> in,
                       std::span<uint8_t> out, uint32_t* bytesReturned) override;
  bool CloseHandle(platform::DriverHandle handle) override;

  // The socket for a device path, or "" when the path does not name a device.
  std::string SocketFor(const std::u16string& path) const;

 private:
  struct Connection;
  struct EventFeed;
  struct Handle {
    std::shared_ptr<Connection> connection;
    std::string socketPath;
    bool lost = false;            // the driver went away; waiting for its return
    std::deque<uint32_t> events;  // event codes of the link's own, read first
  };
  // Connects to a driver socket and waits for its hello; null with the error.
  std::shared_ptr<Connection> Connect(const std::string& socketPath, long* error);
  // One control code on a connection.
  bool Call(const std::shared_ptr<Connection>& c, uint32_t code, std::span<const uint8_t> in,
            std::span<uint8_t> out, uint32_t* bytesReturned);
  void OnDatagram(const std::shared_ptr<Connection>& connection, int fd, uint64_t token);
  void OnLost(const std::shared_ptr<Connection>& connection);  // mutex_ held
  // Reads what came on an event socket: each signal releases its semaphore and hands
  // over its code. mutex_ held (PumpLocked) or not (Pump).
  void Pump(EventFeed& feed);
  void PumpLocked(EventFeed& feed);
  // The event socket is done with: no waiter watches it any more. mutex_ held.
  void EndFeed(EventFeed& feed);
  void Revive();
  void ReviveLoop();

  std::function<void(const std::string&, bool)> presenceHook_;

  const std::string devicesDir_;
  Reactor& reactor_;
  LinuxThreads& threads_;
  std::mutex mutex_;
  bool stopping_ = false;
  std::map<uint32_t, std::shared_ptr<Handle>> handles_;
  uint32_t nextHandle_ = 0x90;
  // The reviver thread, started at the first loss.
  std::condition_variable reviveWanted_;
  uint64_t reviveGeneration_ = 0;
  std::thread reviver_;
};

}  // namespace q63::linux_backend
