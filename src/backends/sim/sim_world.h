// One simulated desktop: virtual time, threads, windows and message queues, timers,
// a registry, the driver with a virtual mouse behind it, input, shell, processes,
// libraries, companion programs, and a journal of every outward effect.
//
// The test's thread is the controller: it stands outside the world, acts only while
// the world is quiescent, and moves it on with RunUntilIdle, RunFor and RunUntil.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "mouse/virtual_mouse.h"
#include "platform/platform.h"
#include "backends/sim/journal.h"
#include "backends/sim/scheduler.h"
#include "backends/sim/sim_registry.h"

namespace q63::sim {

// A message as a companion window received it.
struct ReceivedMessage {
  uint64_t time = 0;
  bool sent = false;
  uint32_t message = 0;
  platform::WPARAM wParam = 0;
  platform::LPARAM lParam = 0;
  std::vector<uint8_t> copyData;  // WM_COPYDATA's bytes
  uint64_t copyDataTag = 0;       // its dwData
};

// A window of another process (the configuration program, the on-screen display,
// the tray program, an application in front). Its handler answers sent messages and
// sees posted ones; every message it gets is recorded.
class Companion {
 public:
  using Handler = std::function<platform::LRESULT(const ReceivedMessage&)>;
  std::string name;  // journal category, e.g. "config"
  std::u16string className;
  std::u16string title;
  platform::WindowId window;
  uint32_t processId = 0;
  uint32_t threadId = 0;
  Handler handler;
  std::vector<ReceivedMessage> received;
  // Messages received with this number.
  std::vector<ReceivedMessage> Received(uint32_t message) const;
};

class SimWorld final : public mouse::DeviceHost {
 public:
  static constexpr uint32_t kServiceProcessId = 1000;
  static constexpr char16_t kDefaultModulePath[] = u"C:\\Program Files\\Velmora\\Q63\\Q63Hid.exe";

  SimWorld();
  ~SimWorld() override;
  SimWorld(const SimWorld&) = delete;
  SimWorld& operator=(const SimWorld&) = delete;

  platform::Platform& platform() { return *platform_; }
  Journal& journal() { return journal_; }
  // The service's log lines (every level but debug), each as "LEVEL: TEXT".
  std::vector<std::string> logLines() const;
  SimRegistry& registry() { return *registry_; }
  mouse::VirtualMouse& mouse() { return *mouse_; }

  // ---- running the world (controller only) ----
  uint32_t Spawn(std::string name, std::function<uint32_t()> body);
  // Runs until nothing is runnable and no wake-up is pending, or `limitMs` of
  // virtual time have passed (false then).
  bool RunUntilIdle(uint64_t limitMs = 3600000);
  // Runs for exactly `ms` of virtual time.
  void RunFor(uint64_t ms);
  // Runs until `done` holds (checked whenever nothing is runnable) or `limitMs` passed.
  bool RunUntil(const std::function<bool()>& done, uint64_t limitMs);
  // Runs only what is runnable at the current instant.
  void Settle();
  uint64_t Now() const { return scheduler_.now(); }
  bool ThreadFinished(uint32_t id);
  // Ends every thread of the world (they leave through their blocking calls); after
  // this the world only answers queries. Objects the threads use may then go.
  void Shutdown();
  uint32_t ThreadExitCode(uint32_t id);

  // ---- acting from outside (controller only) ----
  bool PostFromOutside(platform::WindowId window, uint32_t message, platform::WPARAM wParam,
                       platform::LPARAM lParam);
  // Sends and runs the world until the window's thread has answered.
  std::optional<platform::LRESULT> SendFromOutside(platform::WindowId window, uint32_t message,
                                                   platform::WPARAM wParam, platform::LPARAM lParam,
                                                   uint64_t limitMs = 3600000);
  platform::WindowId FindWindowByTitle(const std::u16string& title);
  // Session events reach every window registered for session notifications.
  void SessionChange(uint32_t event);
  // A device-change broadcast (sent to every top-level window of the service).
  void DeviceChangeBroadcast(platform::WPARAM event = 7);
  void SetVersion(platform::OsVersionInfo info);
  // The next `count` session-notification registrations fail (the terminal service
  // not ready yet at log-on).
  void FailSessionRegistrations(int count) { failSessionRegistrations_ = count; }
  // Another instance holds the named mutex.
  void HoldMutex(const std::u16string& name);

  // ---- companions ----
  // The configuration program's window (class "VelmoraMainframeClassName"); it
  // answers the probe 1801 with `probeAnswer`.
  Companion& StartConfigProgram(platform::LRESULT probeAnswer = 8);
  Companion& StartOsd();   // window "VelmoraOSDMain"
  Companion& StartTray();  // window "VelmoraTrayIcon"
  Companion& AddCompanion(std::string name, std::u16string className, std::u16string title,
                          Companion::Handler handler = {});
  void CloseCompanion(Companion& companion);
  Companion* FindCompanion(const std::string& name);

  // ---- processes, foreground, input ----
  // A process with a window; returns the window.
  platform::WindowId AddApplication(uint32_t processId, std::u16string exeFile,
                                    std::u16string title = u"");
  void AddProcess(uint32_t processId, std::u16string exeFile);
  // The other names the process answers to (a sandbox's application id, a store id).
  void SetProcessOtherNames(uint32_t processId, std::vector<std::u16string> names);
  void SetForeground(platform::WindowId window);
  void FailSnapshots(bool fail) { failSnapshots_ = fail; }
  void SetKeyboardLayout(uint32_t threadId, platform::KeyboardLayout layout);
  void SetMessageExtraInfo(uint64_t value) { extraInfo_ = value; }

  // ---- shell and libraries ----
  void SetModulePath(std::u16string path) { modulePath_ = std::move(path); }
  // Runs `action` whenever a file whose name (without directory) equals `fileName`
  // (ignoring case) is started through the shell.
  void OnProgramStart(std::u16string fileName, std::function<void()> action);
  void AddLibrary(std::u16string path, std::vector<std::string> exports);

  // Problems the world saw that are the service's bugs (a control code on a closed
  // handle, ...). Tests expect none.
  std::vector<std::string> violations() const;

  // mouse::DeviceHost
  uint64_t NowMs() override { return Now(); }
  bool SignalEvent(uint32_t semaphoreValue) override;
  void Record(const std::string& line) override { journal_.Add("mouse", line); }

  // Internal pieces, visible to the backend's own files.
  struct Impl;

 private:
  // Keeps the service's lines of the levels a user would want to read about.
  class MemoryLog final : public platform::Log {
   public:
    bool Enabled(platform::LogLevel level) const override {
      return level <= platform::LogLevel::Info;
    }
    void Write(platform::LogLevel level, std::string_view line) override;
    std::vector<std::string> lines() const;

   private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
  };

  Journal journal_;
  MemoryLog log_;
  Scheduler scheduler_;
  std::unique_ptr<SimRegistry> registry_;
  std::unique_ptr<mouse::VirtualMouse> mouse_;
  std::unique_ptr<Impl> impl_;
  std::unique_ptr<platform::Platform> platform_;
  bool failSnapshots_ = false;
  int failSessionRegistrations_ = 0;
  uint64_t extraInfo_ = 0;
  std::u16string modulePath_ = kDefaultModulePath;
};

}  // namespace q63::sim
