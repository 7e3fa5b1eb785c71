// Windows and messages on the per-user message bus. Every window is an endpoint: a
// SOCK_SEQPACKET socket in the bus folder named after its id, and an entry (id,
// process, thread, class, title) in the shared window table, so that FindWindow,
// PostMessage and SendMessage reach windows of other processes of the same user.
// A connection carries one request: a posted message (answered with an
// acknowledgement once queued), a sent message (answered with the window's result)
// or a session event. The peer's user is checked on both ends; a foreign peer is
// refused. Messages between windows of this process never leave it.
//
// Each thread that uses windows has a queue: sent messages first (also answered while
// the thread itself waits in SendMessage), then posted ones, then WM_QUIT, then due
// timers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "backends/linux/paths.h"
#include "backends/linux/reactor.h"
#include "backends/linux/tables.h"
#include "platform/platform.h"

namespace q63::linux_backend {

class LinuxDesktop final : public platform::Desktop {
 public:
  // How long a poster waits for the other process to queue its message.
  static constexpr uint32_t kPostTimeoutMs = 2000;
  // The wParam of the device-change broadcast (DBT_DEVNODES_CHANGED).
  static constexpr platform::WPARAM kDevicesChanged = 7;

  LinuxDesktop(const Paths& paths, Reactor& reactor);
  ~LinuxDesktop() override;

  // The process of a window that is not on the bus (an X window); 0 when unknown.
  void SetForeignWindowProcess(std::function<uint32_t(uint32_t window)> lookup) {
    foreignWindowProcess_ = std::move(lookup);
  }

  // From now on every wait returns and nothing new is accepted.
  void BeginShutdown();
  // Forgets the windows still open: their sockets and table entries go.
  void ForgetAllWindows();
  // Removes the sockets in the bus folder that no running process's window owns (left
  // by a process that ended without cleaning up).
  void SweepStaleSockets();
  // The thread hooks of LinuxThreads: a created thread has a queue from its start;
  // when it ends its queue and its windows are forgotten.
  void ThreadStarted(uint32_t tid);
  void ThreadEnded(uint32_t tid);

  // WM_DEVICECHANGE (DBT_DEVNODES_CHANGED) to every window of this process, as the
  // system sends it to every top-level window.
  void BroadcastDeviceChange();
  // WM_WTSSESSION_CHANGE with `event` to every window of this user that registered
  // for session notifications; returns how many took it.
  int BroadcastSessionEvent(uint32_t event);
  // WM_WTSSESSION_CHANGE with `event` to the windows of this process that registered
  // for session notifications (the session manager's news, which every process
  // hears for itself); returns how many took it.
  int PostSessionEvent(uint32_t event);
  // Posts WM_CLOSE to the windows of this process titled `title`.
  bool PostCloseByTitle(const std::u16string& title);
  // Called on a window's thread just before the window handles a session change that
  // takes the user away (WM_WTSSESSION_CHANGE with WTS_SESSION_LOCK or
  // WTS_CONSOLE_DISCONNECT), whoever sent it: the session manager, another process
  // over the bus, or this one. Set it before the first window is made.
  void SetSessionAwayHook(std::function<void()> hook) { sessionAwayHook_ = std::move(hook); }

  // Desktop
  platform::WindowId CreateWindow(platform::Window* owner, const std::u16string& className,
                                  const std::u16string& title) override;
  bool DestroyWindow(platform::WindowId window) override;
  bool IsWindow(platform::WindowId window) override;
  platform::WindowId FindWindow(const std::u16string* className,
                                const std::u16string* title) override;
  platform::ThreadId GetWindowThreadProcessId(platform::WindowId window,
                                              uint32_t* processId) override;
  bool PostMessage(platform::WindowId window, uint32_t message, platform::WPARAM wParam,
                   platform::LPARAM lParam) override;
  platform::LRESULT SendMessage(platform::WindowId window, uint32_t message,
                                platform::WPARAM wParam, platform::LPARAM lParam) override;
  bool SendMessageTimeout(platform::WindowId window, uint32_t message, platform::WPARAM wParam,
                          platform::LPARAM lParam, uint32_t timeoutMs,
                          platform::LRESULT* result) override;
  bool PostThreadMessage(platform::ThreadId thread, uint32_t message, platform::WPARAM wParam,
                         platform::LPARAM lParam) override;
  int GetMessage(platform::Message* message) override;
  platform::LRESULT DispatchMessage(const platform::Message& message) override;
  void PostQuitMessage(int exitCode) override;
  platform::LRESULT DefWindowProc(platform::WindowId window, uint32_t message,
                                  platform::WPARAM wParam, platform::LPARAM lParam) override;
  uint64_t SetTimer(platform::WindowId window, uint64_t id, uint32_t periodMs) override;
  bool KillTimer(platform::WindowId window, uint64_t id) override;
  uint32_t RegisterWindowMessage(const std::u16string& name) override;
  bool InSendMessage() override;
  bool RegisterSessionNotification(platform::WindowId window) override;
  bool UnregisterSessionNotification(platform::WindowId window) override;
  bool GetVersionEx(platform::OsVersionInfo* info) override;

  std::string SocketPath(uint32_t window) const;

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  struct ThreadState;
  struct SentItem;
  struct PendingReply;
  struct Win {
    uint32_t owner = 0;
    platform::Window* object = nullptr;
    std::u16string title;
    bool session = false;
    bool destroying = false;
    uint64_t listenToken = 0;
  };
  struct Timer {
    uint32_t owner = 0;
    uint32_t periodMs = 0;
    TimePoint due;
    uint64_t sequence = 0;
  };

  std::shared_ptr<ThreadState> OwnState();  // lock held
  void AnswerSent(std::unique_lock<std::mutex>& lock, ThreadState& self);
  // Waits (answering sent messages) until `done` holds, the deadline passes or the
  // desktop shuts down. Lock held.
  bool WaitFor(std::unique_lock<std::mutex>& lock, ThreadState& self,
               const std::function<bool()>& done, std::optional<TimePoint> deadline);
  bool PostLocal(uint32_t window, uint32_t message, platform::WPARAM wParam,
                 platform::LPARAM lParam);  // lock held
  // Before a window's procedure is given a message, posted or sent.
  void BeforeHandler(uint32_t message, platform::WPARAM wParam);
  bool SendInternal(platform::WindowId window, uint32_t message, platform::WPARAM wParam,
                    platform::LPARAM lParam, std::optional<uint32_t> timeoutMs,
                    platform::LRESULT* result);
  bool SendRemote(uint32_t window, const std::shared_ptr<SentItem>& item,
                  std::optional<uint32_t> timeoutMs, platform::LRESULT* result);
  // Connects to a window of another process and sends one request; the connected
  // socket, or -1.
  int Request(uint32_t window, const std::vector<uint8_t>& datagram);
  bool RequestAcknowledged(uint32_t window, const std::vector<uint8_t>& datagram);
  void ForgetWindow(uint32_t window);
  void OnAccept(int listenFd);
  void OnIncoming(int fd, uint64_t token);

  const Paths paths_;
  Reactor& reactor_;
  WindowTable table_;
  MessageTable messages_;
  std::function<uint32_t(uint32_t)> foreignWindowProcess_;
  std::function<void()> sessionAwayHook_;

  std::mutex mutex_;
  bool stopping_ = false;
  std::map<uint32_t, Win> windows_;
  std::map<uint32_t, std::shared_ptr<ThreadState>> threads_;
  std::map<std::pair<uint32_t, uint64_t>, Timer> timers_;
  uint64_t timerSequence_ = 0;
};

}  // namespace q63::linux_backend
