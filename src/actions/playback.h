// The action executor and the playback engine. A press or release of a programmable
// button arrives here with the button's live record: mouse functions, program starts,
// DPI and sniper act at once on the main thread, a macro that plays once plays there
// too, and keys and repeating macros go to the playback thread as thread messages.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>

#include "actions/mouse_actions.h"
#include "platform/platform.h"
#include "settings/settings_store.h"
#include "shared/companions.h"
#include "shared/playback_state.h"

namespace q63::actions {

// The waits of one playback, kept to the pace of its start: each wake-up is due at the
// start plus every wait before it, so the time the input calls and the thread's
// wake-ups take does not add up over a long hold or many passes.
class Pace {
 public:
  explicit Pace(platform::Clock& clock) : clock_(clock), due_(clock.NowMs()) {}
  // Waits until `ms` after the previous wake-up was due.
  void Wait(uint32_t ms);

 private:
  platform::Clock& clock_;
  uint64_t due_;
};

// The DPI and sniper functions; they belong to the DPI and profile switching.
struct DpiFunctions {
  std::function<void(uint8_t function)> runDpiFunction;  // 48, 49, 50
  std::function<void()> runSniperPress;
  std::function<void()> runSniperRelease;
};

class Playback {
 public:
  Playback(platform::Platform& platform, shared::PlaybackState& state,
           settings::SettingsStore& store, shared::Companions& companions);

  void SetDpiFunctions(DpiFunctions functions) { dpi_ = std::move(functions); }

  // Press entry (main thread): stops running macros, then runs the record's function
  // unless the mouse is in on-board mode.
  void RunButtonAction(platform::WindowId window, const settings::ButtonRecord& record);
  // Release entry (main thread): ends what the press began.
  void EndButtonAction(const settings::ButtonRecord& record);
  // Starts the record's macro by its repeat mode; nothing unless it is a macro.
  void StartMacro(const settings::ButtonRecord& record);
  // One pass of live record `button`'s steps; false, with nothing played, when the
  // index names no record.
  bool PlayMacro(uint32_t button);
  // Releases what the service holds down on the desktop and ends what plays (main
  // thread): key repeats stop, repeating macros end after their pass, mouse buttons
  // pressed by the service go up, and the playback thread releases the keys it left
  // down. The flags of the buttons are cleared; the bank states are not touched.
  void ReleaseHeldInput();
  // The playback thread's message loop.
  uint32_t PlaybackThreadProc();

  // Low byte the scan code, bit 8 the extended flag.
  static uint16_t VirtualKeyToScanCode(platform::Input& input, uint32_t virtualKey);

  static constexpr uint32_t kPassPauseMs = 50;
  static constexpr uint32_t kKeyFirstPollMs = 50;
  static constexpr int kKeyFirstPolls = 8;
  static constexpr uint32_t kKeyRepeatMs = 40;
  static constexpr uint16_t kShortestWaitMs = 20;

 private:
  void KeyRepeat(uint32_t button);
  // One pass of live record `button`, its waits kept to `pace`.
  bool PlayPass(uint32_t button, Pace& pace);
  // One pass of the given copy of a record.
  void PlaySteps(const settings::ButtonRecord& record, Pace& pace);
  // keybd_event, keeping track of the keys left down (playback and main thread).
  void SendKey(uint8_t virtualKey, uint8_t scan, uint32_t flags);
  // Key up for every key a playback left down (playback thread).
  void ReleaseHeldKeys();
  void PlayRepeating(uint32_t button);
  void Notify(uint32_t button, int started);
  void PostToPlayback(uint32_t message, uint32_t button);

  platform::Platform& platform_;
  shared::PlaybackState& state_;
  settings::SettingsStore& store_;
  shared::Companions& companions_;
  CMouseFunction mouse_;
  CBasicFunction basic_;
  DpiFunctions dpi_;
  // Keys pressed by a playback and not released, by virtual key.
  std::array<std::atomic<uint8_t>, 256> keysDown_{};
  // Set by the playback thread while it plays a key or a repeating macro.
  std::atomic<int> playing_{0};
  // Raised by each release of held input (unplug, lock, the end). A key or macro posted
  // to the playback thread before the latest release is dropped when its turn comes:
  // it was asked for before the mouse went away or the session was locked.
  std::atomic<uint32_t> releases_{0};
  std::array<std::atomic<uint32_t>, 256> postedAt_{};
};

}  // namespace q63::actions
