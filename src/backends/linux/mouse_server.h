// Serves a virtual mouse as the driver device "\\.\NAME" on the socket NAME in the
// devices folder, the other end of SocketDriverLink: each connection opens the device
// (a hello datagram says whether it opened), sends control codes and gets answers;
// the mouse's wake-ups go as signal datagrams to the connection that registered the
// event semaphore, or, when the registration brought a socket of the service's own,
// to that socket with each event code handed over. The server runs a thread of its
// own; everything that touches the mouse goes through WithMouse, which holds the
// mouse for the caller.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "mouse/virtual_mouse.h"

namespace q63::linux_backend {

class MouseServer final : public mouse::DeviceHost {
 public:
  MouseServer();
  ~MouseServer() override;
  MouseServer(const MouseServer&) = delete;
  MouseServer& operator=(const MouseServer&) = delete;

  // Serves at `socketPath`. Fails, with the reason, when another server answers
  // there; a socket left behind by one that ended is replaced. The socket appears
  // at its path only once it accepts connections.
  bool Start(const std::string& socketPath, std::string* error);
  // Closes every connection and removes the socket (when it is still ours).
  void Stop();

  // Runs `action` with the mouse held; nothing else touches it meanwhile.
  void WithMouse(const std::function<void(mouse::VirtualMouse&)>& action);
  // Called (with the mouse held) for every control code served, for a trace.
  void SetTrace(std::function<void(const std::string&)> trace);

  const std::string& socketPath() const { return path_; }

  // mouse::DeviceHost (with the mouse held)
  uint64_t NowMs() override;
  bool SignalEvent(uint32_t semaphoreValue) override;
  void Record(const std::string& line) override;

 private:
  void Run();
  void Accept();
  // False when the connection is to be dropped.
  bool Serve(int fd);
  void Drop(int fd);
  // The socket a connection's signals go to (closing the one before); -1: none.
  void SetEventSocket(int connection, int socket);

  std::mutex mutex_;  // holds the mouse and the connections
  mouse::VirtualMouse mouse_;
  std::function<void(const std::string&)> trace_;
  std::string path_;
  uint64_t inode_ = 0;
  int listenFd_ = -1;
  int wakeFd_ = -1;
  std::map<int, bool> connections_;  // fd -> the device opened for it
  int registered_ = -1;              // the connection whose semaphore the mouse holds
  std::map<int, int> eventSockets_;  // connection fd -> the event socket it gave
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace q63::linux_backend
