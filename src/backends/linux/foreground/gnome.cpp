// The program in front on GNOME Shell: our Shell extension owns "q63hid.Shell" on the
// session bus and answers Focused() with the focused window's process id, application
// id and title (Windows() lists them all). The service asks it at each look; the call
// is bounded, so a Shell that hangs costs half a second, never the service.
#include <map>
#include <string>
#include <vector>

#include "backends/linux/foreground/foreground.h"

#if Q63_HAVE_SDBUS
#include "backends/linux/sd_bus_library.h"
#endif

namespace q63::linux_backend {

// Stays outside the D-Bus #if, so a build without sd-bus can still show the command.
// MakeGnomeForeground() puts it in its reason when nobody owns the extension's bus name.
std::string GnomeEnableCommand() {
  return std::string("gnome-extensions enable ") + kGnomeExtensionUuid;
}

#if Q63_HAVE_SDBUS

namespace {

constexpr const char* kPath = "/q63hid/Shell";
constexpr const char* kInterface = "q63hid.Shell";
// sd-bus counts timeouts in microseconds, so 500 * 1000 is half a second; Current() passes it with
// its call.
constexpr uint64_t kTimeoutUs = 500 * 1000;

class GnomeForeground final : public ForegroundSource {
 public:
  // Takes over the open connection: from here on the destructor closes it, and the factory must
  // not.
  explicit GnomeForeground(sd_bus* bus) : bus_(bus) {}
  ~GnomeForeground() override { SdBus().sd_bus_flush_close_unref(bus_); }

  std::string Name() const override { return "GNOME Shell extension"; }

  // Leaves `program` untouched unless it returns true. A call that cannot be built, times out or
  // is answered with an error fails the chain and falls through to the shared clean-up.
  bool Current(ForegroundProgram* program) override {
    sd_bus_message* call = nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    bool ok = false;
    if (SdBus().sd_bus_message_new_method_call(bus_, &call, kGnomeExtensionBusName, kPath,
                                               kInterface, "Focused") >= 0 &&
        SdBus().sd_bus_call(bus_, call, kTimeoutUs, &error, &reply) >= 0) {
      uint32_t pid = 0;
      const char* appId = nullptr;
      const char* title = nullptr;
      // Process id 0 together with an empty application id means nothing usable is in front.
      // Either one alone is enough, so a window with pid 0 and a known application id still
      // counts.
      if (SdBus().sd_bus_message_read(reply, "uss", &pid, &appId, &title) >= 0 &&
          (pid != 0 || *appId)) {
        *program = Make(pid, appId, title);
        ok = true;
      }
    }
    SdBus().sd_bus_error_free(&error);
    // appId and title point into the reply, so it may be released only after Make() has copied
    // them.
    SdBus().sd_bus_message_unref(reply);
    SdBus().sd_bus_message_unref(call);
    return ok;
  }

  bool Windows(std::vector<ForegroundProgram>* windows) override {
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    // The && chain enters the array only when the call succeeded, so the loop below starts on a
    // reply positioned at its first element.
    bool ok = SdBus().sd_bus_call_method(bus_, kGnomeExtensionBusName, kPath, kInterface, "Windows",
                                         &error, &reply, "") >= 0 &&
              SdBus().sd_bus_message_enter_container(reply, 'a', "(uss)") >= 0;
    while (ok) {
      uint32_t pid = 0;
      const char* appId = nullptr;
      const char* title = nullptr;
      // The read gives a positive number for each entry, 0 at the end of the array and a negative
      // one on error. Only the 0 makes the list a success; entries added before an error stay in
      // `windows`.
      const int r = SdBus().sd_bus_message_read(reply, "(uss)", &pid, &appId, &title);
      if (r <= 0) {
        ok = r == 0;
        break;
      }
      windows->push_back(Make(pid, appId, title));
    }
    SdBus().sd_bus_error_free(&error);
    SdBus().sd_bus_message_unref(reply);
    return ok;
  }

 private:
  // The Shell gives no window ids of ours: each (process, application) pair gets one.
  ForegroundProgram Make(uint32_t pid, const char* appId, const char* title) {
    ForegroundProgram p;
    // Ids above the signed 32-bit range become 0, the value for an unknown process: 4294967295 is
    // stored as 0.
    p.processId = pid <= 0x7FFFFFFF ? pid : 0;
    p.appId = appId ? appId : "";
    p.title = title ? title : "";
    const std::string key = std::to_string(p.processId) + "/" + p.appId;
    // The first pair gets id 1, the next new one 2, and 0 stays free for no window. emplace leaves
    // a known key such as "1234/org.example.App" alone and hands back its old id. Nothing is
    // erased from the map, so size() + 1 does not repeat an id. Two windows of one process with
    // the same application id share one.
    auto [it, added] = ids_.emplace(key, static_cast<uint32_t>(ids_.size() + 1));
    p.window = it->second;
    return p;
  }

  sd_bus* bus_;
  std::map<std::string, uint32_t> ids_;
};

}  // namespace

std::unique_ptr<ForegroundSource> MakeGnomeForeground(std::string* reason) {
  sd_bus* bus = nullptr;
  if (SdBus().sd_bus_open_user(&bus) < 0) {
    *reason = "no session bus";
    return nullptr;
  }
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  // An int and not a bool, because sd-bus writes a "b" argument into an int.
  int owned = 0;
  // The question goes to the bus daemon and not to the extension, so a missing extension is told
  // apart here, before a source is built. A failed call or an unreadable answer counts as not
  // owned.
  if (SdBus().sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                 "org.freedesktop.DBus", "NameHasOwner", &error, &reply, "s",
                                 kGnomeExtensionBusName) < 0 ||
      SdBus().sd_bus_message_read(reply, "b", &owned) < 0) {
    owned = 0;
  }
  SdBus().sd_bus_error_free(&error);
  SdBus().sd_bus_message_unref(reply);
  if (!owned) {
    SdBus().sd_bus_flush_close_unref(bus);
    *reason = std::string("the q63 Shell extension is not running (turn it on with: ") +
              GnomeEnableCommand() + ")";
    return nullptr;
  }
  return std::make_unique<GnomeForeground>(bus);
}

#else

std::unique_ptr<ForegroundSource> MakeGnomeForeground(std::string* reason) {
  *reason = "this build has no D-Bus support";
  return nullptr;
}

#endif

}  // namespace q63::linux_backend
