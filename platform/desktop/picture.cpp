/*
 * Holds a picture as an ARGB32 QImage with an optional mask picture of equal size, made on first
 * Mask call. Composed turns the mask's gray levels into alpha, and Save and DrawPicture both go
 * through it. Graphics wraps a QPainter, owning it when made by NewGraphics.
 */
#include "picture.h"

#include <QImage>
#include <QImageReader>
#include <QPainter>

#include "internal.h"

namespace fw {

Picture::Picture() : image_(std::make_unique<QImage>()) {}

Picture::Picture(int width, int height, int)
    : image_(std::make_unique<QImage>(width, height, QImage::Format_ARGB32)) {
  image_->fill(Qt::white);
}

Picture::~Picture() = default;

PicturePtr Picture::Open(const std::string& path) {
  QImageReader reader(Q(path));
  QImage img = reader.read();
  if (img.isNull()) return nullptr;
  PicturePtr p(new Picture());
  *p->image_ = img.convertToFormat(QImage::Format_ARGB32);
  return p;
}

int Picture::Width() const { return image_->width(); }
int Picture::Height() const { return image_->height(); }

Picture* Picture::Mask() {
  if (!mask_) {
    // A new mask leaves the picture as it was: black is opaque.
    mask_.reset(new Picture(Width(), Height()));
    mask_->image_->fill(Qt::black);
  }
  return mask_.get();
}

std::unique_ptr<Graphics> Picture::NewGraphics() {
  // The Graphics owns this painter and ends it on destruction.
  return std::make_unique<Graphics>(new QPainter(image_.get()), Width(), Height(), true);
}

bool Picture::Save(const std::string& pngPath) const { return Composed().save(Q(pngPath), "PNG"); }

QImage& Picture::image() { return *image_; }

QImage Picture::Composed() const {
  QImage out = image_->convertToFormat(QImage::Format_ARGB32);
  if (!mask_) return out;
  const QImage& m = *mask_->image_;
  for (int y = 0; y < out.height() && y < m.height(); ++y) {
    auto* line = reinterpret_cast<QRgb*>(out.scanLine(y));
    auto* ml = reinterpret_cast<const QRgb*>(m.constScanLine(y));
    for (int x = 0; x < out.width() && x < m.width(); ++x) {
      // Alpha is 255 minus the mask's gray, scaled by the pixel's own alpha: mask gray 128 on an
      // opaque pixel gives 127, white gives 0. Only the area both images cover is changed.
      int alpha = 255 - qGray(ml[x]);
      line[x] = qRgba(qRed(line[x]), qGreen(line[x]), qBlue(line[x]), alpha * qAlpha(line[x]) / 255);
    }
  }
  return out;
}

Graphics::Graphics(QPainter* painter, int width, int height, bool owns)
    : painter_(painter), width_(width), height_(height), owns_(owns) {}

Graphics::~Graphics() {
  if (owns_) {
    painter_->end();
    delete painter_;
  }
}

namespace {
// Only r, g and b are used, so drawing is always opaque.
QColor C(Color c) { return QColor(c.r, c.g, c.b); }
}  // namespace

void Graphics::FillRect(int x, int y, int w, int h) { painter_->fillRect(x, y, w, h, C(ForeColor)); }

void Graphics::FillOval(int x, int y, int w, int h) {
  painter_->save();
  painter_->setRenderHint(QPainter::Antialiasing);
  painter_->setPen(Qt::NoPen);
  painter_->setBrush(C(ForeColor));
  painter_->drawEllipse(x, y, w, h);
  painter_->restore();
}

void Graphics::DrawRect(int x, int y, int w, int h) {
  painter_->save();
  painter_->setPen(C(ForeColor));
  painter_->setBrush(Qt::NoBrush);
  // Less one because Qt's one-pixel pen draws one pixel past the width: DrawRect(0,0,10,10) covers
  // pixels 0 to 9.
  painter_->drawRect(x, y, w - 1, h - 1);
  painter_->restore();
}

void Graphics::DrawPicture(const Picture& p, int x, int y) { painter_->drawImage(x, y, p.Composed()); }

void Graphics::DrawString(const std::string& text, int x, int y) {
  painter_->save();
  painter_->setPen(C(ForeColor));
  // y is the text's baseline.
  painter_->drawText(x, y, Q(text));
  painter_->restore();
}

}  // namespace fw
