// Keeps synthesised input flowing while the session changes under it. The path in use
// is watched; when it goes (the Wayland compositor ends or closes the connection, the
// kernel refuses the uinput devices' events), the loss is logged once and said in the
// status file, what the path held is forgotten with it (LinuxInput), and the choice is
// made again at once: uinput with new devices, the compositor's virtual devices, else
// XTest while an X display is open. While the path in use is worse than the one lost,
// the better ones are tried again with a growing pause (1 s, doubling up to 30 s), so
// that a compositor that comes back, or the devices, are used again. A path lost again
// soon after it was taken is sought again only after that pause, and its losses are
// not logged again, so that a path that keeps failing neither spins nor floods the log.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backends/linux/input/choose.h"
#include "backends/linux/input/linux_input.h"
#include "backends/linux/reactor.h"
#include "platform/log.h"

namespace q63::linux_backend {

class InputKeeper {
 public:
  // A fresh choice of the path; `withXTest` false leaves XTest out.
  using Choose = std::function<InputChoice(bool withXTest)>;
  // Sets the status file's "input" line.
  using Say = std::function<void(const std::string& text)>;
  // Milliseconds of a steady clock.
  using Now = std::function<uint64_t()>;

  static constexpr uint32_t kFirstRetryMs = 1000;
  static constexpr uint32_t kLongestRetryMs = 30000;
  // A path that lasted this long did its work: its loss is news again.
  static constexpr uint64_t kSteadyMs = 60000;

  // With a reactor, the news of the path in use (its NewsFd) are read as they come.
  InputKeeper(LinuxInput& input, Choose choose, Say say, platform::Log& log,
              Reactor* reactor = nullptr, Now now = SteadyMs);
  ~InputKeeper();
  InputKeeper(const InputKeeper&) = delete;
  InputKeeper& operator=(const InputKeeper&) = delete;

  // Uses the path picked at start and says it in the log and the status file.
  void Begin(InputChoice choice);
  // Starts the thread that makes a loss good; false when it cannot start.
  bool Start();
  // Ends that thread; no path is taken after it.
  void Stop();

  // One round, on the keeper's thread (or a test's): takes in a loss, and looks for a
  // better path when that is due. The pause until the next round is due, 0 when none
  // is (until the next loss).
  uint32_t Step();

  static uint64_t SteadyMs();

 private:
  void Use(InputChoice choice, uint64_t now);
  void SayOnce(const std::string& text);
  void Run();

  LinuxInput& input_;
  Choose choose_;
  Say say_;
  platform::Log& log_;
  Reactor* reactor_;
  Now now_;

  // Kept by the thread that runs Step (after Begin).
  InputKind kind_ = InputKind::None;
  uint64_t takenAt_ = 0;  // when the path in use was taken
  bool seeking_ = false;  // a path as good as the lost one is still sought
  InputKind lostKind_ = InputKind::None;
  std::string lost_;  // "Wayland virtual keyboard (sway) lost: ..."
  std::string name_;  // the path in use while seeking, and why not a better one
  std::vector<std::string> reasons_;
  int streak_ = 0;  // losses in a row of paths that did not last
  uint32_t pause_ = kFirstRetryMs;
  uint64_t dueAt_ = 0;
  bool toldSeeking_ = false;
  std::string said_;
  uint64_t watch_ = 0;  // the reactor's watch of the path's news

  std::mutex mutex_;
  std::condition_variable wake_;
  bool lossCame_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace q63::linux_backend
