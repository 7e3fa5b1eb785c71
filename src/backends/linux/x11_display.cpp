#include "backends/linux/x11_display.h"

#if Q63_HAVE_X11
#include <X11/XF86keysym.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#endif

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

struct VirtualKeySymbol {
  uint8_t vk;
  KeySym symbol;
};

constexpr VirtualKeySymbol kSymbols[] = {
    {0x08, XK_BackSpace},
    {0x09, XK_Tab},
    {0x0C, XK_Clear},
    {0x0D, XK_Return},
    {0x10, XK_Shift_L},
    {0x11, XK_Control_L},
    {0x12, XK_Alt_L},
    {0x13, XK_Pause},
    {0x14, XK_Caps_Lock},
    {0x1B, XK_Escape},
    {0x20, XK_space},
    {0x21, XK_Prior},
    {0x22, XK_Next},
    {0x23, XK_End},
    {0x24, XK_Home},
    {0x25, XK_Left},
    {0x26, XK_Up},
    {0x27, XK_Right},
    {0x28, XK_Down},
    {0x2C, XK_Print},
    {0x2D, XK_Insert},
    {0x2E, XK_Delete},
    {0x2F, XK_Help},
    {0x5B, XK_Super_L},
    {0x5C, XK_Super_R},
    {0x5D, XK_Menu},
    {0x5F, XF86XK_Sleep},
    {0x6A, XK_KP_Multiply},
    {0x6B, XK_KP_Add},
    {0x6C, XK_KP_Separator},
    {0x6D, XK_KP_Subtract},
    {0x6E, XK_KP_Decimal},
    {0x6F, XK_KP_Divide},
    {0x90, XK_Num_Lock},
    {0x91, XK_Scroll_Lock},
    {0xA0, XK_Shift_L},
    {0xA1, XK_Shift_R},
    {0xA2, XK_Control_L},
    {0xA3, XK_Control_R},
    {0xA4, XK_Alt_L},
    {0xA5, XK_Alt_R},
    {0xA6, XF86XK_Back},
    {0xA7, XF86XK_Forward},
    {0xA8, XF86XK_Refresh},
    {0xA9, XF86XK_Stop},
    {0xAA, XF86XK_Search},
    {0xAB, XF86XK_Favorites},
    {0xAC, XF86XK_HomePage},
    {0xAD, XF86XK_AudioMute},
    {0xAE, XF86XK_AudioLowerVolume},
    {0xAF, XF86XK_AudioRaiseVolume},
    {0xB0, XF86XK_AudioNext},
    {0xB1, XF86XK_AudioPrev},
    {0xB2, XF86XK_AudioStop},
    {0xB3, XF86XK_AudioPlay},
    {0xB4, XF86XK_Mail},
    {0xB5, XF86XK_AudioMedia},
    {0xB6, XF86XK_MyComputer},
    {0xB7, XF86XK_Calculator},
};

// Scan codes with the 0xE0 prefix that sit elsewhere in the X server's key codes
// than the plain scan code + 8.
struct ExtendedScan {
  uint8_t scan;
  unsigned keycode;
};
constexpr ExtendedScan kExtended[] = {
    {0x1C, 104}, {0x1D, 105}, {0x35, 106}, {0x37, 107}, {0x38, 108}, {0x47, 110},
    {0x48, 111}, {0x49, 112}, {0x4B, 113}, {0x4D, 114}, {0x4F, 115}, {0x50, 116},
    {0x51, 117}, {0x52, 118}, {0x53, 119}, {0x5B, 133}, {0x5C, 134}, {0x5D, 135},
};

}  // namespace

uint32_t KeysymForVirtualKey(uint8_t vk) {
  if (vk >= 'A' && vk <= 'Z') return XK_a + (vk - 'A');
  if (vk >= '0' && vk <= '9') return XK_0 + (vk - '0');
  if (vk >= 0x60 && vk <= 0x69) return XK_KP_0 + (vk - 0x60);
  if (vk >= 0x70 && vk <= 0x87) return XK_F1 + (vk - 0x70);
  for (const auto& s : kSymbols) {
    if (s.vk == vk) return static_cast<uint32_t>(s.symbol);
  }
  return 0;
}

X11Display::~X11Display() {
  if (display_ && !lost_) XCloseDisplay(D(display_));
}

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

bool X11Display::Open(std::string* reason) {
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || name[0] == '\0') {
    *reason = "DISPLAY is not set";
    return false;
  }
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
  XSetErrorHandler(IgnoreErrors);
  XSetIOErrorHandler(QuietIoError);
  XSetIOErrorExitHandler(
      display, [](Display*, void* self) { static_cast<X11Display*>(self)->lost_ = true; }, this);
  display_ = display;
  return true;
}

void X11Display::Key(uint8_t virtualKey, uint8_t scan, bool extended, bool down) {
  std::lock_guard lock(mutex_);
  if (!Usable()) return;
  unsigned keycode = 0;
  if (uint32_t symbol = KeysymForVirtualKey(virtualKey)) {
    keycode = XKeysymToKeycode(D(display_), symbol);
  }
  if (keycode == 0 && scan != 0) {
    // By place: the X server's key codes are the keyboard's scan codes + 8.
    keycode = scan + 8u;
    if (extended) {
      for (const auto& e : kExtended) {
        if (e.scan == scan) keycode = e.keycode;
      }
    }
  }
  if (keycode < 8 || keycode > 255) return;
  XTestFakeKeyEvent(D(display_), keycode, down ? True : False, CurrentTime);
  XFlush(D(display_));
}

void X11Display::Button(unsigned button, bool down) {
  std::lock_guard lock(mutex_);
  if (!Usable()) return;
  XTestFakeButtonEvent(D(display_), button, down ? True : False, CurrentTime);
  XFlush(D(display_));
}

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

uint32_t X11Display::WindowProcess(uint32_t window) {
  std::lock_guard lock(mutex_);
  if (!Usable() || window == 0) return 0;
  unsigned long pid = CardinalProperty(D(display_), window, "_NET_WM_PID", XA_CARDINAL);
  return pid <= 0x7FFFFFFF ? static_cast<uint32_t>(pid) : 0;
}

bool X11Display::Activate(uint32_t window) {
  std::lock_guard lock(mutex_);
  if (!Usable() || window == 0) return false;
  Display* d = D(display_);
  Atom active = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
  XEvent event;
  std::memset(&event, 0, sizeof event);
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = active;
  event.xclient.format = 32;
  event.xclient.data.l[0] = 2;  // from a pager-like tool: the window manager obeys
  event.xclient.data.l[1] = CurrentTime;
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
    for (int field = 0; field < 2 && p < end; ++field) p += std::strlen(p) + 1;
    if (p < end) {
      layout.assign(p, strnlen(p, static_cast<size_t>(end - p)));
      layout = layout.substr(0, layout.find(','));
    }
  }
  if (data) XFree(data);
  return layout;
}

#else  // no X11 at build time

uint32_t KeysymForVirtualKey(uint8_t) {
  return 0;
}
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
void X11Display::Key(uint8_t, uint8_t, bool, bool) {}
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
