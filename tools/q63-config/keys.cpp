/*
 * Turns Qt key events into the key names that functions are written with, and provides a button
 * that captures one such name. A click arms the button, and the next key press that KeyNameOf can
 * name is stored, disarms it and goes out as keyCaptured. Escape, a second click or the loss of
 * focus disarms it and keeps the previous key. Show redraws the label whenever the armed state or
 * the key changes.
 */
#include "keys.h"

#include "texts.h"

namespace q63::gui {

namespace {

struct QtKeyName {
  int key;
  const char* name;
};

// Qt reports the character a press produces, so a key can need two rows: with Shift held, the
// semicolon key arrives as Key_Colon and still has to give "Semicolon". Shift+Tab likewise arrives
// as Key_Backtab.
constexpr QtKeyName kNames[] = {
    {Qt::Key_Backspace, "Backspace"},
    {Qt::Key_Tab, "Tab"},
    {Qt::Key_Backtab, "Tab"},
    {Qt::Key_Clear, "Clear"},
    {Qt::Key_Return, "Enter"},
    {Qt::Key_Enter, "Enter"},
    {Qt::Key_Pause, "Pause"},
    {Qt::Key_CapsLock, "CapsLock"},
    {Qt::Key_Escape, "Escape"},
    {Qt::Key_Space, "Space"},
    {Qt::Key_PageUp, "PageUp"},
    {Qt::Key_PageDown, "PageDown"},
    {Qt::Key_End, "End"},
    {Qt::Key_Home, "Home"},
    {Qt::Key_Left, "Left"},
    {Qt::Key_Up, "Up"},
    {Qt::Key_Right, "Right"},
    {Qt::Key_Down, "Down"},
    {Qt::Key_Print, "PrintScreen"},
    {Qt::Key_Insert, "Insert"},
    {Qt::Key_Delete, "Delete"},
    {Qt::Key_Help, "Help"},
    {Qt::Key_Super_L, "LeftWin"},
    {Qt::Key_Super_R, "RightWin"},
    {Qt::Key_Meta, "LeftWin"},
    {Qt::Key_Menu, "Menu"},
    {Qt::Key_Sleep, "Sleep"},
    {Qt::Key_NumLock, "NumLock"},
    {Qt::Key_ScrollLock, "ScrollLock"},
    {Qt::Key_Shift, "Shift"},
    {Qt::Key_Control, "Ctrl"},
    {Qt::Key_Alt, "Alt"},
    {Qt::Key_AltGr, "RightAlt"},
    {Qt::Key_VolumeMute, "VolumeMute"},
    {Qt::Key_VolumeDown, "VolumeDown"},
    {Qt::Key_VolumeUp, "VolumeUp"},
    {Qt::Key_MediaNext, "MediaNext"},
    {Qt::Key_MediaPrevious, "MediaPrevious"},
    {Qt::Key_MediaStop, "MediaStop"},
    {Qt::Key_MediaTogglePlayPause, "MediaPlayPause"},
    {Qt::Key_MediaPlay, "MediaPlayPause"},
    {Qt::Key_Back, "BrowserBack"},
    {Qt::Key_Forward, "BrowserForward"},
    {Qt::Key_Refresh, "BrowserRefresh"},
    {Qt::Key_Semicolon, "Semicolon"},
    {Qt::Key_Colon, "Semicolon"},
    {Qt::Key_Equal, "Equal"},
    {Qt::Key_Plus, "Equal"},
    {Qt::Key_Comma, "Comma"},
    {Qt::Key_Less, "Comma"},
    {Qt::Key_Minus, "Minus"},
    {Qt::Key_Underscore, "Minus"},
    {Qt::Key_Period, "Period"},
    {Qt::Key_Greater, "Period"},
    {Qt::Key_Slash, "Slash"},
    {Qt::Key_Question, "Slash"},
    {Qt::Key_QuoteLeft, "Grave"},
    {Qt::Key_AsciiTilde, "Grave"},
    {Qt::Key_BracketLeft, "LeftBracket"},
    {Qt::Key_BraceLeft, "LeftBracket"},
    {Qt::Key_Backslash, "Backslash"},
    {Qt::Key_Bar, "Backslash"},
    {Qt::Key_BracketRight, "RightBracket"},
    {Qt::Key_BraceRight, "RightBracket"},
    {Qt::Key_Apostrophe, "Quote"},
    {Qt::Key_QuoteDbl, "Quote"},
};

// The shifted digits of a US keyboard name their digit key.
constexpr char kShiftedDigits[] = ")!@#$%^&*(";

}  // namespace

// Names the physical key rather than the character, and returns an empty string for a key it does
// not know. The order matters: side-specific modifiers and the keypad come before the general
// cases that would also match them.
QString KeyNameOf(const QKeyEvent& event) {
  const int key = event.key();
  // X11 key codes of the right-hand modifiers (evdev: 62 Shift_R, 105 Control_R,
  // 108 Alt_R); the left ones are 50, 37 and 64.
  const quint32 scan = event.nativeScanCode();
  if (key == Qt::Key_Shift) return scan == 62 ? "RightShift" : scan == 50 ? "LeftShift" : "Shift";
  if (key == Qt::Key_Control) return scan == 105 ? "RightCtrl" : scan == 37 ? "LeftCtrl" : "Ctrl";
  if (key == Qt::Key_Alt) return scan == 108 ? "RightAlt" : scan == 64 ? "LeftAlt" : "Alt";
  // Has to precede the digit test below, or the keypad's 7 would become "7" instead of "Numpad7".
  // Keypad keys not listed here go on to the general names, so its Enter is plain "Enter".
  if (event.modifiers() & Qt::KeypadModifier) {
    if (key >= Qt::Key_0 && key <= Qt::Key_9)
      return QStringLiteral("Numpad%1").arg(key - Qt::Key_0);
    switch (key) {
      case Qt::Key_Asterisk:
        return "NumpadMultiply";
      case Qt::Key_Plus:
        return "NumpadAdd";
      case Qt::Key_Minus:
        return "NumpadSubtract";
      case Qt::Key_Period:
        return "NumpadDecimal";
      case Qt::Key_Slash:
        return "NumpadDivide";
      default:
        break;
    }
  }
  if (key >= Qt::Key_A && key <= Qt::Key_Z) return QString(QChar(char16_t('A' + key - Qt::Key_A)));
  if (key >= Qt::Key_0 && key <= Qt::Key_9) return QString(QChar(char16_t('0' + key - Qt::Key_0)));
  if (key >= Qt::Key_F1 && key <= Qt::Key_F24)
    return QStringLiteral("F%1").arg(key - Qt::Key_F1 + 1);
  // Qt key values in this range equal their ASCII codes, so they can be compared with characters.
  // The position in the string is the digit: '!' is at 1 and gives "1", ')' is at 0 and gives "0".
  if (key < 0x80) {
    for (int d = 0; d < 10; ++d) {
      if (key == kShiftedDigits[d]) return QString(QChar(char16_t('0' + d)));
    }
  }
  for (const QtKeyName& n : kNames) {
    if (n.key == key) return n.name;
  }
  return {};
}

KeyCaptureButton::KeyCaptureButton(QWidget* parent) : QPushButton(parent) {
  setFocusPolicy(Qt::StrongFocus);
  // A click while armed cancels the capture.
  connect(this, &QPushButton::clicked, this, [this] { Arm(!armed_); });
  Show();
}

// Sets the key from code, without keyCaptured, which is kept for presses by the user.
void KeyCaptureButton::setKeyName(const QString& name) {
  key_ = name;
  Show();
}

void KeyCaptureButton::Arm(bool on) {
  armed_ = on;
  Show();
}

void KeyCaptureButton::Show() {
  if (armed_) {
    setText(Tr("KEYS", "PressKey", "Press a key... (Esc cancels)"));
  } else {
    setText(key_.isEmpty() ? Tr("KEYS", "ChooseKey", "Click, then press a key") : key_);
  }
  setAccessibleName(Tr("FUNCTIONS", "Key", "Keyboard Key"));
  setAccessibleDescription(text());
}

// Handled in event() because QWidget takes Tab for moving the focus before keyPressEvent would see
// it.
bool KeyCaptureButton::event(QEvent* e) {
  // While armed every key, Tab included, is the key to capture.
  if (armed_ && (e->type() == QEvent::KeyPress || e->type() == QEvent::ShortcutOverride)) {
    auto* k = static_cast<QKeyEvent*>(e);
    // Accepting the override makes Qt deliver the press as an ordinary key instead of running a
    // shortcut bound to it. The capture itself happens in the KeyPress that follows.
    if (e->type() == QEvent::ShortcutOverride) {
      e->accept();
      return true;
    }
    if (k->key() == Qt::Key_Escape) {
      Arm(false);
      return true;
    }
    const QString name = KeyNameOf(*k);
    // A key without a name is swallowed and the button stays armed for another try. A modifier has
    // a name, so pressing Shift alone already completes the capture.
    if (!name.isEmpty()) {
      // The key is stored and the button disarmed before the signal, so that receivers find the
      // new state.
      key_ = name;
      Arm(false);
      emit keyCaptured(name);
    }
    return true;
  }
  return QPushButton::event(e);
}

void KeyCaptureButton::focusOutEvent(QFocusEvent* e) {
  // Without the focus no key press would arrive, and the prompt would stay up in vain.
  if (armed_) Arm(false);
  QPushButton::focusOutEvent(e);
}

}  // namespace q63::gui
