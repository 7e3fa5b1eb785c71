// The action executor and the playback engine. A press or release of a programmable
// button arrives here with the button's live record: mouse functions, program starts,
// DPI and sniper act at once on the main thread, a macro that plays once plays there
// too, and keys and repeating macros go to the playback thread as thread messages.
#pragma once

#include <cstdint>
#include <functional>

#include "actions/mouse_actions.h"
#include "actions/playback_state.h"
#include "app/companions.h"
#include "platform/platform.h"
#include "settings/settings_store.h"

namespace q63::actions {

// The DPI and sniper functions; they belong to the DPI and profile switching.
struct DpiFunctions {
  std::function<void(uint8_t function)> runDpiFunction;  // 48, 49, 50
  std::function<void()> runSniperPress;
  std::function<void()> runSniperRelease;
};

class Playback {
 public:
  Playback(platform::Platform& platform, PlaybackState& state, settings::SettingsStore& store,
           app::Companions& companions);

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
  void PlayRepeating(uint32_t button);
  void Notify(uint32_t button, int started);
  void PostToPlayback(uint32_t message, uint32_t button);

  platform::Platform& platform_;
  PlaybackState& state_;
  settings::SettingsStore& store_;
  app::Companions& companions_;
  CMouseFunction mouse_;
  CBasicFunction basic_;
  DpiFunctions dpi_;
};

}  // namespace q63::actions
