// The X11 source under Xvfb: the process of a window comes from the X server (XRes),
// whatever _NET_WM_PID says and when it says nothing; a change of _NET_ACTIVE_WINDOW is
// followed on the reactor's thread; without the property the input focus counts.
#if Q63_TEST_WITH_X11

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "backends/linux/foreground/foreground.h"
#include "backends/linux/foreground/processes.h"
#include "backends/linux/linux_test_support.h"
#include "backends/linux/reactor.h"
#include "foreground/foreground_test_support.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace q63::linux_backend::testing {
namespace {

class X11ForegroundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start()) << server_.errors();
    display_ = XOpenDisplay(server_.name().c_str());
    ASSERT_NE(display_, nullptr);
  }
  void TearDown() override {
    if (display_) XCloseDisplay(display_);
  }

  // A mapped window named `title` of class `cls`; `pid` written as _NET_WM_PID when
  // nonzero.
  ::Window MakeWindow(long pid, const char* title, const char* cls) {
    ::Window w = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 50, 50, 0, 0, 0);
    if (pid != 0) {
      XChangeProperty(display_, w, XInternAtom(display_, "_NET_WM_PID", False), XA_CARDINAL, 32,
                      PropModeReplace, reinterpret_cast<unsigned char*>(&pid), 1);
    }
    XStoreName(display_, w, title);
    XClassHint hint{const_cast<char*>("instance"), const_cast<char*>(cls)};
    XSetClassHint(display_, w, &hint);
    XMapWindow(display_, w);
    XSync(display_, False);
    return w;
  }

  void SetActive(::Window w) {
    long value = static_cast<long>(w);
    XChangeProperty(display_, DefaultRootWindow(display_),
                    XInternAtom(display_, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(&value), 1);
    XSync(display_, False);
  }

  XvfbServer server_;
  Display* display_ = nullptr;
};

TEST_F(X11ForegroundTest, TheServerNamesTheProcessWhateverTheWindowSays) {
  Reactor reactor;
  ASSERT_TRUE(reactor.Start());
  std::string reason;
  auto source = MakeX11Foreground(server_.name(), &reactor, &reason);
  ASSERT_TRUE(source) << reason;
  EXPECT_EQ(source->Name(), "X11 (XRes)");
  const uint32_t self = static_cast<uint32_t>(getpid());

  // A sandboxed program writes the process id it has inside its sandbox.
  const ::Window lying = MakeWindow(2, "sandboxed", "org.example.Sandboxed");
  const ::Window silent = MakeWindow(0, "xlogo", "XLogo");
  ForegroundProgram front;
  // No _NET_ACTIVE_WINDOW and the focus on the root: nothing in front.
  EXPECT_FALSE(source->Current(&front));

  SetActive(lying);
  ASSERT_TRUE(Eventually([&] { return source->Current(&front) && front.window == lying; }));
  EXPECT_EQ(front.processId, self);
  EXPECT_EQ(front.appId, "org.example.Sandboxed");
  EXPECT_EQ(source->ProcessOf(static_cast<uint32_t>(silent)), self);

  // The change is seen through the root window's property notice.
  SetActive(silent);
  ASSERT_TRUE(Eventually([&] { return source->Current(&front) && front.window == silent; }));
  EXPECT_EQ(front.processId, self);

  // Both windows are listed with their names.
  std::vector<ForegroundProgram> windows;
  ASSERT_TRUE(source->Windows(&windows));
  ASSERT_EQ(windows.size(), 2u);
  for (const ForegroundProgram& w : windows) EXPECT_EQ(w.processId, self) << w.title;

  // The application watch's path: the window in front, its process, its name.
  LinuxProcesses processes;
  processes.SetSource(std::move(source));
  const platform::WindowId window = processes.GetForegroundWindow();
  ASSERT_EQ(window.value, silent);
  EXPECT_EQ(processes.WindowProcess(window.value), self);
  std::vector<RunningProgram> running;
  ASSERT_TRUE(ListRunningPrograms(*processes.source(), &running));
  ASSERT_EQ(running.size(), 1u);  // one process with two windows
  EXPECT_EQ(running[0].name, "q63_tests_backends_linux_foreground");
  reactor.Stop();
}

TEST_F(X11ForegroundTest, WithoutTheActiveWindowPropertyTheFocusCounts) {
  std::string reason;
  auto source = MakeX11Foreground(server_.name(), nullptr, &reason);
  ASSERT_TRUE(source) << reason;
  const ::Window w = MakeWindow(0, "plain", "Plain");
  XSetInputFocus(display_, w, RevertToParent, CurrentTime);
  XSync(display_, False);
  ForegroundProgram front;
  ASSERT_TRUE(source->Current(&front));
  EXPECT_EQ(front.window, w);
  EXPECT_EQ(front.processId, static_cast<uint32_t>(getpid()));
}

// Without a window manager the focus is followed through the events of the root and
// its children, so that the look at each tick asks the server nothing while the window
// in front stays: every way the focus moves must still be seen.
TEST_F(X11ForegroundTest, WithoutAWindowManagerEveryMoveOfTheFocusIsFollowed) {
  Reactor reactor;
  ASSERT_TRUE(reactor.Start());
  std::string reason;
  auto source = MakeX11Foreground(server_.name(), &reactor, &reason);
  ASSERT_TRUE(source) << reason;
  const ::Window a = MakeWindow(0, "a", "A");
  const ::Window b = MakeWindow(0, "b", "B");
  ForegroundProgram front;
  auto focus = [&](::Window w) {
    XSetInputFocus(display_, w, RevertToParent, CurrentTime);
    XSync(display_, False);
  };
  auto inFront = [&](::Window w) {
    return Eventually([&] {
      const bool some = source->Current(&front);
      return w == 0 ? !some : some && front.window == w;
    });
  };
  focus(a);
  ASSERT_TRUE(inFront(a));  // the first look starts following

  // From one top-level window to another, and back.
  focus(b);
  EXPECT_TRUE(inFront(b));
  focus(a);
  EXPECT_TRUE(inFront(a));

  // Into a window inside another top-level window: that top-level window is in front.
  const ::Window inner = XCreateSimpleWindow(display_, b, 0, 0, 10, 10, 0, 0, 0);
  XMapWindow(display_, inner);
  XSync(display_, False);
  focus(inner);
  EXPECT_TRUE(inFront(inner));

  // A window made after the following began.
  const ::Window later = MakeWindow(0, "later", "Later");
  focus(later);
  EXPECT_TRUE(inFront(later));

  // The focused window goes: the focus reverts to the root, nothing is in front.
  XDestroyWindow(display_, later);
  XSync(display_, False);
  EXPECT_TRUE(inFront(0));

  // The focus follows the pointer (PointerRoot): the window under it is in front.
  XMoveWindow(display_, b, 200, 200);
  XSync(display_, False);
  focus(PointerRoot);
  XWarpPointer(display_, None, DefaultRootWindow(display_), 0, 0, 0, 0, 10, 10);
  XSync(display_, False);
  EXPECT_TRUE(inFront(a));
  XWarpPointer(display_, None, DefaultRootWindow(display_), 0, 0, 0, 0, 210, 210);
  XSync(display_, False);
  EXPECT_TRUE(inFront(b));

  // A window manager that starts later: its _NET_ACTIVE_WINDOW counts from then on.
  SetActive(a);
  EXPECT_TRUE(inFront(a));
  reactor.Stop();
}

}  // namespace
}  // namespace q63::linux_backend::testing

#endif
