// The Hyprland source against sockets of our own: the event socket replays lines as
// Hyprland writes them, the request socket answers "j/activewindow" and "j/clients"
// with the JSON it gives, one connection per request.
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "backends/linux/foreground/foreground.h"
#include "backends/linux/foreground/ipc_socket.h"
#include "backends/linux/linux_test_support.h"
#include "backends/linux/reactor.h"
#include "foreground/foreground_test_support.h"

namespace q63::linux_backend::testing {
namespace {

class FakeHyprland {
 public:
  explicit FakeHyprland(const std::string& folder) {
    requests_ = ListenAt(folder + "/.socket.sock");
    events_ = ListenAt(folder + "/.socket2.sock");
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeHyprland() {
    stop_ = true;
    thread_.join();
    for (int fd : {requests_, events_, eventClient_}) {
      if (fd >= 0) close(fd);
    }
  }
  void SetActive(std::string json) {
    std::lock_guard lock(mutex_);
    active_ = std::move(json);
  }
  // Writes event lines to the connected listener.
  bool Send(const std::string& lines) {
    std::lock_guard lock(mutex_);
    return eventClient_ >= 0 && ipc::WriteAll(eventClient_, lines, 1000);
  }
  int requestsAnswered() const { return answered_; }
  bool listening() const { return requests_ >= 0 && events_ >= 0; }

 private:
  void Serve() {
    while (!stop_) {
      if (int c = AcceptWithin(events_, 0); c >= 0) {
        std::lock_guard lock(mutex_);
        eventClient_ = c;
      }
      const int c = AcceptWithin(requests_, 20);
      if (c < 0) continue;
      std::string request;
      char buffer[256];
      const ssize_t n = read(c, buffer, sizeof buffer);
      if (n > 0) request.assign(buffer, static_cast<size_t>(n));
      std::string answer;
      {
        std::lock_guard lock(mutex_);
        if (request == "j/activewindow") answer = active_;
        if (request == "j/clients") {
          answer =
              R"([{"address":"0x55d0a1","mapped":true,"pid":)" + std::to_string(getpid()) +
              R"(,"class":"foot","title":"~"},{"address":"0x55d0b2","mapped":false,"pid":1,"class":"hidden","title":""}])";
        }
      }
      ++answered_;  // counted before the client can see the end of the answer
      ipc::WriteAll(c, answer, 1000);
      close(c);  // Hyprland ends every request's connection itself
    }
  }
  int requests_ = -1, events_ = -1, eventClient_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> answered_{0};
  std::mutex mutex_;
  std::string active_ = "{}";
  std::thread thread_;
};

TEST(HyprlandForeground, FollowsTheEventSocketAndAsksOncePerChange) {
  TempHome home;
  FakeHyprland hyprland(home.path());
  ASSERT_TRUE(hyprland.listening());
  Reactor reactor;
  ASSERT_TRUE(reactor.Start());
  std::string reason;
  auto source = MakeHyprlandForeground(home.path(), &reactor, &reason);
  ASSERT_TRUE(source) << reason;
  ForegroundProgram front;
  EXPECT_FALSE(source->Current(&front));  // "{}": nothing focused
  ASSERT_TRUE(Eventually([&] { return hyprland.Send(""); }));

  const std::string self = std::to_string(getpid());
  hyprland.SetActive(R"({"address":"0x55d0a1","mapped":true,"pid":)" + self +
                     R"(,"class":"foot","title":"~ — fish"})");
  const int before = hyprland.requestsAnswered();
  // Real lines, split mid-line as a socket may deliver them.
  ASSERT_TRUE(hyprland.Send("workspace>>2\nactivewindow>>foot,~ — fish\nactivewin"));
  ASSERT_TRUE(hyprland.Send("dowv2>>55d0a1\n"));
  ASSERT_TRUE(Eventually([&] { return source->Current(&front) && front.appId == "foot"; }));
  EXPECT_EQ(front.processId, static_cast<uint32_t>(getpid()));
  EXPECT_EQ(front.title, "~ — fish");
  const int afterChange = hyprland.requestsAnswered();
  EXPECT_GT(afterChange, before);
  // Nothing changed: the next looks ask nothing.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(source->Current(&front));
  EXPECT_EQ(hyprland.requestsAnswered(), afterChange);

  // The desktop with nothing focused.
  ASSERT_TRUE(hyprland.Send("activewindow>>,\nactivewindowv2>>\n"));
  ASSERT_TRUE(Eventually([&] { return !source->Current(&front); }));

  // The list leaves unmapped windows out.
  std::vector<ForegroundProgram> windows;
  ASSERT_TRUE(source->Windows(&windows));
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0].appId, "foot");
  reactor.Stop();
}

TEST(HyprlandForeground, NotUsableWithoutItsSockets) {
  TempHome home;
  std::string reason;
  EXPECT_FALSE(MakeHyprlandForeground(home.path() + "/none", nullptr, &reason));
  EXPECT_NE(reason, "");
}

}  // namespace
}  // namespace q63::linux_backend::testing
