// One thread per process that watches every descriptor of the backend: the sockets of
// the bus windows and their connections, the driver connections, the devices folder
// and the signals. Handlers run on that thread and must not block for long.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/log.h"

namespace q63::linux_backend {

class Reactor {
 public:
  // Called with the descriptor, the poll events that came, and the watch's token.
  using Handler = std::function<void(int fd, short events, uint64_t token)>;

  // A watch whose peer has hung up and whose handler leaves it in place is dropped
  // after this many wake-ups in a row, so that a hang-up nobody reads never makes the
  // thread spin.
  static constexpr int kHangUpLimit = 16;

  Reactor();
  ~Reactor();
  Reactor(const Reactor&) = delete;
  Reactor& operator=(const Reactor&) = delete;

  bool Start();
  // Ends the thread and closes every descriptor still watched.
  void Stop();

  // Where a dropped watch is told; none by default.
  void SetLog(platform::Log* log) { log_ = log; }

  // Watches `fd` for input; the reactor owns it from now on. 0 when stopped. `what`
  // names the peer in the line logged when the reactor drops a hung-up watch.
  uint64_t Add(int fd, Handler handler, std::string what = {});
  // Stops watching and closes the descriptor (on the reactor's thread, so that it is
  // never closed under a poll). Any thread may call it.
  void Remove(uint64_t token);
  // Stops watching and hands the descriptor back to the caller, who then owns it.
  // Only on the reactor's thread (from a handler).
  int Release(uint64_t token);

  bool OnReactorThread() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  struct Watch {
    int fd = -1;
    std::shared_ptr<Handler> handler;
    bool removed = false;
    int hangUps = 0;  // wake-ups in a row with a hang-up that the handler left in place
    std::string what;
  };
  void Run();
  void Wake();

  std::mutex mutex_;
  std::map<uint64_t, Watch> watches_;
  uint64_t nextToken_ = 1;
  bool stopping_ = false;
  int wakeFd_ = -1;
  platform::Log* log_ = nullptr;
  std::thread thread_;
};

}  // namespace q63::linux_backend
