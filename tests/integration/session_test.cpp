// The session as systemd-logind tells it: a private bus daemon, python3-dbusmock's
// logind template on it, one session, and the service following that session. Lock
// and unlock (by signal or by LockedHint) close and reopen the device; the session
// going inactive and active again does the same.
#if Q63_TEST_WITH_SDBUS

#include <systemd/sd-bus.h>

#include <sstream>

#include "backends/linux/shell_libraries.h"
#include "integration/integration_support.h"

namespace q63::linux_backend::testing {
namespace {

// Builds on ServiceTest with a private bus daemon, a logind mock on it and a client connection.
// The tests change the mock session through client_bus_, then look for the effect in the driver
// state the mouse program shows and in the service's log. Mock, client and service must all use
// address_ to meet on the same daemon.
class SessionTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    StartBus();
  }

  // A bus daemon at the same address each time, logind's stand-in on it, and one
  // session, "c7", of this user.
  void StartBus() {
    const std::string daemon = FindProgram("dbus-daemon");
    ASSERT_FALSE(daemon.empty()) << "these tests need dbus-daemon (package dbus)";
    const std::string socket = home_.path() + "/system_bus";
    // KillBus ends the daemon with SIGKILL, so it cannot remove its own socket file. On a first
    // start there is nothing to remove and the failure is ignored.
    unlink(socket.c_str());
    bus_ = std::make_unique<Program>(
        home_.path(),
        std::vector<std::string>{daemon, "--session", "--nofork", "--nopidfile",
                                 "--address=unix:path=" + socket, "--print-address=1"},
        home_.path() + "/dbus.err", true);
    // The daemon prints its address on standard output, so this read also holds back the mock and
    // the client until it has one. "unix:path=/h/system_bus,guid=12ab" is cut to
    // "unix:path=/h/system_bus"; without a guid, find gives npos and the whole line is kept.
    auto address = bus_->ReadLine();
    ASSERT_TRUE(address) << bus_->Errors();
    // Without the daemon's guid, which a daemon started again does not have.
    address_ = address->substr(0, address->find(",guid="));
    // --system makes the mock connect to the bus named by DBUS_SYSTEM_BUS_ADDRESS, here the
    // private daemon instead of the machine's own system bus.
    mock_ = std::make_unique<Program>(home_.path(),
                                      std::vector<std::string>{"/usr/bin/python3", "-m", "dbusmock",
                                                               "--system", "--template", "logind"},
                                      home_.path() + "/logind.err", false,
                                      std::vector<std::string>{Address()});
    ASSERT_GE(sd_bus_new(&client_bus_), 0);
    ASSERT_GE(sd_bus_set_address(client_bus_, address_.c_str()), 0);
    // Makes sd_bus_start send the Hello call a message bus expects first, so it has to be set
    // before the start.
    ASSERT_GE(sd_bus_set_bus_client(client_bus_, 1), 0);
    ASSERT_GE(sd_bus_start(client_bus_), 0);
    // The mock is ready once it takes a session.
    ASSERT_TRUE(Eventually([&] {
      // Fails, and is tried again, until the mock owns its bus name. The last argument makes the
      // session active from the beginning.
      return Call("/org/freedesktop/login1", "org.freedesktop.DBus.Mock", "AddSession", "ssusb",
                  "c7", "seat0", static_cast<uint32_t>(getuid()), "user", 1);
    })) << mock_->Errors();
  }

  // The bus daemon killed; logind's stand-in ends with it.
  void KillBus() {
    sd_bus_flush_close_unref(client_bus_);
    // TearDown releases this pointer too; null makes that a no-op if StartBus does not run again.
    client_bus_ = nullptr;
    kill(bus_->pid(), SIGKILL);
    bus_->Wait();
    mock_.reset();
    bus_.reset();
  }

  void TearDown() override { sd_bus_flush_close_unref(client_bus_); }

  std::string Address() const { return "DBUS_SYSTEM_BUS_ADDRESS=" + address_; }

  // The arguments pass through C varargs, so their types must fit the signature exactly: const
  // char* for "s", uint32_t for "u", int for "b". An error reply only shows as false; its text is
  // dropped.
  template <typename... Args>
  bool Call(const char* path, const char* interface, const char* member, const char* types,
            Args... args) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(client_bus_, "org.freedesktop.login1", path, interface, member,
                               &error, &reply, types, args...);
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    return r >= 0;
  }

  // With empty types, as for Lock, flag is not sent; "b" with 1 sends true.
  bool OnSession(const char* member, const char* types = "", int flag = 0) {
    const char* path = "/org/freedesktop/login1/session/c7";
    if (types[0] == '\0') return Call(path, "org.freedesktop.login1.Session", member, "");
    return Call(path, "org.freedesktop.login1.Session", member, types, flag);
  }

  bool SetActive(bool active) {
    // "a{sv}" is spelled out as the number of entries (1), then the key, the variant's own
    // signature "b" and its value.
    return Call("/org/freedesktop/login1/session/c7", "org.freedesktop.DBus.Mock",
                "UpdateProperties", "sa{sv}", "org.freedesktop.login1.Session", 1, "Active", "b",
                active ? 1 : 0);
  }

  // Members are destroyed in reverse order, so the mock ends before the daemon it is connected to.
  std::unique_ptr<Program> bus_, mock_;
  std::string address_;
  sd_bus* client_bus_ = nullptr;
};

// Polls, because the service reacts to the bus in its own time; false means the state never showed
// up before Eventually gave up.
bool DriverState(Program& mouse, const std::string& state) {
  return Eventually([&] { return Contains(ServiceTest::Show(mouse), state); });
}

TEST_F(SessionTest, LockUnlockAndActivityFromLogindCloseAndReopenTheDevice) {
  auto mouse = StartMouse();
  auto service = StartService("hid", {Address(), "XDG_SESSION_ID=c7"});
  ASSERT_TRUE(ServiceWindow()) << service->Errors();
  // A signal sent before the service has subscribed would be lost, so no step may run until this
  // line is logged.
  ASSERT_TRUE(Eventually([&] {
    return Contains(service->Errors(),
                    "following the logind session /org/freedesktop/login1/session/c7");
  })) << service->Errors();
  ASSERT_TRUE(DriverState(*mouse, "driver: open, a service listens")) << service->Errors();

  // One way of leaving the session and its reverse. Each step ends with the device open, which is
  // where the next one starts.
  struct Step {
    const char* what;
    std::function<bool()> away;
    std::function<bool()> back;
  };
  const Step steps[] = {
      {"Lock and Unlock signals", [&] { return OnSession("Lock"); },
       [&] { return OnSession("Unlock"); }},
      {"LockedHint", [&] { return OnSession("SetLockedHint", "b", 1); },
       [&] { return OnSession("SetLockedHint", "b", 0); }},
      {"Active", [&] { return SetActive(false); }, [&] { return SetActive(true); }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    ASSERT_TRUE(step.away());
    // Seeing "closed" before going back matters: otherwise the "open" checked below could still be
    // the state from before away().
    EXPECT_TRUE(DriverState(*mouse, "driver: closed")) << service->Errors();
    ASSERT_TRUE(step.back());
    EXPECT_TRUE(DriverState(*mouse, "driver: open, a service listens")) << service->Errors();
  }
  const std::string log = service->Errors();
  EXPECT_TRUE(Contains(log, "logind: the session is locked (Lock)")) << log;
  EXPECT_TRUE(Contains(log, "logind: the session is unlocked (LockedHint)")) << log;
  EXPECT_TRUE(Contains(log, "logind: the session is no longer active")) << log;

  ASSERT_EQ(kill(service->pid(), SIGTERM), 0);
  EXPECT_EQ(service->Wait(), 0) << service->Errors();
}

// The processor time a process has used, in clock ticks.
long CpuTicks(pid_t pid) {
  const std::string stat = ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
  // The program name stands in parentheses and may itself hold spaces or ')', so fields are
  // counted from the last ')'. In "42 (a b) S 1 ..." the text after it starts with "S", which is
  // field 3.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  // Fields 14 and 15 are the user and system time.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

// Searching on from at + 1 counts overlapping matches too: "aa" occurs twice in "aaa".
size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST_F(SessionTest, TheSystemBusKilledAndStartedAgainLeavesTheServiceIdleAndFollowingTheSession) {
  auto mouse = StartMouse();
  auto service = StartService("hid", {Address(), "XDG_SESSION_ID=c7"});
  ASSERT_TRUE(ServiceWindow()) << service->Errors();
  ASSERT_TRUE(Eventually([&] {
    return Contains(service->Errors(),
                    "following the logind session /org/freedesktop/login1/session/c7");
  })) << service->Errors();
  ASSERT_TRUE(DriverState(*mouse, "driver: open, a service listens")) << service->Errors();

  KillBus();
  ASSERT_TRUE(Eventually([&] {
    return Contains(service->Errors(), "logind: the system bus went away");
  })) << service->Errors();
  // While the bus is away the service sleeps between its tries: a first one fails,
  // and meanwhile the service has used next to no processor time.
  const long before = CpuTicks(service->pid());
  ASSERT_TRUE(Eventually([&] { return Contains(service->Errors(), "logind: not back yet"); }))
      << service->Errors();
  // 25 ticks are a quarter of a second at the usual 100 ticks per second.
  EXPECT_LT(CpuTicks(service->pid()) - before, 25) << "the service spins while the bus is away";

  // The daemon comes back at the same address, so the one the running service was given still
  // holds; the new mock gets a new session "c7".
  StartBus();
  ASSERT_TRUE(Eventually([&] {
    return Contains(service->Errors(),
                    "logind: following the session /org/freedesktop/login1/session/c7 again");
  })) << service->Errors();
  // The log line alone does not show that signals arrive over the new connection; a lock and
  // unlock that move the device do.
  ASSERT_TRUE(OnSession("Lock"));
  EXPECT_TRUE(DriverState(*mouse, "driver: closed")) << service->Errors();
  ASSERT_TRUE(OnSession("Unlock"));
  EXPECT_TRUE(DriverState(*mouse, "driver: open, a service listens")) << service->Errors();

  const std::string log = service->Errors();
  // One outage gives one line of each kind, however many tries fail before the bus is back.
  EXPECT_EQ(Count(log, "logind: the system bus went away"), 1u) << log;
  EXPECT_EQ(Count(log, "logind: not back yet"), 1u) << log;
  ASSERT_EQ(kill(service->pid(), SIGTERM), 0);
  EXPECT_EQ(service->Wait(), 0) << service->Errors();
}

}  // namespace
}  // namespace q63::linux_backend::testing

#endif  // Q63_TEST_WITH_SDBUS
