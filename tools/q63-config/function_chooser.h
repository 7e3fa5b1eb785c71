// The function of one button: what kind (native, disabled, mouse button, wheel notch,
// key, built-in chord, macro, program, DPI, sniper, profile, a raw function code) and
// its detail. It reads and writes the function in the words of the profile text
// ("key F5", "click back", "wheel up", "launch /usr/bin/gimp", "macro once +A -A").
#pragma once

#include <QComboBox>
#include <QLineEdit>
#include <QSpinBox>
#include <QStackedWidget>
#include <QWidget>

#include "keys.h"
#include "macro_editor.h"

namespace q63::gui {

class FunctionChooser : public QWidget {
  Q_OBJECT
 public:
  enum Kind {
    Native,
    Disabled,
    MouseButton,
    Wheel,
    Key,
    Chord,
    Macro,
    Launch,
    Dpi,
    Sniper,
    Profile,
    Code,
  };

  explicit FunctionChooser(QWidget* parent = nullptr);

  QString words() const;
  // Shows a function given in words; a macro comes whole on one line ("macro count 3
  // +A -A 50ms").
  void setWords(const QString& words);

  Kind kind() const { return static_cast<Kind>(kind_->currentIndex()); }
  void setKind(Kind kind) { kind_->setCurrentIndex(kind); }
  QComboBox* kindBox() const { return kind_; }
  KeyCaptureButton* keyButton() const { return key_; }
  MacroEditor* macroEditor() const { return macro_; }
  QLineEdit* programEdit() const { return program_; }
  QComboBox* detailBox(Kind kind) const;
  QSpinBox* codeBox() const { return code_; }

 signals:
  // The user changed the function.
  void edited();

 private:
  QComboBox* AddChoices(const QList<QPair<QString, QString>>& choices);
  QComboBox* kind_;
  QStackedWidget* pages_;
  QComboBox* click_ = nullptr;
  QComboBox* wheel_ = nullptr;
  QComboBox* chord_ = nullptr;
  QComboBox* dpi_ = nullptr;
  QComboBox* profile_ = nullptr;
  KeyCaptureButton* key_;
  MacroEditor* macro_;
  QLineEdit* program_;
  QSpinBox* code_;
  bool filling_ = false;
};

}  // namespace q63::gui
