// The program in front on a Wayland compositor that has no interface of its own for
// it but offers the wlr foreign toplevel list (zwlr_foreign_toplevel_manager_v1:
// labwc, Wayfire, river, sway, and other wlroots compositors). Every toplevel window
// comes as a handle that tells its application id, its title and its states; the one
// whose states hold `activated` is the program in front. Each handle's changes are
// taken together when its `done` comes.
//
// The list names no process. The program in front is then known by its application
// id and its title alone: LinuxProcesses gives it a made-up process id of its own
// application's (ApplicationOnlyProcess) and, as its names, the application id (exeFile), the id's
// last part after a dot
// ("org.gnome.Nautilus" also answers to "Nautilus") and the window's title
// (otherNames). The application watch matches a linked program name against each of
// them as it matches file names (the whole name, case ignored), so a profile linked to
// "foot" follows a window whose application id is "foot".
//
// With a reactor the connection is followed on the reactor's thread and a look costs
// nothing; without one (a tool that asks once) every answer waits for the compositor
// to have sent everything, at most a second.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backends/linux/foreground/foreground.h"
#include "backends/linux/input/wayland_virtual.h"
#include "backends/linux/reactor.h"

#if Q63_HAVE_WAYLAND
#include <wayland-client.h>

#include "wlr-foreign-toplevel-management-unstable-v1-client-protocol.h"
#endif

namespace q63::linux_backend {

#if Q63_HAVE_WAYLAND

namespace {

constexpr int kTimeoutMs = 1000;
constexpr uint32_t kManagerVersion = 3;
constexpr uint32_t kLargestWindow = 0x1FFFFFFF;

struct ToplevelState;

// One toplevel window as of its last `done`, and what came since.
struct Toplevel {
  ToplevelState* state = nullptr;
  zwlr_foreign_toplevel_handle_v1* handle = nullptr;
  uint32_t id = 0;
  std::string appId;
  std::string title;
  bool activated = false;
  uint64_t activatedAt = 0;  // the order in which windows were activated
  std::string nextAppId;
  std::string nextTitle;
  bool nextActivated = false;
};

struct ToplevelState {
  std::mutex mutex;
  wl_display* display = nullptr;
  wl_registry* registry = nullptr;
  wl_seat* seat = nullptr;
  zwlr_foreign_toplevel_manager_v1* manager = nullptr;
  std::list<Toplevel> toplevels;  // stable addresses: each is its handle's listener data
  uint32_t nextId = 1;
  uint64_t activations = 0;
  bool lost = false;  // the compositor has gone or ended the list

  ~ToplevelState() {
    for (Toplevel& t : toplevels) zwlr_foreign_toplevel_handle_v1_destroy(t.handle);
    if (manager) zwlr_foreign_toplevel_manager_v1_destroy(manager);
    if (seat) wl_seat_destroy(seat);
    if (registry) wl_registry_destroy(registry);
    if (display) wl_display_disconnect(display);
  }

  uint32_t NewId() {
    const uint32_t id = nextId;
    nextId = nextId >= kLargestWindow ? 1 : nextId + 1;
    return id;
  }

  Toplevel* Find(uint32_t window) {
    for (Toplevel& t : toplevels) {
      if (t.id == window) return &t;
    }
    return nullptr;
  }

  // Dispatches what the compositor sent and is already read; marks the connection lost
  // when libwayland gives up on it.
  void DispatchPending() {
    if (!lost && wl_display_dispatch_pending(display) < 0) lost = true;
  }

  // Reads and dispatches what has come, without waiting (the reactor saw input).
  void ReadAvailable() {
    if (lost) return;
    while (wl_display_prepare_read(display) != 0) {
      DispatchPending();
      if (lost) return;
    }
    wl_display_flush(display);
    if (wl_display_read_events(display) < 0) {
      lost = true;
      return;
    }
    DispatchPending();
  }

  // Waits until the compositor has answered everything asked so far, within `ms`.
  bool Sync(int ms) {
    if (lost) return false;
    bool done = false;
    wl_callback* callback = wl_display_sync(display);
    static const wl_callback_listener kDone = {
        [](void* data, wl_callback*, uint32_t) { *static_cast<bool*>(data) = true; }};
    wl_callback_add_listener(callback, &kDone, &done);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done && !lost) {
      if (wl_display_prepare_read(display) != 0) {
        DispatchPending();
        continue;
      }
      if (wl_display_flush(display) < 0 && errno != EAGAIN) {
        wl_display_cancel_read(display);
        lost = true;
        break;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      pollfd p{wl_display_get_fd(display), POLLIN, 0};
      const int ready = left > 0 ? poll(&p, 1, static_cast<int>(left)) : 0;
      if (ready <= 0) {
        wl_display_cancel_read(display);
        if (ready < 0 && errno == EINTR) continue;
        break;  // no answer in time
      }
      if (wl_display_read_events(display) < 0) {
        lost = true;
        break;
      }
      DispatchPending();
    }
    wl_callback_destroy(callback);
    return done;
  }

  // ------------------------------------------------------------ the protocol's events

  static void Global(void* data, wl_registry* registry, uint32_t name, const char* interface,
                     uint32_t version) {
    auto* self = static_cast<ToplevelState*>(data);
    if (std::strcmp(interface, zwlr_foreign_toplevel_manager_v1_interface.name) == 0 &&
        self->manager == nullptr) {
      self->manager = static_cast<zwlr_foreign_toplevel_manager_v1*>(
          wl_registry_bind(registry, name, &zwlr_foreign_toplevel_manager_v1_interface,
                           version < kManagerVersion ? version : kManagerVersion));
      static const zwlr_foreign_toplevel_manager_v1_listener kManager = {NewToplevel, Finished};
      zwlr_foreign_toplevel_manager_v1_add_listener(self->manager, &kManager, self);
    } else if (std::strcmp(interface, wl_seat_interface.name) == 0 && self->seat == nullptr) {
      // The seat a window is activated on.
      self->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
    }
  }

  static void NewToplevel(void* data, zwlr_foreign_toplevel_manager_v1*,
                          zwlr_foreign_toplevel_handle_v1* handle) {
    auto* self = static_cast<ToplevelState*>(data);
    Toplevel& t = self->toplevels.emplace_back();
    t.state = self;
    t.handle = handle;
    t.id = self->NewId();
    static const zwlr_foreign_toplevel_handle_v1_listener kHandle = {
        Title,
        AppId,
        [](void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {},
        [](void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {},
        State,
        Done,
        Closed,
        [](void*, zwlr_foreign_toplevel_handle_v1*, zwlr_foreign_toplevel_handle_v1*) {}};
    zwlr_foreign_toplevel_handle_v1_add_listener(handle, &kHandle, &t);
  }

  static void Finished(void* data, zwlr_foreign_toplevel_manager_v1*) {
    // The compositor ends the list: nothing more will be known.
    static_cast<ToplevelState*>(data)->lost = true;
  }

  static void Title(void* data, zwlr_foreign_toplevel_handle_v1*, const char* title) {
    static_cast<Toplevel*>(data)->nextTitle = title ? title : "";
  }

  static void AppId(void* data, zwlr_foreign_toplevel_handle_v1*, const char* appId) {
    static_cast<Toplevel*>(data)->nextAppId = appId ? appId : "";
  }

  // The states the window has now, as an array of 32-bit values.
  static void State(void* data, zwlr_foreign_toplevel_handle_v1*, wl_array* states) {
    auto* t = static_cast<Toplevel*>(data);
    t->nextActivated = false;
    const size_t count = states ? states->size / sizeof(uint32_t) : 0;
    for (size_t i = 0; i < count; ++i) {
      uint32_t value = 0;
      std::memcpy(&value, static_cast<const char*>(states->data) + i * sizeof value, sizeof value);
      if (value == ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_ACTIVATED) t->nextActivated = true;
    }
  }

  static void Done(void* data, zwlr_foreign_toplevel_handle_v1*) {
    auto* t = static_cast<Toplevel*>(data);
    t->appId = t->nextAppId;
    t->title = t->nextTitle;
    if (t->nextActivated && !t->activated) t->activatedAt = ++t->state->activations;
    t->activated = t->nextActivated;
  }

  static void Closed(void* data, zwlr_foreign_toplevel_handle_v1* handle) {
    auto* t = static_cast<Toplevel*>(data);
    ToplevelState* self = t->state;
    zwlr_foreign_toplevel_handle_v1_destroy(handle);
    self->toplevels.remove_if([t](const Toplevel& other) { return &other == t; });
  }
};

ForegroundProgram ProgramOf(const Toplevel& t) {
  ForegroundProgram p;
  p.window = t.id;
  p.appId = t.appId;
  p.title = t.title;
  return p;
}

class ToplevelForeground final : public ForegroundSource {
 public:
  ToplevelForeground(std::shared_ptr<ToplevelState> state, Reactor* reactor)
      : state_(std::move(state)), reactor_(reactor) {}
  ~ToplevelForeground() override {
    if (token_ != 0) reactor_->Remove(token_);
  }

  // Follows the connection on the reactor's thread; false when it cannot.
  bool Follow() {
    std::lock_guard lock(state_->mutex);
    const int fd = dup(wl_display_get_fd(state_->display));
    if (fd < 0) return false;
    std::shared_ptr<ToplevelState> state = state_;
    Reactor* reactor = reactor_;
    token_ = reactor_->Add(
        fd,
        [state, reactor](int, short events, uint64_t token) {
          std::lock_guard lock(state->mutex);
          state->ReadAvailable();
          if (state->lost || (events & (POLLHUP | POLLERR)) != 0) {
            state->lost = true;
            reactor->Remove(token);
          }
        },
        "the Wayland compositor's toplevel list");
    return token_ != 0;
  }

  std::string Name() const override { return "wlr foreign toplevel"; }

  bool Current(ForegroundProgram* program) override {
    std::lock_guard lock(state_->mutex);
    if (token_ == 0) state_->Sync(kTimeoutMs);
    if (state_->lost) return false;
    const Toplevel* front = nullptr;
    for (const Toplevel& t : state_->toplevels) {
      if (t.activated && (!front || t.activatedAt > front->activatedAt)) front = &t;
    }
    if (!front) return false;
    *program = ProgramOf(*front);
    return true;
  }

  bool Windows(std::vector<ForegroundProgram>* windows) override {
    std::lock_guard lock(state_->mutex);
    if (token_ == 0) state_->Sync(kTimeoutMs);
    if (state_->lost) return false;
    for (const Toplevel& t : state_->toplevels) windows->push_back(ProgramOf(t));
    return true;
  }

  bool Activate(uint32_t window) override {
    std::lock_guard lock(state_->mutex);
    Toplevel* t = state_->Find(window);
    if (state_->lost || !t || !state_->seat) return false;
    zwlr_foreign_toplevel_handle_v1_activate(t->handle, state_->seat);
    return wl_display_flush(state_->display) >= 0 || errno == EAGAIN;
  }

 private:
  std::shared_ptr<ToplevelState> state_;
  Reactor* reactor_ = nullptr;
  uint64_t token_ = 0;
};

}  // namespace

std::unique_ptr<ForegroundSource> MakeToplevelForeground(const std::string& waylandDisplay,
                                                         Reactor* reactor, std::string* reason) {
  if (waylandDisplay.empty()) {
    *reason = "no Wayland compositor";
    return nullptr;
  }
  auto state = std::make_shared<ToplevelState>();
  state->display = wl_display_connect(waylandDisplay.c_str());
  if (state->display == nullptr) {
    *reason = "no Wayland compositor at " + waylandDisplay;
    return nullptr;
  }
  std::string compositor = PeerProgramName(wl_display_get_fd(state->display));
  if (compositor.empty()) compositor = "the Wayland compositor";
  state->registry = wl_display_get_registry(state->display);
  static const wl_registry_listener kRegistry = {ToplevelState::Global,
                                                 [](void*, wl_registry*, uint32_t) {}};
  wl_registry_add_listener(state->registry, &kRegistry, state.get());
  // The globals; then, once the list is bound, every window with its first states.
  if (!state->Sync(kTimeoutMs)) {
    *reason = compositor + " did not answer";
    return nullptr;
  }
  if (state->manager == nullptr) {
    *reason = compositor + " offers no toplevel list (zwlr_foreign_toplevel_manager_v1)";
    return nullptr;
  }
  if (!state->Sync(kTimeoutMs) || state->lost) {
    *reason = compositor + " did not list its windows";
    return nullptr;
  }
  auto source = std::make_unique<ToplevelForeground>(std::move(state), reactor);
  if (reactor && !source->Follow()) {
    *reason = "cannot follow " + compositor;
    return nullptr;
  }
  return source;
}

#else

std::unique_ptr<ForegroundSource> MakeToplevelForeground(const std::string&, Reactor*,
                                                         std::string* reason) {
  *reason = "built without Wayland";
  return nullptr;
}

#endif

}  // namespace q63::linux_backend
