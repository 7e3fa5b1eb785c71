#include "config/service_client.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "platform/window.h"
#include "shared/messages.h"

namespace q63::config {

using namespace q63::platform;
using namespace q63::shared;

namespace {

// WM_CLOSE to the listener's window ends its thread through WM_DESTROY and WM_QUIT.
constexpr int32_t kSemaphoreMaximum = 0x3FFFFFFF;
// The code and flag of 1034 that end every held or repeating macro.
constexpr WPARAM kCancelCode = 3;
constexpr LPARAM kCancelFlag = 0x80;
// The last progress step of an upload.
constexpr WPARAM kUploadDone = 100;

}  // namespace

std::string_view StatusText(RequestStatus status) {
  switch (status) {
    case RequestStatus::Ok:
      return "done";
    case RequestStatus::NotRunning:
      return kServiceNotRunningText;
    case RequestStatus::TimedOut:
      return "the service did not answer in time (is the mouse busy? see: journalctl --user -u "
             "q63hid)";
    case RequestStatus::NoListener:
      return "could not open a window on the service's message bus";
  }
  return "unknown result";
}

std::optional<Notification::Kind> NotificationKind(uint32_t message) {
  switch (message) {
    case MSG_CFG_UPLOAD_PROGRESS:
      return Notification::Kind::UploadProgress;
    case MSG_CFG_PROFILE_CHANGED:
      return Notification::Kind::ProfileChanged;
    case MSG_CFG_DEVICE_EVENT:
      return Notification::Kind::DeviceEvent;
    case MSG_CFG_PLAYBACK:
      return Notification::Kind::Playback;
    case MSG_CFG_DEVICE_PRESENCE:
      return Notification::Kind::Presence;
    case MSG_CFG_DPI_STAGE:
      return Notification::Kind::DpiStage;
    default:
      return std::nullopt;
  }
}

std::string DescribeNotification(const Notification& n) {
  char line[96];
  const unsigned long long w = n.wParam;
  switch (n.kind) {
    case Notification::Kind::UploadProgress:
      std::snprintf(line, sizeof line, "upload %llu%%", w);
      break;
    case Notification::Kind::ProfileChanged:
      std::snprintf(line, sizeof line, "profile %llu is now current", w);
      break;
    case Notification::Kind::DeviceEvent:
      std::snprintf(line, sizeof line, "device event 0x%04llX", w);
      break;
    case Notification::Kind::Playback:
      std::snprintf(line, sizeof line, "button %llu playback %s", w,
                    n.lParam ? "started" : "ended");
      break;
    case Notification::Kind::Presence:
      std::snprintf(line, sizeof line, "mouse %s", w ? "present" : "removed");
      break;
    case Notification::Kind::DpiStage:
      std::snprintf(line, sizeof line, "DPI stage %llu", w);
      break;
  }
  return line;
}

// What the client and its listener thread share: the thread may still be starting
// when the client has given up waiting, and may outlive a client that did not see it
// end, so it reaches the client only through `client`, under `lock`, which the client
// clears before it lets the thread go.
struct ServiceClient::ListenerStart {
  Desktop& desktop;
  Threads& threads;
  uint32_t subscribeMessage = 0;
  std::unique_ptr<CriticalSection> lock;
  SemaphoreHandle ready;
  // Under `lock`:
  ServiceClient* client = nullptr;
  bool started = false;    // the window exists and the client has been told so
  bool abandoned = false;  // the client stopped waiting: the thread ends on its own
  WindowId window;

  ListenerStart(Desktop& d, Threads& t) : desktop(d), threads(t) {}
  ~ListenerStart() {
    if (ready) threads.CloseSemaphore(ready);
  }
};

// The client's configuration-program window: answers the probe with 8 and hands every
// notification to the client, and on to the windows subscribed to it; its destruction
// ends the listener thread's loop. Everything here runs on the listener thread.
class ServiceClient::ConfigWindow final : public Window {
 public:
  explicit ConfigWindow(std::shared_ptr<ListenerStart> start)
      : Window(start->desktop), start_(std::move(start)) {}

  LRESULT WindowProc(uint32_t message, WPARAM wParam, LPARAM lParam) override {
    if (message == MSG_CFG_PROBE) return kProbeAnswer;
    if (auto kind = NotificationKind(message)) {
      {
        Lock hold(*start_->lock);
        if (start_->client != nullptr) {
          start_->client->Deliver(Notification{*kind, message, wParam, lParam});
        }
      }
      Relay(message, wParam, lParam);
      return 0;
    }
    if (start_->subscribeMessage != 0 && message == start_->subscribeMessage) {
      const WindowId subscriber{static_cast<uint32_t>(wParam)};
      if (subscriber && subscriber != GetSafeHwnd() &&
          std::find(subscribers_.begin(), subscribers_.end(), subscriber) == subscribers_.end()) {
        subscribers_.push_back(subscriber);
      }
      return 1;
    }
    if (message == WM_TIMER && wParam == kRelayTimer) {
      CheckOldest();
      return 0;
    }
    if (message == WM_DESTROY) {
      desktop().KillTimer(GetSafeHwnd(), kRelayTimer);
      desktop().PostQuitMessage(0);
    }
    return Default(message, wParam, lParam);
  }

  // The service notifies the oldest configuration window: when that is another one,
  // this window subscribes to it (again when it has changed) and looks once a second.
  void CheckOldest() {
    if (start_->subscribeMessage == 0) return;
    const std::u16string cls = kConfigProgramClass;
    const WindowId oldest = desktop().FindWindow(&cls, nullptr);
    if (!oldest || oldest == GetSafeHwnd()) {
      // Told by the service itself from now on.
      if (checking_) desktop().KillTimer(GetSafeHwnd(), kRelayTimer);
      checking_ = false;
      subscribedTo_ = WindowId{};
      return;
    }
    if (!checking_) checking_ = desktop().SetTimer(GetSafeHwnd(), kRelayTimer, kRelayCheckMs) != 0;
    if (oldest == subscribedTo_) return;
    if (desktop().PostMessage(oldest, start_->subscribeMessage, GetSafeHwnd().value, 0)) {
      subscribedTo_ = oldest;
    }
  }

 private:
  static constexpr uint64_t kRelayTimer = 1;

  void Relay(uint32_t message, WPARAM wParam, LPARAM lParam) {
    // A subscriber that has gone takes nothing any more.
    std::erase_if(subscribers_, [&](WindowId subscriber) {
      return !desktop().PostMessage(subscriber, message, wParam, lParam);
    });
  }

  std::shared_ptr<ListenerStart> start_;
  std::vector<WindowId> subscribers_;
  WindowId subscribedTo_;
  bool checking_ = false;
};

ServiceClient::ServiceClient(Desktop& desktop, Threads& threads, Clock& clock, Timeouts timeouts)
    : desktop_(desktop),
      threads_(threads),
      clock_(clock),
      timeouts_(timeouts),
      lock_(threads.CreateCriticalSection()),
      pending_(threads.CreateSemaphore(0, kSemaphoreMaximum)) {}

ServiceClient::~ServiceClient() {
  StopListening();
  if (pending_) threads_.CloseSemaphore(pending_);
}

WindowId ServiceClient::FindService() {
  const std::u16string title = kMainWindowTitle;
  return desktop_.FindWindow(nullptr, &title);
}

RequestStatus ServiceClient::Failure() {
  WindowId service = FindService();
  if (!service || !desktop_.IsWindow(service)) return RequestStatus::NotRunning;
  return RequestStatus::TimedOut;
}

RequestStatus ServiceClient::Post(uint32_t message, WPARAM wParam, LPARAM lParam) {
  WindowId service = FindService();
  if (!service) return RequestStatus::NotRunning;
  if (!desktop_.PostMessage(service, message, wParam, lParam)) return Failure();
  return RequestStatus::Ok;
}

RequestStatus ServiceClient::Send(uint32_t message, WPARAM wParam, LPARAM lParam,
                                  uint32_t timeoutMs, LRESULT* result) {
  WindowId service = FindService();
  if (!service) return RequestStatus::NotRunning;
  LRESULT answer = 0;
  if (!desktop_.SendMessageTimeout(service, message, wParam, lParam, timeoutMs, &answer)) {
    return Failure();
  }
  if (result) *result = answer;
  return RequestStatus::Ok;
}

RequestStatus ServiceClient::ApplySettings(bool showProfile, uint32_t kind) {
  return Send(MSG_APPLY_SETTINGS, showProfile ? 1 : 0, kind, timeouts_.longSendMs);
}

RequestStatus ServiceClient::SetPollingRate(uint32_t code) {
  return Send(MSG_SET_POLLING_RATE, code, 0, timeouts_.longSendMs);
}

RequestStatus ServiceClient::SetLighting(uint32_t value) {
  return Send(MSG_SET_LIGHTING, value, 0, timeouts_.longSendMs);
}

RequestStatus ServiceClient::ReopenDevice() {
  return Send(MSG_REOPEN_DEVICE, 0, 0, timeouts_.longSendMs);
}

RequestStatus ServiceClient::StopMacros() {
  RequestStatus status = Post(MSG_STOP_MACRO, 0, 0);
  if (status != RequestStatus::Ok) return status;
  return Post(MSG_CANCEL_PLAYBACK, kCancelCode, kCancelFlag);
}

RequestStatus ServiceClient::Quit() {
  return Post(WM_CLOSE, 0, 0);
}

namespace {
RequestStatus Query(ServiceClient& client, uint32_t message, uint32_t* value) {
  LRESULT answer = 0;
  RequestStatus status = client.Send(message, 0, 0, client.timeouts().sendMs, &answer);
  if (status == RequestStatus::Ok && value) *value = static_cast<uint32_t>(answer);
  return status;
}
}  // namespace

RequestStatus ServiceClient::QueryDpiStage(uint32_t* stage) {
  return Query(*this, MSG_QUERY_DPI_STAGE, stage);
}

RequestStatus ServiceClient::QueryDeviceState(uint32_t* state) {
  return Query(*this, MSG_QUERY_DEVICE_STATE, state);
}

RequestStatus ServiceClient::QueryStatus(uint32_t* status) {
  return Query(*this, MSG_QUERY_STATUS, status);
}

RequestStatus ServiceClient::UploadProfile(uint32_t index,
                                           const std::function<void(uint32_t)>& progress) {
  if (!FindService()) return RequestStatus::NotRunning;
  if (!listening() && !Listen()) return RequestStatus::NoListener;
  // Progress of an earlier upload must not be taken for this one's: what is kept goes,
  // and what still comes of it is told apart by its steps.
  {
    Lock hold(*lock_);
    std::erase_if(
        kept_, [](const Notification& n) { return n.kind == Notification::Kind::UploadProgress; });
  }
  RequestStatus status = Post(MSG_UPLOAD_PROFILE, index, 0);
  if (status != RequestStatus::Ok) return status;
  UploadSteps steps;
  uint64_t deadline = clock_.NowMs() + timeouts_.progressMs;
  for (;;) {
    const uint64_t now = clock_.NowMs();
    if (now >= deadline)
      return ServiceRunning() ? RequestStatus::TimedOut : RequestStatus::NotRunning;
    std::optional<Notification> n = WaitNotification(static_cast<uint32_t>(deadline - now));
    if (!n) continue;
    if (n->kind != Notification::Kind::UploadProgress) continue;
    if (n->wParam > kUploadDone || !steps.Take(static_cast<uint32_t>(n->wParam))) continue;
    if (progress) progress(static_cast<uint32_t>(n->wParam));
    if (steps.done()) return RequestStatus::Ok;
    deadline = clock_.NowMs() + timeouts_.progressMs;
  }
}

bool ServiceClient::Listen(NotificationHandler handler) {
  if (listening()) return true;
  handler_ = std::move(handler);
  auto start = std::make_shared<ListenerStart>(desktop_, threads_);
  start->subscribeMessage = desktop_.RegisterWindowMessage(std::u16string(kRelaySubscribeMessage));
  start->lock = threads_.CreateCriticalSection();
  start->ready = threads_.CreateSemaphore(0, 1);
  if (!start->lock || !start->ready) return false;
  start->client = this;
  listenerThread_ = threads_.CreateThread([start] { return ListenerBody(start); }, nullptr);
  if (listenerThread_) threads_.WaitForSingleObject(start->ready, timeouts_.listenMs);
  bool ready;
  {
    Lock hold(*start->lock);
    ready = start->started;
    if (!ready) {
      // A thread still starting ends on its own, without touching this client.
      start->abandoned = true;
      start->client = nullptr;
    }
    windowId_ = start->window;
  }
  if (!ready) {
    if (listenerThread_) threads_.CloseThread(listenerThread_);
    listenerThread_ = ThreadHandle{};
    windowId_ = WindowId{};
    return false;
  }
  listenerStart_ = std::move(start);
  return true;
}

uint32_t ServiceClient::ListenerBody(const std::shared_ptr<ListenerStart>& start) {
  ConfigWindow window(start);
  // Any title: the service finds the configuration program by its class alone.
  const bool created = window.CreateEx(kConfigProgramClass, u"Q63 configuration client");
  // Subscribed before the client goes on, so that what the service tells after the
  // client's next request reaches it.
  if (created) window.CheckOldest();
  {
    Lock hold(*start->lock);
    if (start->abandoned || !created) {
      if (created) window.DestroyWindow();
      return 1;
    }
    start->started = true;
    start->window = window.GetSafeHwnd();
    start->threads.ReleaseSemaphore(start->ready, 1);
  }
  Message message;
  while (start->desktop.GetMessage(&message) > 0) start->desktop.DispatchMessage(message);
  return 0;
}

void ServiceClient::StopListening() {
  if (!listenerThread_) return;
  if (windowId_) desktop_.PostMessage(windowId_, WM_CLOSE, 0, 0);
  const bool ended = threads_.WaitForThread(listenerThread_, timeouts_.listenMs) == WAIT_OBJECT_0;
  if (!ended) {
    // A thread that did not end keeps its window, but reaches this client no more.
    Lock hold(*listenerStart_->lock);
    listenerStart_->client = nullptr;
  }
  threads_.CloseThread(listenerThread_);
  listenerThread_ = ThreadHandle{};
  listenerStart_.reset();
  windowId_ = WindowId{};
}

void ServiceClient::Deliver(const Notification& notification) {
  if (handler_) {
    handler_(notification);
    return;
  }
  {
    Lock hold(*lock_);
    if (kept_.size() >= kKeptNotifications) kept_.pop_front();
    kept_.push_back(notification);
  }
  threads_.ReleaseSemaphore(pending_, 1);
}

std::optional<Notification> ServiceClient::WaitNotification(uint32_t timeoutMs) {
  const uint64_t deadline = clock_.NowMs() + timeoutMs;
  for (;;) {
    {
      Lock hold(*lock_);
      if (!kept_.empty()) {
        Notification n = kept_.front();
        kept_.pop_front();
        return n;
      }
    }
    const uint64_t now = clock_.NowMs();
    if (now >= deadline) return std::nullopt;
    // A count may be left over from a notification already taken; the loop looks again.
    threads_.WaitForSingleObject(pending_, static_cast<uint32_t>(deadline - now));
  }
}

void ServiceClient::DiscardNotifications() {
  Lock hold(*lock_);
  kept_.clear();
}

}  // namespace q63::config
