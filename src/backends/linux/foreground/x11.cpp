// The program in front on an X display: the window _NET_ACTIVE_WINDOW names (the input
// focus when the window manager sets no such property), its process from the X
// Resource extension (the server knows the process of every local client, whatever
// the window claims), and _NET_WM_PID only when the extension cannot tell.
//
// The root window's property changes are followed on the reactor's thread, so the
// look every tick costs no request while the window in front stays the same. Without a
// window manager (no _NET_ACTIVE_WINDOW) the focus and the pointer's crossings of the
// top-level windows are followed instead: every window the root gains is watched for
// them, and any such event has the next look ask again.
#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "backends/linux/foreground/foreground.h"
#include "backends/linux/reactor.h"

#if Q63_HAVE_X11
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#if Q63_HAVE_XRES
#include <X11/extensions/XRes.h>
#endif
#endif

namespace q63::linux_backend {

#if Q63_HAVE_X11

namespace {

int IgnoreErrors(Display*, XErrorEvent*) {
  return 0;
}

int QuietIoError(Display*) {
  return 0;
}

// X resource ids never use the top three bits.
constexpr unsigned long kLargestWindow = 0x1FFFFFFF;

// The connection and what is known of the window in front; shared with the reactor's
// handler, which may outlive the source by a moment.
struct X11Connection {
  std::mutex mutex;
  Display* display = nullptr;
  bool lost = false;
  bool haveXRes = false;
  bool following = false;          // the reactor reads the root window's property changes
  bool changed = true;             // the window in front may have changed since the last look
  bool watchingTopLevels = false;  // focus and crossings of the root's children followed
  bool haveActiveProperty = false;
  Atom active = None, pid = None, wmClass = None, netName = None, utf8 = None, clientList = None;
  ForegroundProgram front;
  bool frontKnown = false;

  ~X11Connection() {
    if (display && !lost) XCloseDisplay(display);
  }

  // Reads the events that came; a change of the active window marks it, and without a
  // window manager so does any change of focus, crossing or top-level window.
  void Drain() {
    while (!lost && XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      switch (event.type) {
        case PropertyNotify:
          if (event.xproperty.atom == active) changed = true;
          break;
        case CreateNotify:
          if (watchingTopLevels) WatchTopLevel(event.xcreatewindow.window);
          break;
        case MapNotify:
        case UnmapNotify:
        case DestroyNotify:
        case ReparentNotify:
        case FocusIn:
        case FocusOut:
        case EnterNotify:
        case LeaveNotify:
          if (watchingTopLevels) changed = true;
          break;
        default:
          break;
      }
    }
  }

  static constexpr long kTopLevelEvents = FocusChangeMask | EnterWindowMask | LeaveWindowMask;

  void WatchTopLevel(Window window) { XSelectInput(display, window, kTopLevelEvents); }

  // Without a window manager: the root's children come and go (SubstructureNotify), the
  // focus moves to and from the root (FocusChange on it), and each child says when the
  // focus or the pointer (which holds the focus while it is PointerRoot) enters or
  // leaves it. The root is watched before its children are listed, so that a window
  // made in between is told by its CreateNotify.
  void WatchTopLevels() {
    const Window root = DefaultRootWindow(display);
    XSelectInput(display, root, PropertyChangeMask | SubstructureNotifyMask | FocusChangeMask);
    Window rootReturn = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display, root, &rootReturn, &parent, &children, &count)) {
      for (unsigned i = 0; i < count; ++i) WatchTopLevel(children[i]);
      if (children) XFree(children);
    }
    XFlush(display);
    watchingTopLevels = true;
    changed = true;
  }

  // The first 32-bit item of a property; false when the window has no such property.
  bool Cardinal(Window window, Atom property, Atom type, unsigned long* value) {
    Atom actualType = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    bool found = false;
    if (XGetWindowProperty(display, window, property, 0, 1, False, type, &actualType, &format,
                           &items, &after, &data) == Success &&
        data != nullptr && format == 32 && items >= 1) {
      *value = reinterpret_cast<unsigned long*>(data)[0];
      found = true;
    }
    if (data) XFree(data);
    return found;
  }

  std::string Text(Window window, Atom property, Atom type) {
    Atom actualType = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    std::string text;
    if (XGetWindowProperty(display, window, property, 0, 1024, False, type, &actualType, &format,
                           &items, &after, &data) == Success &&
        data != nullptr && format == 8) {
      text.assign(reinterpret_cast<const char*>(data), items);
    }
    if (data) XFree(data);
    return text;
  }

  uint32_t ProcessOf(Window window) {
    if (window == 0 || window > kLargestWindow) return 0;
#if Q63_HAVE_XRES
    if (haveXRes) {
      XResClientIdSpec spec;
      spec.client = window;
      spec.mask = XRES_CLIENT_ID_PID_MASK;
      long count = 0;
      XResClientIdValue* ids = nullptr;
      pid_t found = -1;
      if (XResQueryClientIds(display, 1, &spec, &count, &ids) == Success) {
        for (long i = 0; i < count && found <= 0; ++i) found = XResGetClientPid(&ids[i]);
        XResClientIdsDestroy(count, ids);
      }
      if (found > 0) return static_cast<uint32_t>(found);
    }
#endif
    unsigned long value = 0;
    if (pid != None && Cardinal(window, pid, XA_CARDINAL, &value) && value > 0 &&
        value <= 0x7FFFFFFF) {
      return static_cast<uint32_t>(value);
    }
    return 0;
  }

  // The class part of WM_CLASS ("instance\0class\0").
  std::string ClassOf(Window window) {
    const std::string both = Text(window, wmClass, XA_STRING);
    const size_t cut = both.find('\0');
    if (cut == std::string::npos) return {};
    std::string cls = both.substr(cut + 1);
    if (const size_t end = cls.find('\0'); end != std::string::npos) cls.resize(end);
    return cls;
  }

  std::string TitleOf(Window window) {
    std::string title = utf8 != None ? Text(window, netName, utf8) : std::string();
    if (title.empty()) title = Text(window, XA_WM_NAME, XA_STRING);
    if (const size_t end = title.find('\0'); end != std::string::npos) title.resize(end);
    return title;
  }

  // The top-level window that holds the input focus, 0 for none.
  Window FocusWindow() {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    const Window root = DefaultRootWindow(display);
    if (focus == PointerRoot) {
      // The window under the pointer has the focus.
      Window rootReturn = 0, child = 0;
      int rx, ry, wx, wy;
      unsigned mask;
      if (!XQueryPointer(display, root, &rootReturn, &child, &rx, &ry, &wx, &wy, &mask)) return 0;
      return child;
    }
    if (focus == None || focus == root) return 0;
    return focus;
  }

  void Look() {
    unsigned long window = 0;
    haveActiveProperty = Cardinal(DefaultRootWindow(display), active, XA_WINDOW, &window);
    if (!haveActiveProperty) {
      if (following && !watchingTopLevels) {
        WatchTopLevels();
        changed = false;  // this look is after the watch began
      }
      window = FocusWindow();
    }
    front = {};
    frontKnown = true;
    if (window == 0 || window > kLargestWindow) return;
    front.window = static_cast<uint32_t>(window);
    front.processId = ProcessOf(window);
    front.appId = ClassOf(window);
  }
};

class X11Foreground final : public ForegroundSource {
 public:
  X11Foreground(std::shared_ptr<X11Connection> connection, Reactor* reactor)
      : connection_(std::move(connection)), reactor_(reactor) {
    if (!reactor_) return;
    X11Connection& c = *connection_;
    int watched = fcntl(ConnectionNumber(c.display), F_DUPFD_CLOEXEC, 0);
    if (watched < 0) return;
    std::shared_ptr<X11Connection> shared = connection_;
    XSelectInput(c.display, DefaultRootWindow(c.display), PropertyChangeMask);
    XFlush(c.display);
    token_ = reactor_->Add(watched, [shared, reactor](int, short, uint64_t token) {
      std::lock_guard lock(shared->mutex);
      shared->Drain();
      if (shared->lost) {
        shared->following = false;
        reactor->Remove(token);
      }
    });
    c.following = token_ != 0;
  }
  ~X11Foreground() override {
    if (token_ != 0) reactor_->Remove(token_);
  }

  std::string Name() const override {
    return connection_->haveXRes ? "X11 (XRes)" : "X11 (_NET_WM_PID)";
  }

  bool Current(ForegroundProgram* program) override {
    X11Connection& c = *connection_;
    std::lock_guard lock(c.mutex);
    if (c.lost) return false;
    c.Drain();
    // Without following the display the focus is asked each time.
    if (c.changed || !c.following || !(c.haveActiveProperty || c.watchingTopLevels) ||
        !c.frontKnown) {
      c.changed = false;
      c.Look();
    }
    if (c.lost || c.front.window == 0) return false;
    *program = c.front;
    return true;
  }

  uint32_t ProcessOf(uint32_t window) override {
    X11Connection& c = *connection_;
    std::lock_guard lock(c.mutex);
    if (c.lost) return 0;
    if (c.frontKnown && window == c.front.window && !c.changed) return c.front.processId;
    return c.ProcessOf(window);
  }

  bool Windows(std::vector<ForegroundProgram>* windows) override {
    X11Connection& c = *connection_;
    std::lock_guard lock(c.mutex);
    if (c.lost) return false;
    Display* d = c.display;
    const Window root = DefaultRootWindow(d);
    std::vector<Window> list;
    Atom actualType = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (c.clientList != None &&
        XGetWindowProperty(d, root, c.clientList, 0, 4096, False, XA_WINDOW, &actualType, &format,
                           &items, &after, &data) == Success &&
        data != nullptr && format == 32) {
      const auto* ids = reinterpret_cast<const unsigned long*>(data);
      list.assign(ids, ids + items);
    }
    if (data) XFree(data);
    if (list.empty()) {
      // No window manager's list: the mapped children of the root.
      Window rootReturn = 0, parent = 0, *children = nullptr;
      unsigned count = 0;
      if (XQueryTree(d, root, &rootReturn, &parent, &children, &count)) {
        for (unsigned i = 0; i < count; ++i) {
          XWindowAttributes attributes;
          if (XGetWindowAttributes(d, children[i], &attributes) &&
              attributes.map_state == IsViewable && !attributes.override_redirect) {
            list.push_back(children[i]);
          }
        }
        if (children) XFree(children);
      }
    }
    for (Window w : list) {
      if (w == 0 || w > kLargestWindow) continue;
      ForegroundProgram program;
      program.window = static_cast<uint32_t>(w);
      program.processId = c.ProcessOf(w);
      program.appId = c.ClassOf(w);
      program.title = c.TitleOf(w);
      windows->push_back(std::move(program));
    }
    return !c.lost;
  }

  bool Activate(uint32_t window) override {
    X11Connection& c = *connection_;
    std::lock_guard lock(c.mutex);
    if (c.lost || window == 0) return false;
    Display* d = c.display;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = c.active;
    event.xclient.format = 32;
    event.xclient.data.l[0] = 2;  // from a pager-like tool: the window manager obeys
    event.xclient.data.l[1] = CurrentTime;
    const Status ok = XSendEvent(d, DefaultRootWindow(d), False,
                                 SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XFlush(d);
    return ok != 0;
  }

 private:
  std::shared_ptr<X11Connection> connection_;
  Reactor* reactor_ = nullptr;
  uint64_t token_ = 0;
};

}  // namespace

std::unique_ptr<ForegroundSource> MakeX11Foreground(const std::string& name, Reactor* reactor,
                                                    std::string* reason) {
  if (name.empty()) {
    *reason = "DISPLAY is not set";
    return nullptr;
  }
  XInitThreads();
  Display* display = XOpenDisplay(name.c_str());
  if (display == nullptr) {
    *reason = "cannot open the display " + name;
    return nullptr;
  }
  XSetErrorHandler(IgnoreErrors);
  XSetIOErrorHandler(QuietIoError);
  auto connection = std::make_shared<X11Connection>();
  connection->display = display;
  X11Connection* raw = connection.get();
  XSetIOErrorExitHandler(
      display, [](Display*, void* c) { static_cast<X11Connection*>(c)->lost = true; }, raw);
  // The atoms in one round trip.
  char* names[] = {const_cast<char*>("_NET_ACTIVE_WINDOW"), const_cast<char*>("_NET_WM_PID"),
                   const_cast<char*>("WM_CLASS"),           const_cast<char*>("_NET_WM_NAME"),
                   const_cast<char*>("UTF8_STRING"),        const_cast<char*>("_NET_CLIENT_LIST")};
  Atom atoms[6] = {None, None, None, None, None, None};
  XInternAtoms(display, names, 6, False, atoms);
  connection->active = atoms[0];
  connection->pid = atoms[1];
  connection->wmClass = atoms[2];
  connection->netName = atoms[3];
  connection->utf8 = atoms[4];
  connection->clientList = atoms[5];
#if Q63_HAVE_XRES
  int event = 0, error = 0, major = 0, minor = 0;
  connection->haveXRes = XResQueryExtension(display, &event, &error) &&
                         XResQueryVersion(display, &major, &minor) &&
                         (major > 1 || (major == 1 && minor >= 2));
#endif
  return std::make_unique<X11Foreground>(std::move(connection), reactor);
}

#else

std::unique_ptr<ForegroundSource> MakeX11Foreground(const std::string&, Reactor*,
                                                    std::string* reason) {
  *reason = "this build has no X11 support";
  return nullptr;
}

#endif

}  // namespace q63::linux_backend
