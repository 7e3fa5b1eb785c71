// Wayland sessions: headless sway with a client in focus, and the service typing into
// it with no X server at all.
#include <linux/input-event-codes.h>

#include "backends/linux/input/wayland_virtual.h"
#include "backends/linux/status_file.h"
#include "integration/input_settings.h"
#include "integration/sway_session.h"

namespace q63::linux_backend::testing {
namespace {

// The next line of `client` that contains `part`; nothing when none comes in time.
std::optional<std::string> LineWith(Program& client, const std::string& part,
                                    std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return std::nullopt;
    auto line = client.ReadLine(left);
    if (!line) return std::nullopt;
    if (Contains(*line, part)) return line;
  }
}

TEST(SwaySessionTest, AClientOfTheHeadlessSessionIsMappedAndActivated) {
  SwaySession sway;
  ASSERT_TRUE(sway.ok()) << sway.error();
  Program& wev = sway.StartClient({FindProgram("wev")}, "wev");
  EXPECT_TRUE(LineWith(wev, "activated")) << sway.ClientErrors("wev") << sway.Log();
  EXPECT_EQ(sway.Command({"-t", "get_version"}), 0);
}

}  // namespace
}  // namespace q63::linux_backend::testing

namespace q63::linux_backend::testing {
namespace {

// What wev reports of one of its keyboards and its pointer, one line an event:
// "key 29 pressed 'y'", "key 29 released", "button 273 pressed", "axis 0 discrete 1".
class WevEvents {
 public:
  explicit WevEvents(Program& wev) : wev_(wev) {}

  // The next `count` events; fewer when they do not come in time.
  std::vector<std::string> Next(size_t count, std::chrono::milliseconds limit = 5s) {
    std::vector<std::string> events;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (events.size() < count) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) break;
      auto line = wev_.ReadLine(left);
      if (!line) break;
      if (auto event = Parse(*line)) events.push_back(*event);
    }
    return events;
  }

 private:
  static std::string Field(const std::string& line, const std::string& name) {
    size_t at = line.rfind(name + ": ");
    if (at == std::string::npos) return {};
    at += name.size() + 2;
    return line.substr(at, line.find_first_of(";, ", at) - at);
  }

  std::optional<std::string> Parse(const std::string& line) {
    // wev may hold more than one keyboard of the seat: the first one speaks for all.
    if (Contains(line, "wl_keyboard] key:")) {
      const std::string id = line.substr(0, line.find(':'));
      if (keyboard_.empty()) keyboard_ = id;
      pendingKey_.clear();
      if (id != keyboard_) return std::nullopt;
      pendingKey_ =
          "key " + Field(line, "key") + (Contains(line, "(pressed)") ? " pressed" : " released");
      if (!Contains(line, "(pressed)")) {
        std::string event = pendingKey_;
        pendingKey_.clear();
        return event;
      }
      return std::nullopt;
    }
    if (Contains(line, "sym:") && !pendingKey_.empty()) {
      const size_t quote = line.find("utf8: '");
      std::string text = quote == std::string::npos ? "" : line.substr(quote + 7);
      text = text.substr(0, text.rfind('\''));
      std::string event = pendingKey_ + " '" + text + "'";
      pendingKey_.clear();
      return event;
    }
    if (Contains(line, "wl_pointer] button:")) {
      return "button " + Field(line, "button") +
             (Contains(line, "(pressed)") ? " pressed" : " released");
    }
    if (Contains(line, "wl_pointer] axis: time")) {
      return "axis " + Field(line, "axis") + " value " + Field(line, "value");
    }
    return std::nullopt;
  }

  Program& wev_;
  std::string keyboard_;
  std::string pendingKey_;
};

class WaylandServiceTest : public ServiceTest {
 protected:
  void Start(const std::vector<std::string>& config = {}, bool newSession = true) {
    if (newSession) sway_ = std::make_unique<SwaySession>(config);
    ASSERT_TRUE(sway_->ok()) << sway_->error();
    wev_ = &sway_->StartClient({FindProgram("wev")}, "wev");
    ASSERT_TRUE(LineWith(*wev_, "activated")) << sway_->ClientErrors("wev");
    StoreButtons(client_.platform());
    mouse_ = StartMouse();
    configProgram_ = StartConfigProgram();
    // No DISPLAY: the compositor's socket only.
    service_ = StartService("hid", {"WAYLAND_DISPLAY=" + sway_->WaylandDisplay()},
                            {"--display-wait", "0"});
    ASSERT_TRUE(config_.WaitFor(shared::MSG_CFG_DEVICE_PRESENCE)) << service_->Errors();
  }

  void Say(const std::string& command) {
    ASSERT_TRUE(mouse_->Say(command));
    ASSERT_TRUE(mouse_->ReadLine()) << mouse_->Errors();
  }

  std::unique_ptr<SwaySession> sway_;
  Program* wev_ = nullptr;
  std::unique_ptr<Program> mouse_;
  std::unique_ptr<WindowThread> configProgram_;
  std::unique_ptr<Program> service_;
};

// A held key as the service times it: one press, then a release and a press for each
// of its repeats, then one release; nothing else of that key.
void ExpectRepeatShape(const std::vector<std::string>& events, const std::string& press,
                       const std::string& release, size_t atLeastRepeats) {
  ASSERT_GE(events.size(), 2 + 2 * atLeastRepeats);
  EXPECT_EQ(events.front(), press);
  EXPECT_EQ(events.back(), release);
  for (size_t i = 1; i + 1 < events.size(); i += 2) {
    EXPECT_EQ(events[i], release) << i;
    EXPECT_EQ(events[i + 1], press) << i;
  }
  EXPECT_EQ(events.size() % 2, 0u);
}

TEST_F(WaylandServiceTest, KeysAMacroAButtonAndTheWheelReachTheFocusedClientWithoutX) {
  Start();
  EXPECT_TRUE(
      Contains(service_->Errors(), "input: Wayland virtual keyboard (sway) (uinput turned off)"))
      << service_->Errors();
  WevEvents events(*wev_);
  // The macro: Y, Z and 2 (wev names the keymap's key codes, the kernel's + 8).
  Say("click back");
  EXPECT_EQ(events.Next(6),
            (std::vector<std::string>{"key 29 pressed 'y'", "key 29 released", "key 52 pressed 'z'",
                                      "key 52 released", "key 11 pressed '2'", "key 11 released"}))
      << service_->Errors();
  // Middle is the right button.
  Say("click middle");
  EXPECT_EQ(events.Next(2),
            (std::vector<std::string>{"button 273 pressed", "button 273 released"}));
  // DPI up turns the wheel a notch down (towards the user), DPI down a notch up.
  Say("click dpi-up");
  EXPECT_EQ(events.Next(1), (std::vector<std::string>{"axis 0 value 15.000000"}));
  Say("click dpi-down");
  EXPECT_EQ(events.Next(1), (std::vector<std::string>{"axis 0 value -15.000000"}));
  // Held, the key function repeats as the service times it.
  Say("press forward");
  std::vector<std::string> held = events.Next(5);
  Say("release forward");
  for (std::vector<std::string> more; !(more = events.Next(1, 1s)).empty();) {
    held.push_back(more[0]);
    if (more[0] == "key 38 released" && held.size() % 2 == 0) break;
  }
  ExpectRepeatShape(held, "key 38 pressed 'a'", "key 38 released", 2);
}

TEST_F(WaylandServiceTest, AGermanLayoutTypesTheSameCharacters) {
  // The user's keyboard, German as sway's configuration says: it stands in the seat
  // before the service starts and types a Shift.
  ::setenv("XKB_DEFAULT_LAYOUT", "de", 1);
  sway_ =
      std::make_unique<SwaySession>(std::vector<std::string>{"input type:keyboard xkb_layout de"});
  ASSERT_TRUE(sway_->ok()) << sway_->error();
  std::string reason;
  auto keyboard = WaylandVirtualOutput::Create(sway_->WaylandDisplay(), &reason);
  ::unsetenv("XKB_DEFAULT_LAYOUT");
  ASSERT_TRUE(keyboard) << reason;
  keyboard->Key(KEY_LEFTSHIFT, true);
  keyboard->Key(KEY_LEFTSHIFT, false);
  Start({}, /*newSession=*/false);
  WevEvents events(*wev_);
  Say("click back");
  // Y is the key a US keyboard marks Z, and the other way round; the digit keeps its row.
  EXPECT_EQ(events.Next(6),
            (std::vector<std::string>{"key 52 pressed 'y'", "key 52 released", "key 29 pressed 'z'",
                                      "key 29 released", "key 11 pressed '2'", "key 11 released"}))
      << service_->Errors();
}

TEST_F(WaylandServiceTest, AKilledCompositorIsSaidAndTakenAgainWhenItComesBack) {
  Start();
  auto input = [&] {
    auto topics = StatusFile::Read(home_.path() + "/run/status");
    return topics.count("input") ? topics["input"] : std::string();
  };
  const std::string path = "Wayland virtual keyboard (sway) (uinput turned off)";
  EXPECT_EQ(input(), path);
  WevEvents events(*wev_);
  Say("click middle");
  EXPECT_EQ(events.Next(2),
            (std::vector<std::string>{"button 273 pressed", "button 273 released"}));
  // The compositor dies while the service sends nothing: its connection tells.
  sway_->Kill();
  wev_ = nullptr;
  EXPECT_TRUE(Eventually(
      [&] {
        return Contains(service_->Errors(),
                        "input: Wayland virtual keyboard (sway) lost: the Wayland compositor sway "
                        "closed the connection; what it held went with it");
      },
      10s))
      << service_->Errors();
  EXPECT_TRUE(Eventually(
      [&] { return input().rfind("none (Wayland virtual keyboard (sway) lost: ", 0) == 0; }, 10s))
      << input();

  // sway comes back on the same socket: the service takes it again by itself.
  ASSERT_TRUE(sway_->Restart()) << sway_->error();
  wev_ = &sway_->StartClient({FindProgram("wev")}, "wev");
  ASSERT_TRUE(LineWith(*wev_, "activated")) << sway_->ClientErrors("wev");
  EXPECT_TRUE(Eventually([&] { return input() == path; }, 20s)) << input() << service_->Errors();
  WevEvents after(*wev_);
  Say("click back");
  EXPECT_EQ(after.Next(6),
            (std::vector<std::string>{"key 29 pressed 'y'", "key 29 released", "key 52 pressed 'z'",
                                      "key 52 released", "key 11 pressed '2'", "key 11 released"}))
      << service_->Errors();
  // The loss was told once.
  const std::string log = service_->Errors();
  EXPECT_EQ(log.find("went with it"), log.rfind("went with it")) << log;
}

}  // namespace
}  // namespace q63::linux_backend::testing
