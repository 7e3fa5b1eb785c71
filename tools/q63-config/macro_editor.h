// The macro editor: the steps of a macro (key down, key up, delay, built-in chord) in a
// table that the user edits, a Record button that takes key presses and releases with
// the delays between them, and the repeat mode with its count. It reads and writes the
// macro in the words of the profile text ("macro count 3 +Ctrl C -Ctrl 50ms").
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QWidget>

#include <functional>

namespace q63::gui {

class MacroEditor : public QWidget {
  Q_OBJECT
 public:
  enum StepKind { KeyDown = 0, KeyUp = 1, Delay = 2, Chord = 3 };
  enum Repeat { Once = 0, Count = 1, WhileHeld = 2, Toggle = 3 };

  explicit MacroEditor(QWidget* parent = nullptr);

  // The macro in words: "macro MODE STEP...".
  QString words() const;
  // Shows a macro: its repeat mode ("once", "count 3", "while held", "toggle") and its
  // steps in words ("+A", "-A", "A" for a press and release, "50ms", "copy").
  void setMacro(const QString& repeat, const QStringList& steps);

  int stepCount() const { return table_->rowCount(); }
  bool recording() const { return recording_; }
  void setRecording(bool on);
  // The clock that times recorded delays, in milliseconds (tests give their own).
  void setClock(std::function<qint64()> clock) { clock_ = std::move(clock); }

  QTableWidget* table() const { return table_; }
  QPushButton* recordButton() const { return record_; }
  QCheckBox* recordDelays() const { return recordDelays_; }
  QComboBox* repeatMode() const { return repeat_; }
  QSpinBox* repeatCount() const { return count_; }

 signals:
  void edited();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void AddStep(StepKind kind, const QString& key, int delayMs);
  void MoveSelected(int by);
  void RepeatChanged();
  qint64 Now() const;

  QTableWidget* table_;
  QPushButton* record_;
  QCheckBox* recordDelays_;
  QComboBox* repeat_;
  QSpinBox* count_;
  bool recording_ = false;
  bool filling_ = false;
  qint64 lastEvent_ = -1;
  std::function<qint64()> clock_;
  QElapsedTimer timer_;
};

}  // namespace q63::gui
