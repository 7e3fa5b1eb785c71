#include "backends/linux/logind_session.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "platform/types.h"

#if Q63_HAVE_SDBUS
#include <systemd/sd-bus.h>
#endif

namespace q63::linux_backend {

#if Q63_HAVE_SDBUS

namespace {
constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kSessionInterface = "org.freedesktop.login1.Session";
}  // namespace

struct LogindSession::Bus {
  sd_bus* bus = nullptr;
  sd_bus_slot* signals = nullptr;
  sd_bus_slot* properties = nullptr;
  Notify notify;
  platform::Log* log = nullptr;
  bool locked = false;
  bool active = true;

  ~Bus() {
    sd_bus_slot_unref(signals);
    sd_bus_slot_unref(properties);
    sd_bus_flush_close_unref(bus);
  }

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

  static int OnSignal(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* b = static_cast<Bus*>(self);
    if (sd_bus_message_is_signal(m, kSessionInterface, "Lock")) b->Locked(true, "Lock");
    if (sd_bus_message_is_signal(m, kSessionInterface, "Unlock")) b->Locked(false, "Unlock");
    return 0;
  }

  // PropertiesChanged(s interface, a{sv} changed, as invalidated).
  static int OnProperties(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* b = static_cast<Bus*>(self);
    const char* interface = nullptr;
    if (sd_bus_message_read(m, "s", &interface) < 0 || !interface ||
        std::strcmp(interface, kSessionInterface) != 0) {
      return 0;
    }
    if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0) return 0;
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
      const char* name = nullptr;
      if (sd_bus_message_read(m, "s", &name) < 0 || !name) return 0;
      int value = 0;
      if ((std::strcmp(name, "LockedHint") == 0 || std::strcmp(name, "Active") == 0) &&
          sd_bus_message_read(m, "v", "b", &value) >= 0) {
        if (name[0] == 'L') {
          b->Locked(value != 0, "LockedHint");
        } else {
          b->Active(value != 0);
        }
      } else if (sd_bus_message_skip(m, "v") < 0) {
        return 0;
      }
      if (sd_bus_message_exit_container(m) < 0) return 0;
    }
    return 0;
  }

  bool ReadFlag(const std::string& path, const char* name, bool* value) {
    int flag = 0;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int r = sd_bus_get_property_trivial(bus, kLogind, path.c_str(), kSessionInterface, name, &error,
                                        'b', &flag);
    sd_bus_error_free(&error);
    if (r < 0) return false;
    *value = flag != 0;
    return true;
  }
};

LogindSession::LogindSession() = default;
LogindSession::~LogindSession() = default;

bool LogindSession::Start(Reactor& reactor, Notify notify, platform::Log& log,
                          std::string* reason) {
  auto b = std::make_unique<Bus>();
  b->notify = std::move(notify);
  b->log = &log;
  int r = sd_bus_open_system(&b->bus);
  if (r < 0) {
    *reason = std::string("no system bus: ") + std::strerror(-r);
    return false;
  }
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  const char* id = std::getenv("XDG_SESSION_ID");
  if (id != nullptr && id[0] != '\0') {
    r = sd_bus_call_method(b->bus, kLogind, "/org/freedesktop/login1",
                           "org.freedesktop.login1.Manager", "GetSession", &error, &reply, "s", id);
  } else {
    r = sd_bus_call_method(b->bus, kLogind, "/org/freedesktop/login1",
                           "org.freedesktop.login1.Manager", "GetSessionByPID", &error, &reply, "u",
                           static_cast<uint32_t>(getpid()));
  }
  const char* path = nullptr;
  if (r >= 0) r = sd_bus_message_read(reply, "o", &path);
  if (r < 0 || path == nullptr) {
    *reason = std::string("logind names no session for ") +
              (id && id[0] ? std::string("XDG_SESSION_ID ") + id : std::string("this process")) +
              ": " + (error.message ? error.message : std::strerror(-r));
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    return false;
  }
  path_ = path;
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);

  const std::string signalMatch = "type='signal',sender='" + std::string(kLogind) +
                                  "',interface='" + kSessionInterface + "',path='" + path_ + "'";
  const std::string propertiesMatch =
      "type='signal',sender='" + std::string(kLogind) +
      "',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged',path='" + path_ +
      "'";
  if (sd_bus_add_match(b->bus, &b->signals, signalMatch.c_str(), Bus::OnSignal, b.get()) < 0 ||
      sd_bus_add_match(b->bus, &b->properties, propertiesMatch.c_str(), Bus::OnProperties,
                       b.get()) < 0) {
    *reason = "cannot subscribe to the session's signals";
    return false;
  }
  // Where the session stands now; only changes from here on are told.
  b->ReadFlag(path_, "LockedHint", &b->locked);
  b->ReadFlag(path_, "Active", &b->active);

  int fd = sd_bus_get_fd(b->bus);
  int watched = fd >= 0 ? fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
  if (watched < 0) {
    *reason = "cannot watch the system bus";
    return false;
  }
  Bus* raw = b.get();
  bus_ = std::move(b);
  // Anything that came while subscribing is read at the first wake-up.
  return reactor.Add(watched, [raw](int, short, uint64_t) {
    while (sd_bus_process(raw->bus, nullptr) > 0) {
    }
  }) != 0;
}

#else  // built without libsystemd

struct LogindSession::Bus {};
LogindSession::LogindSession() = default;
LogindSession::~LogindSession() = default;
bool LogindSession::Start(Reactor&, Notify, platform::Log&, std::string* reason) {
  *reason = "this build has no D-Bus support (libsystemd)";
  return false;
}

#endif

}  // namespace q63::linux_backend
