// The reactor's thread never spins on a peer that has hung up: a handler that takes
// the hang-up ends its watch, and a watch whose handler leaves it in place is dropped
// by the reactor after a few wake-ups, with one line in the log.
#include "backends/linux/reactor.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "backends/linux/linux_test_support.h"

namespace q63::linux_backend::testing {
namespace {

class LinesLog final : public platform::Log {
 public:
  bool Enabled(platform::LogLevel) const override { return true; }
  void Write(platform::LogLevel, std::string_view line) override {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST(Reactor, AHungUpPeerWhoseHandlerReadsNothingIsDroppedAndLoggedOnce) {
  LinesLog log;
  Reactor reactor;
  reactor.SetLog(&log);
  ASSERT_TRUE(reactor.Start());
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
  std::atomic<int> calls{0};
  std::atomic<int> hangUps{0};
  // Reads nothing, as a library whose connection has already failed does.
  ASSERT_NE(reactor.Add(
                pair[0],
                [&](int, short events, uint64_t) {
                  ++calls;
                  if (events & POLLHUP) ++hangUps;
                },
                "the test peer"),
            0u);
  ASSERT_EQ(write(pair[1], "x", 1), 1);  // left unread
  close(pair[1]);
  ASSERT_TRUE(Eventually([&] { return !log.Lines().empty(); }));
  // The watch is gone: however long we wait, the handler is not called again.
  const int seen = calls.load();
  EXPECT_EQ(hangUps.load(), Reactor::kHangUpLimit);
  int probe[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, probe), 0);
  std::atomic<bool> probed{false};
  reactor.Add(probe[0], [&](int fd, short, uint64_t token) {
    char c;
    (void)read(fd, &c, 1);
    probed = true;
    reactor.Remove(token);
  });
  ASSERT_EQ(write(probe[1], "y", 1), 1);
  ASSERT_TRUE(Eventually([&] { return probed.load(); }));  // the reactor went round again
  EXPECT_EQ(calls.load(), seen);
  close(probe[1]);
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "the test peer hung up and its handler did not end the watch: no longer watched");
  reactor.Stop();
}

TEST(Reactor, AHandlerThatTakesTheHangUpEndsItsWatchWithoutALogLine) {
  LinesLog log;
  Reactor reactor;
  reactor.SetLog(&log);
  ASSERT_TRUE(reactor.Start());
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
  std::atomic<int> calls{0};
  std::atomic<bool> ended{false};
  reactor.Add(pair[0], [&](int fd, short, uint64_t token) {
    ++calls;
    char c;
    if (read(fd, &c, 1) == 0) {
      reactor.Remove(token);
      ended = true;
    }
  });
  close(pair[1]);
  ASSERT_TRUE(Eventually([&] { return ended.load(); }));
  reactor.Stop();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_TRUE(log.Lines().empty());
}

}  // namespace
}  // namespace q63::linux_backend::testing
