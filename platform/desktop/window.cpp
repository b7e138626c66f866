/*
 * Backs each Window with a Qt top-level widget that holds an optional menu bar and a content
 * widget, and the content widget parents the controls. Static lists keep three things: the
 * per-class registry used by Win<W>(), the open windows in creation order, and the closed windows
 * waiting for deletion. Close stops the window's timers, raises Close, hides the widget, ends a
 * modal loop, unregisters the window and queues it. SweepClosed deletes queued windows later from
 * the main loop. The size setters work on the content widget and add the menu bar height to the
 * frame.
 */
#include "window.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QCloseEvent>
#include <QEventLoop>
#include <QResizeEvent>
#include <QKeyEvent>
#include <QMenuBar>
#include <QMouseEvent>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <QWindow>

#include <algorithm>

#include "controls.h"
#include "internal.h"
#include "menus.h"
#include "thread.h"
#include "timer.h"

namespace fw {
namespace {

std::map<std::type_index, Window*>& Registry() {
  // These are function-local statics, so each is created on first use whatever the order of static
  // initialisation.
  static std::map<std::type_index, Window*> r;
  return r;
}
std::vector<Window*>& OpenList() {
  static std::vector<Window*> v;
  return v;
}
std::vector<Window*>& Graveyard() {
  // SweepClosed swaps this list out before deleting, so a window closed during a sweep waits for
  // the next one.
  static std::vector<Window*> v;
  return v;
}
// Holds the last window shown or activated; FrontWindow trusts it only while it is open and
// visible.
Window* g_front = nullptr;

class WindowWidget : public QWidget {
 public:
  explicit WindowWidget(Window* owner) : owner_(owner) {}
  Window* owner_;
  // Set by Close; a close event after that is accepted without asking the window.
  bool closingByCode = false;

 protected:
  void closeEvent(QCloseEvent* e) override {
    if (closingByCode || owner_ == nullptr || owner_->IsClosed()) {
      e->accept();
      return;
    }
    // The close box: the window may refuse.
    e->ignore();
    // Qt never closes the widget itself; if the window agrees, Close hides it and runs the
    // window's own close sequence.
    if (!owner_->Event_CancelClose(false)) owner_->Close();
  }
  void keyPressEvent(QKeyEvent* e) override {
    // Return and Enter push the first visible, enabled Default button in control order, and Escape
    // pushes the first such Cancel button; other keys, or no match, go to QWidget.
    bool ret = e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter;
    bool esc = e->key() == Qt::Key_Escape;
    if (owner_ != nullptr && (ret || esc)) {
      for (Control* c : owner_->Controls()) {
        auto* b = dynamic_cast<PushButton*>(c);
        if (b != nullptr && b->Visible() && b->Enabled() && ((ret && b->Default()) || (esc && b->Cancel()))) {
          b->Push();
          return;
        }
      }
    }
    QWidget::keyPressEvent(e);
  }
  void changeEvent(QEvent* e) override {
    if (e->type() == QEvent::ActivationChange && isActiveWindow() && owner_ != nullptr && !owner_->IsClosed()) {
      // The front window is recorded before Activate is raised, so the handler already sees itself
      // in front.
      g_front = owner_;
      owner_->Event_Activate();
    }
    QWidget::changeEvent(e);
  }
};

class ContentWidget : public QWidget {
 public:
  explicit ContentWidget(Window* owner) : owner_(owner) {}
  Window* owner_;

 protected:
  void mousePressEvent(QMouseEvent* e) override {
    QPoint p = e->position().toPoint();
    // The base handler runs only when the window leaves the click unhandled.
    if (!owner_->Event_MouseDown(p.x(), p.y())) QWidget::mousePressEvent(e);
  }
  void resizeEvent(QResizeEvent* e) override {
    QWidget::resizeEvent(e);
    // Runs after the base resize, so controls follow the content's new size.
    WindowAccess::Resized(owner_);
  }
};

}  // namespace

struct Window::Impl {
  // A QPointer, so the destructor sees null if Qt has already deleted the widget.
  QPointer<WindowWidget> top;
  QWidget* content = nullptr;
  QMenuBar* qmenu = nullptr;
  // The innermost running modal loop, or null; Close quits it.
  QEventLoop* modalLoop = nullptr;
  bool resizable = false;
  int minW = 0, minH = 0;
  // QWIDGETSIZE_MAX means no limit.
  int maxW = QWIDGETSIZE_MAX, maxH = QWIDGETSIZE_MAX;
  // Flags last computed by ApplyFlags; Close reuses them when detaching a sheet.
  Qt::WindowFlags flags = Qt::Window;
  bool closeBox = true, minBox = true, maxBox = true;
};

Window::Window() : impl_(std::make_unique<Impl>()) {
  impl_->top = new WindowWidget(this);
  auto* layout = new QVBoxLayout(impl_->top);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  impl_->content = new ContentWidget(this);
  layout->addWidget(impl_->content);
  // A close never deletes the widget; only the Window's destructor does.
  impl_->top->setAttribute(Qt::WA_DeleteOnClose, false);
  SetSize(300, 200);
  // A window joins OpenList at construction, before it is registered or built.
  OpenList().push_back(this);
}

Window::~Window() {
  WindowAccess::Forget(this);
  if (g_front == this) g_front = nullptr;
  // Controls first: their widgets belong to the window widget.
  order_.clear();
  // order_ points into owned_; both are emptied before the top widget, which parents the controls'
  // widgets, is deleted.
  owned_.clear();
  if (impl_->top) {
    // Events raised during deletion then no longer reach the half-destroyed window.
    impl_->top->owner_ = nullptr;
    delete impl_->top.data();
  }
}

int Window::Left() const { return impl_->top->geometry().x(); }
int Window::Top() const { return impl_->top->geometry().y(); }
// Width and Height are the content area's and leave out the menu bar.
int Window::Width() const { return impl_->content->width(); }
int Window::Height() const { return impl_->content->height(); }

void Window::SetLeft(int v) {
  QRect g = impl_->top->geometry();
  g.moveLeft(v);
  impl_->top->setGeometry(g);
}
void Window::SetTop(int v) {
  QRect g = impl_->top->geometry();
  g.moveTop(v);
  impl_->top->setGeometry(g);
}
void Window::SetWidth(int v) { SetSize(v, Height()); }
void Window::SetHeight(int v) { SetSize(Width(), v); }

void Window::SetSize(int w, int h) {
  QWidget* c = impl_->content;
  // A resizable window takes the min/max limits and a fixed one takes exactly w by h. For example,
  // a fixed 300 by 200 window with a 24-pixel menu bar gets a 300 by 224 frame.
  if (impl_->resizable) {
    c->setMinimumSize(impl_->minW, impl_->minH);
    c->setMaximumSize(impl_->maxW, impl_->maxH);
  } else {
    c->setFixedSize(w, h);
  }
  c->resize(w, h);
  // The frame's layout still holds the old size limits until it next runs;
  // a smaller window would keep the old height with the content centred.
  impl_->top->layout()->activate();
  int menuH = impl_->qmenu != nullptr ? impl_->qmenu->sizeHint().height() : 0;
  // The frame holds the limits too: a window that is not resizable cannot
  // be stretched around its content.
  if (impl_->resizable) {
    impl_->top->setMinimumSize(impl_->minW, impl_->minH + menuH);
    // An unlimited maximum height stays QWIDGETSIZE_MAX rather than growing by the menu height.
    impl_->top->setMaximumSize(impl_->maxW, impl_->maxH == QWIDGETSIZE_MAX ? QWIDGETSIZE_MAX : impl_->maxH + menuH);
  } else {
    impl_->top->setFixedSize(w, h + menuH);
  }
  QRect g = impl_->top->geometry();
  // Keeps the frame's position and sets only its size.
  impl_->top->setGeometry(g.x(), g.y(), w, h + menuH);
  WindowAccess::Resized(this);  // a hidden window gets no resize event yet
}

void Window::SetTitle(const std::string& t) {
  title_ = t;
  impl_->top->setWindowTitle(OneLine(t));
}

// A closed window counts as hidden.
bool Window::Visible() const { return !closed_ && impl_->top->isVisible(); }

void Window::SetVisible(bool v) {
  // Before Build this only records the wish, and Build shows the window or not.
  if (!built_) {
    visibleSetting_ = v;
    return;
  }
  v ? Show() : Hide();
}

void Window::Show() {
  if (closed_) return;
  impl_->top->show();
  impl_->top->raise();
  g_front = this;
}

void Window::Hide() { impl_->top->hide(); }

void Window::Close() {
  // closed_ is set first, so a Close called again from Event_Close returns at once.
  if (closed_) return;
  closed_ = true;
  for (Control* c : order_) {
    // Timers are stopped before Event_Close, so none fires into a closing window.
    if (auto* t = dynamic_cast<Timer*>(c)) t->SetMode(0);
  }
  Event_Close();
  impl_->top->closingByCode = true;
  impl_->top->hide();
  // A sheet is detached from its parent, so deleting the parent does not also delete this widget.
  if (impl_->top->parentWidget() != nullptr) impl_->top->setParent(nullptr, impl_->flags);
  // Lets RunModal return, and with it ShowModal or ShowModalWithin.
  if (impl_->modalLoop != nullptr) impl_->modalLoop->quit();
  WindowAccess::Forget(this);
  if (g_front == this) g_front = nullptr;
  Graveyard().push_back(this);
  // The sweep runs from the event loop after the current handler has returned.
  QTimer::singleShot(0, [] { WindowAccess::SweepClosed(); });
}

void Window::RunModal() {
  if (closed_) return;
  Show();
  // Showing a window as a sheet creates it anew, which may deliver events
  // that close it before its loop would run.
  if (closed_) return;
  QEventLoop loop;
  QEventLoop* outer = impl_->modalLoop;
  // Loops started on the same window stack, and each restores the one outside it when it ends.
  impl_->modalLoop = &loop;
  loop.exec();
  impl_->modalLoop = outer;
}

void Window::ShowModal() {
  if (closed_) return;
  bool wasVisible = impl_->top->isVisible();
  // Modality is set while the widget is hidden, and RunModal's Show then shows it with that
  // modality.
  if (wasVisible) impl_->top->hide();
  impl_->top->setWindowModality(Qt::ApplicationModal);
  RunModal();
}

void Window::ShowModalWithin(Window& parent) {
  if (closed_) return;
  if (impl_->top->isVisible()) impl_->top->hide();
  // Reparented as a sheet of the parent, with the window's own flags kept.
  impl_->top->setParent(parent.widget(), impl_->flags | Qt::Sheet);
  impl_->top->setWindowModality(Qt::WindowModal);
  RunModal();
}

void Window::Refresh(bool) { impl_->top->update(); }
void Window::UpdateNow() { impl_->top->repaint(); }

namespace {
Qt::WindowFlags FlagsFor(FrameKind k) {
  switch (k) {
    case FrameKind::Sheet: return Qt::Dialog;
    case FrameKind::PlainBox: return Qt::SplashScreen | Qt::FramelessWindowHint;
    case FrameKind::Floating: return Qt::Tool;
    default: return Qt::Window;
  }
}
}  // namespace

static void ApplyFlags(Window::Impl* impl, FrameKind k) {
  Qt::WindowFlags f = FlagsFor(k) | Qt::CustomizeWindowHint | Qt::WindowTitleHint;
  if (impl->closeBox) f |= Qt::WindowCloseButtonHint;
  if (impl->minBox) f |= Qt::WindowMinimizeButtonHint;
  // The maximise button is offered only on a resizable window.
  if (impl->maxBox && impl->resizable) f |= Qt::WindowMaximizeButtonHint;
  // A PlainBox drops every title and button hint and keeps only its splash-screen, frameless
  // flags.
  if (k == FrameKind::PlainBox) f = FlagsFor(k);
  impl->flags = f;
  bool visible = impl->top->isVisible();
  impl->top->setWindowFlags(f);
  // setWindowFlags hides a visible widget, so it is shown again.
  if (visible) impl->top->show();
}

void Window::SetFrame(FrameKind k) {
  frame_ = k;
  ApplyFlags(impl_.get(), k);
}
void Window::SetResizable(bool r) {
  impl_->resizable = r;
  // Reapplying the size switches the content and frame between fixed size and the min/max limits.
  SetSize(Width(), Height());
  ApplyFlags(impl_.get(), frame_);
}
void Window::SetMinSize(int w, int h) {
  impl_->minW = w, impl_->minH = h;
  SetSize(Width(), Height());
}
void Window::SetMaxSize(int w, int h) {
  impl_->maxW = w, impl_->maxH = h;
  SetSize(Width(), Height());
}
void Window::SetBackColor(Color c) {
  QPalette p = impl_->content->palette();
  p.setColor(QPalette::Window, QColor(c.r, c.g, c.b));
  impl_->content->setPalette(p);
  impl_->content->setAutoFillBackground(true);
}
void Window::SetCloseBox(bool b) {
  impl_->closeBox = b;
  ApplyFlags(impl_.get(), frame_);
}
void Window::SetMinimizeBox(bool b) {
  impl_->minBox = b;
  ApplyFlags(impl_.get(), frame_);
}
void Window::SetMaximizeBox(bool b) {
  impl_->maxBox = b;
  ApplyFlags(impl_.get(), frame_);
}

void Window::SetMenuBar(MenuBar* m) {
  menuBar_ = m;
  if (impl_->qmenu != nullptr) {
    delete impl_->qmenu;
    impl_->qmenu = nullptr;
  }
  if (m != nullptr) {
    // The content size is taken before the bar is added, so SetSize keeps it and grows the frame
    // by the bar's height.
    int w = Width(), h = Height();
    impl_->qmenu = BuildQtMenuBar(m, impl_->top);
    impl_->top->layout()->setMenuBar(impl_->qmenu);
    SetSize(w, h);
  }
}

void Window::SetMouseCursor(Cursor c) {
  if (c == Cursor::Wait)
    impl_->top->setCursor(Qt::WaitCursor);
  else
    impl_->top->unsetCursor();
}

void Window::SetTabOrder(const std::vector<Control*>& order) {
  // Only neighbours that both have widgets are linked. For A, B without a widget, then C, neither
  // pair is linked, and C does not follow A.
  for (size_t i = 1; i < order.size(); ++i)
    if (order[i - 1]->widget() != nullptr && order[i]->widget() != nullptr)
      QWidget::setTabOrder(order[i - 1]->widget(), order[i]->widget());
}

Control* Window::ControlNamed(const std::string& name, int index) const {
  // Returns the first match in creation order; an index of -1 matches any index.
  for (Control* c : order_)
    if (c->Name() == name && (index < 0 || c->Index() == index)) return c;
  return nullptr;
}

void Window::Build() {
  Layout();
  CreateControls();
  // Iterates a copy, because an Open handler may add controls and so grow order_.
  for (Control* c : std::vector<Control*>(order_))
    if (c->Open) c->Open();
  BindMenuHandlers();
  built_ = true;
  Event_Open();
  // Event_Open may have closed the window already.
  if (!closed_ && visibleSetting_) Show();
}

QWidget* Window::widget() const { return impl_->top; }
QWidget* Window::contentWidget() const { return impl_->content; }

bool Window::SaveScreenshot(const std::string& pngPath) const { return impl_->top->grab().save(Q(pngPath), "PNG"); }

void Window::Adopt(std::unique_ptr<Control> c, const std::string& name, int index, int left, int top, int width,
                   int height, Control* parent, int page) {
  Control* raw = c.get();
  raw->name_ = name;
  raw->index_ = index;
  raw->window_ = this;
  raw->parent_ = parent;
  QWidget* pw = parent != nullptr ? parent->ChildParent(page) : impl_->content;
  // Left and top are in window coordinates, and the widget's geometry is made relative to the
  // container's origin. For example, origin 10,40 with left 30 and top 60 places the widget at
  // 20,20.
  raw->originX_ = parent != nullptr ? parent->ChildOriginX(page) : 0;
  raw->originY_ = parent != nullptr ? parent->ChildOriginY(page) : 0;
  raw->widget_ = raw->MakeWidget(pw);
  if (raw->widget_ != nullptr) {
    raw->widget_->setGeometry(left - raw->originX_, top - raw->originY_, width, height);
    raw->widget_->show();
  }
  owned_.push_back(std::move(c));
  order_.push_back(raw);
  // Attached runs once the control is listed in order_.
  raw->Attached();
}

Window* WindowAccess::Find(std::type_index t) {
  auto it = Registry().find(t);
  return it == Registry().end() ? nullptr : it->second;
}

void WindowAccess::Resized(Window* w) {
  if (w == nullptr) return;
  for (Control* c : w->Controls()) c->FollowResize(w->Width(), w->Height());
}

void WindowAccess::Register(std::type_index t, Window* w) { Registry()[t] = w; }

std::vector<Window*> WindowAccess::OpenWindows() {
  std::vector<Window*> v;
  for (Window* w : OpenList())
    if (!w->IsClosed()) v.push_back(w);
  return v;
}

Window* WindowAccess::FrontWindow() {
  // Otherwise the latest-created open window that is visible.
  if (g_front != nullptr && !g_front->IsClosed() && g_front->Visible()) return g_front;
  std::vector<Window*> open = OpenWindows();
  for (auto it = open.rbegin(); it != open.rend(); ++it)
    if ((*it)->Visible()) return *it;
  return nullptr;
}

void WindowAccess::Forget(Window* w) {
  for (auto it = Registry().begin(); it != Registry().end();) {
    // Removes every registry entry pointing at w.
    if (it->second == w)
      it = Registry().erase(it);
    else
      ++it;
  }
  auto& open = OpenList();
  open.erase(std::remove(open.begin(), open.end(), w), open.end());
}

void WindowAccess::SweepClosed(bool force) {
  // A closed window may still have one of its handlers on the stack; it is
  // deleted only from the main loop itself (or at exit). Tests that run
  // without a main loop keep closed windows until the end.
  if (!force) {
    // Without a running main loop, closed windows stay queued until a forced sweep.
    if (!AppExists() || !App().MainLoopRunning()) return;
    // A level above 1 means a modal or nested loop is running, so the sweep is retried every 50 ms
    // until only the main loop remains.
    if (QThread::currentThread()->loopLevel() > 1) {
      QTimer::singleShot(50, [] { WindowAccess::SweepClosed(); });
      return;
    }
  }
  std::vector<Window*> dead;
  dead.swap(Graveyard());
  for (Window* w : dead) delete w;
}

}  // namespace fw
