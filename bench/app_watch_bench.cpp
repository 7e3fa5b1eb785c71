// The application watch's process lookup on the Linux backend, the part of each 2 s tick
// that grew with the number of processes: the whole process snapshot walked for the
// front window's process id (as the watch looked it up before) beside the lookup of
// that one process, with 10 and with 500 extra sleeping processes of our own. For each
// it prints the wall and CPU time of one lookup and the /proc files and folders it
// touched (counted by wrapping open, readlink and opendir at link time), and at the end
// whether the one-process lookup's cost stays the same as the processes grow.
//
// The front window's process is looked up twice: a plain program (this benchmark) and
// a program of the Windows loader (a copy of sleep named like the loader, with a copy
// of the maths library named like a game's image mapped into it), whose name takes its
// command line and mappings as well.
//
// (The other half of a tick, the front window and its process id, is two property
// reads on the X display whatever runs; without a display it is nothing.)
//
// Run: build/bench/bench/app_watch_bench [rounds] (bench preset).
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "backends/linux/foreground/processes.h"
#include "backends/linux/x11_display.h"
#include "platform/platform.h"

// ---------------------------------------------------------------- counted calls

namespace {
std::atomic<long> touched{0};  // /proc files opened, links read, folders listed
}

extern "C" {
int __real_open(const char* path, int flags, ...);
ssize_t __real_readlink(const char* path, char* buffer, size_t size);
DIR* __real_opendir(const char* path);

int __wrap_open(const char* path, int flags, ...) {
  touched.fetch_add(1, std::memory_order_relaxed);
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list arguments;
    va_start(arguments, flags);
    mode = static_cast<mode_t>(va_arg(arguments, int));
    va_end(arguments);
  }
  return __real_open(path, flags, mode);
}
ssize_t __wrap_readlink(const char* path, char* buffer, size_t size) {
  touched.fetch_add(1, std::memory_order_relaxed);
  return __real_readlink(path, buffer, size);
}
DIR* __wrap_opendir(const char* path) {
  touched.fetch_add(1, std::memory_order_relaxed);
  return __real_opendir(path);
}
}

namespace {

using q63::platform::ProcessEntry;

// Children that sleep until they are ended, and end with us whatever happens.
class Sleepers {
 public:
  ~Sleepers() { EndAll(); }
  bool Add(size_t count) {
    for (size_t i = 0; i < count; ++i) {
      pid_t pid = fork();
      if (pid < 0) return false;
      if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        for (;;) pause();
      }
      pids_.push_back(pid);
    }
    return true;
  }
  void Spawn(const std::string& program, std::vector<std::string> arguments,
             const std::string& preload) {
    std::vector<char*> argv, envp;
    for (std::string& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string variable = "LD_PRELOAD=" + preload;
    envp.push_back(variable.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), envp.data()) == 0) {
      pids_.push_back(pid);
    }
  }
  pid_t last() const { return pids_.empty() ? 0 : pids_.back(); }
  void EndAll() {
    for (pid_t pid : pids_) kill(pid, SIGKILL);
    for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
    pids_.clear();
  }

 private:
  std::vector<pid_t> pids_;
};

size_t ProcessesInProc() {
  size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (!name.empty() && std::all_of(name.begin(), name.end(), ::isdigit)) ++count;
  }
  return count;
}

double CpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

struct Cost {
  double wallUs = 0, cpuUs = 0, files = 0;
};

// The lowest of `rounds` averages of `calls` runs of `lookup` (the lowest is the one
// least disturbed by other work on the machine); files per run.
template <class Lookup>
Cost Measure(int rounds, int calls, Lookup lookup) {
  Cost best{1e30, 1e30, 0};
  for (int r = 0; r < rounds; ++r) {
    const long filesBefore = touched.load();
    const double cpuBefore = CpuSeconds();
    const auto wallBefore = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) lookup();
    const double wall =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - wallBefore)
            .count();
    const double cpu = (CpuSeconds() - cpuBefore) * 1e6;
    best.wallUs = std::min(best.wallUs, wall / calls);
    best.cpuUs = std::min(best.cpuUs, cpu / calls);
    best.files = static_cast<double>(touched.load() - filesBefore) / calls;
  }
  return best;
}

bool CopyFile(const std::string& from, const std::string& to) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary);
  out << in.rdbuf();
  out.close();
  return in && out && chmod(to.c_str(), 0755) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  q63::linux_backend::LinuxProcesses processes;  // no source: nothing in front

  // The stand-in for a game run by the Windows loader.
  char folderPattern[] = "/tmp/q63-watch-bench-XXXXXX";
  const char* folder = mkdtemp(folderPattern);
  if (folder == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string loader = std::string(folder) + "/wine64-preloader";
  const std::string image = std::string(folder) + "/Game.exe";
  Dl_info maths{};
  const bool haveLoader = dladdr(reinterpret_cast<void*>(&::cos), &maths) != 0 &&
                          CopyFile("/bin/sleep", loader) && CopyFile(maths.dli_fname, image);
  Sleepers game;
  if (haveLoader) game.Spawn(loader, {"C:\\Games\\launcher", "100000"}, image);

  struct Front {
    const char* what;
    uint32_t pid;
  };
  std::vector<Front> fronts = {{"plain program", static_cast<uint32_t>(getpid())}};
  if (game.last() != 0) fronts.push_back({"Windows program", static_cast<uint32_t>(game.last())});

  std::printf("%-7s %-10s %-16s %-28s %10s %10s %10s\n", "extra", "in /proc", "front", "lookup",
              "wall us", "cpu us", "files");
  Sleepers sleepers;
  size_t started = 0;
  std::vector<std::pair<size_t, Cost>> oneProcess;  // (extra, cost) of the plain program
  for (size_t extra : {size_t{10}, size_t{500}}) {
    if (!sleepers.Add(extra - started)) {
      std::fprintf(stderr, "could not start %zu processes\n", extra);
      return 1;
    }
    started = extra;
    const size_t inProc = ProcessesInProc();
    for (const Front& front : fronts) {
      std::u16string seen;
      auto whole = [&] {
        std::vector<ProcessEntry> all;
        processes.SnapshotProcesses(&all);
        for (const ProcessEntry& p : all) {
          if (p.processId == front.pid) {
            seen = p.exeFile;
            break;
          }
        }
      };
      auto one = [&] {
        ProcessEntry entry;
        if (processes.FindProcess(front.pid, &entry)) seen = entry.exeFile;
      };
      // Interleaved, so that both meet the same load.
      Cost before{1e30, 1e30, 0}, after{1e30, 1e30, 0};
      for (int r = 0; r < rounds; ++r) {
        Cost b = Measure(1, 20, whole), a = Measure(1, 2000, one);
        before = {std::min(before.wallUs, b.wallUs), std::min(before.cpuUs, b.cpuUs), b.files};
        after = {std::min(after.wallUs, a.wallUs), std::min(after.cpuUs, a.cpuUs), a.files};
      }
      std::string name(seen.begin(), seen.end());  // ASCII here
      std::printf("%-7zu %-10zu %-16s %-28s %10.1f %10.1f %10.1f\n", extra, inProc, front.what,
                  "whole snapshot, walked", before.wallUs, before.cpuUs, before.files);
      std::printf("%-7zu %-10zu %-16s %-28s %10.2f %10.2f %10.1f   (%s)\n", extra, inProc,
                  front.what, "this process alone", after.wallUs, after.cpuUs, after.files,
                  name.c_str());
      if (front.pid == static_cast<uint32_t>(getpid())) oneProcess.push_back({extra, after});
    }
  }
  sleepers.EndAll();
  game.EndAll();
  std::filesystem::remove_all(folder);

  if (oneProcess.size() == 2) {
    const Cost& few = oneProcess[0].second;
    const Cost& many = oneProcess[1].second;
    // The files touched are exact; the times move with other work on the machine.
    std::printf(
        "\none-process lookup with 500 extra processes against 10: files %.0f against %.0f "
        "(CPU time x%.2f, wall time x%.2f): %s\n",
        many.files, few.files, many.cpuUs / few.cpuUs, many.wallUs / few.wallUs,
        many.files == few.files ? "the cost does not grow with the number of processes"
                                : "the cost GROWS with the number of processes");
  }
  return 0;
}
