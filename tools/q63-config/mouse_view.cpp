#include "mouse_view.h"

#include <QPainter>
#include <QPainterPath>

#include "texts.h"

namespace q63::gui {

namespace {

// Where each button's label sits, as fractions of the mouse body (x, y of its centre),
// by button index: left, right, middle, DPI up, DPI down, forward, back, wheel up,
// wheel down.
constexpr double kPlaces[kButtonCount][2] = {
    {0.25, 0.17}, {0.75, 0.17}, {0.5, 0.30}, {0.5, 0.47}, {0.5, 0.57},
    {0.10, 0.42}, {0.10, 0.55}, {0.5, 0.06}, {0.5, 0.40},
};
// The tab order: top to bottom, as the buttons sit on the mouse.
constexpr int kTabOrder[kButtonCount] = {7, 0, 1, 2, 8, 5, 3, 6, 4};

const char* const kButtonKeys[kButtonCount] = {"Button1", "Button2", "Button3",
                                               "Button6", "Button7", "Button5",
                                               "Button4", "Button8", "Button9"};
const char* const kButtonFallbacks[kButtonCount] = {
    "Left Button",    "Right Button", "Wheel Button", "DPI Up Button", "DPI Down Button",
    "Forward Button", "Back Button",  "Wheel Up",     "Wheel Down"};

}  // namespace

QString MouseView::ButtonName(int button) {
  if (button < 0 || button >= kButtonCount) return {};
  return Tr("BUTTONS", kButtonKeys[button], kButtonFallbacks[button]);
}

MouseView::MouseView(QWidget* parent) : QWidget(parent) {
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  for (int i = 0; i < kButtonCount; ++i) {
    auto* b = new QPushButton(this);
    b->setCheckable(true);
    b->setFocusPolicy(Qt::StrongFocus);
    b->setObjectName(QStringLiteral("mouseButton%1").arg(i));
    b->setAccessibleName(ButtonName(i));
    group_.addButton(b, i);
    buttons_[static_cast<size_t>(i)] = b;
  }
  for (int i = 0; i + 1 < kButtonCount; ++i) {
    setTabOrder(buttons_[static_cast<size_t>(kTabOrder[i])],
                buttons_[static_cast<size_t>(kTabOrder[i + 1])]);
  }
  // One button is chosen at a time, but each stays its own tab stop (an exclusive
  // group would leave only the chosen one in the tab chain).
  group_.setExclusive(false);
  connect(&group_, &QButtonGroup::idClicked, this, [this](int id) { select(id); });
  for (int i = 0; i < kButtonCount; ++i) setFunctionText(i, {});
}

void MouseView::select(int button) {
  if (button < 0 || button >= kButtonCount) return;
  selected_ = button;
  for (int i = 0; i < kButtonCount; ++i) buttons_[static_cast<size_t>(i)]->setChecked(i == button);
  emit buttonChosen(button);
}

void MouseView::setFunctionText(int button, const QString& text) {
  if (button < 0 || button >= kButtonCount) return;
  functions_[static_cast<size_t>(button)] = text;
  QPushButton* b = buttons_[static_cast<size_t>(button)];
  // Long functions (a macro's steps) are cut in the picture; the tip has them whole.
  const QString shown = text.size() > 16 ? text.left(15) + QChar(0x2026) : text;
  b->setText(text.isEmpty() ? ButtonName(button) : ButtonName(button) + "\n" + shown);
  b->setToolTip(text);
  b->setAccessibleDescription(text);
  b->adjustSize();
  Place();
}

void MouseView::setLit(int button, bool lit) {
  if (button < 0 || button >= kButtonCount) return;
  lit_[static_cast<size_t>(button)] = lit;
  QPushButton* b = buttons_[static_cast<size_t>(button)];
  b->setProperty("lit", lit);
  // The highlight colour of the palette marks a button the mouse reports pressed.
  b->setStyleSheet(lit ? QStringLiteral("QPushButton { background: palette(highlight); color: "
                                        "palette(highlighted-text); }")
                       : QString());
  update();
}

bool MouseView::lit(int button) const {
  return button >= 0 && button < kButtonCount && lit_[static_cast<size_t>(button)];
}

QRectF MouseView::Body() const {
  // The body keeps the mouse's proportions (3 wide to 5 long), centred.
  const double h = height() - 16.0;
  const double w = std::min(width() - 16.0, h * 0.6);
  const double bh = w / 0.6;
  return QRectF((width() - w) / 2, (height() - bh) / 2, w, bh);
}

void MouseView::Place() {
  const QRectF body = Body();
  for (int i = 0; i < kButtonCount; ++i) {
    QPushButton* b = buttons_[static_cast<size_t>(i)];
    const QSize s = b->sizeHint();
    double cx = body.left() + kPlaces[i][0] * body.width();
    double cy = body.top() + kPlaces[i][1] * body.height();
    // The side buttons stick out to the left of the body.
    if (i == 5 || i == 6) cx = std::max(body.left(), cx - s.width() / 4.0);
    int x = static_cast<int>(cx - s.width() / 2.0);
    x = std::clamp(x, 0, std::max(0, width() - s.width()));
    b->setGeometry(x, static_cast<int>(cy - s.height() / 2.0), s.width(), s.height());
  }
}

void MouseView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  Place();
}

void MouseView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF r = Body();
  const QPalette& pal = palette();
  QPainterPath shell;
  shell.addRoundedRect(r, r.width() * 0.45, r.width() * 0.45);
  p.setPen(QPen(pal.color(QPalette::WindowText), 2));
  p.setBrush(pal.color(QPalette::Base));
  p.drawPath(shell);
  // The split between the two main buttons, and the line under them.
  const double split = r.top() + r.height() * 0.36;
  p.drawLine(QPointF(r.center().x(), r.top()), QPointF(r.center().x(), split));
  p.drawLine(QPointF(r.left() + 4, split), QPointF(r.right() - 4, split));
  // The wheel.
  const QRectF wheel(r.center().x() - r.width() * 0.06, r.top() + r.height() * 0.12,
                     r.width() * 0.12, r.height() * 0.2);
  p.setBrush(pal.color(QPalette::Mid));
  p.drawRoundedRect(wheel, wheel.width() / 2, wheel.width() / 2);
  // The side buttons on the left flank.
  p.setBrush(pal.color(QPalette::Button));
  p.drawRoundedRect(QRectF(r.left() - 6, r.top() + r.height() * 0.38, 12, r.height() * 0.2), 4, 4);
}

}  // namespace q63::gui
