// q63ctl: the Q63 mouse from the command line. It reads and changes the settings the
// service keeps, and talks to the running service (q63hid) through its own window
// messages: apply settings, upload a profile into the mouse, watch what the service
// reports, stop macros, reopen the driver, quit.
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backends/linux/linux_platform.h"
#include "config/service_client.h"
#include "config/value_words.h"
#include "platform/text.h"
#include "settings/records.h"
#include "settings/registry_values.h"

namespace {

using namespace q63;
using config::RequestStatus;
using config::ServiceClient;

constexpr int kOk = 0;
constexpr int kFailure = 1;
constexpr int kUsage = 2;

// The backend and the client, made when a command first needs them.
class Session {
 public:
  bool Open() {
    if (backend_) return true;
    linux_backend::LinuxOptions options;
    options.useDisplay = false;
    backend_ = std::make_unique<linux_backend::LinuxPlatform>(options);
    if (!backend_->ok()) {
      std::fprintf(stderr, "q63ctl: %s\n", backend_->error().c_str());
      return false;
    }
    client_ = std::make_unique<ServiceClient>(backend_->platform());
    return true;
  }
  platform::Platform& platform() { return backend_->platform(); }
  linux_backend::LinuxPlatform& backend() { return *backend_; }
  ServiceClient& client() { return *client_; }

 private:
  std::unique_ptr<linux_backend::LinuxPlatform> backend_;
  std::unique_ptr<ServiceClient> client_;
};

int Report(RequestStatus status, const char* what) {
  if (status == RequestStatus::Ok) return kOk;
  std::fprintf(stderr, "q63ctl: %s: %.*s\n", what, static_cast<int>(config::StatusText(status).size()),
               config::StatusText(status).data());
  return kFailure;
}

// ---------------------------------------------------------------- status

struct StoredState {
  std::optional<settings::ConfigurationRecord> config;
  std::optional<uint32_t> current, pollingRate, devicePlug, dpiStage;
};

StoredState ReadStoredState(platform::Registry& registry) {
  StoredState state;
  platform::RegKey key;
  if (!settings::OpenSettingsKey(registry, &key)) return state;
  settings::ConfigurationRecord record;
  if (settings::QueryRecordValue(registry, key, settings::kConfigValue, record.bytes())) {
    state.config = record;
  }
  auto dword = [&](std::u16string_view name) -> std::optional<uint32_t> {
    std::array<uint8_t, 4> value{};
    uint32_t size = 4, type = 0;
    if (registry.QueryValue(key, std::u16string(name), &type, value, &size) !=
            platform::ERROR_SUCCESS ||
        size != 4) {
      return std::nullopt;
    }
    return static_cast<uint32_t>(value[0] | value[1] << 8 | value[2] << 16 | value[3] << 24);
  };
  state.current = dword(settings::kCurrentProfileValue);
  state.pollingRate = dword(settings::kPollingRateValue);
  state.devicePlug = dword(settings::kDevicePlugValue);
  state.dpiStage = dword(settings::kDpiStageValue);
  registry.CloseKey(key);
  return state;
}

int Status(Session& s) {
  if (!s.Open()) return kFailure;
  const bool running = s.client().ServiceRunning();
  StoredState stored = ReadStoredState(s.platform().registry);
  std::printf("service:       %s\n", running ? "running" : "not running (start it with: systemctl --user start q63hid)");
  if (stored.devicePlug) {
    std::printf("mouse:         %s\n", *stored.devicePlug ? "present" : "not present");
  } else {
    std::printf("mouse:         unknown (the service has not seen it yet)\n");
  }
  if (stored.config) {
    const settings::ConfigurationRecord& c = *stored.config;
    uint32_t index = stored.current.value_or(0);
    if (index < c.UsedProfileCount()) {
      std::printf("profile:       %u \"%s\"\n", index + 1, text::ToUtf8(c.entryName(index)).c_str());
    } else {
      std::printf("profile:       none\n");
    }
    std::printf("mode:          %s\n", c.onboardMode() ? "on-board" : "host");
  } else {
    std::printf("profile:       no settings stored yet\n");
  }
  uint32_t stage = 0;
  if (running && s.client().QueryDpiStage(&stage) == RequestStatus::Ok) {
    std::printf("DPI stage:     %u\n", stage);
  } else if (stored.dpiStage) {
    std::printf("DPI stage:     %u (stored)\n", *stored.dpiStage);
  }
  if (stored.pollingRate) std::printf("polling rate:  %u\n", *stored.pollingRate);
  return kOk;
}

// ---------------------------------------------------------------- requests

// A progress bar on a terminal, plain lines otherwise.
class Progress {
 public:
  explicit Progress(std::string label) : label_(std::move(label)), terminal_(isatty(STDOUT_FILENO)) {}
  void Show(uint32_t percent) {
    if (percent > 100) percent = 100;
    if (!terminal_) {
      std::printf("%s %u%%\n", label_.c_str(), percent);
      std::fflush(stdout);
      return;
    }
    constexpr int kWidth = 30;
    const int filled = static_cast<int>(percent) * kWidth / 100;
    std::printf("\r%s [%.*s%.*s] %3u%%", label_.c_str(), filled,
                "##############################", kWidth - filled,
                "                              ", percent);
    if (percent == 100) std::printf("\n");
    std::fflush(stdout);
  }
  void End() {
    if (terminal_) std::printf("\n");
  }

 private:
  std::string label_;
  bool terminal_;
};

// The table index of a profile given by its number (1 = the first) or its name.
std::optional<uint32_t> FindProfile(platform::Registry& registry, const std::string& which,
                                    std::string* error) {
  StoredState stored = ReadStoredState(registry);
  if (!stored.config) {
    *error = "no settings are stored yet (start the service once: it writes the defaults)";
    return std::nullopt;
  }
  std::optional<size_t> index = config::FindProfile(*stored.config, which, error);
  if (!index) return std::nullopt;
  return static_cast<uint32_t>(*index);
}

int Upload(Session& s, const std::string& which) {
  if (!s.Open()) return kFailure;
  if (!s.client().ServiceRunning()) return Report(RequestStatus::NotRunning, "upload");
  std::string error;
  std::optional<uint32_t> index = FindProfile(s.platform().registry, which, &error);
  if (!index) {
    std::fprintf(stderr, "q63ctl: upload: %s\n", error.c_str());
    return kFailure;
  }
  Progress bar("uploading");
  uint32_t last = 0;
  RequestStatus status = s.client().UploadProfile(*index, [&](uint32_t percent) {
    last = percent;
    bar.Show(percent);
  });
  if (status != RequestStatus::Ok && last > 0 && last < 100) bar.End();
  return Report(status, "upload");
}

// ---------------------------------------------------------------- watch

volatile sig_atomic_t stopWatching = 0;

int Watch(Session& s, int count, double seconds) {
  if (!s.Open()) return kFailure;
  if (!s.client().ServiceRunning()) return Report(RequestStatus::NotRunning, "watch");
  if (!s.client().Listen()) return Report(RequestStatus::NoListener, "watch");
  struct sigaction action {};
  action.sa_handler = [](int) { stopWatching = 1; };
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  std::printf("watching the service (Ctrl-C ends)\n");
  std::fflush(stdout);
  platform::Clock& clock = s.platform().clock;
  const uint64_t end = seconds > 0 ? clock.NowMs() + static_cast<uint64_t>(seconds * 1000) : 0;
  int seen = 0;
  while (!stopWatching && (count <= 0 || seen < count)) {
    if (end && clock.NowMs() >= end) break;
    std::optional<config::Notification> n = s.client().WaitNotification(200);
    if (!n) {
      if (!s.client().ServiceRunning()) {
        std::printf("the service has ended\n");
        return kOk;
      }
      continue;
    }
    std::printf("%s\n", config::DescribeNotification(*n).c_str());
    std::fflush(stdout);
    ++seen;
  }
  return kOk;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "q63ctl: the Q63 mouse's settings and its service (q63hid) from the command line.\n"
      "Exit status: 0 done, 1 failure, 2 bad usage."};
  app.require_subcommand(1);
  Session session;
  int result = kOk;

  CLI::App* status = app.add_subcommand(
      "status", "Whether the service runs, the mouse is present, the active profile, DPI stage, "
                "mode and polling rate");
  status->callback([&] { result = Status(session); });

  CLI::App* apply = app.add_subcommand(
      "apply", "Has the service reload the stored settings and send them to the mouse");
  apply->callback([&] {
    if (!session.Open()) {
      result = kFailure;
      return;
    }
    result = Report(session.client().ApplySettings(true, 255), "apply");
    if (result == kOk) std::printf("applied\n");
  });

  std::string uploadWhich;
  CLI::App* upload = app.add_subcommand(
      "upload", "Writes a profile into the mouse's own memory, with a progress bar");
  upload->add_option("PROFILE", uploadWhich, "the profile's name or number (1 = the first)")
      ->required();
  upload->callback([&] { result = Upload(session, uploadWhich); });

  int watchCount = 0;
  double watchSeconds = 0;
  CLI::App* watch = app.add_subcommand(
      "watch", "Acts as the configuration program and prints what the service reports: button "
               "events, playback started and ended, DPI stage, profile switches, presence");
  watch->add_option("--count", watchCount, "end after this many lines")->check(CLI::PositiveNumber);
  watch->add_option("--seconds", watchSeconds, "end after this many seconds")
      ->check(CLI::PositiveNumber);
  watch->callback([&] { result = Watch(session, watchCount, watchSeconds); });

  CLI::App* stopMacros =
      app.add_subcommand("stop-macros", "Stops every macro the service plays or repeats");
  stopMacros->callback([&] {
    result = session.Open() ? Report(session.client().StopMacros(), "stop-macros") : kFailure;
  });

  CLI::App* reopen =
      app.add_subcommand("reopen", "Has the service close and reopen the mouse's driver");
  reopen->callback([&] {
    result = session.Open() ? Report(session.client().ReopenDevice(), "reopen") : kFailure;
  });

  CLI::App* quit = app.add_subcommand("quit", "Closes the service");
  quit->callback([&] {
    result = session.Open() ? Report(session.client().Quit(), "quit") : kFailure;
  });

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return kUsage;
  }
  return result;
}
