// The driver reached over a socket: "\\.\NAME" is the socket NAME in the devices
// folder, served by whatever plays the driver (the q63-mouse program). A handle is a
// connection. Each control code is one request datagram answered by one answer
// datagram with the same sequence number; the driver's wake-ups come as signal
// datagrams carrying the value the service registered with IOCTL_REGISTER_EVENT,
// which the backend maps back to that semaphore and releases.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>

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

  platform::DriverHandle CreateFile(const std::u16string& path, uint32_t access, uint32_t shareMode,
                                    uint32_t disposition, long* lastError) override;
  bool DeviceIoControl(platform::DriverHandle handle, uint32_t code, std::span<const uint8_t> in,
                       std::span<uint8_t> out, uint32_t* bytesReturned) override;
  bool CloseHandle(platform::DriverHandle handle) override;

  // The socket for a device path, or "" when the path does not name a device.
  std::string SocketFor(const std::u16string& path) const;

 private:
  struct Connection;
  void OnDatagram(const std::shared_ptr<Connection>& connection, int fd, uint64_t token);

  const std::string devicesDir_;
  Reactor& reactor_;
  LinuxThreads& threads_;
  std::mutex mutex_;
  bool stopping_ = false;
  std::map<uint32_t, std::shared_ptr<Connection>> handles_;
  uint32_t nextHandle_ = 0x90;
};

}  // namespace q63::linux_backend
