// The test transport of the driver: a named pipe in message mode standing in for the
// kernel driver where none exists (Wine). The device "\\.\NAME" is the pipe
// "\\.\pipe\<prefix>-NAME", <prefix> being the value of Q63_TEST_DRIVER_PIPE, which only
// tests set. A connection is one open handle:
//   request: u32 code, u32 out size, the in bytes        (little-endian)
//   answer:  u8 success, u32 bytes returned (for the open request: the error code),
//            the out bytes
// The first request on a connection is the open request (code 0). The server releases
// the semaphore registered with IOCTL_REGISTER_EVENT itself, as the driver does: it
// duplicates the client's handle out of the client's process.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mouse/virtual_mouse.h"

namespace q63::win32 {

namespace pipe_wire {
inline constexpr uint32_t kOpen = 0;
inline constexpr size_t kRequestHeader = 8;
inline constexpr size_t kAnswerHeader = 5;
// The largest buffer a control code carries (the command report) plus a header.
inline constexpr size_t kMaxMessage = 8204 + 16;
}  // namespace pipe_wire

// Serves a virtual mouse behind the pipe; what touches the mouse goes through
// WithMouse, which holds it for the caller.
class PipeMouseServer final : public mouse::DeviceHost {
 public:
  PipeMouseServer();
  ~PipeMouseServer() override;
  PipeMouseServer(const PipeMouseServer&) = delete;
  PipeMouseServer& operator=(const PipeMouseServer&) = delete;

  // Serves at `pipeName` ("\\.\pipe\..."); false with the reason when the pipe cannot
  // be created.
  bool Start(const std::u16string& pipeName, std::string* error);
  void Stop();

  void WithMouse(const std::function<void(mouse::VirtualMouse&)>& action);
  // Every control code served, as one line (with the mouse held).
  void SetTrace(std::function<void(const std::string&)> trace);

  // mouse::DeviceHost (with the mouse held)
  uint64_t NowMs() override;
  bool SignalEvent(uint32_t semaphoreValue) override;
  void Record(const std::string& line) override;

 private:
  struct Connection;
  void Listen();
  void Serve(std::shared_ptr<Connection> connection);
  void* CreateInstance();

  std::mutex mutex_;  // holds the mouse, the connections and the semaphores
  mouse::VirtualMouse mouse_;
  std::function<void(const std::string&)> trace_;
  std::u16string pipeName_;
  bool stopping_ = false;
  void* pending_ = nullptr;  // the pipe instance waiting for a client
  std::thread listener_;
  std::vector<std::shared_ptr<Connection>> connections_;
  std::map<uint32_t, void*> semaphores_;  // the client's value -> our duplicate
};

}  // namespace q63::win32
