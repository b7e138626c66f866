#include "statusitem.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QScreen>
#include <QSystemTrayIcon>

#include "app.h"
#include "internal.h"
#include "window.h"

namespace fw {

NSImageMBS::NSImageMBS(const PicturePtr& picture, const PicturePtr& mask) {
  if (!picture) return;
  QImage img = picture->image().convertToFormat(QImage::Format_ARGB32);
  if (mask) {
    const QImage& m = mask->image();
    for (int y = 0; y < img.height(); ++y) {
      auto* line = reinterpret_cast<QRgb*>(img.scanLine(y));
      for (int x = 0; x < img.width(); ++x) {
        int alpha = x < m.width() && y < m.height() ? 255 - qGray(m.pixel(x, y)) : 255;
        line[x] = qRgba(qRed(line[x]), qGreen(line[x]), qBlue(line[x]), alpha);
      }
    }
  }
  image_ = std::make_shared<QImage>(img);
}

int NSImageMBS::Width() const { return image_ ? image_->width() : 0; }
int NSImageMBS::Height() const { return image_ ? image_->height() : 0; }

namespace {

// Stands in for the status area where the desktop has none.
class FallbackWindow : public QWidget {
 public:
  FallbackWindow(NSStatusItemMBS* owner, QMenu* menu)
      : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint), owner_(owner), menu_(menu) {
    setWindowTitle("qelCLONE");
    setObjectName("qelCLONEStatusItem");
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(6, 3, 8, 3);
    icon = new QLabel(this);
    icon->setFixedSize(18, 18);
    icon->setAlignment(Qt::AlignCenter);
    title = new QLabel(this);
    title->setTextFormat(Qt::PlainText);
    row->addWidget(icon);
    row->addWidget(title);
    setAutoFillBackground(true);
    // It stands in the corner without taking the focus from the user's work,
    // and is never the active window: its tool tip, where the age of the last
    // clone is told, must show all the same.
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_AlwaysShowToolTips);
  }
  NSStatusItemMBS* owner_;
  QPointer<QMenu> menu_;
  QLabel* icon;
  QLabel* title;

 protected:
  void mousePressEvent(QMouseEvent* e) override {
    if (e->button() == Qt::LeftButton && owner_ != nullptr) owner_->Click();
  }
  // The same menu as the tray icon's.
  void contextMenuEvent(QContextMenuEvent* e) override {
    if (menu_ && owner_ != nullptr) menu_->popup(e->globalPos());
  }
  // A frameless window needs an edge of its own to stand out on the desktop.
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setPen(palette().color(QPalette::Dark));
    p.drawRect(rect().adjusted(0, 0, -1, -1));
  }
};

}  // namespace

struct NSStatusItemMBS::Impl {
  QPointer<QSystemTrayIcon> tray;
  QPointer<FallbackWindow> fallback;
  std::unique_ptr<QMenu> menu;
};

NSStatusItemMBS::NSStatusItemMBS() : impl_(std::make_unique<Impl>()) {}

NSStatusItemMBS::~NSStatusItemMBS() {
  if (impl_->fallback) impl_->fallback->owner_ = nullptr;
  Close();
}

bool NSStatusItemMBS::CreateMenu(double) {
  if (handle_ != 0) return true;
  handle_ = reinterpret_cast<intptr_t>(this);
  // Some trays deliver only menus: the menu offers the same action.
  impl_->menu = std::make_unique<QMenu>();
  QObject::connect(impl_->menu->addAction("Open qelCLONE"), &QAction::triggered, [this] { Click(); });
  if (QSystemTrayIcon::isSystemTrayAvailable()) {
    impl_->tray = new QSystemTrayIcon();
    impl_->tray->setContextMenu(impl_->menu.get());
    QObject::connect(impl_->tray, &QSystemTrayIcon::activated, [this](QSystemTrayIcon::ActivationReason r) {
      if (r == QSystemTrayIcon::Trigger) Click();
    });
  } else {
    impl_->fallback = new FallbackWindow(this, impl_->menu.get());
  }
  Sync();
  // A tray icon shows once it has a picture (Sync).
  if (impl_->fallback) {
    impl_->fallback->adjustSize();
    if (QScreen* s = QGuiApplication::primaryScreen()) {
      QRect a = s->availableGeometry();
      impl_->fallback->move(a.right() - impl_->fallback->width() - 8, a.top() + 8);
    }
    impl_->fallback->show();
  }
  return true;
}

void NSStatusItemMBS::Close() {
  handle_ = 0;
  if (impl_->tray) {
    impl_->tray->hide();
    impl_->tray->deleteLater();
  }
  if (impl_->fallback) {
    impl_->fallback->hide();
    impl_->fallback->owner_ = nullptr;
    impl_->fallback->deleteLater();
  }
  impl_->tray = nullptr;
  impl_->fallback = nullptr;
}

void NSStatusItemMBS::SetImage(const NSImagePtr& img) {
  image_ = img;
  Sync();
}
void NSStatusItemMBS::SetToolTip(const std::string& t) {
  toolTip_ = t;
  Sync();
}
void NSStatusItemMBS::SetTitle(const std::string& t) {
  title_ = t;
  Sync();
}

void NSStatusItemMBS::Sync() {
  // A tray icon has no title: it goes into the tool tip.
  QString tip = title_.empty() ? Display(toolTip_) : Display(title_) + "\n" + Display(toolTip_);
  QPixmap pix;
  if (image_ && image_->image()) pix = QPixmap::fromImage(*image_->image());
  if (impl_->tray) {
    impl_->tray->setToolTip(tip);
    if (!pix.isNull()) impl_->tray->setIcon(QIcon(pix));
    if (!pix.isNull() && !impl_->tray->isVisible()) impl_->tray->show();
  }
  if (impl_->fallback) {
    impl_->fallback->setToolTip(tip);
    impl_->fallback->title->setText(title_.empty() ? "qelCLONE" : Display(title_));
    // Icons that fit are shown at their own size, never blurred by scaling up.
    if (pix.width() > 18 || pix.height() > 18) pix = pix.scaled(18, 18, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    if (!pix.isNull()) impl_->fallback->icon->setPixmap(pix);
    impl_->fallback->adjustSize();
  }
}

bool NSStatusItemMBS::UsesTray() const { return !impl_->tray.isNull(); }
QWidget* NSStatusItemMBS::fallbackWindow() const { return impl_->fallback; }

void NSStatusItemMBS::Click() {
  if (handle_ != 0) Event_Action();
}

void DelayMBS(double seconds) { SleepMs(static_cast<int>(seconds * 1000)); }
void UpdateNowMBS(Window& w) { w.UpdateNow(); }

}  // namespace fw
