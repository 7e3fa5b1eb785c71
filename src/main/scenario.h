// Scenario files: a case for the service on the simulated desktop, written as plain
// text, one command a line ('#' starts a comment):
//
//   settings FILE           settings stored before the start (a registry export, .reg)
//   set B FUNCTION          gives button B of the current profile a function in the
//                           stored settings; after the start the service is asked to
//                           reload them, as the configuration program does
//   at MS COMMAND           runs virtual time to MS ms after the start, then:
//     press B | release B | click B | wheel up|down | plug | unplug | lock | unlock
//     foreground NAME | close | close sent | end | set B FUNCTION
//
// B is 0..8 or left, right, middle, dpi-up, dpi-down, forward, back, wheel-up,
// wheel-down. FUNCTION is native, none, left, right, middle, back, forward,
// scroll-up, scroll-down, dpi-up, dpi-down, dpi-select, sniper, key NAME (a key name
// such as A, F5, Enter, LeftShift), or macro MODE STEP... with MODE once, count N,
// while-held or toggle and each STEP +NAME (key down), -NAME (key up), NAME (down
// and up) or Nms (a wait).
#pragma once

#include <cstdio>
#include <string>

namespace q63::scenario {

struct Options {
  std::string stringFileDirectory;  // where String.xml lies
  bool verbose = false;
};

// Exit statuses of a run.
inline constexpr int kRunEnded = 0;      // the service ended (or the file said `end`)
inline constexpr int kRunFailed = 1;     // the service ended with a fault the world saw
inline constexpr int kBadScenario = 2;   // a bad line or an unreadable file
inline constexpr int kStillRunning = 3;  // the service did not end within 60 s

// Reads and runs the scenario file at `path`, printing the journal to `out` and
// any fault in the file ("FILE:LINE: what is wrong") to `err`.
int RunScenarioFile(const std::string& path, const Options& options, std::FILE* out,
                    std::FILE* err);

}  // namespace q63::scenario
