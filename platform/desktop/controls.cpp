/*
 * Framework controls built on Qt widgets. Each control type creates its Qt widget in MakeWidget,
 * wires that widget's signals to the control's callbacks (Action, Change, TextChange,
 * ValueChanged, MouseDown, CellClick) and forwards its setters to the widget. Many types also keep
 * their own copy of the state (caption_, value_, rows_, text_, the text area's shadow), which
 * their getters or later setters use. Positions seen through Control are relative to the window.
 * The widget's own position is relative to its Qt parent, such as a tab page, and
 * originX_/originY_ bridge the two using the container's ChildOriginX/Y. Where a change is made
 * from code, the widget's signals are blocked so that the callback is raised once, by the control
 * itself, or not at all.
 */
#include "controls.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QScrollBar>
#include <QSlider>
#include <QStyledItemDelegate>
#include <QTabBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QToolButton>

#include <climits>

#include "internal.h"
#include "picture.h"
#include "text.h"
#include "window.h"

namespace fw {

// Converts any line endings to "\n" before handing the text to Qt, so that multi-line labels, tool
// tips and text areas break lines where the text has them.
QString Display(const std::string& s) { return Q(ReplaceLineEndings(s, "\n")); }
// Drops the line endings entirely, for captions and one-line fields that cannot show a break.
QString OneLine(const std::string& s) { return Q(ReplaceLineEndings(s, "")); }

// ---- Control -------------------------------------------------------------

Control::~Control() = default;

// Window-relative position: the widget's parent-relative x plus the origin of the container it
// sits in. Without a widget, the position and size read 0 and the setters below do nothing.
int Control::Left() const { return widget_ ? widget_->x() + originX_ : 0; }
int Control::Top() const { return widget_ ? widget_->y() + originY_ : 0; }
int Control::Width() const { return widget_ ? widget_->width() : 0; }
int Control::Height() const { return widget_ ? widget_->height() : 0; }
void Control::SetLeft(int v) {
  // The reverse of Left(): subtracts the origin so that the widget's parent receives its own
  // coordinates; the other axis is kept as it is.
  if (widget_) widget_->move(v - originX_, widget_->y());
}
void Control::SetTop(int v) {
  if (widget_) widget_->move(widget_->x(), v - originY_);
}
void Control::SetWidth(int v) {
  if (widget_) widget_->resize(v, widget_->height());
}
void Control::SetHeight(int v) {
  if (widget_) widget_->resize(widget_->width(), v);
}

// The control's own setting; a disabled container also disables what it holds.
bool Control::Enabled() const { return widget_ ? !widget_->testAttribute(Qt::WA_ForceDisabled) : true; }
// Reaches Qt's enabled state, which children inherit, while Enabled() reads only this widget's own
// flag.
void Control::SetEnabled(bool e) {
  if (widget_) widget_->setEnabled(e);
}
void Control::SetVisible(bool v) {
  visible_ = v;
  if (widget_) widget_->setVisible(v);
}
void Control::SetHelpTag(const std::string& t) {
  helpTag_ = t;
  if (widget_) widget_->setToolTip(Display(t));
}
void Control::SetFont(const std::string& name, int size, bool bold, bool italic) {
  if (!widget_) return;
  QFont f = widget_->font();
  // "System" and "SmallSystem" keep the widget's current family, and "Monaco" becomes the generic
  // "Monospace" with a monospace style hint so that Qt picks some fixed-width font. A size of 0 or
  // less picks the default size for that name, and sizes are in pixels, not points.
  if (!name.empty() && name != "System" && name != "SmallSystem") f.setFamily(name == "Monaco" ? "Monospace" : Q(name));
  if (name == "Monaco") f.setStyleHint(QFont::Monospace);
  if (size <= 0) size = name == "SmallSystem" ? kSmallSystemFontSize : kSystemFontSize;
  f.setPixelSize(size);
  f.setBold(bold);
  f.setItalic(italic);
  widget_->setFont(f);
}
void Control::SetBold(bool b) {
  if (!widget_) return;
  QFont f = widget_->font();
  f.setBold(b);
  widget_->setFont(f);
}
void Control::SetItalic(bool i) {
  if (!widget_) return;
  QFont f = widget_->font();
  f.setItalic(i);
  widget_->setFont(f);
}
void Control::SetTextColor(Color c) {
  textColor_ = c;
  if (!widget_) return;
  QPalette p = widget_->palette();
  // Sets the colour in three palette roles, so the same call colours labels (WindowText), fields
  // (Text) and buttons (ButtonText).
  p.setColor(QPalette::WindowText, QColor(c.r, c.g, c.b));
  p.setColor(QPalette::Text, QColor(c.r, c.g, c.b));
  p.setColor(QPalette::ButtonText, QColor(c.r, c.g, c.b));
  widget_->setPalette(p);
}
void Control::SetAcceptFocus(bool f) {
  if (widget_) widget_->setFocusPolicy(f ? Qt::StrongFocus : Qt::NoFocus);
}
void Control::SetFocus() {
  if (widget_) widget_->setFocus();
}
void Control::Refresh(bool) {
  if (widget_) widget_->update();
}
void Control::UpdateNow() {
  if (widget_) widget_->repaint();
}
// Records the gaps to the window's right and bottom edges as they are now; FollowResize keeps
// those gaps. Without a window or widget, only the flags are stored and the gaps keep their old
// values.
void Control::SetLock(bool left, bool top, bool right, bool bottom) {
  lockLeft_ = left, lockTop_ = top, lockRight_ = right, lockBottom_ = bottom;
  if (window_ == nullptr || widget_ == nullptr) return;
  rightGap_ = window_->Width() - (Left() + Width());
  bottomGap_ = window_->Height() - (Top() + Height());
}

void Control::FollowResize(int ww, int wh) {
  // Left and top locks alone need no work, because the position is already measured from the
  // window's top-left corner.
  if (widget_ == nullptr || (!lockRight_ && !lockBottom_)) return;
  int left = Left(), top = Top(), w = Width(), h = Height();
  // Example: in a 400-wide window, a control at left 300, width 80 has rightGap_ 20. When the
  // window grows to 500 with both left and right locked, the width becomes 500 - 20 - 300 = 180.
  // With only right locked, it moves instead, to left 500 - 20 - 80 = 400.
  if (lockRight_) {
    if (lockLeft_)
      w = std::max(0, ww - rightGap_ - left);
    else
      left = ww - rightGap_ - w;
  }
  if (lockBottom_) {
    if (lockTop_)
      h = std::max(0, wh - bottomGap_ - top);
    else
      top = wh - bottomGap_ - h;
  }
  // One setGeometry call for both position and size, converted back to the parent's coordinates.
  widget_->setGeometry(left - originX_, top - originY_, w, h);
}

// By default, children are placed relative to this control's own top-left corner; the page
// argument is ignored here.
int Control::ChildOriginX(int) const { return Left(); }
int Control::ChildOriginY(int) const { return Top(); }

// ---- StaticText ----------------------------------------------------------

namespace {
class Label : public QLabel {
 public:
  explicit Label(QWidget* p, StaticText* owner) : QLabel(p), owner_(owner) {}
  StaticText* owner_;

 protected:
  // A MouseDown callback that returns true consumes the press. Otherwise, or without a callback,
  // QLabel handles it as usual.
  void mousePressEvent(QMouseEvent* e) override {
    QPoint p = e->position().toPoint();
    if (!(owner_->MouseDown && owner_->MouseDown(p.x(), p.y()))) QLabel::mousePressEvent(e);
  }
};
// Alignment codes: 1 centre, 2 right, any other value left; text always sits at the top.
Qt::Alignment AlignOf(int a) {
  return (a == 1 ? Qt::AlignHCenter : a == 2 ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignTop;
}
}  // namespace

QWidget* StaticText::MakeWidget(QWidget* parent) {
  auto* l = new Label(parent, this);
  // Plain text, so that markup-like characters in the text are shown literally.
  l->setTextFormat(Qt::PlainText);
  l->setAlignment(AlignOf(align_));
  return l;
}
void StaticText::Show() {
  // Sets the stored text, line endings converted, onto the label; without a widget, only text_ is
  // kept.
  if (auto* l = static_cast<QLabel*>(widget())) l->setText(multiline_ ? Display(text_) : Display(text_));
}
void StaticText::SetText(const std::string& t) {
  text_ = t;
  Show();
}
void StaticText::SetTextAlign(int a) {
  align_ = a;
  if (auto* l = static_cast<QLabel*>(widget())) l->setAlignment(AlignOf(a));
}
void StaticText::SetMultiline(bool m) {
  multiline_ = m;
  if (auto* l = static_cast<QLabel*>(widget())) l->setWordWrap(m);
}

// ---- PushButton, BevelButton ----------------------------------------------

QWidget* PushButton::MakeWidget(QWidget* parent) {
  auto* b = new QPushButton(parent);
  // Keeps a focused button from becoming the default button for Return; only SetDefault makes a
  // default.
  b->setAutoDefault(false);
  QObject::connect(b, &QPushButton::clicked, [this] {
    if (Action) Action();
  });
  return b;
}
void PushButton::SetCaption(const std::string& c) {
  caption_ = c;
  if (widget()) static_cast<QPushButton*>(widget())->setText(OneLine(c));
}
void PushButton::SetDefault(bool d) {
  default_ = d;
  if (widget()) static_cast<QPushButton*>(widget())->setDefault(d);
}
// Pushing from code calls Action directly, without going through the Qt widget. Enabled() is the
// control's own flag, so a button disabled by SetEnabled(false) does nothing here.
void PushButton::Push() {
  if (Enabled() && Action) Action();
}

QWidget* BevelButton::MakeWidget(QWidget* parent) {
  auto* b = new QToolButton(parent);
  b->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  // A bevel button never takes keyboard focus.
  b->setFocusPolicy(Qt::NoFocus);
  QObject::connect(b, &QToolButton::clicked, [this] {
    if (Action) Action();
  });
  return b;
}
void BevelButton::SetCaption(const std::string& c) {
  caption_ = c;
  if (widget()) static_cast<QToolButton*>(widget())->setText(OneLine(c));
}
void BevelButton::SetIcon(const PicturePtr& p) {
  // A null picture leaves the current icon in place.
  if (widget() && p) static_cast<QToolButton*>(widget())->setIcon(QIcon(QPixmap::fromImage(p->Composed())));
}
void BevelButton::Push() {
  if (Enabled() && Action) Action();
}

// ---- CheckBox, RadioButton -------------------------------------------------

QWidget* CheckBox::MakeWidget(QWidget* parent) {
  auto* b = new QCheckBox(parent);
  b->setChecked(value_);
  // toggled fires for user clicks and for setChecked alike, so value_ stays in step and Action is
  // raised for both.
  QObject::connect(b, &QCheckBox::toggled, [this](bool on) {
    value_ = on;
    if (Action) Action();
  });
  return b;
}
void CheckBox::SetCaption(const std::string& c) {
  caption_ = c;
  if (widget()) static_cast<QCheckBox*>(widget())->setText(OneLine(c));
}
void CheckBox::SetValue(bool v) {
  // An unchanged value raises no Action.
  if (v == value_) return;
  if (widget()) {
    static_cast<QCheckBox*>(widget())->setChecked(v);  // toggled raises Action
  } else {
    // Without a widget there is no toggled signal, so the value and the Action are handled here.
    value_ = v;
    if (Action) Action();
  }
}

QWidget* RadioButton::MakeWidget(QWidget* parent) {
  auto* b = new QRadioButton(parent);
  // Radio buttons under the same Qt parent exclude each other, so turning one on turns its
  // siblings off through their own toggled signals.
  b->setAutoExclusive(true);
  QObject::connect(b, &QRadioButton::toggled, [this](bool on) { Changed(on); });
  return b;
}
// Action runs only for the button that turns on. The sibling that turns off updates value_
// silently.
void RadioButton::Changed(bool on) {
  value_ = on;
  if (on && Action) Action();
}
void RadioButton::SetCaption(const std::string& c) {
  caption_ = c;
  if (widget()) static_cast<QRadioButton*>(widget())->setText(OneLine(c));
}
void RadioButton::SetValue(bool v) {
  if (widget()) {
    auto* b = static_cast<QRadioButton*>(widget());
    if (!v && b->isChecked()) {
      // Qt keeps one member of an exclusive group on; the framework allows none.
      b->setAutoExclusive(false);
      b->setChecked(false);
      b->setAutoExclusive(true);
    } else {
      // Checking on goes through toggled and Changed; setting an already-checked value raises
      // nothing, because Qt emits no toggled then.
      b->setChecked(v);
    }
  } else if (v != value_) {
    // Without a widget, the change is applied only when the value differs.
    Changed(v);
  }
}

// ---- PopupMenu -------------------------------------------------------------

QWidget* PopupMenu::MakeWidget(QWidget* parent) {
  auto* c = new QComboBox(parent);
  // activated comes only from user choices, unlike currentIndexChanged, so rows added or set from
  // code do not reach Choose this way.
  QObject::connect(c, &QComboBox::activated, [this](int row) { Choose(row); });
  return c;
}
void PopupMenu::AddRow(const std::string& text) {
  rows_.push_back(text);
  if (auto* c = static_cast<QComboBox*>(widget())) {
    QSignalBlocker block(c);
    c->addItem(OneLine(text));
    // Adding the first item makes QComboBox select row 0. Restoring index_ keeps a popup with no
    // chosen row (-1) showing none, with signals blocked.
    c->setCurrentIndex(index_);
  }
}
void PopupMenu::DeleteAllRows() {
  rows_.clear();
  // -1 means no row is chosen; no Change is raised for the clear.
  index_ = -1;
  if (auto* c = static_cast<QComboBox*>(widget())) {
    QSignalBlocker block(c);
    c->clear();
  }
}
std::string PopupMenu::List(int row) const {
  return row >= 0 && row < static_cast<int>(rows_.size()) ? rows_[row] : "";
}
void PopupMenu::SetListIndex(int row) {
  // Accepts -1, meaning no row, up to the last row; any other value is ignored without a Change.
  if (row < -1 || row >= static_cast<int>(rows_.size())) return;
  Choose(row);
}
void PopupMenu::Choose(int row) {
  if (auto* c = static_cast<QComboBox*>(widget())) {
    QSignalBlocker block(c);
    // The widget is set with signals blocked. Change is then raised once, here, and only when the
    // row really differs from index_.
    c->setCurrentIndex(row);
  }
  if (row == index_) return;
  index_ = row;
  if (Change) Change();
}

// ---- ProgressBar, ProgressWheel ---------------------------------------------

QWidget* ProgressBar::MakeWidget(QWidget* parent) {
  auto* b = new QProgressBar(parent);
  b->setTextVisible(false);
  b->setRange(0, 100);
  b->setValue(0);
  return b;
}
void ProgressBar::Sync() {
  auto* b = static_cast<QProgressBar*>(widget());
  if (!b) return;
  // A maximum of 0 or less gives the range 0..0, which Qt shows as a busy bar with no fill.
  if (maximum_ <= 0) {
    b->setRange(0, 0);
    return;
  }
  // The 64-bit values are clamped to the int range of QProgressBar. Example: a maximum of
  // 5,000,000,000 becomes INT_MAX, a value of -3 shows as 0, and a value above the maximum shows
  // as full.
  int max = maximum_ > INT_MAX ? INT_MAX : static_cast<int>(maximum_);
  b->setRange(0, max);
  int64_t v = value_ < 0 ? 0 : value_ > max ? max : value_;
  b->setValue(static_cast<int>(v));
}
void ProgressBar::SetValue(int64_t v) {
  value_ = v;
  Sync();
}
void ProgressBar::SetMaximum(int64_t m) {
  maximum_ = m;
  Sync();
}

QWidget* ProgressWheel::MakeWidget(QWidget* parent) {
  auto* b = new QProgressBar(parent);
  // The range 0..0 makes Qt animate the bar with no progress value, which serves as the spinning
  // wheel.
  b->setRange(0, 0);
  b->setTextVisible(false);
  return b;
}

// ---- GroupBox, Separator ------------------------------------------------------

QWidget* GroupBox::MakeWidget(QWidget* parent) { return new QGroupBox(parent); }
void GroupBox::SetCaption(const std::string& c) {
  caption_ = c;
  if (widget()) static_cast<QGroupBox*>(widget())->setTitle(OneLine(c));
}

QWidget* Separator::MakeWidget(QWidget* parent) {
  auto* f = new QFrame(parent);
  f->setFrameShape(QFrame::HLine);
  f->setFrameShadow(QFrame::Sunken);
  return f;
}

// ---- Canvas ----------------------------------------------------------------

class CanvasWidget : public QWidget {
 public:
  CanvasWidget(QWidget* p, Canvas* owner) : QWidget(p), owner_(owner) { setFocusPolicy(Qt::NoFocus); }
  Canvas* owner_;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    // The backdrop picture is drawn first, unscaled at the top-left corner, so the Paint callback
    // draws over it in the widget's own coordinates.
    if (owner_->backdrop_) painter.drawImage(0, 0, owner_->backdrop_->Composed());
    if (owner_->Paint) {
      Graphics g(&painter, width(), height());
      owner_->Paint(g);
    }
  }
  void mousePressEvent(QMouseEvent* e) override {
    QPoint p = e->position().toPoint();
    if (!(owner_->MouseDown && owner_->MouseDown(p.x(), p.y()))) QWidget::mousePressEvent(e);
  }
};

QWidget* Canvas::MakeWidget(QWidget* parent) { return new CanvasWidget(parent, this); }
void Canvas::SetBackdrop(const PicturePtr& p) {
  backdrop_ = p;
  Refresh();
}

// ---- TabPanel --------------------------------------------------------------

QWidget* TabPanel::MakeWidget(QWidget* parent) {
  auto* t = new QTabWidget(parent);
  QObject::connect(t, &QTabWidget::currentChanged, [this](int) {
    if (Change) Change();
  });
  return t;
}
// Rebuilds every tab from a list separated by line endings. Deleting a page widget also removes
// its tab, and signals are blocked so that Change is not raised during the rebuild.
void TabPanel::SetCaptions(const std::string& crSeparated) {
  auto* t = static_cast<QTabWidget*>(widget());
  if (!t) return;
  QSignalBlocker block(t);
  while (t->count() > 0) delete t->widget(0);
  // Each caption gets a new empty page widget, which becomes the Qt parent of the controls on that
  // page, through ChildParent.
  for (const std::string& cap : Split(ReplaceLineEndings(crSeparated, "\n"), "\n")) t->addTab(new QWidget, Q(cap));
}
int TabPanel::PageCount() const { return widget() ? static_cast<QTabWidget*>(widget())->count() : 0; }
int TabPanel::Value() const { return widget() ? static_cast<QTabWidget*>(widget())->currentIndex() : -1; }
void TabPanel::SetValue(int page) {
  if (widget()) static_cast<QTabWidget*>(widget())->setCurrentIndex(page);
}
QWidget* TabPanel::ChildParent(int page) const {
  auto* t = static_cast<QTabWidget*>(widget());
  // An invalid page, or a panel without pages, parents the child to the panel widget itself.
  return t && page >= 0 && page < t->count() ? t->widget(page) : widget();
}
// The pages sit below the tab bar, inside the panel's frame.
int TabPanel::ChildOriginX(int) const { return Left() + 1; }
int TabPanel::ChildOriginY(int) const {
  auto* t = static_cast<QTabWidget*>(widget());
  // The y origin adds the height the tab bar asks for plus the 1-pixel frame. Example: with a
  // 24-pixel tab bar, a panel at top 50 places its pages' children from 75.
  return Top() + (t ? t->tabBar()->sizeHint().height() : 0) + 1;
}

// ---- Slider ----------------------------------------------------------------

QWidget* Slider::MakeWidget(QWidget* parent) {
  auto* s = new QSlider(Qt::Horizontal, parent);
  // valueChanged also fires for SetValue and SetMinimum/SetMaximum when they move the value. With
  // live scroll off, a drag reports only when the handle is released.
  QObject::connect(s, &QSlider::valueChanged, [this](int) {
    if (ValueChanged) ValueChanged();
  });
  return s;
}
int Slider::Minimum() const { return static_cast<QSlider*>(widget())->minimum(); }
int Slider::Maximum() const { return static_cast<QSlider*>(widget())->maximum(); }
int Slider::Value() const { return static_cast<QSlider*>(widget())->value(); }
void Slider::SetMinimum(int v) { static_cast<QSlider*>(widget())->setMinimum(v); }
void Slider::SetMaximum(int v) { static_cast<QSlider*>(widget())->setMaximum(v); }
void Slider::SetValue(int v) { static_cast<QSlider*>(widget())->setValue(v); }
void Slider::SetLineStep(int v) { static_cast<QSlider*>(widget())->setSingleStep(v); }
void Slider::SetPageStep(int v) { static_cast<QSlider*>(widget())->setPageStep(v); }
void Slider::SetLiveScroll(bool live) { static_cast<QSlider*>(widget())->setTracking(live); }

// ---- TextField -------------------------------------------------------------

QWidget* TextField::MakeWidget(QWidget* parent) {
  auto* e = new QLineEdit(parent);
  // textChanged fires for SetText as well as for typing, so TextChange runs for both.
  QObject::connect(e, &QLineEdit::textChanged, [this](const QString&) {
    if (TextChange) TextChange();
  });
  return e;
}
std::string TextField::Text() const { return S(static_cast<QLineEdit*>(widget())->text()); }
void TextField::SetText(const std::string& t) { static_cast<QLineEdit*>(widget())->setText(OneLine(t)); }
void TextField::SetPassword(bool p) {
  static_cast<QLineEdit*>(widget())->setEchoMode(p ? QLineEdit::Password : QLineEdit::Normal);
}
bool TextField::Password() const {
  // Any echo mode other than Normal counts as a password field.
  return static_cast<const QLineEdit*>(widget())->echoMode() != QLineEdit::Normal;
}
void TextField::SetMask(const std::string& m) {
  auto* e = static_cast<QLineEdit*>(widget());
  int digits = 0;
  // Only '#' characters matter: each allows one digit, and every other character in the mask is
  // ignored. Example: "###-##" allows 0 to 5 digits and nothing else; a mask without '#' removes
  // the validator.
  for (char c : m) digits += c == '#';
  if (digits == 0) {
    e->setValidator(nullptr);
    return;
  }
  e->setValidator(new QRegularExpressionValidator(QRegularExpression(QString("\\d{0,%1}").arg(digits)), e));
}
void TextField::SetReadOnly(bool r) { static_cast<QLineEdit*>(widget())->setReadOnly(r); }
void TextField::SetAlignment(int a) {
  static_cast<QLineEdit*>(widget())->setAlignment(a == 1 ? Qt::AlignHCenter : a == 2 ? Qt::AlignRight : Qt::AlignLeft);
}
void TextField::SetSelStart(int s) {
  selStart_ = s;
  auto* e = static_cast<QLineEdit*>(widget());
  // Stores the start and collapses the selection there, clamped to the text length. SelStart()
  // reads the widget, not selStart_.
  e->setSelection(std::min<int>(s, static_cast<int>(e->text().size())), 0);
}
void TextField::SetSelLength(int n) {
  auto* e = static_cast<QLineEdit*>(widget());
  int len = static_cast<int>(e->text().size());
  int start = std::min(selStart_, len);
  // Uses the start stored by SetSelStart and clamps the length. Example: text "abcdef" (length 6),
  // start 4 and n 5 select 2 characters; a negative n selects none.
  e->setSelection(start, std::max(0, std::min(n, len - start)));
}
int TextField::SelStart() const {
  auto* e = static_cast<QLineEdit*>(widget());
  // Without a selection, the cursor position is the start.
  return e->hasSelectedText() ? e->selectionStart() : e->cursorPosition();
}
int TextField::SelLength() const { return static_cast<int>(static_cast<QLineEdit*>(widget())->selectedText().size()); }

// ---- TextArea ----------------------------------------------------------------

namespace {
class Area : public QPlainTextEdit {
 public:
  using QPlainTextEdit::QPlainTextEdit;
  // The widget shows line endings converted to "\n". The shadow keeps the text as it was set, so
  // that a read-only area returns it unchanged.
  QString shadow;  // the text as set, carriage returns included
};
}  // namespace

QWidget* TextArea::MakeWidget(QWidget* parent) {
  auto* a = new Area(parent);
  a->setLineWrapMode(QPlainTextEdit::NoWrap);
  return a;
}
std::string TextArea::Text() const {
  auto* a = static_cast<Area*>(widget());
  // An editable area may hold the user's edits, so its text comes from the widget; a read-only one
  // returns the shadow.
  return a->isReadOnly() ? S(a->shadow) : S(a->toPlainText());
}
void TextArea::SetText(const std::string& t) {
  auto* a = static_cast<Area*>(widget());
  a->shadow = Q(t);
  a->setPlainText(Display(t));
  Trim();
}
void TextArea::AppendText(const std::string& t) {
  auto* a = static_cast<Area*>(widget());
  // In an editable area, the shadow is refreshed from the widget first, so that edits made since
  // the last set are kept before appending.
  if (!a->isReadOnly()) a->shadow = a->toPlainText();
  a->shadow += Q(t);
  QTextCursor c(a->document());
  // The text is appended at the document's end through a cursor, so the existing text is not set
  // again.
  c.movePosition(QTextCursor::End);
  c.insertText(Display(t));
  Trim();
}
void TextArea::Trim() {
  auto* a = static_cast<Area*>(widget());
  // A limit of 0 or less means no limit. Otherwise only the last limit_ characters are kept, and
  // the display is set again. Example: with a limit of 10 and 14 characters, the first 4 are
  // dropped.
  if (limit_ <= 0 || a->shadow.size() <= limit_) return;
  a->shadow = a->shadow.right(limit_);
  a->setPlainText(Display(S(a->shadow)));
}
void TextArea::SetLimitText(int chars) {
  limit_ = chars;
  Trim();
}
void TextArea::SetReadOnly(bool r) {
  auto* a = static_cast<Area*>(widget());
  // Entering read-only mode copies the widget's text, with line endings as displayed, into the
  // shadow that Text() will then return.
  if (r) a->shadow = a->toPlainText();
  a->setReadOnly(r);
}
void TextArea::SetScrollPosition(int line) {
  auto* a = static_cast<Area*>(widget());
  QScrollBar* bar = a->verticalScrollBar();
  // The vertical scroll bar of a plain text edit counts lines. A line at or past the last one
  // scrolls to the bottom.
  bar->setValue(line >= a->blockCount() ? bar->maximum() : line);
}
void TextArea::SetWrap(bool w) {
  static_cast<Area*>(widget())->setLineWrapMode(w ? QPlainTextEdit::WidgetWidth : QPlainTextEdit::NoWrap);
}

// ---- ListBox -------------------------------------------------------------------

namespace {
class CellDelegate : public QStyledItemDelegate {
 public:
  CellDelegate(QObject* p, ListBox* owner) : QStyledItemDelegate(p), owner_(owner) {}
  ListBox* owner_;
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QStyleOptionViewItem opt(option);
    // The cell's background callback draws in the cell's own coordinates, because the painter is
    // moved to its top-left corner and then restored.
    if (owner_->CellBackgroundPaint) {
      painter->save();
      painter->translate(option.rect.topLeft());
      Graphics g(painter, option.rect.width(), option.rect.height());
      bool handled = owner_->CellBackgroundPaint(g, index.row(), index.column());
      painter->restore();
      // When the callback has drawn the background, the selected state is cleared, so the default
      // painting does not draw the selection highlight over it; the text is still drawn.
      if (handled) opt.state &= ~QStyle::State_Selected;
    }
    QStyledItemDelegate::paint(painter, opt, index);
  }
};

class Table : public QTableWidget {
 public:
  Table(QWidget* p, ListBox* owner) : QTableWidget(p), owner_(owner) {}
  ListBox* owner_;

 protected:
  void mousePressEvent(QMouseEvent* e) override {
    QModelIndex i = indexAt(e->position().toPoint());
    if (i.isValid() && owner_->CellClick) {
      QRect r = visualRect(i);
      QPoint p = e->position().toPoint() - r.topLeft();
      // The callback gets coordinates relative to the cell. A true answer consumes the press, so
      // the row's selection does not change.
      if (owner_->CellClick(i.row(), i.column(), p.x(), p.y())) return;
    }
    QTableWidget::mousePressEvent(e);
  }
};
}  // namespace

QWidget* ListBox::MakeWidget(QWidget* parent) {
  auto* t = new Table(parent, this);
  t->setColumnCount(1);
  t->horizontalHeader()->setStretchLastSection(true);
  t->verticalHeader()->hide();
  t->setShowGrid(false);
  // One selectable row at a time, selected as a whole row, no in-place editing and no horizontal
  // scrolling in the single stretched column.
  t->setSelectionMode(QAbstractItemView::SingleSelection);
  t->setSelectionBehavior(QAbstractItemView::SelectRows);
  t->setEditTriggers(QAbstractItemView::NoEditTriggers);
  t->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  t->setItemDelegate(new CellDelegate(t, this));
  return t;
}
void ListBox::SetColumnHeading(const std::string& h) {
  static_cast<QTableWidget*>(widget())->setHorizontalHeaderLabels({Q(h)});
}
void ListBox::AddRow(const std::string& text) {
  auto* t = static_cast<QTableWidget*>(widget());
  int r = t->rowCount();
  t->insertRow(r);
  t->setItem(r, 0, new QTableWidgetItem(Q(text)));
}
void ListBox::RemoveRow(int row) {
  auto* t = static_cast<QTableWidget*>(widget());
  if (row < 0 || row >= t->rowCount()) return;
  // Qt selects another row when the current one goes; the framework's list
  // leaves the other rows as they were.
  std::vector<bool> selected;
  // Records the selection of every remaining row in its index after the removal. Example: rows 0
  // to 3 with row 3 selected; removing row 1 reselects row 2, which is the old row 3.
  for (int r = 0; r < t->rowCount(); ++r)
    if (r != row) selected.push_back(Selected(r));
  t->removeRow(row);
  t->clearSelection();
  for (int r = 0; r < static_cast<int>(selected.size()); ++r)
    if (selected[static_cast<size_t>(r)]) SetSelected(r, true);
}
void ListBox::DeleteAllRows() { static_cast<QTableWidget*>(widget())->setRowCount(0); }
int ListBox::ListCount() const { return static_cast<QTableWidget*>(widget())->rowCount(); }
std::string ListBox::Cell(int row, int column) const {
  auto* t = static_cast<QTableWidget*>(widget());
  QTableWidgetItem* i = t->item(row, column);
  return i ? S(i->text()) : "";
}
bool ListBox::Selected(int row) const {
  auto* t = static_cast<QTableWidget*>(widget());
  QTableWidgetItem* i = t->item(row, 0);
  return i && i->isSelected();
}
void ListBox::SetSelected(int row, bool s) {
  auto* t = static_cast<QTableWidget*>(widget());
  if (QTableWidgetItem* i = t->item(row, 0)) i->setSelected(s);
}
int ListBox::SelCount() const {
  int n = 0;
  // Counts the rows whose first-column item is selected; rows without an item count as unselected.
  for (int r = 0; r < ListCount(); ++r) n += Selected(r);
  return n;
}
void ListBox::Click(int row, int column) {
  // A click from code passes cell coordinates 0,0. A true answer from CellClick leaves the
  // selection as it is; otherwise only the given row is selected, whatever the column.
  if (CellClick && CellClick(row, column, 0, 0)) return;
  auto* t = static_cast<QTableWidget*>(widget());
  t->clearSelection();
  SetSelected(row, true);
}

}  // namespace fw
