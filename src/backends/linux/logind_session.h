// The user's session as systemd-logind tells it over D-Bus (the system bus): its Lock
// and Unlock signals and the changes of its LockedHint and Active properties become
// the session notifications of the windows registered for them (WTS_SESSION_LOCK and
// UNLOCK, WTS_CONSOLE_DISCONNECT and CONNECT), as the message bus delivers them.
// The session is XDG_SESSION_ID's, else the one logind gives for this process.
// When the system bus goes away, its watch ends, the loss is logged once, and the
// session is looked for again with a growing pause (half a second, doubling up to
// four); once found, what changed meanwhile is told as if it had just happened.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "backends/linux/reactor.h"
#include "platform/log.h"

namespace q63::linux_backend {

class LogindSession {
 public:
  using Notify = std::function<void(uint32_t event)>;

  LogindSession();
  ~LogindSession();
  LogindSession(const LogindSession&) = delete;
  LogindSession& operator=(const LogindSession&) = delete;

  // Finds the session and subscribes to it; its events then come on the reactor's
  // thread. False, with the reason, when there is no bus, no logind or no session.
  bool Start(Reactor& reactor, Notify notify, platform::Log& log, std::string* reason);
  // The session's object path once started.
  const std::string& path() const { return path_; }

  static constexpr int kFirstRetryMs = 500;
  static constexpr int kLongestRetryMs = 4000;

 private:
  struct Bus;
  struct State;
  std::shared_ptr<State> state_;
  std::string path_;
};

}  // namespace q63::linux_backend
