// With a display (Xvfb): the keys of a macro reach the focused window through XTest,
// and the application in front (its window's _NET_WM_PID, its program from /proc)
// makes the profile linked to it current.
#if Q63_TEST_WITH_X11

#include <functional>

#include "backends/linux/shell_libraries.h"
#include "integration/input_settings.h"
#include "integration/integration_support.h"

// After everything else: Xlib's macros (None, Bool, Status, ...) would break it.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

namespace q63::linux_backend::testing {
namespace {

class DisplayTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    const std::string xvfb = FindProgram("Xvfb");
    ASSERT_FALSE(xvfb.empty()) << "these tests need Xvfb (scripts/setup-debian.sh installs it)";
    // Xvfb picks a free display and names it on its standard output once it is ready.
    server_ =
        std::make_unique<Program>(home_.path(),
                                  std::vector<std::string>{xvfb, "-displayfd", "1", "-nolisten",
                                                           "tcp", "-screen", "0", "640x480x24"},
                                  home_.path() + "/xvfb.err", true);
    auto number = server_->ReadLine();
    ASSERT_TRUE(number) << server_->Errors();
    name_ = ":" + *number;
    display_ = XOpenDisplay(name_.c_str());
    ASSERT_NE(display_, nullptr) << name_;
  }

  void TearDown() override {
    if (display_) XCloseDisplay(display_);
  }

  // A window over the whole screen, mapped, focused and named the active window, that
  // says it belongs to this process.
  ::Window MakeActiveWindow() {
    ::Window root = DefaultRootWindow(display_);
    ::Window window = XCreateSimpleWindow(display_, root, 0, 0, 640, 480, 0, 0, 0);
    XSelectInput(display_, window, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
    long pid = getpid();
    XChangeProperty(display_, window, XInternAtom(display_, "_NET_WM_PID", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(&pid), 1);
    XMapWindow(display_, window);
    EXPECT_TRUE(NextEvent([](const XEvent& e) { return e.type == MapNotify; }));
    XSetInputFocus(display_, window, RevertToParent, CurrentTime);
    long active = static_cast<long>(window);
    XChangeProperty(display_, root, XInternAtom(display_, "_NET_ACTIVE_WINDOW", False), XA_WINDOW,
                    32, PropModeReplace, reinterpret_cast<unsigned char*>(&active), 1);
    XSync(display_, False);
    return window;
  }

  // The next event that `wanted` accepts; nothing when none comes in time.
  std::optional<XEvent> NextEvent(const std::function<bool(const XEvent&)>& wanted) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (wanted(event)) return event;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      pollfd p{ConnectionNumber(display_), POLLIN, 0};
      poll(&p, 1, static_cast<int>(left.count()));
    }
  }

  // Whether the server's own auto-repeat of the key is on.
  bool ServerRepeats(unsigned keycode) {
    XKeyboardState state;
    XGetKeyboardControl(display_, &state);
    return (static_cast<unsigned char>(state.auto_repeats[keycode / 8]) & (1u << (keycode % 8))) !=
           0;
  }

  std::unique_ptr<Program> server_;
  std::string name_;
  Display* display_ = nullptr;
};

TEST_F(DisplayTest, MacroKeysReachTheFocusedWindowAndTheApplicationInFrontPicksItsProfile) {
  StoreSettings(u"q63_tests_integration");
  auto mouse = StartMouse();
  auto configProgram = StartConfigProgram();
  MakeActiveWindow();
  auto service = StartService("hid", {"DISPLAY=" + name_});
  ASSERT_TRUE(config_.WaitFor(shared::MSG_CFG_DEVICE_PRESENCE)) << service->Errors();

  // The back button's macro: "H" down and up, twice.
  ASSERT_TRUE(mouse->Say("click back"));
  const unsigned h = XKeysymToKeycode(display_, XK_h);
  std::vector<std::pair<int, unsigned>> keys;
  while (keys.size() < 4) {
    auto event =
        NextEvent([](const XEvent& e) { return e.type == KeyPress || e.type == KeyRelease; });
    ASSERT_TRUE(event) << service->Errors();
    keys.emplace_back(event->type, event->xkey.keycode);
  }
  EXPECT_EQ(keys, (std::vector<std::pair<int, unsigned>>{
                      {KeyPress, h}, {KeyRelease, h}, {KeyPress, h}, {KeyRelease, h}}));

  // Timer 1 finds this process in front; its program is linked to the second profile.
  ASSERT_TRUE(config_.WaitFor(shared::MSG_CFG_PROFILE_CHANGED)) << service->Errors();
  EXPECT_EQ(Got(shared::MSG_CFG_PROFILE_CHANGED)[0].first, 1u);

  ASSERT_TRUE(desktop_.PostMessage(ServiceWindow(), WM_CLOSE, 0, 0));
  EXPECT_EQ(service->Wait(), 0) << service->Errors();
}

TEST_F(DisplayTest, AGermanLayoutTypesTheSameCharactersAndAHeldKeyRepeatsAsTheServiceTimesIt) {
  Program setxkbmap(home_.path(), {FindProgram("setxkbmap"), "-display", name_, "de"},
                    home_.path() + "/setxkbmap.err", false);
  ASSERT_EQ(setxkbmap.Wait(), 0) << setxkbmap.Errors();
  StoreButtons(client_.platform());
  auto mouse = StartMouse();
  auto configProgram = StartConfigProgram();
  MakeActiveWindow();
  auto service = StartService("hid", {"DISPLAY=" + name_});
  ASSERT_TRUE(config_.WaitFor(shared::MSG_CFG_DEVICE_PRESENCE)) << service->Errors();
  EXPECT_TRUE(
      Contains(service->Errors(), "input: X11 XTest (uinput turned off; no Wayland compositor)"))
      << service->Errors();

  // Each key event as "press 52 y": the server's key code and what it types.
  auto nextKey = [&]() -> std::string {
    auto event =
        NextEvent([](const XEvent& e) { return e.type == KeyPress || e.type == KeyRelease; });
    if (!event) return "nothing";
    char text[8] = {};
    XKeyEvent key = event->xkey;
    XLookupString(&key, text, sizeof text - 1, nullptr, nullptr);
    return std::string(event->type == KeyPress ? "press " : "release ") +
           std::to_string(key.keycode) + (event->type == KeyPress ? " " + std::string(text) : "");
  };
  // The macro Y, Z, 2: on the German layout Y is the key a US keyboard marks Z (52),
  // as on Wayland; the digit keeps its row.
  ASSERT_TRUE(mouse->Say("click back"));
  std::vector<std::string> keys;
  for (int i = 0; i < 6; ++i) keys.push_back(nextKey());
  EXPECT_EQ(keys, (std::vector<std::string>{"press 52 y", "release 52", "press 29 z", "release 29",
                                            "press 11 2", "release 11"}))
      << service->Errors();

  // The key function held: the server's own repeat of that key is off meanwhile, and
  // the service's repeats arrive as a release and a press each.
  auto serverRepeats = [&](unsigned keycode) { return ServerRepeats(keycode); };
  const unsigned a = 38;
  ASSERT_TRUE(serverRepeats(a));
  ASSERT_TRUE(mouse->Say("press forward"));
  std::vector<std::string> held{nextKey()};
  EXPECT_FALSE(serverRepeats(a));
  while (held.size() < 5) held.push_back(nextKey());
  ASSERT_TRUE(mouse->Say("release forward"));
  while (held.size() < 40) {
    held.push_back(nextKey());
    if (held.back() == "nothing") break;
    if (held.back() == "release 38" && held.size() % 2 == 0) break;
  }
  ASSERT_GE(held.size(), 6u);
  EXPECT_EQ(held.front(), "press 38 a");
  EXPECT_EQ(held.back(), "release 38");
  for (size_t i = 1; i + 1 < held.size(); i += 2) {
    EXPECT_EQ(held[i], "release 38") << i;
    EXPECT_EQ(held[i + 1], "press 38 a") << i;
  }
  // Turned back on just after the release was sent.
  EXPECT_TRUE(Eventually([&] { return serverRepeats(a); }, 2s));

  ASSERT_TRUE(desktop_.PostMessage(ServiceWindow(), WM_CLOSE, 0, 0));
  EXPECT_EQ(service->Wait(), 0) << service->Errors();
}

TEST_F(DisplayTest, AKeyRepeatLeftOffByAKilledServiceIsTurnedBackOnAtTheNextStart) {
  StoreButtons(client_.platform());
  auto mouse = StartMouse();
  auto configProgram = StartConfigProgram();
  MakeActiveWindow();
  auto service = StartService("hid", {"DISPLAY=" + name_});
  ASSERT_TRUE(config_.WaitFor(shared::MSG_CFG_DEVICE_PRESENCE)) << service->Errors();
  const unsigned a = 38;
  ASSERT_TRUE(ServerRepeats(a));
  ASSERT_TRUE(mouse->Say("press forward"));
  ASSERT_TRUE(NextEvent([](const XEvent& e) { return e.type == KeyPress; })) << service->Errors();
  EXPECT_FALSE(ServerRepeats(a));
  // A second instance, which ends at once, leaves the running service's key alone.
  auto second = StartService("second", {"DISPLAY=" + name_});
  EXPECT_EQ(second->Wait(), 0) << second->Errors();
  EXPECT_FALSE(ServerRepeats(a)) << second->Errors();

  // The service dies holding the key: the server's repeat of it stays off.
  ASSERT_EQ(kill(service->pid(), SIGKILL), 0);
  ASSERT_TRUE(service->Wait());
  ASSERT_TRUE(mouse->Say("release forward"));
  EXPECT_FALSE(ServerRepeats(a));
  // The next start turns it back on, and says so.
  auto next = StartService("next", {"DISPLAY=" + name_});
  EXPECT_TRUE(Eventually([&] { return ServerRepeats(a); }, 10s)) << next->Errors();
  EXPECT_TRUE(Eventually([&] {
    return Contains(next->Errors(),
                    "input: the X server's auto-repeat of the key codes 38, left off by a service "
                    "that ended while holding them, is on again");
  })) << next->Errors();
  // The killed service's window stays in the table until the next start sweeps it out.
  ASSERT_TRUE(Eventually([&] { return desktop_.PostMessage(ServiceWindow(), WM_CLOSE, 0, 0); }))
      << next->Errors();
  EXPECT_EQ(next->Wait(), 0) << next->Errors();
}

TEST_F(DisplayTest, TheDisplayGoingAwayEndsTheServiceCleanly) {
  auto mouse = StartMouse();
  auto service = StartService("hid", {"DISPLAY=" + name_});
  ASSERT_TRUE(ServiceWindow()) << service->Errors();
  ASSERT_TRUE(Eventually([&] { return DevicePlug() == 1u; })) << service->Errors();
  // This process lets go of the display first: the server's end is the service's.
  XCloseDisplay(display_);
  display_ = nullptr;
  ASSERT_EQ(kill(server_->pid(), SIGKILL), 0);
  ASSERT_TRUE(server_->Wait());

  EXPECT_EQ(service->Wait(), 0) << service->Errors();
  EXPECT_TRUE(Contains(service->Errors(), "the X display went away")) << service->Errors();
  // Its shutdown ran: the mouse has its buttons back.
  const std::string after = Show(*mouse);
  EXPECT_NE(after.find("mode: on-board (1)"), std::string::npos) << after;
}

}  // namespace
}  // namespace q63::linux_backend::testing

#endif  // Q63_TEST_WITH_X11
