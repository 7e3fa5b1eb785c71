/*
 * Shows a macro as table rows of kind, key and delay, and turns the rows into profile words and
 * back. setMacro fills the table through AddStep; user edits, the row buttons and recorded keys
 * change the same table and emit edited, after which words() can read the macro afresh, as no copy
 * of the steps is kept beside the table. filling_ silences the widgets' own signals while code
 * writes to them. Recording works through an event filter on the Record button, so keys are taken
 * only while that button has the focus.
 */
#include "macro_editor.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QVBoxLayout>

#include "keys.h"
#include "texts.h"

namespace q63::gui {

namespace {

QString KindText(int kind) {
  switch (kind) {
    case MacroEditor::KeyDown:
      return Tr("MACRO", "KeyDown", "Key down");
    case MacroEditor::KeyUp:
      return Tr("MACRO", "KeyUp", "Key up");
    case MacroEditor::Delay:
      return Tr("MACRO", "Delay", "Delay (ms)");
    default:
      return Tr("FUNCTIONS", "Shortcut", "Shortcut");
  }
}

}  // namespace

MacroEditor::MacroEditor(QWidget* parent) : QWidget(parent) {
  timer_.start();
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);

  auto* top = new QHBoxLayout;
  record_ = new QPushButton(Tr("MACRO", "Record", "Record"), this);
  record_->setCheckable(true);
  record_->setObjectName("macroRecord");
  record_->setToolTip(
      Tr("MACRO", "RecordHint", "Press the keys of the macro, then Esc or this button to stop."));
  // The filter sees Tab, Space and the arrow keys before the button acts on them, so they can be
  // recorded too.
  record_->installEventFilter(this);
  connect(record_, &QPushButton::toggled, this, &MacroEditor::setRecording);
  recordDelays_ = new QCheckBox(Tr("MACRO", "RecordDelays", "Record delays"), this);
  recordDelays_->setChecked(true);
  top->addWidget(record_);
  top->addWidget(recordDelays_);
  top->addStretch();
  layout->addLayout(top);

  table_ = new QTableWidget(0, 3, this);
  table_->setObjectName("macroSteps");
  table_->setHorizontalHeaderLabels({Tr("MACRO", "Step", "Step"), Tr("MACRO", "KeyColumn", "Key"),
                                     Tr("MACRO", "Delay", "Delay (ms)")});
  table_->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
  table_->setSelectionBehavior(QAbstractItemView::SelectRows);
  table_->setTabKeyNavigation(false);
  table_->setAccessibleName(Tr("MACRO", "Title", "Macro Editor"));
  // Items set by code raise itemChanged as well, hence the test of filling_.
  connect(table_, &QTableWidget::itemChanged, this, [this] {
    if (!filling_) emit edited();
  });
  layout->addWidget(table_, 1);

  auto* edit = new QHBoxLayout;
  auto addButton = [&](const QString& text, auto fn) {
    auto* b = new QPushButton(text, this);
    connect(b, &QPushButton::clicked, this, fn);
    edit->addWidget(b);
    return b;
  };
  addButton(Tr("MACRO", "AddKey", "Add key"), [this] {
    // AddStep is silent, so the pair of rows makes one edited signal.
    AddStep(KeyDown, "A", 0);
    AddStep(KeyUp, "A", 0);
    emit edited();
  });
  addButton(Tr("MACRO", "AddDelay", "Add delay"), [this] {
    AddStep(Delay, {}, 50);
    emit edited();
  });
  addButton(Tr("ManageProfile", "Delete", "Delete"), [this] {
    QList<int> rows;
    for (const auto& range : table_->selectedRanges()) {
      for (int r = range.topRow(); r <= range.bottomRow(); ++r) rows.push_back(r);
    }
    // Rows go from the bottom up: with rows 1 and 3 selected, removing 1 first would make row 3
    // into row 2, and the wrong step would go.
    std::sort(rows.begin(), rows.end(), std::greater<>());
    for (int r : rows) table_->removeRow(r);
    emit edited();
  });
  addButton(Tr("MACRO", "MoveUp", "Up"), [this] { MoveSelected(-1); });
  addButton(Tr("MACRO", "MoveDown", "Down"), [this] { MoveSelected(1); });
  addButton(Tr("MACRO", "Clear", "Clear"), [this] {
    table_->setRowCount(0);
    emit edited();
  });
  layout->addLayout(edit);

  auto* repeat = new QHBoxLayout;
  repeat_ = new QComboBox(this);
  repeat_->setObjectName("macroRepeat");
  repeat_->addItems({Tr("MACRO", "RepeatOnce", "Play once"), Tr("MACRO", "RepeatCount", "Repeat"),
                     Tr("MACRO", "RepeatWhileHeld", "Repeat while the button is held"),
                     Tr("MACRO", "RepeatToggle", "Repeat until the button is pressed again")});
  count_ = new QSpinBox(this);
  count_->setRange(1, 65535);
  count_->setSuffix(" " + Tr("MACRO", "RepeatTimes", "times"));
  count_->setAccessibleName(Tr("MACRO", "RepeatTimes", "times"));
  auto* label = new QLabel(Tr("MACRO", "Repeat", "Repeat mode"), this);
  label->setBuddy(repeat_);
  repeat->addWidget(label);
  repeat->addWidget(repeat_, 1);
  repeat->addWidget(count_);
  layout->addLayout(repeat);
  connect(repeat_, &QComboBox::currentIndexChanged, this, [this] {
    RepeatChanged();
    if (!filling_) emit edited();
  });
  connect(count_, &QSpinBox::valueChanged, this, [this] {
    if (!filling_) emit edited();
  });
  // The items were added before the signal was connected, so the first state of count_ is set
  // here.
  RepeatChanged();
}

qint64 MacroEditor::Now() const {
  return clock_ ? clock_() : timer_.elapsed();
}

void MacroEditor::RepeatChanged() {
  count_->setEnabled(repeat_->currentIndex() == Count);
}

// Appends a row without emitting edited; callers emit it once after their last step. The earlier
// filling_ is put back, not cleared, because setMacro calls this in the middle of its own filling.
// words() and MoveSelected expect a combo box in column 0 and items in columns 1 and 2, so blank
// cells get an item too.
void MacroEditor::AddStep(StepKind kind, const QString& key, int delayMs) {
  const bool was = filling_;
  filling_ = true;
  const int row = table_->rowCount();
  table_->insertRow(row);
  auto* kindBox = new QComboBox(table_);
  // Added in StepKind order, so the index in the box is the kind.
  for (int k = KeyDown; k <= Chord; ++k) kindBox->addItem(KindText(k));
  kindBox->setCurrentIndex(kind);
  connect(kindBox, &QComboBox::currentIndexChanged, this, [this] {
    if (!filling_) emit edited();
  });
  table_->setCellWidget(row, 0, kindBox);
  table_->setItem(row, 1, new QTableWidgetItem(kind == Delay ? QString() : key));
  table_->setItem(row, 2,
                  new QTableWidgetItem(kind == Delay ? QString::number(delayMs) : QString()));
  filling_ = was;
}

// Swaps the contents of the current row and its neighbour, so the combo boxes and their
// connections stay where they are. No current row (-1) or a neighbour past either end changes
// nothing.
void MacroEditor::MoveSelected(int by) {
  const int row = table_->currentRow();
  const int to = row + by;
  if (row < 0 || to < 0 || to >= table_->rowCount()) return;
  auto kindOf = [this](int r) {
    return static_cast<QComboBox*>(table_->cellWidget(r, 0))->currentIndex();
  };
  const int k1 = kindOf(row), k2 = kindOf(to);
  const QString a1 = table_->item(row, 1)->text(), a2 = table_->item(to, 1)->text();
  const QString b1 = table_->item(row, 2)->text(), b2 = table_->item(to, 2)->text();
  filling_ = true;
  static_cast<QComboBox*>(table_->cellWidget(row, 0))->setCurrentIndex(k2);
  static_cast<QComboBox*>(table_->cellWidget(to, 0))->setCurrentIndex(k1);
  table_->item(row, 1)->setText(a2);
  table_->item(to, 1)->setText(a1);
  table_->item(row, 2)->setText(b2);
  table_->item(to, 2)->setText(b1);
  filling_ = false;
  // The selection follows the step, so another click moves it further.
  table_->setCurrentCell(to, 0);
  emit edited();
}

// Mode Count with 3 and the rows key down Ctrl, key up Ctrl, delay 50 give "macro count 3 +Ctrl
// -Ctrl 50ms". Cell texts are trimmed but not checked here.
QString MacroEditor::words() const {
  QStringList w{"macro"};
  switch (repeat_->currentIndex()) {
    case Count:
      w << "count" << QString::number(count_->value());
      break;
    case WhileHeld:
      w << "while-held";
      break;
    case Toggle:
      w << "toggle";
      break;
    default:
      w << "once";
      break;
  }
  for (int r = 0; r < table_->rowCount(); ++r) {
    const int kind = static_cast<QComboBox*>(table_->cellWidget(r, 0))->currentIndex();
    const QString key = table_->item(r, 1)->text().trimmed();
    const QString delay = table_->item(r, 2)->text().trimmed();
    switch (kind) {
      case KeyDown:
        w << "+" + key;
        break;
      case KeyUp:
        w << "-" + key;
        break;
      case Delay:
        w << delay + "ms";
        break;
      default:
        w << key;
        break;
    }
  }
  return w.join(' ');
}

void MacroEditor::setMacro(const QString& repeat, const QStringList& steps) {
  filling_ = true;
  table_->setRowCount(0);
  const QStringList r = repeat.split(' ', Qt::SkipEmptyParts);
  const QString mode = r.value(0);
  if (mode == "count") {
    repeat_->setCurrentIndex(Count);
    // A missing or unreadable number becomes 0, which the spin box raises to its minimum of 1.
    count_->setValue(r.value(1).toInt());
  } else if (mode == "while" || mode == "while-held") {
    repeat_->setCurrentIndex(WhileHeld);
  } else if (mode == "toggle") {
    repeat_->setCurrentIndex(Toggle);
  } else {
    repeat_->setCurrentIndex(Once);
  }
  for (const QString& s : steps) {
    // toInt gives 0 for text that is no number, so the digit test is what keeps "abcms" from
    // becoming a delay.
    if (s.size() > 2 && s.endsWith("ms") && s.chopped(2).toInt() >= 0 && s[0].isDigit()) {
      AddStep(Delay, {}, s.chopped(2).toInt());
    } else if (s.startsWith('+')) {
      AddStep(KeyDown, s.mid(1), 0);
    } else if (s.startsWith('-')) {
      AddStep(KeyUp, s.mid(1), 0);
    } else if (s.size() > 1 && s[0].isLower()) {
      // A single letter such as "a" is too short for this branch and becomes a key pressed and
      // released.
      AddStep(Chord, s, 0);  // chords are written in lower case, keys capitalised
    } else {
      AddStep(KeyDown, s, 0);
      AddStep(KeyUp, s, 0);
    }
  }
  // An unchanged index raises no signal, so count_ is brought into line here.
  RepeatChanged();
  filling_ = false;
}

// Reached from the button's toggled signal and from code. recording_ is set before setChecked, so
// the toggled signal this raises comes back and ends at the first test.
void MacroEditor::setRecording(bool on) {
  if (recording_ == on) return;
  recording_ = on;
  if (record_->isChecked() != on) record_->setChecked(on);
  record_->setText(on ? Tr("MACRO", "Stop", "Stop") : Tr("MACRO", "Record", "Record"));
  if (on) {
    table_->setRowCount(0);
    // No key yet: the first one gets no delay before it.
    lastEvent_ = -1;
    record_->setFocus();
    emit edited();
  }
}

bool MacroEditor::eventFilter(QObject* watched, QEvent* event) {
  if (watched != record_ || !recording_) return QWidget::eventFilter(watched, event);
  const auto type = event->type();
  // Accepting the override makes Qt deliver a plain key press instead of running a shortcut, such
  // as the window's Undo.
  if (type == QEvent::ShortcutOverride) {
    event->accept();
    return true;
  }
  if (type != QEvent::KeyPress && type != QEvent::KeyRelease)
    return QWidget::eventFilter(watched, event);
  auto* key = static_cast<QKeyEvent*>(event);
  if (key->key() == Qt::Key_Escape) {
    if (type == QEvent::KeyPress) setRecording(false);
    return true;
  }
  if (key->isAutoRepeat()) return true;  // a held key is one press
  const QString name = KeyNameOf(*key);
  // lastEvent_ stays, so the next delay counts from the last recorded key.
  if (name.isEmpty()) return true;
  const qint64 now = Now();
  // A press at 1000 and its release at 1080 put a delay of 80 between the two rows; longer pauses
  // stop at 65535.
  if (recordDelays_->isChecked() && lastEvent_ >= 0 && now > lastEvent_) {
    AddStep(Delay, {}, static_cast<int>(std::min<qint64>(now - lastEvent_, 65535)));
  }
  // Kept up to date even with delays off, so ticking the box in mid-recording measures from the
  // last key.
  lastEvent_ = now;
  AddStep(type == QEvent::KeyPress ? KeyDown : KeyUp, name, 0);
  table_->scrollToBottom();
  emit edited();
  return true;
}

}  // namespace q63::gui
