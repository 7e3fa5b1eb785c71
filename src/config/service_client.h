// The configuration programs' side of the service: find the running service by its
// hidden main window, hand it requests (posted or sent, always with a time-out), and
// act as the configuration program itself: own a window of class
// "VelmoraMainframeClassName" that answers the service's probe with 8 and takes the
// notifications the service posts after it (upload progress, profile switches, button
// events, playback started and ended, presence, DPI stage).
//
// The service notifies only the oldest window of that class. So that every client sees
// every notification, whichever of them asked, a client whose window is not the oldest
// subscribes to the oldest one, which hands each notification on to its subscribers;
// a subscriber looks again once a second, and subscribes anew when the oldest window
// has changed (or takes the notifications itself when its own window is now the oldest).
//
// Everything goes through the platform layer, so the same client runs against the real
// service on the message bus and against the service on the simulated desktop. No call
// waits longer than its time-out.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace q63::config {

// How a request went.
enum class RequestStatus {
  Ok,
  NotRunning,  // no service window, or it went away before taking the request
  TimedOut,    // the service did not answer (or report progress) in time
  NoListener,  // the client's own configuration window could not be created
};

// What to tell a person about a status: "service not running (start it with: systemctl
// --user start q63hid)", "the service did not answer in time", ...
std::string_view StatusText(RequestStatus status);

inline constexpr std::string_view kServiceNotRunningText =
    "service not running (start it with: systemctl --user start q63hid)";

// A notification the service posted to the configuration program.
struct Notification {
  enum class Kind {
    UploadProgress,  // wParam: percent (10, 20, 40, 60, 100)
    ProfileChanged,  // wParam: profile index
    DeviceEvent,     // wParam: the driver's event code, before it is decoded
    Playback,        // wParam: button index 0..8; lParam: 1 started, 0 ended
    Presence,        // wParam: 1 present, 0 removed
    DpiStage,        // wParam: the DPI stage (4 while the sniper button is held)
  };
  Kind kind = Kind::DeviceEvent;
  uint32_t message = 0;
  platform::WPARAM wParam = 0;
  platform::LPARAM lParam = 0;
};

// The kind of a message number; nothing for a message that is not a notification.
std::optional<Notification::Kind> NotificationKind(uint32_t message);
// One line for people: "button 6 playback started", "DPI stage 2", "profile 1 is now
// current", "mouse present", "upload 40%", "device event 0x0008".
std::string DescribeNotification(const Notification& notification);

// The progress of one upload, told apart from what is left of an earlier one: the
// service tells 10, 20, 40, 60 and 100 for each upload in turn, so steps seen before
// this upload's first one, and steps that do not rise, belong to another upload.
class UploadSteps {
 public:
  static constexpr uint32_t kFirst = 10;
  static constexpr uint32_t kLast = 100;
  // Whether `percent` is this upload's next step.
  bool Take(uint32_t percent) {
    if (last_ == 0 ? percent != kFirst : percent <= last_) return false;
    last_ = percent;
    return true;
  }
  bool done() const { return last_ >= kLast; }

 private:
  uint32_t last_ = 0;
};

// The registered message a client's window posts to the oldest configuration window to
// be handed every notification the service tells it (wParam: the subscriber's window).
inline constexpr std::u16string_view kRelaySubscribeMessage = u"Q63ConfigRelaySubscribe";

// How long the client waits for each kind of request.
struct ClientTimeouts {
  // A query or short request sent to the service.
  uint32_t sendMs = 5000;
  // A request the service works on for a while before it answers: applying settings,
  // the polling rate (the service waits 8 s for the mouse), reopening the driver.
  uint32_t longSendMs = 20000;
  // An upload: the longest wait for the next progress notification.
  uint32_t progressMs = 15000;
  // Posting, creating the own window, and stopping its thread.
  uint32_t listenMs = 5000;
};

class ServiceClient {
 public:
  using Timeouts = ClientTimeouts;

  using NotificationHandler = std::function<void(const Notification&)>;

  ServiceClient(platform::Desktop& desktop, platform::Threads& threads, platform::Clock& clock,
                Timeouts timeouts);
  ServiceClient(platform::Desktop& desktop, platform::Threads& threads, platform::Clock& clock)
      : ServiceClient(desktop, threads, clock, Timeouts{}) {}
  explicit ServiceClient(platform::Platform& platform, Timeouts timeouts = {})
      : ServiceClient(platform.desktop, platform.threads, platform.clock, timeouts) {}
  ~ServiceClient();
  ServiceClient(const ServiceClient&) = delete;
  ServiceClient& operator=(const ServiceClient&) = delete;

  const Timeouts& timeouts() const { return timeouts_; }

  // ---- finding the service ----
  // The service's hidden main window (title "VelmoraGamingDeviceQ63Hid"); null when
  // the service is not running.
  platform::WindowId FindService();
  bool ServiceRunning() { return static_cast<bool>(FindService()); }

  // ---- requests ----
  // Posts a message to the service's window.
  RequestStatus Post(uint32_t message, platform::WPARAM wParam, platform::LPARAM lParam);
  // Sends a message and waits for the service's answer at most `timeoutMs`.
  RequestStatus Send(uint32_t message, platform::WPARAM wParam, platform::LPARAM lParam,
                     uint32_t timeoutMs, platform::LRESULT* result = nullptr);

  // Reload the settings and apply them (1792; `kind` as the service knows it, 255 for
  // everything); returns once the service has done so.
  RequestStatus ApplySettings(bool showProfile, uint32_t kind);
  // Set the polling rate (1796) and the lighting (2050); return once done.
  RequestStatus SetPollingRate(uint32_t code);
  RequestStatus SetLighting(uint32_t value);
  // Close and reopen the driver (2304); returns once done.
  RequestStatus ReopenDevice();
  // Stop the macros that play (2054) and end every held or repeating one (1034 with
  // code 3 and flag 0x80); both posted.
  RequestStatus StopMacros();
  // Close the service (WM_CLOSE to its window; it shuts down and ends).
  RequestStatus Quit();
  // The mouse's DPI stage (1799), device state byte (1800) and information byte (1798).
  RequestStatus QueryDpiStage(uint32_t* stage);
  RequestStatus QueryDeviceState(uint32_t* state);
  RequestStatus QueryStatus(uint32_t* status);

  // Writes profile `index` into the mouse's memory (1793) and waits for the service's
  // progress notifications up to 100; `progress` sees each percentage on the calling
  // thread. Starts listening when the client does not yet. TimedOut when the next
  // step does not come within `timeouts().progressMs`.
  RequestStatus UploadProfile(uint32_t index, const std::function<void(uint32_t)>& progress = {});

  // ---- acting as the configuration program ----
  // Creates the client's window of class "VelmoraMainframeClassName" on a thread of its
  // own, which answers the probe and takes the notifications (through the oldest such
  // window when its own is not the oldest). With a handler, each
  // notification is handed to it on that thread; without one, they are kept (the most
  // recent 1024) for WaitNotification. False when the window could not be created.
  bool Listen(NotificationHandler handler = {});
  // Closes the window and ends its thread. Also done by the destructor.
  void StopListening();
  bool listening() const { return static_cast<bool>(listenerThread_); }
  // The next kept notification, waiting at most `timeoutMs`.
  std::optional<Notification> WaitNotification(uint32_t timeoutMs);
  // Forgets the kept notifications.
  void DiscardNotifications();

  static constexpr size_t kKeptNotifications = 1024;
  // How often a subscriber checks that the window it subscribed to is still the oldest.
  static constexpr uint32_t kRelayCheckMs = 1000;

 private:
  class ConfigWindow;
  struct ListenerStart;
  void Deliver(const Notification& notification);  // listener thread
  static uint32_t ListenerBody(const std::shared_ptr<ListenerStart>& start);
  // After a failed post or send: is the service gone, or just slow?
  RequestStatus Failure();

  platform::Desktop& desktop_;
  platform::Threads& threads_;
  platform::Clock& clock_;
  Timeouts timeouts_;

  std::unique_ptr<platform::CriticalSection> lock_;
  platform::SemaphoreHandle pending_;  // one count per kept notification
  std::deque<Notification> kept_;      // under lock_
  NotificationHandler handler_;

  platform::ThreadHandle listenerThread_;
  // Shared with the listener thread, which may outlive a start that took too long.
  std::shared_ptr<ListenerStart> listenerStart_;
  platform::WindowId windowId_;
};

}  // namespace q63::config
