/*
 * Sends key, button and motion events to an X server and reads a few window properties from it.
 * Open has to succeed first; the operations then take mutex_, ask Usable() and return a neutral
 * value such as 0, -1 or false when the display is missing or lost. An I/O error inside an Xlib
 * call sets lost_, and from then on Usable() refuses. Requests that expect no answer are followed
 * by XFlush, since Xlib could otherwise hold them in its buffer. Without X11 at build time, stubs
 * with the same signatures take their place.
 */
#include "backends/linux/x11_display.h"

#if Q63_HAVE_X11
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#if Q63_HAVE_X11_XCB
#include <X11/Xlib-xcb.h>
#include <xcb/xproto.h>
#endif
#endif

#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace q63::linux_backend {

#if Q63_HAVE_X11

namespace {

Display* D(void* p) {
  return static_cast<Display*>(p);
}

// A window that vanished between two requests must not end the process.
int IgnoreErrors(Display*, XErrorEvent*) {
  return 0;
}

// The connection to the server is gone: no message, and no exit either. The display
// is marked lost and the service decides what follows.
int QuietIoError(Display*) {
  return 0;
}

}  // namespace

// XCloseDisplay still exchanges requests with the server, so it is skipped once the connection is
// lost.
X11Display::~X11Display() {
  if (display_ && !lost_) XCloseDisplay(D(display_));
}

// Also gives -1 after a loss, so a descriptor fetched earlier must not be taken as proof that the
// display still works.
int X11Display::ConnectionFd() {
  std::lock_guard lock(mutex_);
  return Usable() ? ConnectionNumber(D(display_)) : -1;
}

bool X11Display::StillConnected() {
  std::lock_guard lock(mutex_);
  if (!Usable()) return false;
  // Read what came (nothing is selected, so at most a few notices) and drop it; a
  // connection the server closed shows here as an I/O error.
  while (!lost_ && XPending(D(display_)) > 0) {
    XEvent event;
    XNextEvent(D(display_), &event);
  }
  return !lost_;
}

// Takes no lock, so it must have returned before other threads use the object. On failure display_
// stays null and available() stays false.
bool X11Display::Open(std::string* reason) {
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || name[0] == '\0') {
    *reason = "DISPLAY is not set";
    return false;
  }
  // Xlib needs this before its other calls when several threads use a display; mutex_ only covers
  // the calls made through this object.
  XInitThreads();
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    *reason = std::string("cannot open the display ") + name;
    return false;
  }
  int event, error, major, minor;
  if (!XTestQueryExtension(display, &event, &error, &major, &minor)) {
    XCloseDisplay(display);
    *reason = std::string("the display ") + name + " has no XTest extension";
    return false;
  }
  // Both handlers apply to the whole process, not just to this display. The default ones print a
  // message and exit.
  XSetErrorHandler(IgnoreErrors);
  XSetIOErrorHandler(QuietIoError);
  // Once the I/O error handler returns, Xlib calls this one instead of exiting. It runs inside an
  // Xlib call, where the operations already hold mutex_, so it must not lock. It keeps the address
  // of this object, which therefore has to stay where it is.
  XSetIOErrorExitHandler(
      display, [](Display*, void* self) { static_cast<X11Display*>(self)->lost_ = true; }, this);
  display_ = display;
  return true;
}

// Key codes in X run from 8 to 255. The range check also swallows the 0 that KeycodeFor returns
// for a symbol without a key.
void X11Display::Key(unsigned keycode, bool down) {
  std::lock_guard lock(mutex_);
  if (!Usable() || keycode < 8 || keycode > 255) return;
  // The last argument is a delay in milliseconds; CurrentTime is 0, so the event is due at once.
  XTestFakeKeyEvent(D(display_), keycode, down ? True : False, CurrentTime);
  XFlush(D(display_));
}

// The old state has to be read before the change, which costs a round trip; passing null for wasOn
// saves it. When the result is false, *wasOn has not been written.
bool X11Display::SetKeyAutoRepeat(unsigned keycode, bool on, bool* wasOn) {
  std::lock_guard lock(mutex_);
  if (!Usable() || keycode < 8 || keycode > 255) return false;
  Display* d = D(display_);
  if (wasOn) {
    XKeyboardState state;
    // auto_repeats holds one bit per key code in 32 bytes: key code 38 is byte 38 / 8 = 4, bit 38
    // % 8 = 6.
    XGetKeyboardControl(d, &state);
    *wasOn =
        (static_cast<unsigned char>(state.auto_repeats[keycode / 8]) & (1u << (keycode % 8))) != 0;
  }
  XKeyboardControl values;
  values.key = static_cast<int>(keycode);
  values.auto_repeat_mode = on ? AutoRepeatModeOn : AutoRepeatModeOff;
  // The mask names KBKey together with the mode; with the mode alone the change would apply to the
  // whole keyboard.
  XChangeKeyboardControl(d, KBKey | KBAutoRepeatMode, &values);
  XFlush(d);
  return true;
}

// Here wasOn must not be null, unlike in SetKeyAutoRepeat.
bool X11Display::KeyDownRepeatOff(unsigned keycode, bool* wasOn) {
#if Q63_HAVE_X11_XCB
  std::lock_guard lock(mutex_);
  if (!Usable() || keycode < 8 || keycode > 255) return false;
  Display* d = D(display_);
  // The server answers requests in their order: the state it gives is the one before
  // the change below.
  xcb_connection_t* c = XGetXCBConnection(d);
  // Only sends the question and returns a cookie. The answer is collected further down, after the
  // key has been flushed.
  const xcb_get_keyboard_control_cookie_t asked = xcb_get_keyboard_control(c);
  XKeyboardControl values;
  values.key = static_cast<int>(keycode);
  values.auto_repeat_mode = AutoRepeatModeOff;
  XChangeKeyboardControl(d, KBKey | KBAutoRepeatMode, &values);
  XTestFakeKeyEvent(d, keycode, True, CurrentTime);
  XFlush(d);
  *wasOn = false;
  // This is the one place that waits for the server. If no reply comes, *wasOn stays false
  // although the change and the key were already sent.
  if (xcb_get_keyboard_control_reply_t* state = xcb_get_keyboard_control_reply(c, asked, nullptr)) {
    *wasOn = (state->auto_repeats[keycode / 8] & (1u << (keycode % 8))) != 0;
    // XCB allocates replies with malloc, so free releases them, not XFree.
    std::free(state);
  }
  return true;
#else
  // No lock is taken in this branch: both calls lock mutex_ themselves, and it is not recursive.
  // The key goes down only after the repeat is off.
  if (!SetKeyAutoRepeat(keycode, false, wasOn)) return false;
  Key(keycode, true);
  return true;
#endif
}

namespace {
constexpr const char* kRepeatRecord = "_Q63_REPEAT_OFF";
}  // namespace

// Replaces the whole record, so the caller passes the full list of keys still to be restored, not
// just the newest. Process 1234 with keys 38 and 40 is stored as the three items 1234, 38, 40.
void X11Display::RecordRepeatOff(const std::vector<unsigned>& keycodes) {
  std::lock_guard lock(mutex_);
  if (!Usable()) return;
  Display* d = D(display_);
  Atom property = XInternAtom(d, kRepeatRecord, False);
  if (keycodes.empty()) {
    XDeleteProperty(d, DefaultRootWindow(d), property);
  } else {
    // Format 32 items are longs on the client's side.
    std::vector<long> items{static_cast<long>(getpid())};
    for (unsigned k : keycodes) items.push_back(static_cast<long>(k));
    XChangeProperty(d, DefaultRootWindow(d), property, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(items.data()),
                    static_cast<int>(items.size()));
  }
  XFlush(d);
}

// Gives nullopt when the property is absent, or has another type or format. A record holding only
// the process id comes back with an empty key list.
std::optional<X11Display::RepeatRecord> X11Display::ReadRepeatRecord() {
  std::lock_guard lock(mutex_);
  if (!Usable()) return std::nullopt;
  Display* d = D(display_);
  // True asks for an existing atom only: if nobody ever created the name, there can be no record.
  Atom property = XInternAtom(d, kRepeatRecord, True);
  if (property == None) return std::nullopt;
  Atom actualType = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  std::optional<RepeatRecord> record;
  // At most the process and every key code the server has.
  if (XGetWindowProperty(d, DefaultRootWindow(d), property, 0, 257, False, XA_CARDINAL, &actualType,
                         &format, &items, &after, &data) == Success &&
      data != nullptr && actualType == XA_CARDINAL && format == 32 && items >= 1) {
    // As when writing, Xlib hands format 32 items over as longs, even where a long has 64 bits.
    const auto* values = reinterpret_cast<const unsigned long*>(data);
    record.emplace();
    record->process = static_cast<uint32_t>(values[0]);
    for (unsigned long i = 1; i < items; ++i) {
      // Only key codes the server can have; anything else in the record is left out.
      if (values[i] >= 8 && values[i] <= 255) {
        record->keycodes.push_back(static_cast<unsigned>(values[i]));
      }
    }
  }
  if (data) XFree(data);
  return record;
}

unsigned X11Display::KeycodeFor(uint32_t keysym) {
  std::lock_guard lock(mutex_);
  if (!Usable()) return 0;
  return XKeysymToKeycode(D(display_), keysym);
}

void X11Display::Button(unsigned button, bool down) {
  std::lock_guard lock(mutex_);
  if (!Usable()) return;
  XTestFakeButtonEvent(D(display_), button, down ? True : False, CurrentTime);
  XFlush(D(display_));
}

// The movement is relative to the pointer's current position, so dx and dy may be negative.
void X11Display::Motion(int32_t dx, int32_t dy) {
  std::lock_guard lock(mutex_);
  if (!Usable()) return;
  XTestFakeRelativeMotionEvent(D(display_), dx, dy, CurrentTime);
  XFlush(D(display_));
}

namespace {

// One 32-bit item of a window property, or 0.
unsigned long CardinalProperty(Display* display, Window window, const char* name, Atom type) {
  Atom property = XInternAtom(display, name, True);
  if (property == None) return 0;
  Atom actualType = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  unsigned long value = 0;
  if (XGetWindowProperty(display, window, property, 0, 1, False, type, &actualType, &format, &items,
                         &after, &data) == Success &&
      data != nullptr && format == 32 && items >= 1) {
    value = reinterpret_cast<unsigned long*>(data)[0];
  }
  if (data) XFree(data);
  return value;
}

}  // namespace

uint32_t X11Display::ActiveWindow() {
  std::lock_guard lock(mutex_);
  if (!Usable()) return 0;
  Display* d = D(display_);
  unsigned long w = CardinalProperty(d, DefaultRootWindow(d), "_NET_ACTIVE_WINDOW", XA_WINDOW);
  // X resource ids never use the top three bits; the bus's ids always use the top one.
  return w <= 0x1FFFFFFF ? static_cast<uint32_t>(w) : 0;
}

// 0 stands for an unknown process; an id above 0x7FFFFFFF does not fit a positive pid_t and is
// treated the same way.
uint32_t X11Display::WindowProcess(uint32_t window) {
  std::lock_guard lock(mutex_);
  if (!Usable() || window == 0) return 0;
  unsigned long pid = CardinalProperty(D(display_), window, "_NET_WM_PID", XA_CARDINAL);
  return pid <= 0x7FFFFFFF ? static_cast<uint32_t>(pid) : 0;
}

// True means only that the request was sent. The window manager decides whether the window becomes
// active, so ActiveWindow may still name the old one afterwards.
bool X11Display::Activate(uint32_t window) {
  std::lock_guard lock(mutex_);
  if (!Usable() || window == 0) return false;
  Display* d = D(display_);
  Atom active = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
  XEvent event;
  // Clears the data items that are not set below, as all five travel with the message.
  std::memset(&event, 0, sizeof event);
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = active;
  event.xclient.format = 32;
  event.xclient.data.l[0] = 2;  // from a pager-like tool: the window manager obeys
  event.xclient.data.l[1] = CurrentTime;
  // The message names the window but goes to the root window; with these two masks it reaches the
  // window manager, which listens there.
  Status ok = XSendEvent(d, DefaultRootWindow(d), False,
                         SubstructureRedirectMask | SubstructureNotifyMask, &event);
  XFlush(d);
  return ok != 0;
}

std::string X11Display::LayoutName() {
  std::lock_guard lock(mutex_);
  if (!Usable()) return {};
  Display* d = D(display_);
  Atom names = XInternAtom(d, "_XKB_RULES_NAMES", True);
  if (names == None) return {};
  Atom actualType = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  std::string layout;
  if (XGetWindowProperty(d, DefaultRootWindow(d), names, 0, 1024, False, XA_STRING, &actualType,
                         &format, &items, &after, &data) == Success &&
      data != nullptr && format == 8) {
    // rules, model, layout, variant, options: zero-separated.
    const char* p = reinterpret_cast<const char*>(data);
    const char* end = p + items;
    // Skips rules and model. With "evdev", "pc105", "us,de" p ends on "us,de", and the cut at the
    // comma leaves "us". strlen stays within the buffer because Xlib puts a zero byte after the
    // data it returns.
    for (int field = 0; field < 2 && p < end; ++field) p += std::strlen(p) + 1;
    if (p < end) {
      layout.assign(p, strnlen(p, static_cast<size_t>(end - p)));
      // Without a comma find gives npos, and substr then keeps the whole name.
      layout = layout.substr(0, layout.find(','));
    }
  }
  if (data) XFree(data);
  return layout;
}

#else  // no X11 at build time

// In this half Open fails each time, so display_ stays null and there is nothing to close.
X11Display::~X11Display() = default;
bool X11Display::Open(std::string* reason) {
  *reason = "this build has no X11 support";
  return false;
}
int X11Display::ConnectionFd() {
  return -1;
}
bool X11Display::StillConnected() {
  return false;
}
void X11Display::Key(unsigned, bool) {}
bool X11Display::SetKeyAutoRepeat(unsigned, bool, bool*) {
  return false;
}
// As in the real versions, a false result leaves *wasOn unwritten.
bool X11Display::KeyDownRepeatOff(unsigned, bool*) {
  return false;
}
void X11Display::RecordRepeatOff(const std::vector<unsigned>&) {}
std::optional<X11Display::RepeatRecord> X11Display::ReadRepeatRecord() {
  return std::nullopt;
}
unsigned X11Display::KeycodeFor(uint32_t) {
  return 0;
}
void X11Display::Button(unsigned, bool) {}
void X11Display::Motion(int32_t, int32_t) {}
uint32_t X11Display::ActiveWindow() {
  return 0;
}
uint32_t X11Display::WindowProcess(uint32_t) {
  return 0;
}
bool X11Display::Activate(uint32_t) {
  return false;
}
std::string X11Display::LayoutName() {
  return {};
}

#endif

}  // namespace q63::linux_backend
