// The application object and the hidden main window. Creating the window runs the
// whole start-up, destroying it the whole shutdown; every handler of the service
// runs on the thread that owns it (the main thread).
#pragma once

#include <cstdint>

#include "app/service.h"
#include "platform/application.h"
#include "platform/window.h"

namespace q63::app {

class COrvaneHidDlg final : public platform::Window {
 public:
  explicit COrvaneHidDlg(Service& service);
  ~COrvaneHidDlg() override;

  platform::LRESULT WindowProc(uint32_t message, platform::WPARAM wParam,
                               platform::LPARAM lParam) override;

  // 1 while the device is known to be present.
  int plugged = 0;
  platform::ThreadHandle playbackThread;

 private:
  int OnCreate();
  void OnDestroy();
  platform::LRESULT OnCancelPlayback(platform::WPARAM wParam, platform::LPARAM lParam);
  void OnTimer(uint64_t id);
  // The session ends (log-off, shutdown): the whole shutdown runs before the system
  // ends the process.
  void OnEndSession(bool ending);
  // Suspend: what the shutdown does for the mouse (nothing held, on-board mode, the
  // driver released and closed); resume: the driver opened again in the mode it had.
  platform::LRESULT OnPowerBroadcast(platform::WPARAM event);

  Service& service_;
  // The start-up has run; a creation message after it starts nothing.
  bool started_ = false;
  // The window's own destruction is under way (from a close); a destroy message
  // that arrives otherwise came from outside and ends the service as a close does.
  bool closing_ = false;
  // The shutdown has run; it never runs twice.
  bool ended_ = false;
  bool suspended_ = false;
  uint32_t modeBeforeSuspend_ = 0;
};

class COrvaneHidApp final : public platform::Application {
 public:
  COrvaneHidApp(platform::Platform& platform, Service& service);
  ~COrvaneHidApp() override;

  bool InitInstance() override;
  int ExitInstance() override;

  platform::MutexHandle instanceMutex;
  // The playback thread started by the main window (null when none was created).
  platform::ThreadHandle playbackThread() const {
    return window_ ? window_->playbackThread : platform::ThreadHandle{};
  }

 private:
  Service& service_;
  std::unique_ptr<COrvaneHidDlg> window_;
};

// How long the service's end waits for the playback thread to finish its pass.
inline constexpr uint32_t kPlaybackExitWaitMs = 2000;

struct RunOptions {
  // See Service::storeUnnamedDefaults.
  bool storeUnnamedDefaults = true;
};

// Runs the service on a platform until its hidden main window is closed, then ends
// the playback thread; returns the process exit code.
int RunService(platform::Platform& platform, const RunOptions& options = {});

}  // namespace q63::app
