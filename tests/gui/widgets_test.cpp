// The window's parts on their own: the function chooser's words, key capture, macro
// recording and editing, the mouse picture's buttons, and the texts from String.xml.
#include <QSignalSpy>
#include <QTest>

#include "function_chooser.h"
#include "keys.h"
#include "macro_editor.h"
#include "mouse_view.h"
#include "texts.h"

using namespace q63::gui;

// Drives the parts of the window without the rest of the program: a test feeds a widget function
// words or simulated key and mouse events, then compares the words, signals and states that come
// back. Qt Test runs the private slots, and a slot ending in _data fills the table from which the
// slot of the same name is run once a row. Each test builds its own widgets, so no state passes
// from one test to another and their order does not matter.
class WidgetsTest : public QObject {
  Q_OBJECT
 private slots:
  void FunctionWordsSurviveTheChooser_data() {
    QTest::addColumn<QString>("words");
    for (const char* w : {"native",
                          "disabled",
                          "click left",
                          "click back",
                          "click forward",
                          "wheel up",
                          "wheel down",
                          "key F5",
                          "key LeftShift",
                          "copy",
                          "select-all",
                          "lock",
                          "launch /usr/bin/gimp",
                          "dpi cycle",
                          "dpi up",
                          "dpi down",
                          "sniper",
                          "profile cycle",
                          "profile up",
                          "profile down",
                          "function 99"}) {
      // The words double as the row's name, so a failure says which function did not survive.
      QTest::newRow(w) << QString(w);
    }
  }
  void FunctionWordsSurviveTheChooser() {
    QFETCH(QString, words);
    FunctionChooser chooser;
    // The spy must be in place before setWords, or a signal sent while the words are shown would
    // go uncounted.
    QSignalSpy edited(&chooser, &FunctionChooser::edited);
    chooser.setWords(words);
    QCOMPARE(chooser.words(), words);
    // Showing a function is no edit.
    QCOMPARE(edited.count(), 0);
  }

  void ChoosingAKindIsAnEdit() {
    FunctionChooser chooser;
    chooser.setWords("native");
    // Made after setWords, so that only the two choices below are counted: one edit for the kind,
    // one for its detail.
    QSignalSpy edited(&chooser, &FunctionChooser::edited);
    chooser.kindBox()->setCurrentIndex(FunctionChooser::Wheel);
    chooser.detailBox(FunctionChooser::Wheel)->setCurrentIndex(1);
    QCOMPARE(chooser.words(), QString("wheel down"));
    QCOMPARE(edited.count(), 2);
    // A key not yet captured gives no function.
    chooser.setKind(FunctionChooser::Key);
    // QString compares null and empty as equal, so either counts as no function.
    QCOMPARE(chooser.words(), QString());
  }

  void KeyIsCapturedByPressingIt() {
    FunctionChooser chooser;
    chooser.setWords("key A");
    chooser.show();
    KeyCaptureButton* key = chooser.keyButton();
    QSignalSpy captured(key, &KeyCaptureButton::keyCaptured);
    // Not armed: keys do not change it.
    QTest::keyClick(key, Qt::Key_B);
    QCOMPARE(chooser.words(), QString("key A"));
    QTest::mouseClick(key, Qt::LeftButton);
    QVERIFY(key->armed());
    QTest::keyClick(key, Qt::Key_F5);
    QCOMPARE(chooser.words(), QString("key F5"));
    QVERIFY(!key->armed());
    // Armed, even Tab is a key; Escape cancels and keeps the key.
    QTest::mouseClick(key, Qt::LeftButton);
    // Qt normally uses Tab to move the focus, so an armed button has to take the key before that
    // happens.
    QTest::keyClick(key, Qt::Key_Tab);
    QCOMPARE(chooser.words(), QString("key Tab"));
    QTest::mouseClick(key, Qt::LeftButton);
    QTest::keyClick(key, Qt::Key_Escape);
    QVERIFY(!key->armed());
    QCOMPARE(chooser.words(), QString("key Tab"));
    // F5 and Tab were captured; the unarmed B and the cancelling Escape gave no signal.
    QCOMPARE(captured.count(), 2);
  }

  void KeyNames_data() {
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<int>("scanCode");
    QTest::addColumn<QString>("name");
    QTest::newRow("letter") << int(Qt::Key_Q) << 0 << 0 << "Q";
    // Names belong to keys, not characters: the exclamation mark typed with Shift is still the key
    // "1".
    QTest::newRow("shifted digit") << int(Qt::Key_Exclam) << int(Qt::ShiftModifier) << 0 << "1";
    QTest::newRow("F12") << int(Qt::Key_F12) << 0 << 0 << "F12";
    // Qt gives both Shift keys the same key value, so only the scan code tells the sides apart: 50
    // is left, 62 is right, and 0 leaves the plain "Shift" below.
    QTest::newRow("left shift") << int(Qt::Key_Shift) << 0 << 50 << "LeftShift";
    QTest::newRow("right shift") << int(Qt::Key_Shift) << 0 << 62 << "RightShift";
    QTest::newRow("right ctrl") << int(Qt::Key_Control) << 0 << 105 << "RightCtrl";
    QTest::newRow("shift, side unknown") << int(Qt::Key_Shift) << 0 << 0 << "Shift";
    // Key_7 is also the digit row's 7; the keypad modifier alone makes it "Numpad7".
    QTest::newRow("keypad 7") << int(Qt::Key_7) << int(Qt::KeypadModifier) << 0 << "Numpad7";
    QTest::newRow("keypad plus") << int(Qt::Key_Plus) << int(Qt::KeypadModifier) << 0
                                 << "NumpadAdd";
    QTest::newRow("plus") << int(Qt::Key_Plus) << 0 << 0 << "Equal";
    QTest::newRow("page down") << int(Qt::Key_PageDown) << 0 << 0 << "PageDown";
    // A key without a name gives an empty string.
    QTest::newRow("no such key") << int(Qt::Key_Launch0) << 0 << 0 << "";
  }
  void KeyNames() {
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(int, scanCode);
    QFETCH(QString, name);
    // This longer constructor is the one that takes a native scan code; the last two zeros are the
    // native virtual key and modifiers.
    QKeyEvent event(QEvent::KeyPress, key, Qt::KeyboardModifiers(modifiers),
                    static_cast<quint32>(scanCode), 0, 0);
    QCOMPARE(KeyNameOf(event), name);
  }

  void MacroIsRecordedWithItsDelays() {
    MacroEditor editor;
    qint64 now = 1000;
    // The clock reads now by reference, so adding to now passes time for the recorder without any
    // waiting.
    editor.setClock([&] { return now; });
    editor.show();
    QTest::mouseClick(editor.recordButton(), Qt::LeftButton);
    QVERIFY(editor.recording());
    QTest::keyPress(editor.recordButton(), Qt::Key_Control);
    now += 40;
    QTest::keyPress(editor.recordButton(), Qt::Key_C);
    // A held key's repeats are one press.
    QKeyEvent repeat(QEvent::KeyPress, Qt::Key_C, Qt::ControlModifier, QString(), true);
    QApplication::sendEvent(editor.recordButton(), &repeat);
    now += 15;
    QTest::keyRelease(editor.recordButton(), Qt::Key_C);
    QTest::keyRelease(editor.recordButton(), Qt::Key_Control);
    // Tab is recorded too, not a move of the focus.
    now += 100;
    QTest::keyClick(editor.recordButton(), Qt::Key_Tab);
    QTest::keyClick(editor.recordButton(), Qt::Key_Escape);
    QVERIFY(!editor.recording());
    // Escape ended the recording, not a click, so the checkable button has to be brought back in
    // step.
    QVERIFY(!editor.recordButton()->isChecked());
    // Ctrl goes down at 1000, C at 1040 and up at 1055, Tab at 1155: hence 40, 15 and 100 ms.
    // Events at the same moment get no delay between them, and Escape is not recorded.
    QCOMPARE(editor.words(), QString("macro once +Ctrl 40ms +C 15ms -C -Ctrl 100ms +Tab -Tab"));

    // Without delays, and a new recording replaces the old one.
    editor.recordDelays()->setChecked(false);
    QTest::mouseClick(editor.recordButton(), Qt::LeftButton);
    now += 500;
    QTest::keyClick(editor.recordButton(), Qt::Key_H);
    // A second click on the button ends a recording just as Escape does.
    QTest::mouseClick(editor.recordButton(), Qt::LeftButton);
    QCOMPARE(editor.words(), QString("macro once +H -H"));
  }

  void MacroStepsAndRepeatAreEdited() {
    MacroEditor editor;
    editor.setMacro("count 3", {"+Shift", "A", "-Shift", "50ms", "copy"});
    // The plain "A" becomes a press and a release, so five steps fill six rows.
    QCOMPARE(editor.stepCount(), 6);
    QCOMPARE(editor.words(), QString("macro count 3 +Shift +A -A -Shift 50ms copy"));
    QVERIFY(editor.repeatCount()->isEnabled());
    QSignalSpy edited(&editor, &MacroEditor::edited);
    // The delay gets longer, moves up one place, and the mode changes.
    editor.table()->item(4, 2)->setText("75");
    // Rows count from 0, so row 4 is the delay, after +Shift, +A, -A and -Shift. Up acts on the
    // current row and swaps the delay with -Shift in row 3.
    editor.table()->setCurrentCell(4, 0);
    QPushButton* up = FindButton(editor, "Up");
    QVERIFY(up);
    QTest::mouseClick(up, Qt::LeftButton);
    editor.repeatMode()->setCurrentIndex(MacroEditor::Toggle);
    QVERIFY(!editor.repeatCount()->isEnabled());
    QCOMPARE(editor.words(), QString("macro toggle +Shift +A -A 75ms -Shift copy"));
    // A lower bound, because one change may send more than one signal.
    QVERIFY(edited.count() >= 3);
    // The first pair is spelled out because the compiler takes the list's type from it. The mode
    // goes in as "while held" but comes out hyphenated, as one word.
    for (const auto& [repeat, words] : {std::pair{"once", "macro once"},
                                        {"while held", "macro while-held"},
                                        {"toggle", "macro toggle"},
                                        {"count 7", "macro count 7"}}) {
      editor.setMacro(repeat, {});
      QCOMPARE(editor.words(), QString(words));
    }
  }

  void MacroInTheChooser() {
    FunctionChooser chooser;
    chooser.setWords("macro while-held Space");
    QCOMPARE(chooser.kind(), FunctionChooser::Macro);
    QCOMPARE(chooser.words(), QString("macro while-held +Space -Space"));
    chooser.setWords("macro count 2 +Ctrl C -Ctrl 20ms paste");
    QCOMPARE(chooser.words(), QString("macro count 2 +Ctrl +C -C -Ctrl 20ms paste"));
    chooser.setWords("macro");
    // Without a mode or steps, a macro plays once.
    QCOMPARE(chooser.words(), QString("macro once"));
  }

  void MouseButtonsAreChosenByClickAndKeyboard() {
    MouseView view;
    view.resize(400, 600);
    view.show();
    view.activateWindow();
    // Activation comes from the window system with a delay, and a widget gets the keyboard focus
    // only in an active window.
    QVERIFY(QTest::qWaitForWindowActive(&view));
    QSignalSpy chosen(&view, &MouseView::buttonChosen);
    QTest::mouseClick(view.button(6), Qt::LeftButton);
    QCOMPARE(view.selected(), 6);
    QCOMPARE(chosen.takeFirst().at(0).toInt(), 6);
    // Every button is inside the picture and none covers another.
    for (int i = 0; i < kButtonCount; ++i) {
      // geometry() is relative to a button's parent, so this comparison relies on the buttons
      // being direct children of the view.
      QVERIFY2(view.rect().contains(view.button(i)->geometry()), qPrintable(QString::number(i)));
      for (int j = i + 1; j < kButtonCount; ++j) {
        QVERIFY2(!view.button(i)->geometry().intersects(view.button(j)->geometry()),
                 qPrintable(QString("%1 and %2").arg(i).arg(j)));
      }
    }
    // The tab chain runs through all nine buttons, top of the mouse to bottom.
    QList<int> chain;
    // The focus chain is a ring that can also hold other widgets, so the walk filters by object
    // name and ends on returning to button 7.
    QWidget* w = view.button(7);
    do {
      if (w->objectName().startsWith("mouseButton")) {
        chain << w->objectName().remove("mouseButton").toInt();
      }
      w = w->nextInFocusChain();
    } while (w != view.button(7));
    // The extra parentheses keep the macro from splitting its argument at the list's commas.
    QCOMPARE(chain, (QList<int>{7, 0, 1, 2, 8, 5, 3, 6, 4}));
    view.button(2)->setFocus();
    QTest::keyClick(view.button(2), Qt::Key_Space);
    QCOMPARE(view.selected(), 2);
    view.setLit(4, true);
    QVERIFY(view.lit(4));
    view.setLit(4, false);
    QVERIFY(!view.lit(4));
    view.setFunctionText(0, "Key F5");
    QVERIFY(view.button(0)->text().contains("Key F5"));
  }

 private:
  // Searches nested children too and matches the whole label; gives null when no button has it, so
  // callers check before clicking.
  static QPushButton* FindButton(QWidget& parent, const QString& text) {
    for (auto* b : parent.findChildren<QPushButton*>()) {
      if (b->text() == text) return b;
    }
    return nullptr;
  }
};

// Supplies main() with the application object the widgets need. The moc file is included below
// because the Q_OBJECT class is declared in a .cpp file.
QTEST_MAIN(WidgetsTest)
#include "widgets_test.moc"
