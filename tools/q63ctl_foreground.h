// q63ctl's commands about the program in front and the machine: `running` lists the
// programs with windows and the names to link them by; `doctor` checks what the
// service needs.
#pragma once

#include "backends/linux/paths.h"

namespace q63::ctl {

// Prints one line per program that has a window now, as the running service's source
// of the program in front sees them (else as the session's best source does); 0, or 1
// when the desktop gives no list of its windows.
int Running(const linux_backend::Paths& paths, bool serviceRunning);
// Prints each check, and for a failure what fixes it; 0 only when all pass.
int Doctor(const linux_backend::Paths& paths, bool serviceRunning);

}  // namespace q63::ctl
