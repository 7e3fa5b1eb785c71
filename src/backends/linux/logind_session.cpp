/*
 * Follows one logind session and turns its lock and activity changes into events for a callback.
 * Start builds a State and has it Connect, which opens a Bus, finds the session, subscribes, reads
 * the present flags and hands the bus descriptor to the reactor. From then on a wake-up runs
 * Process, whose callbacks end in State's Locked and Active, where repeats are dropped. When
 * Process fails, the watch is removed and Lost wakes the reconnecting thread, which calls Connect
 * again until it succeeds or Stop is called. Without sd-bus support, Start just fails with a
 * reason.
 */
#include "backends/linux/logind_session.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/types.h"

#if Q63_HAVE_SDBUS
#include "backends/linux/sd_bus_library.h"
#endif

namespace q63::linux_backend {

#if Q63_HAVE_SDBUS

namespace {
constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kSessionInterface = "org.freedesktop.login1.Session";
}  // namespace

// What outlives one connection to the bus: where events go, what was last told, and
// the thread that connects again after a loss.
struct LogindSession::State {
  // Reactor and log are borrowed from Start's caller and must outlive this State.
  Reactor* reactor = nullptr;
  Notify notify;
  platform::Log* log = nullptr;
  // Where the session stood when last told; read and changed only by the thread that
  // holds the connection (the reactor's, or the reconnecting one while there is none).
  bool locked = false;
  bool active = true;

  // Guards stopping and lost, which the reconnecting thread waits on; locked and active are not
  // under it.
  std::mutex mutex;
  std::condition_variable changed;
  bool stopping = false;
  bool lost = false;
  std::thread reconnector;

  // The same lock can be reported twice, by the Lock signal and by LockedHint. With locked false,
  // Lock sets it and notifies; a LockedHint of true after that equals the stored value and returns
  // at once, so there is one event per change.
  void Locked(bool now, const char* why) {
    if (now == locked) return;
    locked = now;
    log->Info(std::string("logind: the session is ") + (now ? "locked" : "unlocked") + " (" + why +
              ")");
    notify(now ? platform::WTS_SESSION_LOCK : platform::WTS_SESSION_UNLOCK);
  }

  void Active(bool now) {
    if (now == active) return;
    active = now;
    log->Info(std::string("logind: the session is ") + (now ? "active" : "no longer active"));
    notify(now ? platform::WTS_CONSOLE_CONNECT : platform::WTS_CONSOLE_DISCONNECT);
  }

  // Connects, finds the session, subscribes, and watches the bus. `again`: what
  // changed since the last connection is told.
  bool Connect(bool again, std::string* path, std::string* reason);
  void Lost(const std::string& why);
  void Reconnect();
  void Stop();
};

struct LogindSession::Bus {
  sd_bus* bus = nullptr;
  sd_bus_slot* signals = nullptr;
  sd_bus_slot* properties = nullptr;
  State* state = nullptr;

  ~Bus() {
    if (bus == nullptr) return;  // never opened: the library may not even be loaded
    // The slots belong to the bus, so they are released before it is flushed and closed.
    SdBus().sd_bus_slot_unref(signals);
    SdBus().sd_bus_slot_unref(properties);
    SdBus().sd_bus_flush_close_unref(bus);
  }

  static int OnSignal(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* b = static_cast<Bus*>(self);
    if (SdBus().sd_bus_message_is_signal(m, kSessionInterface, "Lock"))
      b->state->Locked(true, "Lock");
    if (SdBus().sd_bus_message_is_signal(m, kSessionInterface, "Unlock"))
      b->state->Locked(false, "Unlock");
    return 0;
  }

  // PropertiesChanged(s interface, a{sv} changed, as invalidated).
  static int OnProperties(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* b = static_cast<Bus*>(self);
    const char* interface = nullptr;
    // The match rule names the object but not which interface changed, so news of the object's
    // other interfaces is turned away here.
    if (SdBus().sd_bus_message_read(m, "s", &interface) < 0 || !interface ||
        std::strcmp(interface, kSessionInterface) != 0) {
      return 0;
    }
    if (SdBus().sd_bus_message_enter_container(m, 'a', "{sv}") < 0) return 0;
    // Gives 0 at the end of the array. An entry must be read to its end before it can be left,
    // which is why values of no interest are skipped below.
    while (SdBus().sd_bus_message_enter_container(m, 'e', "sv") > 0) {
      const char* name = nullptr;
      if (SdBus().sd_bus_message_read(m, "s", &name) < 0 || !name) return 0;
      int value = 0;
      if ((std::strcmp(name, "LockedHint") == 0 || std::strcmp(name, "Active") == 0) &&
          SdBus().sd_bus_message_read(m, "v", "b", &value) >= 0) {
        // Just two names reach this point, so the first letter tells them apart.
        if (name[0] == 'L') {
          b->state->Locked(value != 0, "LockedHint");
        } else {
          b->state->Active(value != 0);
        }
      } else if (SdBus().sd_bus_message_skip(m, "v") < 0) {
        return 0;
      }
      if (SdBus().sd_bus_message_exit_container(m) < 0) return 0;
    }
    return 0;
  }

  // On failure *value keeps what the caller put there, so Connect passes in the stored state and
  // an unreadable flag counts as unchanged.
  bool ReadFlag(const std::string& path, const char* name, bool* value) {
    // sd-bus writes a D-Bus boolean as an int, so a bool here would be overrun.
    int flag = 0;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int r = SdBus().sd_bus_get_property_trivial(bus, kLogind, path.c_str(), kSessionInterface, name,
                                                &error, 'b', &flag);
    SdBus().sd_bus_error_free(&error);
    if (r < 0) return false;
    *value = flag != 0;
    return true;
  }

  // Reads what came. False once the bus has gone (the daemon ended or hung up).
  bool Process(std::string* why) {
    int r;
    // Repeated until it gives 0, because sd-bus may have read several messages from the socket
    // into its own queue, and poll would not wake again for those.
    while ((r = SdBus().sd_bus_process(bus, nullptr)) > 0) {
    }
    if (r < 0) {
      *why = std::strerror(-r);
      return false;
    }
    if (SdBus().sd_bus_is_open(bus) <= 0) {
      *why = "the connection is closed";
      return false;
    }
    return true;
  }
};

// Runs on the thread of Start's caller at first and on the reconnecting thread after a loss. When
// a step before the watch fails, b is the last owner of the Bus, so its destructor closes whatever
// was opened.
bool LogindSession::State::Connect(bool again, std::string* path, std::string* reason) {
  auto b = std::make_shared<Bus>();
  b->state = this;
  // Without the bus's socket the library is not even loaded.
  std::string absent;
  if (!SystemBusPresent(&absent)) {
    *reason = "no system bus: " + absent;
    return false;
  }
  int r = SdBus().sd_bus_open_system(&b->bus);
  if (r < 0) {
    *reason = std::string("no system bus: ") + std::strerror(-r);
    return false;
  }
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  const char* id = std::getenv("XDG_SESSION_ID");
  // An empty variable counts as unset; logind is then asked by process id.
  if (id != nullptr && id[0] != '\0') {
    r = SdBus().sd_bus_call_method(b->bus, kLogind, "/org/freedesktop/login1",
                                   "org.freedesktop.login1.Manager", "GetSession", &error, &reply,
                                   "s", id);
  } else {
    r = SdBus().sd_bus_call_method(b->bus, kLogind, "/org/freedesktop/login1",
                                   "org.freedesktop.login1.Manager", "GetSessionByPID", &error,
                                   &reply, "u", static_cast<uint32_t>(getpid()));
  }
  const char* found = nullptr;
  if (r >= 0) r = SdBus().sd_bus_message_read(reply, "o", &found);
  if (r < 0 || found == nullptr) {
    *reason = std::string("logind names no session for ") +
              (id && id[0] ? std::string("XDG_SESSION_ID ") + id : std::string("this process")) +
              ": " + (error.message ? error.message : std::strerror(-r));
    SdBus().sd_bus_error_free(&error);
    SdBus().sd_bus_message_unref(reply);
    return false;
  }
  // found points into the reply, so the path is copied before the reply is released.
  const std::string sessionPath = found;
  SdBus().sd_bus_message_unref(reply);
  SdBus().sd_bus_error_free(&error);

  const std::string signalMatch = "type='signal',sender='" + std::string(kLogind) +
                                  "',interface='" + kSessionInterface + "',path='" + sessionPath +
                                  "'";
  const std::string propertiesMatch =
      "type='signal',sender='" + std::string(kLogind) +
      "',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged',path='" +
      sessionPath + "'";
  if (SdBus().sd_bus_add_match(b->bus, &b->signals, signalMatch.c_str(), Bus::OnSignal, b.get()) <
          0 ||
      SdBus().sd_bus_add_match(b->bus, &b->properties, propertiesMatch.c_str(), Bus::OnProperties,
                               b.get()) < 0) {
    *reason = "cannot subscribe to the session's signals";
    return false;
  }
  // Where the session stands now. At the first connection only changes from here on
  // are told; after a loss, what changed while the bus was away is told now.
  bool nowLocked = locked, nowActive = active;
  // Read after subscribing, so a change in between is not lost: it comes as a signal too, and
  // Locked or Active drops the repeat.
  b->ReadFlag(sessionPath, "LockedHint", &nowLocked);
  b->ReadFlag(sessionPath, "Active", &nowActive);
  // Example: locked was false when the bus went, and LockedHint is now true. A reconnection sends
  // WTS_SESSION_LOCK; a first connection just stores true.
  if (again) {
    Locked(nowLocked, "LockedHint");
    Active(nowActive);
  } else {
    locked = nowLocked;
    active = nowActive;
  }

  int fd = SdBus().sd_bus_get_fd(b->bus);
  // The reactor gets a duplicate, since sd-bus owns its descriptor and closes it with the
  // connection.
  int watched = fd >= 0 ? fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
  if (watched < 0) {
    *reason = "cannot watch the system bus";
    return false;
  }
  *path = sessionPath;
  // Anything that came while subscribing is read at the first wake-up.
  return reactor->Add(
             watched,
             [this, b](int, short, uint64_t token) {
               std::string why;
               if (b->Process(&why)) return;
               reactor->Remove(token);
               Lost(why);
             },
             "the system bus") != 0;
}

// Leaves the reconnecting to the other thread, as Connect makes calls that wait for a reply and
// would hold up the reactor.
void LogindSession::State::Lost(const std::string& why) {
  log->Warning("logind: the system bus went away (" + why +
               "): lock and unlock come only over the message bus until it is back");
  std::lock_guard lock(mutex);
  lost = true;
  changed.notify_all();
}

void LogindSession::State::Reconnect() {
  // Signals go to the threads that ask for them, never here.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  std::unique_lock lock(mutex);
  for (;;) {
    changed.wait(lock, [&] { return stopping || lost; });
    if (stopping) return;
    int pauseMs = kFirstRetryMs;
    bool told = false;
    for (;;) {
      // The first attempt, too, comes after a pause. Stop ends the wait early.
      if (changed.wait_for(lock, std::chrono::milliseconds(pauseMs), [&] { return stopping; })) {
        return;
      }
      // Connect waits on bus calls, so the mutex is let go: Stop can set its flag meanwhile, and
      // the next wait sees it.
      lock.unlock();
      std::string path, reason;
      const bool ok = Connect(true, &path, &reason);
      if (ok) {
        log->Info("logind: following the session " + path + " again");
      } else if (!told) {
        log->Notice("logind: not back yet (" + reason + "): trying again");
        told = true;
      }
      lock.lock();
      if (ok) {
        lost = false;
        break;
      }
      // The pauses run 500, 1000, 2000 and 4000 ms, then stay at 4000.
      pauseMs = std::min(pauseMs * 2, kLongestRetryMs);
    }
  }
}

void LogindSession::State::Stop() {
  {
    std::lock_guard lock(mutex);
    stopping = true;
    changed.notify_all();
  }
  // Joined with the mutex released, because Reconnect has to take it to see stopping. Not joinable
  // when the thread could not be started.
  if (reconnector.joinable()) reconnector.join();
}

LogindSession::LogindSession() = default;

LogindSession::~LogindSession() {
  if (state_) state_->Stop();
}

bool LogindSession::Start(Reactor& reactor, Notify notify, platform::Log& log,
                          std::string* reason) {
  auto state = std::make_shared<State>();
  state->reactor = &reactor;
  state->notify = std::move(notify);
  state->log = &log;
  if (!state->Connect(false, &path_, reason)) return false;
  state_ = std::move(state);
  try {
    // A plain pointer will do: the destructor joins the thread before state_ lets go of the State.
    state_->reconnector = std::thread([state = state_.get()] { state->Reconnect(); });
  } catch (...) {
    // Followed as long as the bus stays; a loss is then not made good.
  }
  return true;
}

#else  // built without libsystemd

struct LogindSession::Bus {};
struct LogindSession::State {};
LogindSession::LogindSession() = default;
LogindSession::~LogindSession() = default;
bool LogindSession::Start(Reactor&, Notify, platform::Log&, std::string* reason) {
  *reason = "this build has no D-Bus support (libsystemd)";
  return false;
}

#endif

}  // namespace q63::linux_backend
