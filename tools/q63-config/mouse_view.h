// The picture of the mouse with its nine buttons. Each button is a checkable tool
// button placed over the drawing where the button sits on the mouse; choosing one
// (click, or Tab to it and Space) selects it. A button lights up while the service
// reports it pressed or playing.
#pragma once

#include <QButtonGroup>
#include <QPushButton>
#include <QWidget>

#include <array>

namespace q63::gui {

inline constexpr int kButtonCount = 9;

class MouseView : public QWidget {
  Q_OBJECT
 public:
  explicit MouseView(QWidget* parent = nullptr);

  int selected() const { return selected_; }
  void select(int button);
  // The function shown under a button's name.
  void setFunctionText(int button, const QString& text);
  // Lights the button (a press or a playback the service reported) or puts it out.
  void setLit(int button, bool lit);
  bool lit(int button) const;
  QPushButton* button(int index) const { return buttons_[static_cast<size_t>(index)]; }
  // The name of a button as the string file gives it ("Back Button").
  static QString ButtonName(int button);

  QSize sizeHint() const override { return {360, 520}; }
  QSize minimumSizeHint() const override { return {260, 380}; }

 signals:
  void buttonChosen(int button);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void Place();
  QRectF Body() const;
  std::array<QPushButton*, kButtonCount> buttons_{};
  std::array<QString, kButtonCount> functions_;
  std::array<bool, kButtonCount> lit_{};
  QButtonGroup group_;
  int selected_ = -1;
};

}  // namespace q63::gui
