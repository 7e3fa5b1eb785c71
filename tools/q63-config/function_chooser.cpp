/*
 * Builds a chooser of one button's function out of a kind box and a stack of detail pages, and
 * translates between those widgets and a line of words. The index of the kind box, the index of
 * the page and the Kind value are one number, so the three orders must stay equal. setWords
 * spreads a line over the widgets and words puts it together again from the kind and its detail
 * widget. Changes announce themselves through edited, which filling_ holds back while setWords is
 * at work.
 */
#include "function_chooser.h"

#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "texts.h"

namespace q63::gui {

FunctionChooser::FunctionChooser(QWidget* parent) : QWidget(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  kind_ = new QComboBox(this);
  kind_->setObjectName("functionKind");
  // The position of an item is its Kind, since kind() casts the current index. A new kind needs
  // its place here, in the enum and among the pages below.
  kind_->addItems({
      Tr("WINDOW", "Native", "Button's own function"),
      Tr("FUNCTIONS", "No_Function", "Disabled"),
      Tr("WINDOW", "MouseButton", "Mouse button"),
      Tr("WINDOW", "WheelNotch", "Wheel notch"),
      Tr("FUNCTIONS", "Key", "Keyboard Key"),
      Tr("FUNCTIONS", "Shortcut", "Shortcut"),
      Tr("FUNCTIONS", "Macro", "Macro"),
      Tr("FUNCTIONS", "Launch", "Launch Program"),
      Tr("PERFORMANCE", "DPI", "Sensitivity (DPI)"),
      Tr("FUNCTIONS", "Sniper", "Sniper"),
      Tr("ManageProfile", "Title", "Profiles"),
      Tr("WINDOW", "FunctionCode", "Function code"),
  });
  auto* label = new QLabel(Tr("WINDOW", "Function", "&Function:"), this);
  label->setBuddy(kind_);
  auto* row = new QHBoxLayout;
  row->addWidget(label);
  row->addWidget(kind_, 1);
  layout->addLayout(row);

  pages_ = new QStackedWidget(this);
  layout->addWidget(pages_, 1);
  // A kind without details still takes up a page, so that the pages after it keep the index of
  // their Kind.
  auto empty = [this] { pages_->addWidget(new QWidget(pages_)); };
  empty();  // Native
  empty();  // Disabled
  // The first string of each pair is the word used in the function's text and the second is what
  // the user sees, so translating a label leaves the text alone.
  click_ = AddChoices({{"left", Tr("FUNCTIONS", "Left", "Left Click")},
                       {"right", Tr("FUNCTIONS", "Right", "Right Click")},
                       {"middle", Tr("FUNCTIONS", "Middle", "Middle Click")},
                       {"back", Tr("FUNCTIONS", "Back", "Back")},
                       {"forward", Tr("FUNCTIONS", "Forward", "Forward")}});
  wheel_ = AddChoices({{"up", Tr("FUNCTIONS", "Scroll_Up", "Scroll Up")},
                       {"down", Tr("FUNCTIONS", "Scroll_Down", "Scroll Down")}});
  key_ = new KeyCaptureButton(pages_);
  key_->setObjectName("functionKey");
  connect(key_, &KeyCaptureButton::keyCaptured, this, [this] {
    if (!filling_) emit edited();
  });
  {
    auto* page = new QWidget(pages_);
    auto* l = new QVBoxLayout(page);
    l->addWidget(key_);
    l->addStretch();
    pages_->addWidget(page);
  }
  chord_ = AddChoices({{"copy", Tr("SHORTCUTS", "copy", "Copy")},
                       {"cut", Tr("SHORTCUTS", "cut", "Cut")},
                       {"paste", Tr("SHORTCUTS", "paste", "Paste")},
                       {"select-all", Tr("SHORTCUTS", "select-all", "Select all")},
                       {"find", Tr("SHORTCUTS", "find", "Find")},
                       {"new", Tr("SHORTCUTS", "new", "New")},
                       {"print", Tr("SHORTCUTS", "print", "Print")},
                       {"save", Tr("SHORTCUTS", "save", "Save")},
                       {"close-window", Tr("SHORTCUTS", "close-window", "Close window")},
                       {"lock", Tr("FUNCTIONS", "LockWorkstation", "Lock Computer")},
                       {"explorer", Tr("SHORTCUTS", "explorer", "File manager")},
                       {"run", Tr("SHORTCUTS", "run", "Run dialog")},
                       {"desktop", Tr("SHORTCUTS", "desktop", "Show desktop")}});
  macro_ = new MacroEditor(pages_);
  connect(macro_, &MacroEditor::edited, this, [this] {
    if (!filling_) emit edited();
  });
  pages_->addWidget(macro_);
  {
    auto* page = new QWidget(pages_);
    auto* l = new QHBoxLayout(page);
    program_ = new QLineEdit(page);
    program_->setObjectName("functionProgram");
    program_->setAccessibleName(Tr("FUNCTIONS", "Launch", "Launch Program"));
    auto* browse = new QPushButton(Tr("ManageProfile", "Browse", "Browse..."), page);
    // textEdited comes only from typing, not from setText, so setWords can fill this field without
    // a check of filling_.
    connect(program_, &QLineEdit::textEdited, this, [this] { emit edited(); });
    connect(browse, &QPushButton::clicked, this, [this] {
      const QString file =
          QFileDialog::getOpenFileName(this, Tr("FUNCTIONS", "Launch", "Launch Program"));
      // An empty name means the dialog was cancelled: the program stays as it was and nothing is
      // announced.
      if (file.isEmpty()) return;
      program_->setText(file);
      // setText does not raise textEdited, so the change is announced here.
      emit edited();
    });
    l->addWidget(program_, 1);
    l->addWidget(browse);
    l->setAlignment(Qt::AlignTop);
    pages_->addWidget(page);
  }
  dpi_ = AddChoices({{"cycle", Tr("FUNCTIONS", "DPI_Select", "DPI Cycle")},
                     {"up", Tr("FUNCTIONS", "DPI_Up", "DPI Up")},
                     {"down", Tr("FUNCTIONS", "DPI_Down", "DPI Down")}});
  empty();  // Sniper
  profile_ = AddChoices({{"cycle", Tr("FUNCTIONS", "Profile_Select", "Profile Cycle")},
                         {"up", Tr("FUNCTIONS", "Profile_Up", "Next Profile")},
                         {"down", Tr("FUNCTIONS", "Profile_Down", "Previous Profile")}});
  {
    auto* page = new QWidget(pages_);
    auto* l = new QHBoxLayout(page);
    code_ = new QSpinBox(page);
    // The range also bounds setWords: a code of 300 would show as 255.
    code_->setRange(0, 255);
    code_->setAccessibleName(Tr("WINDOW", "FunctionCode", "Function code"));
    connect(code_, &QSpinBox::valueChanged, this, [this] {
      if (!filling_) emit edited();
    });
    l->addWidget(code_);
    l->addStretch();
    l->setAlignment(Qt::AlignTop);
    pages_->addWidget(page);
  }
  // Connected once the items and pages are in place, so that filling the box above does not count
  // as an edit.
  connect(kind_, &QComboBox::currentIndexChanged, this, [this](int i) {
    pages_->setCurrentIndex(i);
    if (!filling_) emit edited();
  });
}

// Adds the next page of the stack with one box on it, keeping each choice's word as item data,
// where words and setWords look for it. Pages are numbered in the order of these calls.
QComboBox* FunctionChooser::AddChoices(const QList<QPair<QString, QString>>& choices) {
  auto* page = new QWidget(pages_);
  auto* l = new QVBoxLayout(page);
  auto* box = new QComboBox(page);
  for (const auto& c : choices) box->addItem(c.second, c.first);
  // Before the page is added, the count is the index it will get, and so the index of its kind.
  // For click_ two pages exist, and item 2 of kind_ gives the name.
  box->setAccessibleName(kind_->itemText(pages_->count()));
  // Connected after the items are added, because the first one becomes current and would otherwise
  // announce an edit.
  connect(box, &QComboBox::currentIndexChanged, this, [this] {
    if (!filling_) emit edited();
  });
  l->addWidget(box);
  l->addStretch();
  pages_->addWidget(page);
  return box;
}

// Gives the box only for kinds whose detail is a choice from a list; callers must expect null for
// the others.
QComboBox* FunctionChooser::detailBox(Kind kind) const {
  switch (kind) {
    case MouseButton:
      return click_;
    case Wheel:
      return wheel_;
    case Chord:
      return chord_;
    case Dpi:
      return dpi_;
    case Profile:
      return profile_;
    default:
      return nullptr;
  }
}

// Reads only the widget of the current kind; details left on other pages do not show in the
// result.
QString FunctionChooser::words() const {
  auto choice = [](QComboBox* box) { return box->currentData().toString(); };
  switch (kind()) {
    case Native:
      return "native";
    case Disabled:
      return "disabled";
    case MouseButton:
      return "click " + choice(click_);
    case Wheel:
      return "wheel " + choice(wheel_);
    case Key:
      // Without a chosen key there is no function to name, so the result is empty rather than a
      // bare "key".
      return key_->keyName().isEmpty() ? QString() : "key " + key_->keyName();
    case Chord:
      // A chord is written as its own word, such as "copy", with no verb before it.
      return choice(chord_);
    case Macro:
      return macro_->words();
    case Launch:
      return "launch " + program_->text();
    case Dpi:
      return "dpi " + choice(dpi_);
    case Sniper:
      return "sniper";
    case Profile:
      return "profile " + choice(profile_);
    case Code:
      return "function " + QString::number(code_->value());
  }
  return {};
}

// The first word selects the kind and the rest fills its detail. Words that match no branch,
// "native" among them, end up as Native. No edited signal comes from this call, so loading a
// function is not mistaken for a change by the user.
void FunctionChooser::setWords(const QString& words) {
  filling_ = true;
  const QString verb = words.section(' ', 0, 0);
  // Everything after the first space is kept whole, so a program path may contain spaces.
  const QString rest = words.section(' ', 1);
  // Tells whether the value was found, which the last branch below uses to recognise a chord.
  auto pick = [](QComboBox* box, const QString& value) {
    const int i = box->findData(value);
    if (i >= 0) box->setCurrentIndex(i);
    return i >= 0;
  };
  Kind k = Native;
  if (verb == "disabled") {
    k = Disabled;
  } else if (verb == "click") {
    k = MouseButton;
    pick(click_, rest);
  } else if (verb == "wheel") {
    k = Wheel;
    pick(wheel_, rest);
  } else if (verb == "key") {
    k = Key;
    key_->setKeyName(rest);
  } else if (verb == "macro") {
    k = Macro;
    // From "macro count 3 +A -A", rest splits into count, 3, +A and -A. The repeat becomes "count
    // 3" and the list keeps +A and -A. With nothing after "macro" the repeat is "once" and the
    // list is empty.
    QStringList w = rest.split(' ', Qt::SkipEmptyParts);
    QString repeat = w.value(0, "once");
    if (!w.isEmpty()) w.removeFirst();
    if (repeat == "count" && !w.isEmpty()) repeat += " " + w.takeFirst();
    macro_->setMacro(repeat, w);
  } else if (verb == "launch") {
    k = Launch;
    program_->setText(rest);
  } else if (verb == "dpi") {
    k = Dpi;
    pick(dpi_, rest);
  } else if (verb == "sniper") {
    k = Sniper;
  } else if (verb == "profile") {
    k = Profile;
    pick(profile_, rest);
  } else if (verb == "function") {
    k = Code;
    // Text that is not a number turns into 0.
    code_->setValue(rest.toInt());
  } else if (pick(chord_, verb)) {
    k = Chord;
  }
  kind_->setCurrentIndex(k);
  // The kind box signals only when its index changes, so the page is set here as well.
  pages_->setCurrentIndex(k);
  // Cleared last, since the setters above raise their change signals while they run.
  filling_ = false;
}

}  // namespace q63::gui
