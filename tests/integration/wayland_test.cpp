// Wayland sessions: headless sway with a client in focus, and the service typing into
// it with no X server at all.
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
