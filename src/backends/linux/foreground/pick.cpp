// The one place that picks the source of the program in front.
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <string>
#include <utility>

#include "backends/linux/foreground/foreground.h"

namespace q63::linux_backend {

namespace {

// Turns the session's environment variables into one chosen foreground source plus a status text
// that tells which one and why. FromProcess takes the snapshot, and PickForegroundSource tries the
// candidates in a fixed order, stopping at the first that can be made and collecting the reasons
// of those that failed. ForegroundSourceShortName goes the other way, from a status text back to
// the short name that the forced field accepts, so the names in both functions must stay in step.
std::string Variable(const char* name) {
  const char* value = std::getenv(name);
  // An unset variable and an empty one both come out as "", so callers test only with empty();
  // building a std::string from a null pointer would be undefined.
  return value ? value : "";
}

}  // namespace

SessionEnvironment SessionEnvironment::FromProcess() {
  SessionEnvironment e;
  e.display = Variable("DISPLAY");
  e.waylandDisplay = Variable("WAYLAND_DISPLAY");
  e.swaySocket = Variable("SWAYSOCK");
  // SWAYSOCK wins when both are set; either path ends up in the same field and so goes to
  // MakeSwayForeground.
  if (e.swaySocket.empty()) e.swaySocket = Variable("I3SOCK");
  e.hyprlandSignature = Variable("HYPRLAND_INSTANCE_SIGNATURE");
  e.runtimeDir = Variable("XDG_RUNTIME_DIR");
  e.currentDesktop = Variable("XDG_CURRENT_DESKTOP");
  e.sessionType = Variable("XDG_SESSION_TYPE");
  e.forced = Variable("Q63_FOREGROUND");
  struct stat st;
  // Without an address in the environment, a "bus" entry in the runtime folder counts as a session
  // bus; only its existence is tested, no connection is made.
  e.sessionBus = !Variable("DBUS_SESSION_BUS_ADDRESS").empty() ||
                 (!e.runtimeDir.empty() && stat((e.runtimeDir + "/bus").c_str(), &st) == 0);
  return e;
}

bool SessionEnvironment::DesktopIs(const std::string& desktop) const {
  size_t at = 0;
  // Walks the colon-separated list and compares whole entries, case included: for "ubuntu:GNOME",
  // at is 0, then 7, where "GNOME" matches. An empty list holds one empty entry, so it never
  // matches "KDE".
  while (at <= currentDesktop.size()) {
    size_t end = currentDesktop.find(':', at);
    if (end == std::string::npos) end = currentDesktop.size();
    if (currentDesktop.compare(at, end - at, desktop) == 0) return true;
    at = end + 1;
  }
  return false;
}

std::string ForegroundSourceShortName(const std::string& status) {
  static constexpr std::pair<const char*, const char*> kNames[] = {
      {"sway IPC", "sway"},
      {"Hyprland", "hyprland"},
      {"KWin script", "kwin"},
      {"GNOME Shell extension", "gnome"},
      {"wlr foreign toplevel", "toplevel"},
      {"X11", "x11"}};
  for (const auto& [name, shortName] : kNames) {
    const size_t length = std::char_traits<char>::length(name);
    // The name must be the whole status or be followed by a space, as in "X11 (Wayland: only X
    // programs are seen)", which gives "x11". A status starting with "none" matches no entry and
    // gives "".
    if (status.compare(0, length, name) == 0 &&
        (status.size() == length || status[length] == ' ')) {
      return shortName;
    }
  }
  return {};
}

ForegroundChoice PickForegroundSource(const SessionEnvironment& session, Reactor* reactor,
                                      platform::Log& log) {
  ForegroundChoice choice;
  std::string skipped;  // why the better sources are not used, "; "-separated
  auto note = [&skipped](const std::string& what, const std::string& reason) {
    if (!skipped.empty()) skipped += "; ";
    skipped += what + ": " + reason;
  };
  auto take = [&](std::unique_ptr<ForegroundSource> source) {
    choice.source = std::move(source);
    // The name is asked through choice.source because the parameter is empty after the move.
    choice.status = choice.source->Name();
    if (!skipped.empty()) choice.status += " (" + skipped + ")";
    return std::move(choice);
  };
  // With a forced source only that one is tried.
  static constexpr const char* kNames[] = {"sway", "hyprland", "kwin", "gnome", "toplevel", "x11"};
  const bool known = session.forced.empty() || std::find(std::begin(kNames), std::end(kNames),
                                                         session.forced) != std::end(kNames);
  // An unknown name makes wanted() false for every source, so the result is "none
  // (Q63_FOREGROUND=foo: names no source)".
  if (!known) note("Q63_FOREGROUND=" + session.forced, "names no source");
  auto wanted = [&](const char* name) { return session.forced.empty() || session.forced == name; };
  std::string reason;
  if (wanted("sway") && !session.swaySocket.empty()) {
    if (auto s = MakeSwayForeground(session.swaySocket, reactor, &reason))
      return take(std::move(s));
    note("sway IPC", reason);
  }
  if (wanted("hyprland") && !session.hyprlandSignature.empty()) {
    // Newer releases keep the sockets in the runtime folder, older ones under /tmp.
    std::string folder = session.runtimeDir + "/hypr/" + session.hyprlandSignature;
    struct stat st;
    if (session.runtimeDir.empty() || stat(folder.c_str(), &st) != 0) {
      folder = "/tmp/hypr/" + session.hyprlandSignature;
    }
    if (auto s = MakeHyprlandForeground(folder, reactor, &reason)) return take(std::move(s));
    note("Hyprland", reason);
  }
  if (wanted("kwin") && session.Wayland() && session.DesktopIs("KDE")) {
    if (!session.sessionBus) {
      note("KWin script", "no session bus");
    } else if (auto s = MakeKwinForeground(KwinScriptFile(), &reason)) {
      return take(std::move(s));
    } else {
      note("KWin script", reason);
    }
  }
  if (wanted("gnome") && session.Wayland() && session.DesktopIs("GNOME")) {
    if (!session.sessionBus) {
      note("GNOME Shell extension", "no session bus");
    } else if (auto s = MakeGnomeForeground(&reason)) {
      return take(std::move(s));
    } else {
      note("GNOME Shell extension", reason);
      // The advice stays in the choice even when a later source is taken.
      choice.advice =
          "programs are followed on GNOME through the q63 Shell extension; turn it "
          "on with: " +
          GnomeEnableCommand() + " (then log out and in)";
    }
  }
  // The last Wayland resort: any compositor that lists its windows to its clients.
  if (wanted("toplevel") && !session.waylandDisplay.empty()) {
    if (auto s = MakeToplevelForeground(session.waylandDisplay, reactor, &reason)) {
      return take(std::move(s));
    }
    note("wlr foreign toplevel", reason);
  }
  if (wanted("x11")) {
    if (auto s = MakeX11Foreground(session.display, reactor, &reason)) {
      // Must come before take(), which writes the collected notes into the status.
      if (session.Wayland()) note("Wayland", "only X programs are seen");
      return take(std::move(s));
    }
    note("X11", reason);
  }
  choice.status = "none (" + skipped + ")";
  (void)log;
  return choice;
}

}  // namespace q63::linux_backend
