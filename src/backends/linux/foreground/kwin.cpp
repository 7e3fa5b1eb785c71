// The program in front on KDE Plasma: a small KWin script (resources/kwin) that the
// service loads through KWin's scripting interface calls the service back on the
// session bus, q63hid.Foreground.Activated(pid, resourceClass, caption) as strings, on
// every activation. Only KWin may call: a call from any other peer on the bus is
// refused. The calls wait in the bus connection and are taken at each look.
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "backends/linux/foreground/foreground.h"

#if Q63_HAVE_SDBUS
#include "backends/linux/sd_bus_library.h"
#endif

namespace q63::linux_backend {

namespace {

// Tests for read access and not mere existence, so a file this process cannot open is passed over.
bool Readable(const std::string& path) {
  return !path.empty() && access(path.c_str(), R_OK) == 0;
}

}  // namespace

// Looks beside the running program first, so an installation under its own prefix uses its own
// script before one in the system folders. An empty result is what MakeKwinForeground() reports as
// not installed.
std::string KwinScriptFile() {
  std::vector<std::string> candidates;
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    // readlink() writes no final zero, so the string is built from the returned length.
    std::string dir(self, static_cast<size_t>(n));
    // Cuts off the program's name: "/opt/q63/bin/app" becomes "/opt/q63/bin", and the candidate
    // lies in "/opt/q63/bin/../share".
    dir = dir.substr(0, dir.rfind('/'));
    candidates.push_back(dir + "/../share/q63hid/kwin/q63-foreground.js");
  }
  candidates.push_back("/usr/local/share/q63hid/kwin/q63-foreground.js");
  candidates.push_back("/usr/share/q63hid/kwin/q63-foreground.js");
  for (const std::string& c : candidates) {
    if (Readable(c)) return c;
  }
  return {};
}

#if Q63_HAVE_SDBUS

namespace {

constexpr const char* kPath = "/q63hid/Foreground";
constexpr const char* kPluginName = "q63hid-foreground";
// Two seconds in microseconds, set as the connection's limit for method calls.
constexpr uint64_t kTimeoutUs = 2000 * 1000;

// sd-bus keeps a raw pointer to this object for Activated(), so it must stay at one address and
// outlive the slot. It has no lock: Activated() runs inside sd_bus_process(), on the thread that
// calls Current().
struct KwinState {
  sd_bus* bus = nullptr;
  std::string kwinName;
  std::string kwinOwner;  // KWin's unique name on the bus
  ForegroundProgram front;
  uint32_t nextWindow = 1;
  // Process id and application id of the last usable activation; a new window id is given only
  // when this changes.
  std::string lastKey;

  // The unique name that owns KWin's well-known name now.
  std::string AskOwner() {
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    std::string owner;
    const char* name = nullptr;
    if (SdBus().sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                   "org.freedesktop.DBus", "GetNameOwner", &error, &reply, "s",
                                   kwinName.c_str()) >= 0 &&
        SdBus().sd_bus_message_read(reply, "s", &name) >= 0 && name) {
      // Copied before the reply that holds the text is released. If nobody owns the name the
      // result stays empty, which matches no sender.
      owner = name;
    }
    SdBus().sd_bus_error_free(&error);
    SdBus().sd_bus_message_unref(reply);
    return owner;
  }

  static int Activated(sd_bus_message* m, void* data, sd_bus_error* error) {
    auto* state = static_cast<KwinState*>(data);
    // This is the sender's unique bus name, like ":1.42", which the bus daemon fills in. If it
    // differs from the stored owner, the owner is asked for again and stored, so a restarted KWin
    // is accepted at its first call.
    const char* sender = SdBus().sd_bus_message_get_sender(m);
    // Only KWin says what is in front; it may have restarted since we asked.
    if (!sender ||
        (sender != state->kwinOwner && sender != (state->kwinOwner = state->AskOwner()))) {
      return SdBus().sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED, "only KWin may call this");
    }
    const char* pid = nullptr;
    const char* appId = nullptr;
    const char* title = nullptr;
    const int r = SdBus().sd_bus_message_read(m, "sss", &pid, &appId, &title);
    // A negative return makes sd-bus answer the caller with an error, and `front` stays as it was.
    if (r < 0) return r;
    ForegroundProgram p;
    char* end = nullptr;
    // The whole text has to be a number within range: "1234" gives 1234, while "", "12x" and "-5"
    // (which strtoul wraps to a huge value) all give 0.
    const unsigned long number = std::strtoul(pid, &end, 10);
    p.processId =
        end != pid && *end == '\0' && number <= 0x7FFFFFFF ? static_cast<uint32_t>(number) : 0;
    p.appId = appId;
    p.title = title;
    // With neither a process nor an application the window stays 0, and Current() then reports
    // that nothing is known to be in front.
    if (p.processId != 0 || !p.appId.empty()) {
      const std::string key = std::to_string(p.processId) + "/" + p.appId;
      if (key != state->lastKey) {
        state->lastKey = key;
        // Keeps ids from 1 to 0x1FFFFFFF: after the highest one the remainder is 0 and the next id
        // is 1, so 0 never comes up. A changed title keeps the id, but going from one program to
        // another and back gives a new one each time.
        state->nextWindow = state->nextWindow % 0x1FFFFFFF + 1;
      }
      p.window = state->nextWindow;
    }
    state->front = p;
    return SdBus().sd_bus_reply_method_return(m, "");
  }
};

// The UNPRIVILEGED flag drops sd-bus's own privilege check on callers; the sender test in
// Activated() decides who is accepted. The two signatures say three strings in, nothing back.
const sd_bus_vtable kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Activated", "sss", "", KwinState::Activated, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END};

class KwinForeground final : public ForegroundSource {
 public:
  explicit KwinForeground(std::unique_ptr<KwinState> state) : state_(std::move(state)) {}
  // The order matters: the script is unloaded while the connection is still open, then the slot
  // goes, so that no call can reach the state, and the connection is closed last. The state itself
  // is freed after this body.
  ~KwinForeground() override {
    SdBus().sd_bus_call_method(state_->bus, state_->kwinName.c_str(), "/Scripting",
                               "org.kde.kwin.Scripting", "unloadScript", nullptr, nullptr, "s",
                               kPluginName);
    SdBus().sd_bus_slot_unref(slot_);
    SdBus().sd_bus_flush_close_unref(state_->bus);
  }
  void SetSlot(sd_bus_slot* slot) { slot_ = slot; }

  std::string Name() const override { return "KWin script"; }

  bool Current(ForegroundProgram* program) override {
    // Take every call that came since the last look.
    for (int i = 0; i < 1000 && SdBus().sd_bus_process(state_->bus, nullptr) > 0; ++i) {
    }
    if (state_->front.window == 0) return false;
    *program = state_->front;
    return true;
  }

  // Answers from the last look and takes no waiting calls, so a window that has since left the
  // front may still be matched.
  uint32_t ProcessOf(uint32_t window) override {
    return window != 0 && window == state_->front.window ? state_->front.processId : 0;
  }

 private:
  std::unique_ptr<KwinState> state_;
  sd_bus_slot* slot_ = nullptr;
};

// Loads the script into KWin and runs it; false with the reason.
bool LoadScript(sd_bus* bus, const std::string& kwin, const std::string& file,
                std::string* reason) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  // A script of ours from an earlier run goes first.
  SdBus().sd_bus_call_method(bus, kwin.c_str(), "/Scripting", "org.kde.kwin.Scripting",
                             "unloadScript", nullptr, nullptr, "s", kPluginName);
  // Starts negative, so only an id really read from the reply passes the test below.
  int32_t id = -1;
  if (SdBus().sd_bus_call_method(bus, kwin.c_str(), "/Scripting", "org.kde.kwin.Scripting",
                                 "loadScript", &error, &reply, "ss", file.c_str(),
                                 kPluginName) < 0 ||
      SdBus().sd_bus_message_read(reply, "i", &id) < 0 || id < 0) {
    *reason = std::string("KWin did not load the script ") + file +
              (error.message ? std::string(": ") + error.message : std::string());
    // Freed only after the reason has been put together, since that copies error.message.
    SdBus().sd_bus_error_free(&error);
    SdBus().sd_bus_message_unref(reply);
    return false;
  }
  SdBus().sd_bus_message_unref(reply);
  // Plasma 6 names the script's object /Scripting/ScriptN, Plasma 5 /N.
  for (const std::string& path :
       {"/Scripting/Script" + std::to_string(id), "/" + std::to_string(id)}) {
    // The error is reused for the second path and must be empty again before that call. If both
    // paths fail, the reason therefore carries the message of the second.
    SdBus().sd_bus_error_free(&error);
    if (SdBus().sd_bus_call_method(bus, kwin.c_str(), path.c_str(), "org.kde.kwin.Script", "run",
                                   &error, nullptr, "") >= 0) {
      return true;
    }
  }
  *reason = std::string("KWin did not run the script") +
            (error.message ? std::string(": ") + error.message : std::string());
  SdBus().sd_bus_error_free(&error);
  return false;
}

}  // namespace

// Each step needs the one before: connection, KWin's owner, our object and name, then the script.
// A failure undoes what was set up so far and returns null with the reason.
std::unique_ptr<ForegroundSource> MakeKwinForeground(const std::string& scriptFile,
                                                     std::string* reason,
                                                     const std::string& kwinName) {
  if (scriptFile.empty()) {
    *reason = "the KWin script is not installed";
    return nullptr;
  }
  auto state = std::make_unique<KwinState>();
  state->kwinName = kwinName;
  if (SdBus().sd_bus_open_user(&state->bus) < 0) {
    *reason = "no session bus";
    return nullptr;
  }
  // Applies to each later call on this connection that sets no timeout of its own, including those
  // made by LoadScript() and the destructor.
  SdBus().sd_bus_set_method_call_timeout(state->bus, kTimeoutUs);
  // Shows whether KWin is there at all, and gives Activated() the sender to expect.
  state->kwinOwner = state->AskOwner();
  if (state->kwinOwner.empty()) {
    SdBus().sd_bus_flush_close_unref(state->bus);
    *reason = kwinName + " is not on the session bus";
    return nullptr;
  }
  sd_bus_slot* slot = nullptr;
  // Object and name are in place before the script is loaded, so its first call already finds a
  // receiver.
  if (SdBus().sd_bus_add_object_vtable(state->bus, &slot, kPath, kKwinCallbackBusName, kVtable,
                                       state.get()) < 0 ||
      SdBus().sd_bus_request_name(state->bus, kKwinCallbackBusName, 0) < 0) {
    SdBus().sd_bus_slot_unref(slot);
    SdBus().sd_bus_flush_close_unref(state->bus);
    *reason = std::string("cannot own ") + kKwinCallbackBusName +
              " on the session bus (another service runs?)";
    return nullptr;
  }
  if (!LoadScript(state->bus, kwinName, scriptFile, reason)) {
    SdBus().sd_bus_slot_unref(slot);
    SdBus().sd_bus_flush_close_unref(state->bus);
    return nullptr;
  }
  // Moving the unique_ptr does not move the KwinState, so the pointer registered with the object
  // stays valid.
  auto source = std::make_unique<KwinForeground>(std::move(state));
  // The source now owns the slot and releases it before the connection.
  source->SetSlot(slot);
  return source;
}

#else

// Has the same signature as the D-Bus variant, so callers compile unchanged and see an ordinary
// failure with its reason.
std::unique_ptr<ForegroundSource> MakeKwinForeground(const std::string&, std::string* reason,
                                                     const std::string&) {
  *reason = "this build has no D-Bus support";
  return nullptr;
}

#endif

}  // namespace q63::linux_backend
