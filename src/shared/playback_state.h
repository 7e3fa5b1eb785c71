// The playback flags shared by the main thread and the playback thread. Each is a
// single word written by one side and polled by the other without a lock; stores
// release and loads acquire, so what a thread wrote before raising a flag is seen by
// the thread that sees the flag.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace q63::shared {

// One flag of each kind per programmable button (the records' button count).
inline constexpr size_t kPlaybackButtons = 9;

struct PlaybackState {
  std::array<std::atomic<int>, kPlaybackButtons> macroRunning{};
  std::array<std::atomic<int>, kPlaybackButtons> buttonHeld{};
  std::atomic<int> keyRepeatStop{0};
  std::atomic<int> macroStopRequest{0};
  std::atomic<uint32_t> playbackThreadId{0};

  static int Get(const std::atomic<int>& flag) { return flag.load(std::memory_order_acquire); }
  static void Set(std::atomic<int>& flag, int value) {
    flag.store(value, std::memory_order_release);
  }
  // Clears the flag; true when it was set.
  static bool TestAndClear(std::atomic<int>& flag) {
    return flag.exchange(0, std::memory_order_acq_rel) != 0;
  }
  void ClearAll() {
    for (auto& f : macroRunning) Set(f, 0);
    for (auto& f : buttonHeld) Set(f, 0);
  }
};

}  // namespace q63::shared
