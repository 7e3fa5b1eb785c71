// The service on the simulated desktop, with the virtual mouse plugged in: start-up,
// the mouse's arrival, a few button presses, shutdown on WM_CLOSE. Prints what
// happened as readable lines with their virtual times.
#pragma once

#include <cstdio>
#include <string>

namespace q63::demo {

struct Options {
  std::string stringFileDirectory;  // where String.xml lies ("" = beside the program)
  bool verbose = false;             // every journal line, the threads' names too
};

// Returns the service's exit code.
int RunSimDemo(const Options& options, std::FILE* out);

}  // namespace q63::demo
