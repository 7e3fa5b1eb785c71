#include "app/orvane_hid.h"

#include "platform/driver_protocol.h"
#include "platform/session_end.h"
#include "platform/text.h"
#include "shared/service_messages.h"

namespace q63::app {

using namespace q63::platform;
using namespace q63::shared;

// ------------------------------------------------------------------ main window

COrvaneHidDlg::COrvaneHidDlg(Service& service)
    : Window(service.platform.desktop), service_(service) {}

COrvaneHidDlg::~COrvaneHidDlg() = default;

LRESULT COrvaneHidDlg::WindowProc(uint32_t message, WPARAM wParam, LPARAM lParam) {
  // The configuration program's requests come first; most go on to the message map.
  LRESULT answered = 0;
  if (service_.activation.HandleMessage(message, wParam, lParam, &answered)) return answered;
  // Messages looked at before the message map.
  if (service_.uninstallMessage != 0 && message == service_.uninstallMessage) {
    service_.launch.LaunchTrayProgram();
    return Default(message, wParam, lParam);
  }
  switch (message) {
    case WM_CREATE:
      if (started_) {
        // Not from creating the window: the start-up has run and is not run again.
        service_.platform.log.Notice("a creation message for the running main window: ignored");
        return 0;
      }
      started_ = true;
      return OnCreate();
    case WM_CLOSE:
      closing_ = true;
      return Default(message, wParam, lParam);
    case WM_DESTROY:
      if (!closing_) {
        // Not from a close: the window is destroyed now, as a close would, so that
        // no half-ended service stays behind its window.
        service_.platform.log.Notice("a destroy message for the main window: closing");
        closing_ = true;
        DestroyWindow();
        return 0;
      }
      if (!ended_ && started_) {
        ended_ = true;
        OnDestroy();
      }
      return 0;
    case MSG_DEVICE_EVENT:
      return service_.dispatch.OnDeviceEvent(static_cast<uint32_t>(wParam), lParam);
    case MSG_CANCEL_PLAYBACK:
      return OnCancelPlayback(wParam, lParam);
    case MSG_QUERY_STATUS:
      return service_.reports.ReadDeviceInfo();
    case WM_TIMER:
      OnTimer(wParam);
      return Default(message, wParam, lParam);
    case WM_QUERYENDSESSION:
      // The service never holds up the end of a session.
      return 1;
    case WM_ENDSESSION:
      OnEndSession(wParam != 0);
      return 0;
    case WM_POWERBROADCAST:
      return OnPowerBroadcast(wParam);
    default:
      return Default(message, wParam, lParam);
  }
}

int COrvaneHidDlg::OnCreate() {
  Platform& p = service_.platform;
  service_.mainWindow = this;
  service_.playback.ClearAll();
  service_.settingsLock.Create(p.threads);

  ThreadId playbackId;
  playbackThread =
      p.threads.CreateThread([this] { return service_.player.PlaybackThreadProc(); }, &playbackId);
  service_.playback.playbackThreadId.store(playbackId.value, std::memory_order_release);

  const auto stringFile = actions::DirectoryOfExecutable(p.shell).Join(kStringFileName);
  if (!service_.strings.LoadStringFile(stringFile)) {
    if (p.log.Enabled(LogLevel::Warning)) {
      p.log.Warning("cannot read the string file " + text::ToUtf8(stringFile) +
                    ": profile and function names are empty" +
                    (service_.storeUnnamedDefaults ? "" : ", and default settings are not stored"));
    }
    if (!service_.storeUnnamedDefaults) service_.settings.SetStoreDefaults(false);
  }
  service_.settings.LoadSettings();
  service_.channel.StartChannel(GetSafeHwnd());

  if (service_.channel.OpenDevice(driver::kDevicePath)) {
    service_.activationLink.SendModeAndFilter();
    bool present = service_.channel.HasDevice() && service_.channel.IsDevicePlugged();
    service_.channel.WriteDevicePlug(present ? 1 : 0);
    if (service_.channel.IsDevicePlugged()) service_.launch.LaunchTrayProgram();
    p.desktop.SetTimer(GetSafeHwnd(), kWatchTimerId, kWatchTimerPeriodMs);
  }

  service_.launch.LoadKeyboardHookLibrary();
  service_.launch.StartKeyboardHook(GetSafeHwnd());
  p.log.Info("started");
  return 0;
}

void COrvaneHidDlg::OnDestroy() {
  Platform& p = service_.platform;
  p.log.Info("shutting down: the mouse gets its buttons back");
  service_.settingsLock.Drop();
  // Nothing the service pressed stays down after it has gone.
  service_.player.ReleaseHeldInput();
  service_.launch.StopKeyboardHook();
  // The buttons go back to the mouse.
  service_.reports.SendDeviceMode(driver::DEVICE_MODE_ONBOARD);
  p.desktop.KillTimer(GetSafeHwnd(), kWatchTimerId);
  const std::u16string osdTitle = kOsdWindowTitle;
  if (WindowId osd = p.desktop.FindWindow(nullptr, &osdTitle)) {
    p.desktop.PostMessage(osd, WM_CLOSE, 0, 0);
  }
  service_.channel.StopChannel();
  if (service_.channel.HasDevice()) service_.channel.ReleaseAndClose();
}

LRESULT COrvaneHidDlg::OnCancelPlayback(WPARAM wParam, LPARAM lParam) {
  if (wParam != 3 || (lParam & 0x80) == 0) return 1;
  auto& state = service_.playback;
  for (uint32_t b = 0; b < settings::kButtonCount; ++b) {
    if (shared::PlaybackState::TestAndClear(state.buttonHeld[b])) {
      service_.companions.NotifyConfigProgram(MSG_CFG_PLAYBACK, b, 0);
    }
    if (shared::PlaybackState::TestAndClear(state.macroRunning[b])) {
      service_.companions.NotifyConfigProgram(MSG_CFG_PLAYBACK, b, 0);
    }
  }
  return 1;
}

void COrvaneHidDlg::OnTimer(uint64_t id) {
  if (id == kWatchTimerId) service_.dispatch.OnWatchTimer();
}

void COrvaneHidDlg::OnEndSession(bool ending) {
  if (!ending) return;
  service_.platform.log.Info("the session ends");
  // Destroying the window runs the shutdown now, as a close does; the process may be
  // ended as soon as this message has been answered.
  closing_ = true;
  DestroyWindow();
}

LRESULT COrvaneHidDlg::OnPowerBroadcast(WPARAM event) {
  Platform& p = service_.platform;
  if (event == PBT_APMSUSPEND && !suspended_) {
    p.log.Info("the system suspends: the mouse gets its buttons back");
    suspended_ = true;
    modeBeforeSuspend_ = service_.reports.lastDeviceMode();
    service_.player.ReleaseHeldInput();
    service_.reports.SendDeviceMode(driver::DEVICE_MODE_ONBOARD);
    if (service_.channel.HasDevice()) service_.channel.ReleaseAndClose();
  } else if ((event == PBT_APMRESUMEAUTOMATIC || event == PBT_APMRESUMESUSPEND) && suspended_) {
    p.log.Info("the system resumes: opening the driver again");
    suspended_ = false;
    // With no device open this only remembers the mode, which the re-open sends.
    service_.reports.SendDeviceMode(modeBeforeSuspend_);
    if (service_.channel.sessionAway() == 0) service_.channel.ReopenDevice();
  }
  return 1;
}

// ------------------------------------------------------------------ application

COrvaneHidApp::COrvaneHidApp(Platform& platform, Service& service)
    : Application(platform), service_(service) {}

COrvaneHidApp::~COrvaneHidApp() = default;

bool COrvaneHidApp::InitInstance() {
  // One instance per session: a second one ends at once and touches nothing.
  bool alreadyExisted = false;
  instanceMutex = platform().threads.CreateNamedMutex(kInstanceMutex, &alreadyExisted);
  if (alreadyExisted) {
    platform().log.Warning(
        "another instance of the service already runs in this session: "
        "this one ends");
    platform().threads.CloseMutex(instanceMutex);
    instanceMutex = MutexHandle{};
    return false;
  }
  window_ = std::make_unique<COrvaneHidDlg>(service_);
  // Never shown; companion programs find it by its title.
  window_->CreateEx(kMainWindowClass, kMainWindowTitle);
  SetMainWindow(window_.get());
  return true;
}

int COrvaneHidApp::ExitInstance() {
  if (instanceMutex) {
    platform().threads.CloseMutex(instanceMutex);
    instanceMutex = MutexHandle{};
  }
  if (service_.mainWindow == window_.get()) service_.mainWindow = nullptr;
  return Application::ExitInstance();
}

namespace {

// After the main window is gone: repeating macros and key repeats are told to end,
// the playback thread gets WM_QUIT, and it is given a moment to finish its pass.
// True when it has ended.
bool EndPlaybackThread(Service& service, ThreadHandle thread) {
  auto& state = service.playback;
  shared::PlaybackState::Set(state.keyRepeatStop, 1);
  state.ClearAll();
  ThreadId id{state.playbackThreadId.load(std::memory_order_acquire)};
  if (!thread || !service.platform.desktop.PostThreadMessage(id, WM_QUIT, 0, 0)) return !thread;
  return service.platform.threads.WaitForThread(thread, kPlaybackExitWaitMs) == WAIT_OBJECT_0;
}

}  // namespace

int RunService(Platform& platform, const RunOptions& options) {
  auto service = std::make_unique<Service>(platform);
  service->storeUnnamedDefaults = options.storeUnnamedDefaults;
  auto app = std::make_unique<COrvaneHidApp>(platform, *service);
  int exitCode = app->Run();
  ThreadHandle playback = app->playbackThread();
  if (!EndPlaybackThread(*service, playback)) {
    // A pass still playing uses the service: leave it in place for the process's end.
    (void)app.release();
    (void)service.release();
  }
  return exitCode;
}

}  // namespace q63::app
