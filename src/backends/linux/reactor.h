// One thread per process that watches every descriptor of the backend: the sockets of
// the bus windows and their connections, the driver connections, the devices folder
// and the signals. Handlers run on that thread and must not block for long.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace q63::linux_backend {

class Reactor {
 public:
  // Called with the descriptor, the poll events that came, and the watch's token.
  using Handler = std::function<void(int fd, short events, uint64_t token)>;

  Reactor();
  ~Reactor();
  Reactor(const Reactor&) = delete;
  Reactor& operator=(const Reactor&) = delete;

  bool Start();
  // Ends the thread and closes every descriptor still watched.
  void Stop();

  // Watches `fd` for input; the reactor owns it from now on. 0 when stopped.
  uint64_t Add(int fd, Handler handler);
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
  };
  void Run();
  void Wake();

  std::mutex mutex_;
  std::map<uint64_t, Watch> watches_;
  uint64_t nextToken_ = 1;
  bool stopping_ = false;
  int wakeFd_ = -1;
  std::thread thread_;
};

}  // namespace q63::linux_backend
