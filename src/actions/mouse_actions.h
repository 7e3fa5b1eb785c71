// Buttons acting as other mouse buttons, wheel notches, built-in shortcut chords
// and program starts, synthesised through the platform's input and shell.
#pragma once

#include <array>
#include <cstdint>

#include "platform/platform.h"
#include "settings/records.h"

namespace q63::actions {

// The mouse functions: press, release and the button whose native function it is.
class CMouseFunction {
 public:
  explicit CMouseFunction(platform::Platform& platform) : platform_(platform) {}

  // The press of function 1..5 or the notch of 56 (up) and 57 (down).
  void PressMouseFunction(uint8_t function);
  // The release of function 1..5, unless the record's button is the one whose native
  // function it is (its press never reached the service), or ReleaseHeld already
  // released that mouse button since its last press.
  void ReleaseMouseFunction(const settings::ButtonRecord& record);
  // Releases every mouse button the service pressed and has not released; the
  // buttons' own later releases then send nothing. Main thread.
  void ReleaseHeld();
  // Starts the record's program with the shell's "open", after making `window` the
  // foreground window with the foreground thread's input attached.
  void LaunchProgram(platform::WindowId window, const settings::ButtonRecord& record);

 private:
  static constexpr uint8_t kTracked = 6;  // functions 1..5
  platform::Platform& platform_;
  // Main thread only: pressed by the service and not released; released by
  // ReleaseHeld and not pressed since.
  std::array<bool, kTracked> held_{};
  std::array<bool, kTracked> releasedEarly_{};
};

// The built-in chords of macro step codes 193..212.
class CBasicFunction {
 public:
  explicit CBasicFunction(platform::Platform& platform) : platform_(platform) {}

  void SendCtrlX() { Chord(0x11, 'X'); }
  void SendCtrlC() { Chord(0x11, 'C'); }
  void SendCtrlV() { Chord(0x11, 'V'); }
  void SendCtrlA() { Chord(0x11, 'A'); }
  void SendCtrlF() { Chord(0x11, 'F'); }
  void SendCtrlN() { Chord(0x11, 'N'); }
  void SendCtrlP() { Chord(0x11, 'P'); }
  void SendCtrlS() { Chord(0x11, 'S'); }
  void SendAltF4() { Chord(0xA4, 0x73); }
  void SendWinE() { Chord(0x5B, 'E'); }
  void SendWinR() { Chord(0x5B, 'R'); }
  void SendWinD() { Chord(0x5B, 'D'); }
  // Locks the user's session the platform's way.
  void LockWorkstation();
  // Runs the chord of a step code; 201..207 and codes outside 193..212 do nothing.
  void Run(uint8_t code);

 private:
  // Modifier down, key down, modifier up, key up; scan code 0, extended flag.
  void Chord(uint8_t modifier, uint8_t key);
  platform::Platform& platform_;
};

}  // namespace q63::actions
