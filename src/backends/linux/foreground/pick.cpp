// The one place that picks the source of the program in front.
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "backends/linux/foreground/foreground.h"

namespace q63::linux_backend {

namespace {

std::string Variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

SessionEnvironment SessionEnvironment::FromProcess() {
  SessionEnvironment e;
  e.display = Variable("DISPLAY");
  e.waylandDisplay = Variable("WAYLAND_DISPLAY");
  e.swaySocket = Variable("SWAYSOCK");
  if (e.swaySocket.empty()) e.swaySocket = Variable("I3SOCK");
  e.hyprlandSignature = Variable("HYPRLAND_INSTANCE_SIGNATURE");
  e.runtimeDir = Variable("XDG_RUNTIME_DIR");
  e.currentDesktop = Variable("XDG_CURRENT_DESKTOP");
  e.sessionType = Variable("XDG_SESSION_TYPE");
  struct stat st;
  e.sessionBus = !Variable("DBUS_SESSION_BUS_ADDRESS").empty() ||
                 (!e.runtimeDir.empty() && stat((e.runtimeDir + "/bus").c_str(), &st) == 0);
  return e;
}

bool SessionEnvironment::DesktopIs(const std::string& desktop) const {
  size_t at = 0;
  while (at <= currentDesktop.size()) {
    size_t end = currentDesktop.find(':', at);
    if (end == std::string::npos) end = currentDesktop.size();
    if (currentDesktop.compare(at, end - at, desktop) == 0) return true;
    at = end + 1;
  }
  return false;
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
    choice.status = choice.source->Name();
    if (!skipped.empty()) choice.status += " (" + skipped + ")";
    return std::move(choice);
  };
  std::string reason;
  if (!session.swaySocket.empty()) {
    if (auto s = MakeSwayForeground(session.swaySocket, reactor, &reason))
      return take(std::move(s));
    note("sway IPC", reason);
  }
  if (!session.hyprlandSignature.empty()) {
    // Newer releases keep the sockets in the runtime folder, older ones under /tmp.
    std::string folder = session.runtimeDir + "/hypr/" + session.hyprlandSignature;
    struct stat st;
    if (session.runtimeDir.empty() || stat(folder.c_str(), &st) != 0) {
      folder = "/tmp/hypr/" + session.hyprlandSignature;
    }
    if (auto s = MakeHyprlandForeground(folder, reactor, &reason)) return take(std::move(s));
    note("Hyprland", reason);
  }
  if (session.Wayland() && session.DesktopIs("KDE")) {
    if (!session.sessionBus) {
      note("KWin script", "no session bus");
    } else if (auto s = MakeKwinForeground(KwinScriptFile(), &reason)) {
      return take(std::move(s));
    } else {
      note("KWin script", reason);
    }
  }
  if (session.Wayland() && session.DesktopIs("GNOME")) {
    if (!session.sessionBus) {
      note("GNOME Shell extension", "no session bus");
    } else if (auto s = MakeGnomeForeground(&reason)) {
      return take(std::move(s));
    } else {
      note("GNOME Shell extension", reason);
      choice.advice =
          "programs are followed on GNOME through the q63 Shell extension; turn it "
          "on with: " +
          GnomeEnableCommand() + " (then log out and in)";
    }
  }
  if (auto s = MakeX11Foreground(session.display, reactor, &reason)) {
    if (session.Wayland()) note("Wayland", "only X programs are seen");
    return take(std::move(s));
  }
  note("X11", reason);
  choice.status = "none (" + skipped + ")";
  (void)log;
  return choice;
}

}  // namespace q63::linux_backend
