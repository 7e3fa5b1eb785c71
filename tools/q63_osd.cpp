// q63-osd: the on-screen display on Linux. The service starts it when it has a text to
// show (the DPI after a DPI button, the profile's name after a switch) and finds it by
// its window titled "VelmoraOSDMain" on the message bus; each text arrives as a
// WM_COPYDATA request. The text is shown as a desktop notification that replaces the
// previous one, or, with no notification server, written as one line to standard error
// (the journal when the service runs under systemd). WM_CLOSE, sent by the service when
// it shuts down, or SIGINT/SIGTERM end it.
#include <libnotify/notify.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "actions/dpi_switching.h"
#include "backends/linux/linux_platform.h"
#include "platform/bytes.h"
#include "platform/text.h"
#include "platform/window.h"
#include "shared/messages.h"

namespace {

using namespace q63::platform;
namespace shared = q63::shared;
using q63::actions::OsdRequest;

constexpr int kOk = 0;
constexpr int kFailure = 1;
constexpr int kUsage = 2;

constexpr const char* kUsageText =
    "Usage: q63-osd [--log-only]\n"
    "\n"
    "The Q63 mouse's on-screen display. The service (q63hid) starts it by itself when it\n"
    "has something to show: the new DPI after a DPI button, the profile's name after a\n"
    "profile switch. Each text is shown as a desktop notification, replacing the one\n"
    "before; without a notification server it is written to standard error instead.\n"
    "It ends when the service closes it or is no longer running, or on SIGINT/SIGTERM.\n"
    "Only one runs at a time.\n"
    "\n"
    "Options:\n"
    "  --log-only   never use the notification server; write each text to standard\n"
    "               error as \"q63-osd: TEXT\"\n"
    "  --help       print this help and exit\n"
    "\n"
    "Exit status: 0 when closed (or when a display already runs), 1 when the message\n"
    "bus cannot be reached, 2 bad usage.\n";

// The text of a request: UTF-16 from offset 0, up to its zero within 256 units; a
// request of another size carries nothing.
std::string RequestText(const CopyDataStruct& data) {
  if (data.cbData != OsdRequest::kSize || data.lpData == nullptr) return {};
  std::span<const uint8_t> request(static_cast<const uint8_t*>(data.lpData), data.cbData);
  std::u16string text;
  for (size_t i = 0; i < OsdRequest::kTextUnits; ++i) {
    char16_t unit = static_cast<char16_t>(
        q63::bytes::GetU16LE(request, OsdRequest::kText + 2 * i));
    if (unit == 0) break;
    text.push_back(unit);
  }
  std::string utf8 = q63::text::ToUtf8(text);
  // The service pads its texts with spaces (" 1600 DPI", " Game "); a notification
  // shows them trimmed.
  size_t first = utf8.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  size_t last = utf8.find_last_not_of(' ');
  return utf8.substr(first, last - first + 1);
}

uint32_t RequestDuration(const CopyDataStruct& data) {
  if (data.cbData != OsdRequest::kSize || data.lpData == nullptr) return 0;
  std::span<const uint8_t> request(static_cast<const uint8_t*>(data.lpData), data.cbData);
  return q63::bytes::GetU32LE(request, OsdRequest::kDurationMs);
}

// Shows texts as one desktop notification that each new text replaces.
class Notifier {
 public:
  explicit Notifier(bool logOnly) {
    if (logOnly) return;
    if (!notify_init("q63-osd")) return;
    initialised_ = true;
    // Without a server, every show would fail; find out once.
    char *name = nullptr, *vendor = nullptr, *version = nullptr, *specVersion = nullptr;
    if (notify_get_server_info(&name, &vendor, &version, &specVersion)) {
      g_free(name);
      g_free(vendor);
      g_free(version);
      g_free(specVersion);
      notification_ = notify_notification_new("Q63", nullptr, "input-mouse");
    } else {
      std::fputs("q63-osd: no notification server; texts go to standard error\n", stderr);
    }
  }
  ~Notifier() {
    if (notification_) {
      notify_notification_close(notification_, nullptr);
      g_object_unref(notification_);
    }
    if (initialised_) notify_uninit();
  }
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  void Show(const std::string& text, uint32_t durationMs) {
    if (text.empty()) return;
    if (notification_) {
      notify_notification_update(notification_, "Q63", text.c_str(), "input-mouse");
      notify_notification_set_timeout(notification_, durationMs ? static_cast<int>(durationMs)
                                                                : NOTIFY_EXPIRES_DEFAULT);
      // Replace, don't stack: the same notification is updated in place.
      notify_notification_set_hint(notification_, "x-canonical-private-synchronous",
                                   g_variant_new_string("q63-osd"));
      GError* error = nullptr;
      if (notify_notification_show(notification_, &error)) return;
      std::fprintf(stderr, "q63-osd: notification failed (%s)\n",
                   error ? error->message : "unknown error");
      if (error) g_error_free(error);
    }
    std::fprintf(stderr, "q63-osd: %s\n", text.c_str());
    std::fflush(stderr);
  }

 private:
  bool initialised_ = false;
  NotifyNotification* notification_ = nullptr;
};

class OsdWindow final : public Window {
 public:
  OsdWindow(Desktop& desktop, Notifier& notifier) : Window(desktop), notifier_(notifier) {}

  LRESULT WindowProc(uint32_t message, WPARAM wParam, LPARAM lParam) override {
    if (message == WM_COPYDATA && lParam != 0) {
      const auto& data = *reinterpret_cast<const CopyDataStruct*>(lParam);
      notifier_.Show(RequestText(data), RequestDuration(data));
      return 1;
    }
    if (message == WM_TIMER && wParam == kServiceCheckTimer) {
      // The service closes the display when it ends; one that ended without doing so
      // (killed, crashed) leaves nobody to, so the display looks for itself.
      const std::u16string service = shared::kMainWindowTitle;
      if (!desktop().FindWindow(nullptr, &service)) DestroyWindow();
      return 0;
    }
    if (message == WM_DESTROY) desktop().PostQuitMessage(0);
    return Default(message, wParam, lParam);
  }

  static constexpr uint64_t kServiceCheckTimer = 1;
  static constexpr uint32_t kServiceCheckMs = 5000;

 private:
  Notifier& notifier_;
};

}  // namespace

int main(int argc, char** argv) try {
  bool logOnly = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsageText, stdout);
      return kOk;
    }
    if (std::strcmp(argv[i], "--log-only") == 0) {
      logOnly = true;
      continue;
    }
    std::fprintf(stderr, "q63-osd: unknown option '%s'\n\n%s", argv[i], kUsageText);
    return kUsage;
  }

  q63::linux_backend::LinuxOptions options;
  options.useDisplay = false;  // it synthesises nothing and watches no window
  q63::linux_backend::LinuxPlatform backend(options);
  if (!backend.ok()) {
    std::fprintf(stderr, "q63-osd: %s\n", backend.error().c_str());
    return kFailure;
  }
  Desktop& desktop = backend.platform().desktop;
  const std::u16string title = shared::kOsdWindowTitle;
  if (desktop.FindWindow(nullptr, &title)) return kOk;  // one display is enough

  backend.CloseWindowOnSignals(title);
  Notifier notifier(logOnly);
  OsdWindow window(desktop, notifier);
  if (!window.CreateEx(u"Q63OnScreenDisplay", title)) {
    std::fputs("q63-osd: cannot open its window on the message bus\n", stderr);
    return kFailure;
  }
  desktop.SetTimer(window.GetSafeHwnd(), OsdWindow::kServiceCheckTimer, OsdWindow::kServiceCheckMs);
  Message message;
  while (desktop.GetMessage(&message) > 0) desktop.DispatchMessage(message);
  return kOk;
}
catch (const std::exception& e) {
  // Nothing may end the program unexplained.
  std::fprintf(stderr, "q63-osd: %s\n", e.what());
  return 1;
}
