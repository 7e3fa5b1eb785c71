/*
 * Turns button functions into synthesised mouse events, starts programs and plays built-in
 * shortcuts. One table drives press, release and forced release, so the three agree on flags and
 * data. Two flags per function link them: a press marks it held, and a forced release leaves a
 * mark that makes the button's own later release send nothing.
 */
#include "actions/mouse_actions.h"

namespace q63::actions {

using namespace q63::platform;

namespace {

struct MouseRow {
  uint8_t function;
  uint32_t pressFlags;
  int32_t data;
  uint32_t releaseFlags;  // 0: no release
  uint8_t nativeButton;   // the button whose own function this is
};

// Functions 4 and 5 share their flags and differ only in the data, so a release has to pass the
// row's data as well.
constexpr MouseRow kMouseTable[] = {
    {1, MOUSEEVENTF_LEFTDOWN, 0, MOUSEEVENTF_LEFTUP, 0},
    {2, MOUSEEVENTF_RIGHTDOWN, 0, MOUSEEVENTF_RIGHTUP, 1},
    {3, MOUSEEVENTF_MIDDLEDOWN, 0, MOUSEEVENTF_MIDDLEUP, 2},
    {4, MOUSEEVENTF_XDOWN, XBUTTON1, MOUSEEVENTF_XUP, 6},
    {5, MOUSEEVENTF_XDOWN, XBUTTON2, MOUSEEVENTF_XUP, 5},
    {56, MOUSEEVENTF_WHEEL, WHEEL_DELTA, 0, 0xFF},
    {57, MOUSEEVENTF_WHEEL, -WHEEL_DELTA, 0, 0xFF},
};

const MouseRow* FindRow(uint8_t function) {
  for (const auto& row : kMouseTable) {
    if (row.function == function) return &row;
  }
  return nullptr;
}

}  // namespace

void CMouseFunction::PressMouseFunction(uint8_t function) {
  const MouseRow* row = FindRow(function);
  if (!row) return;
  // Wheel notches have no release and must not be tracked: 56 and 57 would index past the six
  // entries of the arrays.
  if (row->releaseFlags != 0) {
    held_[function] = true;
    releasedEarly_[function] = false;
  }
  platform_.input.MouseEvent(row->pressFlags, 0, 0, row->data,
                             platform_.input.GetMessageExtraInfo());
}

void CMouseFunction::ReleaseMouseFunction(const settings::ButtonRecord& record) {
  const MouseRow* row = FindRow(record.function());
  if (!row || row->releaseFlags == 0) return;
  if (record.button() == row->nativeButton) return;
  // For example, function 2 is pressed, ReleaseHeld sends the right-up, then the button comes up:
  // the mark is used up here and no second right-up goes out. A new press in between clears the
  // mark.
  if (releasedEarly_[row->function]) {
    releasedEarly_[row->function] = false;
    return;
  }
  held_[row->function] = false;
  platform_.input.MouseEvent(row->releaseFlags, 0, 0, row->data,
                             platform_.input.GetMessageExtraInfo());
}

void CMouseFunction::ReleaseHeld() {
  for (const auto& row : kMouseTable) {
    // Testing the release flags first keeps 56 and 57 from indexing held_.
    if (row.releaseFlags == 0 || !held_[row.function]) continue;
    held_[row.function] = false;
    releasedEarly_[row.function] = true;
    platform_.input.MouseEvent(row.releaseFlags, 0, 0, row.data,
                               platform_.input.GetMessageExtraInfo());
  }
}

void CMouseFunction::LaunchProgram(WindowId window, const settings::ButtonRecord& record) {
  Desktop& desktop = platform_.desktop;
  WindowId foreground = platform_.processes.GetForegroundWindow();
  platform_.processes.AttachThreadInput(desktop.GetWindowThreadProcessId(foreground, nullptr),
                                        desktop.GetWindowThreadProcessId(window, nullptr), true);
  platform_.processes.SetForegroundWindow(window);
  platform_.shell.ShellExecute(WindowId{}, u"open", record.programPath(), u"", u"", SW_SHOWNORMAL);
  // Detaches with the handle saved at the start, since the foreground window has changed by now;
  // otherwise the two threads would go on sharing their input state.
  platform_.processes.AttachThreadInput(desktop.GetWindowThreadProcessId(foreground, nullptr),
                                        desktop.GetWindowThreadProcessId(window, nullptr), false);
}

// Both keys are up again on return, so a chord leaves nothing for the playback's record of held
// keys, which does not see these events.
void CBasicFunction::Chord(uint8_t modifier, uint8_t key) {
  Input& input = platform_.input;
  input.KeybdEvent(modifier, 0, KEYEVENTF_EXTENDEDKEY, 0);
  input.KeybdEvent(key, 0, KEYEVENTF_EXTENDEDKEY, 0);
  input.KeybdEvent(modifier, 0, KEYEVENTF_EXTENDEDKEY | KEYEVENTF_KEYUP, 0);
  input.KeybdEvent(key, 0, KEYEVENTF_EXTENDEDKEY | KEYEVENTF_KEYUP, 0);
}

void CBasicFunction::LockWorkstation() {
  platform_.shell.LockWorkstation();
}

// Macro playback passes only the step's code, not its value, so each step with code 194 plays a
// whole Ctrl+C, down and up.
void CBasicFunction::Run(uint8_t code) {
  switch (code) {
    case 193:
      SendCtrlX();
      break;
    case 194:
      SendCtrlC();
      break;
    case 195:
      SendCtrlV();
      break;
    case 196:
      SendCtrlA();
      break;
    case 197:
      SendCtrlF();
      break;
    case 198:
      SendCtrlN();
      break;
    case 199:
      SendCtrlP();
      break;
    case 200:
      SendCtrlS();
      break;
    case 208:
      SendAltF4();
      break;
    case 209:
      LockWorkstation();
      break;
    case 210:
      SendWinE();
      break;
    case 211:
      SendWinR();
      break;
    case 212:
      SendWinD();
      break;
    default:
      break;  // 201..207: no operation
  }
}

}  // namespace q63::actions
