// Keys pressed in the window, named as the profile text names them ("A", "F5", "Ctrl",
// "LeftShift", "Enter"), and a field that takes the next key pressed.
#pragma once

#include <QKeyEvent>
#include <QPushButton>
#include <QString>

namespace q63::gui {

// The name of the key of `event`; empty for a key the mouse's records cannot hold.
// Left and right modifiers are told apart by their X11 key codes where known.
QString KeyNameOf(const QKeyEvent& event);

// A button that shows a key's name; pressing it (or Enter/Space on it) arms it, and the
// next key pressed, any key including Tab, becomes its key. Escape while armed cancels.
class KeyCaptureButton : public QPushButton {
  Q_OBJECT
 public:
  explicit KeyCaptureButton(QWidget* parent = nullptr);
  QString keyName() const { return key_; }
  void setKeyName(const QString& name);
  bool armed() const { return armed_; }

 signals:
  void keyCaptured(const QString& name);

 protected:
  bool event(QEvent* e) override;
  void focusOutEvent(QFocusEvent* e) override;

 private:
  void Arm(bool on);
  void Show();
  QString key_;
  bool armed_ = false;
};

}  // namespace q63::gui
