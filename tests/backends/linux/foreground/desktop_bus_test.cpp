// KDE Plasma and GNOME on a private session bus: a stand-in for KWin's scripting
// interface loads our script and calls the service back (and a peer that is not KWin
// is refused); the real Shell extension runs under gjs with a made-up Shell around it
// and answers the service. The KWin script itself runs under gjs with a made-up
// workspace, as Plasma 6 and Plasma 5 name their signals.
#if Q63_TEST_WITH_SDBUS

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backends/linux/foreground/foreground.h"
#include "backends/linux/linux_test_support.h"

extern char** environ;

namespace q63::linux_backend::testing {
namespace {

std::string SourceFile(const std::string& relative) {
  std::ifstream in(std::string(Q63_SOURCE_DIR) + "/" + relative);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
}

// A started program with its standard output on a pipe; killed and waited for at the end.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    output_ = out[0];
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (output_ >= 0) close(output_);
  }
  // Output until a line break (or its end), within `ms`.
  std::string Line(int ms = 8000) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{output_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char c;
      if (read(output_, &c, 1) != 1 || c == '\n') break;
      line += c;
    }
    return line;
  }
  // Everything until the program ends, and its exit status.
  int Finish(std::string* all, int ms = 8000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{output_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char buffer[4096];
      const ssize_t n = read(output_, buffer, sizeof buffer);
      if (n <= 0) break;
      all->append(buffer, static_cast<size_t>(n));
    }
    int status = 0;
    if (pid_ <= 0) return -1;
    kill(pid_, SIGKILL);  // a no-op when it has ended
    waitpid(pid_, &status, 0);
    pid_ = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = 0;
  int output_ = -1;
};

// A session bus of our own for the test's process and the programs it starts.
class PrivateBus {
 public:
  PrivateBus() {
    daemon_ = std::make_unique<Child>(
        std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--print-address=1",
                                 "--address=unix:path=" + home_.path() + "/bus"});
    address_ = daemon_->Line();
    if (!address_.empty()) setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  }
  ~PrivateBus() { unsetenv("DBUS_SESSION_BUS_ADDRESS"); }
  bool ok() const { return !address_.empty(); }
  const std::string& folder() const { return home_.path(); }

 private:
  TempHome home_;
  std::unique_ptr<Child> daemon_;
  std::string address_;
};

// KWin as far as the service sees it: org.kde.KWin with /Scripting's loadScript and
// unloadScript and the loaded script's run. It can call the service back.
class FakeKwin {
 public:
  FakeKwin() {
    if (sd_bus_open_user(&bus_) < 0) return;
    sd_bus_add_object_vtable(bus_, nullptr, "/Scripting", "org.kde.kwin.Scripting", kScripting,
                             this);
    sd_bus_add_object_vtable(bus_, nullptr, "/Scripting/Script0", "org.kde.kwin.Script", kScript,
                             this);
    ok_ = sd_bus_request_name(bus_, "org.kde.KWin", 0) >= 0;
    thread_ = std::thread([this] { Run(); });
  }
  ~FakeKwin() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    sd_bus_flush_close_unref(bus_);
  }
  bool ok() const { return ok_; }
  std::string loaded() {
    std::lock_guard lock(mutex_);
    return loaded_;
  }
  bool ran() const { return ran_; }
  // Calls Activated(pid, appId, title) from KWin's connection.
  void Activate(std::string pid, std::string appId, std::string title) {
    std::lock_guard lock(mutex_);
    calls_.push_back({std::move(pid), std::move(appId), std::move(title)});
  }

 private:
  static int Load(sd_bus_message* m, void* data, sd_bus_error*) {
    auto* self = static_cast<FakeKwin*>(data);
    const char* file = nullptr;
    const char* plugin = nullptr;
    if (sd_bus_message_read(m, "ss", &file, &plugin) < 0) return -EINVAL;
    std::lock_guard lock(self->mutex_);
    self->loaded_ = file;
    return sd_bus_reply_method_return(m, "i", 0);
  }
  static int Unload(sd_bus_message* m, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(m, "b", 0);
  }
  static int RunScript(sd_bus_message* m, void* data, sd_bus_error*) {
    static_cast<FakeKwin*>(data)->ran_ = true;
    return sd_bus_reply_method_return(m, "");
  }
  static constexpr sd_bus_vtable kScripting[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("loadScript", "ss", "i", Load, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("unloadScript", "s", "b", Unload, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_VTABLE_END};
  static constexpr sd_bus_vtable kScript[] = {
      SD_BUS_VTABLE_START(0), SD_BUS_METHOD("run", "", "", RunScript, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_VTABLE_END};

  void Run() {
    while (!stop_) {
      std::vector<std::vector<std::string>> calls;
      {
        std::lock_guard lock(mutex_);
        calls.swap(calls_);
      }
      for (const auto& c : calls) {
        sd_bus_call_method_async(bus_, nullptr, kKwinCallbackBusName, "/q63hid/Foreground",
                                 kKwinCallbackBusName, "Activated", nullptr, nullptr, "sss",
                                 c[0].c_str(), c[1].c_str(), c[2].c_str());
      }
      while (sd_bus_process(bus_, nullptr) > 0) {
      }
      sd_bus_wait(bus_, 10 * 1000);
    }
  }

  sd_bus* bus_ = nullptr;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<bool> ran_{false};
  std::mutex mutex_;
  std::string loaded_;
  std::vector<std::vector<std::string>> calls_;
  std::thread thread_;
};

// Every wait on the private bus is bounded by a few seconds, far above a bus round
// trip: a broken check fails the test quickly instead of holding it.
constexpr auto kBusPatience = std::chrono::seconds(5);
constexpr uint64_t kCallTimeoutUs = 3 * 1000 * 1000;

TEST(KwinForeground, LoadsTheScriptAndTakesOnlyKwinsCalls) {
  PrivateBus bus;
  ASSERT_TRUE(bus.ok()) << "these tests need dbus-daemon";
  std::string reason;
  // Without KWin on the bus the source is not usable.
  EXPECT_FALSE(MakeKwinForeground("/some/script.js", &reason));
  EXPECT_NE(reason.find("org.kde.KWin is not on the session bus"), std::string::npos) << reason;

  FakeKwin kwin;
  ASSERT_TRUE(kwin.ok());
  auto source = MakeKwinForeground("/usr/share/q63hid/kwin/q63-foreground.js", &reason);
  ASSERT_TRUE(source) << reason;
  EXPECT_EQ(kwin.loaded(), "/usr/share/q63hid/kwin/q63-foreground.js");
  EXPECT_TRUE(kwin.ran());
  EXPECT_EQ(source->Name(), "KWin script");
  ForegroundProgram front;
  EXPECT_FALSE(source->Current(&front));

  kwin.Activate("4242", "org.kde.dolphin", "Home");
  ASSERT_TRUE(Eventually([&] { return source->Current(&front); }, kBusPatience));
  EXPECT_EQ(front.processId, 4242u);
  EXPECT_EQ(front.appId, "org.kde.dolphin");
  EXPECT_EQ(front.title, "Home");

  // Another program on the bus may not say what is in front. Its call gives up after a
  // few seconds, and its thread is joined on every way out of the test.
  sd_bus* other = nullptr;
  ASSERT_GE(sd_bus_open_user(&other), 0);
  ASSERT_GE(sd_bus_set_method_call_timeout(other, kCallTimeoutUs), 0);
  sd_bus_error error = SD_BUS_ERROR_NULL;
  std::atomic<bool> answered{false};
  int result = 0;
  {
    std::jthread caller([&] {
      result = sd_bus_call_method(other, kKwinCallbackBusName, "/q63hid/Foreground",
                                  kKwinCallbackBusName, "Activated", &error, nullptr, "sss", "1",
                                  "evil", "x");
      answered = true;
    });
    EXPECT_TRUE(Eventually(
        [&] {
          source->Current(&front);
          return answered.load();
        },
        kBusPatience));
  }
  EXPECT_LT(result, 0);
  EXPECT_STREQ(error.name, SD_BUS_ERROR_ACCESS_DENIED);
  sd_bus_error_free(&error);
  sd_bus_flush_close_unref(other);
  ASSERT_TRUE(source->Current(&front));
  EXPECT_EQ(front.processId, 4242u);

  // A bad process id is no process; the application id still names the program.
  kwin.Activate("12abc", "steam_app_400", "Portal");
  ASSERT_TRUE(Eventually([&] { return source->Current(&front) && front.appId == "steam_app_400"; },
                         kBusPatience));
  EXPECT_EQ(front.processId, 0u);
}

TEST(GnomeForeground, TheExtensionAnswersTheService) {
  PrivateBus bus;
  ASSERT_TRUE(bus.ok()) << "these tests need dbus-daemon";
  std::string reason;
  EXPECT_FALSE(MakeGnomeForeground(&reason));
  EXPECT_NE(reason.find(GnomeEnableCommand()), std::string::npos) << reason;

  // The extension as shipped, with the Shell's Extension class and `global` made up.
  std::string extension = SourceFile("resources/gnome-shell/q63-foreground@q63hid/extension.js");
  const std::string shellImport =
      "import {Extension} from 'resource:///org/gnome/shell/extensions/extension.js';";
  const size_t at = extension.find(shellImport);
  ASSERT_NE(at, std::string::npos);
  extension.replace(at, shellImport.size(),
                    "class Extension { constructor(metadata) { this.metadata = metadata; } }");
  WriteFile(bus.folder() + "/extension.js", extension);
  WriteFile(bus.folder() + "/shell.js", R"(
import GLib from 'gi://GLib';
const editor = {get_pid: () => 4321, get_sandboxed_app_id: () => 'org.example.Editor',
                get_gtk_application_id: () => null, get_wm_class: () => 'editor',
                get_title: () => 'notes.txt', skip_taskbar: false};
const xterm = {get_pid: () => 0, get_wm_class: () => 'XTerm', get_title: () => null,
               skip_taskbar: false};
const panel = {get_pid: () => 1, get_wm_class: () => 'panel', get_title: () => '',
               skip_taskbar: true};
globalThis.global = {display: {focus_window: editor},
                     get_window_actors: () => [editor, xterm, panel].map(w => ({meta_window: w}))};
const {default: Q63} = await import('./extension.js');
new Q63({uuid: 'q63-foreground@q63hid'}).enable();
print('enabled');
new GLib.MainLoop(null, false).run();
)");
  Child shell({"gjs", "-m", bus.folder() + "/shell.js"});
  ASSERT_TRUE(shell.started()) << "these tests need gjs";
  ASSERT_EQ(shell.Line(), "enabled");

  std::unique_ptr<ForegroundSource> source;
  ASSERT_TRUE(Eventually([&] { return static_cast<bool>(source = MakeGnomeForeground(&reason)); }))
      << reason;
  ForegroundProgram front;
  ASSERT_TRUE(source->Current(&front));
  EXPECT_EQ(front.processId, 4321u);
  EXPECT_EQ(front.appId, "org.example.Editor");
  EXPECT_EQ(front.title, "notes.txt");
  std::vector<ForegroundProgram> windows;
  ASSERT_TRUE(source->Windows(&windows));
  ASSERT_EQ(windows.size(), 2u);  // the panel stays out
  EXPECT_EQ(windows[1].appId, "XTerm");
  EXPECT_EQ(windows[1].processId, 0u);
}

TEST(KwinScript, ReportsEachActivationOnPlasma6AndPlasma5) {
  TempHome home;
  for (const char* signal : {"windowActivated", "clientActivated"}) {
    const std::string active =
        std::string(signal) == "windowActivated" ? "activeWindow" : "activeClient";
    WriteFile(home.path() + "/kwin.js", std::string(R"(
import GLib from 'gi://GLib';
const handlers = [];
globalThis.workspace = {)") + signal + R"(: {connect: h => handlers.push(h)},
  )" + active + R"(: {pid: 77, resourceClass: 'dolphin', caption: 'Home'}};
globalThis.callDBus = (...a) => print(JSON.stringify(a));
const [, bytes] = GLib.file_get_contents(')" +
                                            std::string(Q63_SOURCE_DIR) +
                                            R"(/resources/kwin/q63-foreground.js');
(0, eval)(new TextDecoder().decode(bytes));
handlers[0]({pid: 88, resourceClass: 'steam_app_400', caption: 'Portal'});
handlers[0](null);
)");
    Child gjs({"gjs", "-m", home.path() + "/kwin.js"});
    ASSERT_TRUE(gjs.started()) << "these tests need gjs";
    std::string output;
    EXPECT_EQ(gjs.Finish(&output), 0) << output;
    const std::string prefix =
        R"(["q63hid.Foreground","/q63hid/Foreground","q63hid.Foreground","Activated",)";
    EXPECT_EQ(output, prefix + R"("77","dolphin","Home"])" + "\n" + prefix +
                          R"("88","steam_app_400","Portal"])" + "\n" + prefix + R"("0","",""])" +
                          "\n")
        << signal;
  }
}

}  // namespace
}  // namespace q63::linux_backend::testing

#endif
