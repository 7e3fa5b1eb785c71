// The service on the simulated desktop, with the virtual mouse plugged in: start-up,
// the mouse's arrival, a few button presses, shutdown on WM_CLOSE. Prints what
// happened as readable lines with their virtual times.
#pragma once

#include <cstdio>
#include <string>

namespace q63::sim {
class SimWorld;
}

namespace q63::demo {

struct Options {
  std::string stringFileDirectory;  // where String.xml lies ("" = beside the program)
  bool verbose = false;             // every journal line, the threads' names too
};

// Returns the service's exit code.
int RunSimDemo(const Options& options, std::FILE* out);

// Prints the world's journal, one line per entry with its time; the event reads are
// left out unless `verbose`. Returns false (after printing them) when the world saw
// faults of the service.
bool PrintJournal(sim::SimWorld& world, bool verbose, std::FILE* out);

}  // namespace q63::demo
