// What the integration tests share: programs started with pipes and bounded waits,
// and a fixture that plays the configuration program on the message bus of a fresh
// Q63_HOME, stores the user's settings, and starts q63-mouse and q63hid.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backends/linux/desktop.h"
#include "backends/linux/linux_platform.h"
#include "backends/linux/linux_test_support.h"
#include "backends/linux/tables.h"
#include "platform/bytes.h"
#include "platform/driver_protocol.h"
#include "settings/records.h"
#include "settings/registry_values.h"
#include "settings/settings_store.h"
#include "shared/service_messages.h"

extern char** environ;

namespace q63::linux_backend::testing {

using namespace q63::platform;
using namespace std::chrono_literals;

inline bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A program started with its standard input (and, for reading, its standard output)
// on pipes and its standard error in a file; ended (SIGTERM, then SIGKILL) if still
// running at the end. It gets no DISPLAY unless `extraEnvironment` names one.
class Program {
 public:
  Program(const std::string& home, std::vector<std::string> argv, const std::string& errorFile,
          bool pipes, const std::vector<std::string>& extraEnvironment = {})
      : errorFile_(errorFile) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      // Nothing may reach the desktop of whoever runs the tests: no display, no
      // compositor, no notification server on the session bus.
      if (std::strncmp(*e, "DISPLAY=", 8) != 0 && std::strncmp(*e, "Q63_HOME=", 9) != 0 &&
          std::strncmp(*e, "WAYLAND_DISPLAY=", 16) != 0 &&
          std::strncmp(*e, "Q63_UINPUT=", 11) != 0 &&
          std::strncmp(*e, "DBUS_SESSION_BUS_ADDRESS=", 25) != 0 &&
          std::strncmp(*e, "WAYLAND_DISPLAY=", 16) != 0 && std::strncmp(*e, "SWAYSOCK=", 9) != 0 &&
          std::strncmp(*e, "I3SOCK=", 7) != 0 &&
          std::strncmp(*e, "HYPRLAND_INSTANCE_SIGNATURE=", 28) != 0 &&
          std::strncmp(*e, "Q63_FOREGROUND=", 15) != 0 && !Overridden(*e, extraEnvironment)) {
        env.push_back(*e);
      }
    }
    env.push_back("Q63_HOME=" + home);
    // Nor may a service make virtual devices of the machine's own (uinput).
    if (!Overridden("Q63_UINPUT=", extraEnvironment)) env.push_back("Q63_UINPUT=off");
    for (const std::string& e : extraEnvironment) env.push_back(e);
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (pipes) {
      if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
      posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
      posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    } else {
      posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, errorFile.c_str(),
                                       O_WRONLY | O_CREAT | O_APPEND, 0600);
    }
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorFile.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (pipes) {
      close(in[0]);
      close(out[1]);
      input_ = in[1];
      output_ = out[0];
    }
  }
  // Whether `variable` (NAME=VALUE) is given anew in `extra`.
  static bool Overridden(const char* variable, const std::vector<std::string>& extra) {
    const char* equals = std::strchr(variable, '=');
    if (!equals) return false;
    const std::string name(variable, static_cast<size_t>(equals - variable + 1));
    for (const std::string& e : extra) {
      if (e.rfind(name, 0) == 0) return true;
    }
    return false;
  }

  ~Program() {
    if (input_ >= 0) close(input_);
    if (output_ >= 0) close(output_);
    if (running()) {
      kill(pid_, SIGTERM);
      if (!Wait(5s)) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
    }
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  bool running() const { return pid_ > 0 && !status_; }
  pid_t pid() const { return pid_; }

  bool Say(const std::string& line) {
    std::string text = line + "\n";
    return input_ >= 0 &&
           write(input_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }

  // The next line of standard output; nothing when none comes in time.
  std::optional<std::string> ReadLine(std::chrono::milliseconds limit = testing::kPatience) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (size_t cut = buffer_.find('\n'); cut != std::string::npos) {
        std::string line = buffer_.substr(0, cut);
        buffer_.erase(0, cut + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms || output_ < 0) return std::nullopt;
      pollfd p{output_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      ssize_t n = read(output_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  // The exit status once the program has ended; nothing when it has not in time.
  std::optional<int> Wait(std::chrono::milliseconds limit = testing::kPatience) {
    Eventually(
        [&] {
          int status = 0;
          if (pid_ > 0 && !status_ && waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
          return status_.has_value();
        },
        limit);
    if (!status_) return std::nullopt;
    return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : 128 + WTERMSIG(*status_);
  }

  std::string Errors() const { return ReadWholeFile(errorFile_); }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string buffer_;
  std::string errorFile_;
  std::optional<int> status_;
};

// The settings a user made: the back button (index 6) plays a macro twice, "H".
// With `application`, a second profile (the same buttons) is linked to it.
inline void StoreUserSettings(Platform& p, const std::u16string& application = u"") {
  settings::SettingsStore scratch(p.threads);
  settings::Settings defaults(p.registry, scratch, {});
  defaults.FillDefaultProfile();
  settings::ProfileRecord profile = scratch.liveProfile();
  settings::ButtonRecord& back = profile.button(6);
  back.setFunction(settings::Macro);
  back.setRepeatMode(settings::Count);
  back.setRepeatCount(2);
  back.setEndDelay(0);
  back.setStep(0, settings::MacroStep{'H', 0, 1});
  back.setStep(1, settings::MacroStep{'H', 0, 0});
  settings::ConfigurationRecord config;
  config.setProfileCount(application.empty() ? 1 : 2);
  config.setEntry(0, settings::ProfileEntry{u"Demo", u"1", u"", 0});
  if (!application.empty())
    config.setEntry(1, settings::ProfileEntry{u"Game", u"2", application, 0});
  std::vector<uint8_t> record(settings::ProfileRecord::kSize);
  profile.WriteTo(record);

  RegKey key;
  ASSERT_EQ(p.registry.CreateKey(std::u16string(settings::kSettingsKey),
                                 settings::kSettingsKeyAccess, &key, nullptr),
            ERROR_SUCCESS);
  ASSERT_TRUE(settings::SetBinary(p.registry, key, settings::kConfigValue, config.bytes()));
  ASSERT_TRUE(settings::SetDword(p.registry, key, settings::kCurrentProfileValue, 0));
  ASSERT_TRUE(settings::SetDword(p.registry, key, settings::kDpiStageValue, 2));
  ASSERT_TRUE(settings::SetBinary(p.registry, key, u"1", record));
  if (!application.empty()) {
    ASSERT_TRUE(settings::SetBinary(p.registry, key, u"2", record));
  }
  p.registry.CloseKey(key);
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(client_.ok()) << client_.error(); }

  void StoreSettings(const std::u16string& application = u"") {
    StoreUserSettings(client_.platform(), application);
  }

  std::optional<uint32_t> DevicePlug() {
    Registry& r = client_.platform().registry;
    RegKey key;
    if (r.OpenKey(std::u16string(settings::kSettingsKey), KEY_READ, &key) != ERROR_SUCCESS) {
      return std::nullopt;
    }
    std::array<uint8_t, 4> value{};
    uint32_t size = 4;
    long status = r.QueryValue(key, u"DevicePlug", nullptr, value, &size);
    r.CloseKey(key);
    if (status != ERROR_SUCCESS) return std::nullopt;
    return bytes::GetU32LE(value, 0);
  }

  std::unique_ptr<Program> StartMouse() {
    auto mouse =
        std::make_unique<Program>(home_.path(), std::vector<std::string>{Q63_MOUSE_PROGRAM},
                                  home_.path() + "/mouse.err", true);
    auto ready = mouse->ReadLine();
    EXPECT_TRUE(ready && ready->find("serving") != std::string::npos)
        << (ready ? *ready : "nothing") << mouse->Errors();
    return mouse;
  }

  // Without a DISPLAY in `environment` the service runs with --no-display unless
  // `arguments` are given, which then replace it.
  std::unique_ptr<Program> StartService(const std::string& name = "hid",
                                        const std::vector<std::string>& environment = {},
                                        const std::vector<std::string>& arguments = {}) {
    std::vector<std::string> argv{Q63_HID_PROGRAM, "--backend", "linux"};
    bool display = false;
    for (const std::string& e : environment) display = display || e.rfind("DISPLAY=", 0) == 0;
    if (!display && arguments.empty()) argv.push_back("--no-display");
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return std::make_unique<Program>(home_.path(), argv, home_.path() + "/" + name + ".err", false,
                                     environment);
  }

  // The mouse's decoded state, from "state of the mouse:" to "end of state".
 public:
  static std::string Show(Program& mouse) {
    EXPECT_TRUE(mouse.Say("show"));
    std::string state;
    while (auto line = mouse.ReadLine()) {
      state += *line + "\n";
      if (*line == "end of state") break;
    }
    return state;
  }

 protected:
  WindowId ServiceWindow() {
    const std::u16string title = shared::kMainWindowTitle;
    WindowId found;
    Eventually([&] { return static_cast<bool>(found = desktop_.FindWindow(nullptr, &title)); });
    return found;
  }

  // The configuration program's window: answers the probe with 8, records the rest.
  std::unique_ptr<WindowThread> StartConfigProgram() {
    return std::make_unique<WindowThread>(
        desktop_, shared::kConfigProgramClass, u"Q63 Configuration",
        Recording(config_, [](uint32_t message, WPARAM) -> LRESULT {
          return message == shared::MSG_CFG_PROBE ? shared::kProbeAnswer : 0;
        }));
  }

  std::vector<std::pair<WPARAM, LPARAM>> Got(uint32_t message) {
    std::vector<std::pair<WPARAM, LPARAM>> out;
    for (const auto& r : config_.Of(message)) out.emplace_back(r.wParam, r.lParam);
    return out;
  }

  TempHome home_;
  LinuxPlatform client_{TestOptions(home_.path())};
  Desktop& desktop_ = client_.platform().desktop;
  Recorder config_;
};

}  // namespace q63::linux_backend::testing
