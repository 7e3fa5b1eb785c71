/*
 * Prints two reports from what the Linux backend gathers: the programs that have windows, and the
 * checks of the machine. Each function reads the session from its own process, asks the backend
 * once and turns the answer into lines on standard output. The two share no state and can be
 * called in either order.
 */
#include "q63ctl_foreground.h"

#include <cstdio>
#include <string>
#include <vector>

#include "backends/linux/doctor.h"
#include "backends/linux/foreground/foreground.h"
#include "backends/linux/foreground/processes.h"
#include "platform/log.h"

namespace q63::ctl {

int Running(const linux_backend::Paths& paths, bool serviceRunning) {
  const linux_backend::SessionEnvironment session =
      linux_backend::SessionEnvironment::FromProcess();
  // Only a note on standard error: the listing goes on, since X programs can still be found.
  if (session.Wayland() && session.DesktopIs("KDE")) {
    std::fprintf(stderr,
                 "q63ctl: KDE Plasma lists its Wayland windows to no other program; only X "
                 "programs are shown\n");
  }
  std::vector<linux_backend::RunningProgram> programs;
  std::string why;
  // The windows the service's own source sees.
  const std::string serviceSource =
      serviceRunning ? linux_backend::ServiceForegroundSource(paths) : std::string();
  if (!linux_backend::ListProgramsWithWindows(&programs, &why, serviceSource)) {
    std::fprintf(stderr, "q63ctl: %s\n", why.c_str());
    return 1;
  }
  if (programs.empty()) {
    std::printf("no program has a window\n");
    return 0;
  }
  // The longest name sets the column. With "vim" (3) and "firefox" (7) the width is 7, so line by
  // line "vim" gets 7 - 3 + 2 = 6 spaces and "firefox" gets 2.
  size_t width = 0;
  for (const auto& p : programs) width = std::max(width, p.name.size());
  for (const auto& p : programs) {
    std::string line = p.name + std::string(width - p.name.size() + 2, ' ');
    // A process id of 0 stands for a window whose process is not known.
    line += p.processId ? "pid " + std::to_string(p.processId) : "no pid";
    if (!p.others.empty()) {
      line += "  also:";
      for (const std::string& other : p.others) line += " " + other;
    }
    if (!p.title.empty()) line += "  \"" + p.title + "\"";
    std::printf("%s\n", line.c_str());
  }
  return 0;
}

int Doctor(const linux_backend::Paths& paths, bool serviceRunning) {
  linux_backend::DoctorInput input;
  input.session = linux_backend::SessionEnvironment::FromProcess();
  input.paths = paths;
  input.serviceRunning = serviceRunning;
  const std::vector<linux_backend::DoctorCheck> checks = linux_backend::RunDoctor(input);
  // A failed check does not end the loop, so one run shows all that is wrong.
  int failures = 0;
  for (const auto& c : checks) {
    std::printf("%-5s %s: %s\n", c.ok ? "ok" : "FAIL", c.topic.c_str(), c.text.c_str());
    if (!c.ok) {
      ++failures;
      if (!c.fix.empty()) std::printf("      fix: %s\n", c.fix.c_str());
    }
  }
  if (failures > 0) {
    std::printf("%d of %zu checks failed\n", failures, checks.size());
    return 1;
  }
  std::printf("all %zu checks passed\n", checks.size());
  return 0;
}

}  // namespace q63::ctl
