/*
 * Sends key and pointer input to a Wayland compositor through its virtual keyboard and virtual
 * pointer protocols. Connect opens the display, binds the globals and reads the seat's keymap;
 * Create then hands that same keymap back for the virtual keyboard, so that codes and layout
 * agree. Each event method queues its requests and ends in Flush, which also reads what came back
 * and marks the connection lost on an error. Once lost, a connection stays lost and the event
 * methods do nothing. A build without Wayland gets stubs whose Create fails with a reason.
 */
#include "backends/linux/input/wayland_virtual.h"

#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "backends/linux/tables.h"

#if Q63_HAVE_WAYLAND
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include "virtual-keyboard-unstable-v1-client-protocol.h"
#include "wlr-virtual-pointer-unstable-v1-client-protocol.h"
#endif

namespace q63::linux_backend {

// Asks the kernel for the process at the other end of the socket and reads its name from /proc.
// The result is empty when either step fails, so callers must word their messages for a nameless
// compositor too.
std::string PeerProgramName(int socket) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.pid <= 0) return {};
  std::string name = ReadWholeFile("/proc/" + std::to_string(peer.pid) + "/comm");
  while (!name.empty() && (name.back() == '\n' || name.back() == '\0')) name.pop_back();
  return name;
}

#if Q63_HAVE_WAYLAND

namespace {

// The protocols want milliseconds in 32 bits with no fixed starting point. The value wraps after
// about 49.7 days of the monotonic clock, so it serves only for differences between events.
uint32_t NowMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint32_t>(static_cast<uint64_t>(now.tv_sec) * 1000u +
                               static_cast<uint64_t>(now.tv_nsec) / 1000000u);
}

// A file of the keymap's text and its end zero, for the compositor to map.
int KeymapFile(const std::string& text) {
  int fd = memfd_create("q63-keymap", MFD_CLOEXEC);
  if (fd < 0) return -1;
  // The end zero counts as content: c_str() supplies it, and Create announces the same size() + 1
  // to the compositor.
  const size_t size = text.size() + 1;
  size_t done = 0;
  // A write may take only part of the text, so the loop goes on from done. On success the caller
  // owns the descriptor.
  while (done < size) {
    ssize_t n = write(fd, text.c_str() + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  return fd;
}

}  // namespace

// Everything that belongs to one compositor connection. The listeners hold a plain pointer to this
// object, so it must keep its address while the display is open; it is therefore made on the heap
// and only its unique_ptr moves.
struct WaylandVirtualOutput::Connection {
  wl_display* display = nullptr;
  wl_registry* registry = nullptr;
  wl_seat* seat = nullptr;
  wl_keyboard* keyboard = nullptr;
  zwp_virtual_keyboard_manager_v1* keyboardManager = nullptr;
  zwlr_virtual_pointer_manager_v1* pointerManager = nullptr;
  zwp_virtual_keyboard_v1* virtualKeyboard = nullptr;
  zwlr_virtual_pointer_v1* virtualPointer = nullptr;
  uint32_t capabilities = 0;
  uint32_t seatVersion = 1;
  std::string keymap;  // the seat keyboard's keymap, "" until one came
  std::string compositor;
  xkb_context* context = nullptr;
  xkb_keymap* xkbKeymap = nullptr;
  xkb_state* state = nullptr;
  // The depressed, latched and locked modifiers and the layout index as last sent; Key compares
  // against them to send only changes.
  uint32_t sentModifiers[4] = {0, 0, 0, 0};
  bool lost = false;
  int lostError = 0;  // the errno value that ended the connection

  // Also cleans up after a Connect or Create that stopped halfway, hence the test of each pointer.
  // The proxies go before the display they belong to, and the flush sends the queued destroy
  // requests, which disconnecting alone would not do.
  ~Connection() {
    if (state) xkb_state_unref(state);
    if (xkbKeymap) xkb_keymap_unref(xkbKeymap);
    if (context) xkb_context_unref(context);
    if (virtualKeyboard) zwp_virtual_keyboard_v1_destroy(virtualKeyboard);
    if (virtualPointer) zwlr_virtual_pointer_v1_destroy(virtualPointer);
    if (pointerManager) zwlr_virtual_pointer_manager_v1_destroy(pointerManager);
    if (keyboardManager) zwp_virtual_keyboard_manager_v1_destroy(keyboardManager);
    if (keyboard) wl_keyboard_destroy(keyboard);
    if (seat) wl_seat_destroy(seat);
    if (registry) wl_registry_destroy(registry);
    if (display) {
      wl_display_flush(display);
      wl_display_disconnect(display);
    }
  }

  // Sends what is queued and takes in what came, without waiting; marks the
  // connection lost when the compositor has gone.
  void Flush() {
    if (lost) return;
    // EAGAIN only means that the socket is full: the rest stays in the client's buffer for a later
    // flush, so it is no loss.
    if (wl_display_flush(display) < 0 && errno != EAGAIN) {
      Lose(errno);
      return;
    }
    TakeIn();
  }

  // Reads and handles what the compositor sent, without waiting.
  void TakeIn() {
    if (lost) return;
    pollfd p{wl_display_get_fd(display), POLLIN, 0};
    // The poll with no wait comes first because wl_display_dispatch blocks when there is nothing
    // to read.
    if (poll(&p, 1, 0) > 0) {
      if (wl_display_dispatch(display) < 0) {
        Lose(errno);
      } else if ((p.revents & (POLLHUP | POLLERR)) != 0) {
        // The hang-up is looked at after the dispatch, so that a protocol error sent just before
        // the close is read first and gives the better reason.
        Lose(EPIPE);
      }
    }
  }

  // The display's own error is preferred to the errno of the failed call: a flush may fail with
  // EPIPE while the display already holds EPROTO, and the reason is then a refused request, not a
  // closed connection.
  void Lose(int why) {
    lost = true;
    const int error = wl_display_get_error(display);
    lostError = error != 0 ? error : why;
  }

  std::string LostReason() const {
    const std::string who =
        compositor.empty() ? "the Wayland compositor" : "the Wayland compositor " + compositor;
    // libwayland sets EPROTO when the compositor reports a protocol error, that is, when it
    // objects to something this client asked.
    if (lostError == EPROTO) return who + " refused a request";
    if (lostError == 0 || lostError == EPIPE || lostError == ECONNRESET) {
      return who + " closed the connection";
    }
    return "the connection to " + who + " failed (" + std::strerror(lostError) + ")";
  }

  // Called once for each global the compositor announces, during the first round trip in Connect.
  // Only the first seat is taken; a manager that is not announced leaves its pointer null, which
  // Create checks.
  static void Global(void* data, wl_registry* registry, uint32_t name, const char* interface,
                     uint32_t version) {
    auto* self = static_cast<Connection*>(data);
    if (std::strcmp(interface, wl_seat_interface.name) == 0 && self->seat == nullptr) {
      // Version 3 lets the keyboard be released once its keymap is read.
      self->seatVersion = version < 3 ? version : 3;
      self->seat = static_cast<wl_seat*>(
          wl_registry_bind(registry, name, &wl_seat_interface, self->seatVersion));
      // Static, because libwayland keeps the pointer to the listener and calls through it after
      // this method has returned.
      static const wl_seat_listener kSeat = {[](void* d, wl_seat*, uint32_t caps) {
                                               static_cast<Connection*>(d)->capabilities = caps;
                                             },
                                             [](void*, wl_seat*, const char*) {}};
      wl_seat_add_listener(self->seat, &kSeat, self);
    } else if (std::strcmp(interface, zwp_virtual_keyboard_manager_v1_interface.name) == 0) {
      self->keyboardManager = static_cast<zwp_virtual_keyboard_manager_v1*>(
          wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
    } else if (std::strcmp(interface, zwlr_virtual_pointer_manager_v1_interface.name) == 0) {
      self->pointerManager = static_cast<zwlr_virtual_pointer_manager_v1*>(
          wl_registry_bind(registry, name, &zwlr_virtual_pointer_manager_v1_interface, 1));
    }
  }

  // Copies the keymap out of the file the compositor sends. The descriptor belongs to this client
  // once it arrives, so it is closed on every way out, also when the format or size is not
  // accepted; keymap then stays as it was.
  static void Keymap(void* data, wl_keyboard*, uint32_t format, int32_t fd, uint32_t size) {
    auto* self = static_cast<Connection*>(data);
    if (format == WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 && size > 0 && size < (16u << 20)) {
      void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
      if (map != MAP_FAILED) {
        const char* text = static_cast<const char*>(map);
        // The announced size normally includes an end zero, which strnlen leaves out; it also
        // stops at size when the text has none.
        self->keymap.assign(text, strnlen(text, size));
        munmap(map, size);
      }
    }
    close(fd);
  }
};

namespace {

using Connection = WaylandVirtualOutput::Connection;

// How long the compositor may take to answer while the virtual devices are set up; a
// compositor that is still starting, or stuck, must not hold the service.
constexpr int kAnswerLimitMs = 2000;

// wl_display_roundtrip with a limit: false when the connection fails or the
// compositor has not answered in time.
bool Roundtrip(wl_display* display, int limitMs = kAnswerLimitMs) {
  bool done = false;
  // The compositor answers a sync only after handling the requests before it, so once done is set,
  // the events those requests caused have been handled here too.
  wl_callback* callback = wl_display_sync(display);
  if (callback == nullptr) return false;
  static const wl_callback_listener kDone = {
      [](void* data, wl_callback*, uint32_t) { *static_cast<bool*>(data) = true; }};
  wl_callback_add_listener(callback, &kDone, &done);
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  bool ok = true;
  while (!done && ok) {
    // A result other than 0 means that events are already queued; they must be handled before
    // reading more, and one of them may be the awaited answer.
    if (wl_display_prepare_read(display) != 0) {
      ok = wl_display_dispatch_pending(display) >= 0;
      continue;
    }
    if (wl_display_flush(display) < 0 && errno != EAGAIN) {
      wl_display_cancel_read(display);
      ok = false;
      break;
    }
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long spent = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    pollfd p{wl_display_get_fd(display), POLLIN, 0};
    // Waits only for what is left of the limit: with 2000 ms allowed and 1500 spent, the poll gets
    // 500. A spent limit counts as a poll that timed out.
    const int ready = spent >= limitMs ? 0 : poll(&p, 1, static_cast<int>(limitMs - spent));
    if (ready <= 0) {
      // Each successful wl_display_prepare_read needs a read or a cancel, or other readers of the
      // display would wait for this one. After a timeout the loop ends; after an interrupted poll
      // it goes on.
      wl_display_cancel_read(display);
      ok = ready < 0 && errno == EINTR;
      continue;
    }
    ok = wl_display_read_events(display) >= 0 && wl_display_dispatch_pending(display) >= 0;
  }
  // The callback points at the local variable done, so it must go before this function returns; a
  // late answer would otherwise write to a dead stack frame.
  wl_callback_destroy(callback);
  return ok && done;
}

// Connects, binds the seat and the virtual device managers, and reads the keymap of
// the seat's keyboard when it has one. Null, with the reason, without a compositor.
std::unique_ptr<Connection> Connect(const std::string& name, std::string* reason) {
  if (name.empty()) {
    *reason = "no Wayland compositor";
    return nullptr;
  }
  // From here on an early return destroys the connection, which closes whatever was opened so far.
  auto c = std::make_unique<Connection>();
  c->display = wl_display_connect(name.c_str());
  if (c->display == nullptr) {
    *reason = "no Wayland compositor at " + name;
    return nullptr;
  }
  c->compositor = PeerProgramName(wl_display_get_fd(c->display));
  c->registry = wl_display_get_registry(c->display);
  static const wl_registry_listener kRegistry = {Connection::Global,
                                                 [](void*, wl_registry*, uint32_t) {}};
  wl_registry_add_listener(c->registry, &kRegistry, c.get());
  // The globals, then the seat's capabilities.
  if (!Roundtrip(c->display) || !Roundtrip(c->display)) {
    *reason =
        "the Wayland compositor " + c->compositor + " closed the connection or does not answer";
    return nullptr;
  }
  // The keymap of the seat's keyboard: the user's layout.
  if (c->seat != nullptr && (c->capabilities & WL_SEAT_CAPABILITY_KEYBOARD) != 0) {
    c->keyboard = wl_seat_get_keyboard(c->seat);
    static const wl_keyboard_listener kKeyboard = {
        Connection::Keymap,
        [](void*, wl_keyboard*, uint32_t, wl_surface*, wl_array*) {},
        [](void*, wl_keyboard*, uint32_t, wl_surface*) {},
        [](void*, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t) {},
        [](void*, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {},
        [](void*, wl_keyboard*, int32_t, int32_t) {}};
    wl_keyboard_add_listener(c->keyboard, &kKeyboard, c.get());
    // A failure here is not reported: keymap just stays empty. Create then falls back to a
    // compiled keymap, and its own round trip finds a dead connection.
    Roundtrip(c->display);
    // The release request exists from version 3 on and tells the compositor; on an older seat only
    // the client's side can be dropped.
    if (c->seatVersion >= 3) {
      wl_keyboard_release(c->keyboard);
    } else {
      wl_keyboard_destroy(c->keyboard);
    }
    // The proxy is gone, and the destructor would destroy it a second time if the pointer stayed
    // set.
    c->keyboard = nullptr;
  }
  return c;
}

}  // namespace

// Opens a connection just for this question and closes it on return. An empty result can mean no
// compositor, no answer or a seat without a keyboard.
std::string WaylandSeatKeymap(const std::string& display) {
  std::string reason;
  auto c = Connect(display, &reason);
  return c ? c->keymap : std::string();
}

// Builds the whole output or nothing: a null result comes with a reason, and the connection is
// closed with all that was made on it. The virtual keyboard is required, the virtual pointer is
// not.
std::unique_ptr<WaylandVirtualOutput> WaylandVirtualOutput::Create(const std::string& name,
                                                                   std::string* reason) {
  auto c = Connect(name, reason);
  if (!c) return nullptr;
  const std::string who = c->compositor.empty() ? "the Wayland compositor" : c->compositor;
  if (c->keyboardManager == nullptr || c->seat == nullptr) {
    *reason = who + " offers no virtual keyboard";
    return nullptr;
  }
  // Without a keyboard in the seat: the layout the XKB_DEFAULT_ variables name, else US.
  if (c->keymap.empty()) c->keymap = CompileKeymap("");
  std::string error;
  // The key places and the XKB state below come from the same text that the compositor gets. With
  // different keymaps the codes chosen and the letters typed would not match.
  auto places = PlacesFromKeymap(c->keymap, &error);
  c->context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  if (c->context) {
    c->xkbKeymap =
        xkb_keymap_new_from_buffer(c->context, c->keymap.data(), c->keymap.size(),
                                   XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
  }
  if (c->xkbKeymap) c->state = xkb_state_new(c->xkbKeymap);
  if (!places || c->state == nullptr) {
    *reason = "no usable keymap for the virtual keyboard (" + error + ")";
    return nullptr;
  }
  int fd = KeymapFile(c->keymap);
  if (fd < 0) {
    *reason = std::string("cannot hand the keymap over: ") + std::strerror(errno);
    return nullptr;
  }
  c->virtualKeyboard =
      zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(c->keyboardManager, c->seat);
  // The keymap must come before the first key, since the protocol treats a key without a keymap as
  // an error.
  zwp_virtual_keyboard_v1_keymap(c->virtualKeyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd,
                                 static_cast<uint32_t>(c->keymap.size() + 1));
  // libwayland duplicates the descriptor when the request is queued, so this one can be closed
  // before anything is flushed.
  close(fd);
  // Without this manager the output still types; HasPointer then answers false and the mouse
  // methods return without sending.
  if (c->pointerManager) {
    c->virtualPointer =
        zwlr_virtual_pointer_manager_v1_create_virtual_pointer(c->pointerManager, c->seat);
  }
  // A compositor that refuses (an unauthorised client) ends the connection here.
  if (!Roundtrip(c->display)) {
    *reason = who + " refused the virtual keyboard";
    return nullptr;
  }
  return std::unique_ptr<WaylandVirtualOutput>(new WaylandVirtualOutput(std::move(c), *places));
}

WaylandVirtualOutput::WaylandVirtualOutput(std::unique_ptr<Connection> connection, KeyPlaces places)
    : connection_(std::move(connection)), places_(std::move(places)) {}

// Defined here and not in the class, because destroying the unique_ptr needs the complete
// Connection type.
WaylandVirtualOutput::~WaylandVirtualOutput() = default;

std::string WaylandVirtualOutput::Name() const {
  const std::string& who = connection_->compositor;
  return "Wayland virtual keyboard" + (who.empty() ? std::string() : " (" + who + ")");
}

bool WaylandVirtualOutput::HasPointer() const {
  return connection_->virtualPointer != nullptr;
}

bool WaylandVirtualOutput::Lost() const {
  return connection_->lost;
}

std::string WaylandVirtualOutput::LostReason() const {
  return connection_->lost ? connection_->LostReason() : std::string();
}

// After a loss there is nothing more to wait for, so the answer is -1 and a caller must ask again
// instead of keeping an old descriptor.
int WaylandVirtualOutput::NewsFd() const {
  return connection_->lost ? -1 : wl_display_get_fd(connection_->display);
}

void WaylandVirtualOutput::ReadNews() {
  connection_->TakeIn();
}

void WaylandVirtualOutput::Key(uint16_t code, bool down) {
  Connection& c = *connection_;
  if (c.lost) return;
  // The protocol takes the kernel's code as it is, while XKB counts from 8: KEY_A is sent as 30
  // and given to the XKB state as 38.
  zwp_virtual_keyboard_v1_key(
      c.virtualKeyboard, NowMs(), code,
      down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
  // The compositor takes the modifiers from the client: Control, Shift and the others
  // follow the keys through the keymap's own state.
  xkb_state_update_key(c.state, code + 8u, down ? XKB_KEY_DOWN : XKB_KEY_UP);
  // The order is that of the request's arguments: depressed, latched, locked, layout.
  const uint32_t now[4] = {xkb_state_serialize_mods(c.state, XKB_STATE_MODS_DEPRESSED),
                           xkb_state_serialize_mods(c.state, XKB_STATE_MODS_LATCHED),
                           xkb_state_serialize_mods(c.state, XKB_STATE_MODS_LOCKED),
                           xkb_state_serialize_layout(c.state, XKB_STATE_LAYOUT_EFFECTIVE)};
  // Pressing Shift changes the depressed set and is followed by a modifiers request; pressing a
  // letter after it changes nothing and sends only the key.
  if (std::memcmp(now, c.sentModifiers, sizeof now) != 0) {
    zwp_virtual_keyboard_v1_modifiers(c.virtualKeyboard, now[0], now[1], now[2], now[3]);
    std::memcpy(c.sentModifiers, now, sizeof now);
  }
  // Flushing after each event sends it without delay, and a loss noticed here shows in Lost() as
  // soon as this method returns.
  c.Flush();
}

void WaylandVirtualOutput::Button(uint16_t code, bool down) {
  Connection& c = *connection_;
  if (c.lost || c.virtualPointer == nullptr) return;
  zwlr_virtual_pointer_v1_button(
      c.virtualPointer, NowMs(), code,
      down ? WL_POINTER_BUTTON_STATE_PRESSED : WL_POINTER_BUTTON_STATE_RELEASED);
  // A frame marks the events before it as belonging together; compositors may hold pointer events
  // back until it comes.
  zwlr_virtual_pointer_v1_frame(c.virtualPointer);
  c.Flush();
}

void WaylandVirtualOutput::Wheel(bool horizontal, int32_t delta) {
  Connection& c = *connection_;
  if (c.lost || c.virtualPointer == nullptr) return;
  // Rounds towards zero but never to nothing: 300 gives 2, 60 gives 1, -60 gives -1. A delta of 0
  // would give -1, so the caller has to filter it out.
  int32_t notches = delta / 120;
  if (notches == 0) notches = delta > 0 ? 1 : -1;
  // Wayland counts the vertical axis positive downwards (towards the user); the
  // horizontal one positive to the right, as the desktop does. A notch is 15 units.
  const int32_t steps = horizontal ? notches : -notches;
  const uint32_t axis =
      horizontal ? WL_POINTER_AXIS_HORIZONTAL_SCROLL : WL_POINTER_AXIS_VERTICAL_SCROLL;
  const uint32_t time = NowMs();
  zwlr_virtual_pointer_v1_axis_source(c.virtualPointer, WL_POINTER_AXIS_SOURCE_WHEEL);
  // Sends the distance and the count with the same sign: a vertical delta of 240 is 2 notches up,
  // so steps is -2 and the distance -30.
  zwlr_virtual_pointer_v1_axis_discrete(c.virtualPointer, time, axis, wl_fixed_from_int(15 * steps),
                                        steps);
  zwlr_virtual_pointer_v1_frame(c.virtualPointer);
  c.Flush();
}

void WaylandVirtualOutput::Motion(int32_t dx, int32_t dy) {
  Connection& c = *connection_;
  if (c.lost || c.virtualPointer == nullptr) return;
  // The fixed-point format has 8 fraction bits, which leaves whole numbers from -8388608 to
  // 8388607; a larger step does not fit.
  zwlr_virtual_pointer_v1_motion(c.virtualPointer, NowMs(), wl_fixed_from_int(dx),
                                 wl_fixed_from_int(dy));
  zwlr_virtual_pointer_v1_frame(c.virtualPointer);
  c.Flush();
}

#else  // no Wayland at build time

// Empty, but it must be complete for the unique_ptr member to be destroyed.
struct WaylandVirtualOutput::Connection {};

std::string WaylandSeatKeymap(const std::string&) {
  return {};
}

// Always null in this build, so the members below exist only to satisfy the class and its
// interface.
std::unique_ptr<WaylandVirtualOutput> WaylandVirtualOutput::Create(const std::string&,
                                                                   std::string* reason) {
  *reason = "this build has no Wayland support";
  return nullptr;
}
WaylandVirtualOutput::WaylandVirtualOutput(std::unique_ptr<Connection> connection, KeyPlaces places)
    : connection_(std::move(connection)), places_(std::move(places)) {}
WaylandVirtualOutput::~WaylandVirtualOutput() = default;
std::string WaylandVirtualOutput::Name() const {
  return "Wayland virtual keyboard";
}
bool WaylandVirtualOutput::HasPointer() const {
  return false;
}
bool WaylandVirtualOutput::Lost() const {
  // With no connection possible the path counts as lost, in line with NewsFd giving -1.
  return true;
}
std::string WaylandVirtualOutput::LostReason() const {
  return "this build has no Wayland support";
}
int WaylandVirtualOutput::NewsFd() const {
  return -1;
}
void WaylandVirtualOutput::ReadNews() {}
void WaylandVirtualOutput::Key(uint16_t, bool) {}
void WaylandVirtualOutput::Button(uint16_t, bool) {}
void WaylandVirtualOutput::Wheel(bool, int32_t) {}
void WaylandVirtualOutput::Motion(int32_t, int32_t) {}

#endif

}  // namespace q63::linux_backend
