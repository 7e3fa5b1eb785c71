// "The program in front" on Linux: one source per kind of session, each in a file of
// its own beside this one, picked once at start by PickForegroundSource (pick.cpp).
//
//   sway IPC           SWAYSOCK: the focused node, followed through window events
//   Hyprland           HYPRLAND_INSTANCE_SIGNATURE: the event socket's activewindow lines
//   KWin script        KDE Plasma: a script loaded into KWin calls us back on activation
//   GNOME Shell        the q63 Shell extension answers on the session bus
//   wlr toplevel       any other Wayland compositor that offers the wlr foreign toplevel
//                      list: the activated window's application id and title, no process
//   X11                _NET_ACTIVE_WINDOW (or the input focus) and the X Resource
//                      extension's client process id, _NET_WM_PID as a fall-back
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/log.h"

namespace q63::linux_backend {

class Reactor;

// A window a source knows of.
struct ForegroundProgram {
  // The source's own id for the window: nonzero, below 0x20000000 (the message bus
  // uses the ids with the top bit set). 0: nothing in front.
  uint32_t window = 0;
  uint32_t processId = 0;  // 0 when the source cannot tell
  std::string appId;       // the desktop's application id or window class; may be ""
  std::string title;
};

class ForegroundSource {
 public:
  virtual ~ForegroundSource() = default;
  // How the status file and the log name it: "sway IPC", "X11 (XRes)".
  virtual std::string Name() const = 0;
  // The program in front now. False when nothing is (the bare desktop) or the source
  // cannot tell any more.
  virtual bool Current(ForegroundProgram* program) = 0;
  // The process of one of its windows, 0 when unknown.
  virtual uint32_t ProcessOf(uint32_t window) {
    (void)window;
    return 0;
  }
  // Every window with a name the desktop shows, for the running-programs list; false
  // when the source cannot list them.
  virtual bool Windows(std::vector<ForegroundProgram>* windows) {
    (void)windows;
    return false;
  }
  virtual bool Activate(uint32_t window) {
    (void)window;
    return false;
  }
};

// What the session offers, read from the environment once (tests fill it themselves).
struct SessionEnvironment {
  std::string display;            // DISPLAY
  std::string waylandDisplay;     // WAYLAND_DISPLAY
  std::string swaySocket;         // SWAYSOCK (or I3SOCK)
  std::string hyprlandSignature;  // HYPRLAND_INSTANCE_SIGNATURE
  std::string runtimeDir;         // XDG_RUNTIME_DIR
  std::string currentDesktop;     // XDG_CURRENT_DESKTOP
  std::string sessionType;        // XDG_SESSION_TYPE
  bool sessionBus = false;        // DBUS_SESSION_BUS_ADDRESS set or the runtime folder's bus
  // Q63_FOREGROUND: the one source to use, by its short name ("sway", "hyprland", "kwin",
  // "gnome", "toplevel", "x11"); "" picks the best the session offers.
  std::string forced;

  static SessionEnvironment FromProcess();
  bool Wayland() const { return !waylandDisplay.empty() || sessionType == "wayland"; }
  // XDG_CURRENT_DESKTOP names `desktop` among its colon-separated entries.
  bool DesktopIs(const std::string& desktop) const;
};

struct ForegroundChoice {
  std::unique_ptr<ForegroundSource> source;  // null when none is usable
  // The status line: the source's name, and after " (" why a better one is not used.
  std::string status;
  // Said once in the log when a better source could be had: what the user can do.
  std::string advice;
};

// Tries the sources the session offers, best first: the compositor's own (sway,
// Hyprland, KWin, GNOME Shell), then on a Wayland session the wlr foreign toplevel list
// when the compositor offers it, then X11 (on a Wayland session its X programs only);
// only the forced one when the session names one. `reactor`
// follows the sources' event sockets; without one (a tool that lists windows once) every answer is
// asked for when wanted.
ForegroundChoice PickForegroundSource(const SessionEnvironment& session, Reactor* reactor,
                                      platform::Log& log);

// The short name Q63_FOREGROUND gives a source ("toplevel") for the status line of the
// source in use ("wlr foreign toplevel", "X11 (XRes)"); "" for none.
std::string ForegroundSourceShortName(const std::string& status);

// Each source's own maker; null, with the reason, when it is not usable.
std::unique_ptr<ForegroundSource> MakeX11Foreground(const std::string& display, Reactor* reactor,
                                                    std::string* reason);
std::unique_ptr<ForegroundSource> MakeSwayForeground(const std::string& socket, Reactor* reactor,
                                                     std::string* reason);
std::unique_ptr<ForegroundSource> MakeHyprlandForeground(const std::string& folder,
                                                         Reactor* reactor, std::string* reason);
// `kwinName` is the bus name of KWin ("org.kde.KWin"; tests give their stand-in's).
std::unique_ptr<ForegroundSource> MakeKwinForeground(const std::string& scriptFile,
                                                     std::string* reason,
                                                     const std::string& kwinName = "org.kde.KWin");
std::unique_ptr<ForegroundSource> MakeGnomeForeground(std::string* reason);
// `waylandDisplay` as WAYLAND_DISPLAY gives it (a name in XDG_RUNTIME_DIR or a path).
std::unique_ptr<ForegroundSource> MakeToplevelForeground(const std::string& waylandDisplay,
                                                         Reactor* reactor, std::string* reason);

// Where the KWin script is installed (beside the program's data), "" when not found.
std::string KwinScriptFile();
// The GNOME Shell extension's uuid and the command that turns it on.
inline constexpr const char* kGnomeExtensionUuid = "q63-foreground@q63hid";
std::string GnomeEnableCommand();
// The bus name the GNOME Shell extension owns while it runs.
inline constexpr const char* kGnomeExtensionBusName = "q63hid.Shell";
// The bus name, object and interface the KWin script calls back.
inline constexpr const char* kKwinCallbackBusName = "q63hid.Foreground";

}  // namespace q63::linux_backend
