// Draws every picture of the clone tool into the folder given on the command
// line (the application's Resources folder). The artwork is plain vector
// drawing so that it is reproducible and easy to change; the file names and
// sizes are the ones the accessors look for.
//
//   draw_pictures <folder>

#include "gif_writer.h"

#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QTransform>

#include <cmath>
#include <cstdio>
#include <functional>

namespace {

const QColor kDriveFront(0x2b, 0x63, 0xc9);
const QColor kDriveFrontDark(0x17, 0x3c, 0x86);
const QColor kDriveBack(0xa4, 0xb8, 0xd8);
const QColor kDriveBackDark(0x6e, 0x82, 0xa6);
const QColor kArrow(0x2f, 0xa8, 0x3a);
const QColor kInk(0x3a, 0x3a, 0x3a);

QImage blank(int w, int h) {
  QImage img(w, h, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  return img;
}

// A mask in the tool's convention: black where the picture is opaque, white
// where it is transparent, grey in between.
QImage maskOf(const QImage &picture) {
  QImage mask(picture.size(), QImage::Format_Grayscale8);
  for (int y = 0; y < picture.height(); ++y) {
    uchar *line = mask.scanLine(y);
    for (int x = 0; x < picture.width(); ++x) line[x] = static_cast<uchar>(255 - qAlpha(picture.pixel(x, y)));
  }
  return mask;
}

// One disk drive seen from the front, in a 128-unit box.
void drawDrive(QPainter &p, const QRectF &r, const QColor &body, const QColor &edge) {
  QLinearGradient g(r.topLeft(), r.bottomLeft());
  g.setColorAt(0, body.lighter(130));
  g.setColorAt(1, body);
  p.setPen(QPen(edge, 3));
  p.setBrush(g);
  p.drawRoundedRect(r, 10, 10);
  // A slot and an activity light make it read as a drive at 48 px.
  p.setPen(QPen(edge, 3, Qt::SolidLine, Qt::RoundCap));
  const qreal slotY = r.top() + r.height() * 0.62;
  p.drawLine(QPointF(r.left() + 12, slotY), QPointF(r.right() - 30, slotY));
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0x9c, 0xf2, 0x6a));
  p.drawEllipse(QPointF(r.right() - 16, slotY), 4.5, 4.5);
}

// A curved arrow from the back drive to the front one.
void drawCopyArrow(QPainter &p) {
  QPainterPath shaft;
  shaft.moveTo(24, 30);
  shaft.cubicTo(24, 6, 78, 2, 96, 30);
  p.setBrush(Qt::NoBrush);
  p.setPen(QPen(Qt::white, 15, Qt::SolidLine, Qt::RoundCap));
  p.drawPath(shaft);
  p.setPen(QPen(kArrow, 9, Qt::SolidLine, Qt::RoundCap));
  p.drawPath(shaft);
  QPainterPath head;
  head.moveTo(110, 22);
  head.lineTo(100, 50);
  head.lineTo(80, 30);
  head.closeSubpath();
  p.setPen(QPen(Qt::white, 4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(kArrow);
  p.drawPath(head);
}

// The tool's icon: a drive copied onto a second drive.
QImage cloneIcon(int size, bool flipped) {
  QImage img = blank(size, size);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  p.scale(size / 128.0, size / 128.0);
  if (flipped) p.setTransform(QTransform(-1, 0, 0, 1, 128, 0), true);
  drawDrive(p, QRectF(6, 38, 82, 46), kDriveBack, kDriveBackDark);
  drawDrive(p, QRectF(38, 72, 84, 48), kDriveFront, kDriveFrontDark);
  drawCopyArrow(p);
  return img;
}

// A watch face in the colour of one watch level. All three share one round
// outline, so that one mask serves them.
QImage watchIcon(const QColor &level) {
  const int s = 26;
  QImage img = blank(s, s);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  QRadialGradient g(QPointF(10, 9), 16);
  g.setColorAt(0, level.lighter(150));
  g.setColorAt(1, level);
  p.setPen(QPen(level.darker(160), 1.5));
  p.setBrush(g);
  p.drawEllipse(QRectF(1, 1, s - 2, s - 2));
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(255, 255, 255, 235));
  p.drawEllipse(QRectF(5, 5, s - 10, s - 10));
  p.setPen(QPen(kInk, 1.2, Qt::SolidLine, Qt::RoundCap));
  const QPointF c(s / 2.0, s / 2.0);
  for (int h = 0; h < 12; h += 3) {
    const double a = h * M_PI / 6;
    p.drawLine(c + QPointF(6.5 * std::sin(a), -6.5 * std::cos(a)), c + QPointF(8 * std::sin(a), -8 * std::cos(a)));
  }
  p.setPen(QPen(kInk, 1.8, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(c, c + QPointF(0, -6));   // minute hand at twelve
  p.drawLine(c, c + QPointF(4, 2.5));  // hour hand near four
  p.setPen(Qt::NoPen);
  p.setBrush(level.darker(140));
  p.drawEllipse(c, 1.6, 1.6);
  return img;
}

// One frame of the turning icon: a round arrow on a light disc, turned by
// 15 degrees per frame, so 24 frames make one revolution.
QImage turningFrame(int frame) {
  const int s = 16;
  QImage img = blank(s, s);
  QPainter p(&img);
  // The disc is drawn without smoothing: GIF has no partial transparency,
  // and a hard edge looks cleaner at this size than a broken smooth one.
  p.setPen(QPen(kDriveFrontDark, 1));
  p.setBrush(QColor(0xf2, 0xf5, 0xfa));
  p.drawEllipse(QRect(0, 0, s - 1, s - 1));
  p.setRenderHint(QPainter::Antialiasing);
  p.translate(s / 2.0, s / 2.0);
  p.rotate(-15.0 * frame);
  QPainterPath arc;
  arc.arcMoveTo(QRectF(-4.5, -4.5, 9, 9), 90);
  arc.arcTo(QRectF(-4.5, -4.5, 9, 9), 90, 270);
  p.setBrush(Qt::NoBrush);
  p.setPen(QPen(kDriveFront, 2, Qt::SolidLine, Qt::FlatCap));
  p.drawPath(arc);
  // The head sits where the arc ends (three o'clock) and points the way the
  // arc runs there, upwards: the frames turn the same way.
  QPainterPath head;
  head.moveTo(1.8, 1.5);
  head.lineTo(7.2, 1.5);
  head.lineTo(4.5, -2.5);
  head.closeSubpath();
  p.setPen(Qt::NoPen);
  p.setBrush(kDriveFront);
  p.drawPath(head);
  return img;
}

// Plus and minus signs for the exclusion list editor's buttons.
QImage signIcon(bool plus) {
  const int s = 16;
  QImage img = blank(s, s);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(kInk);
  p.drawRoundedRect(QRectF(2, 6.5, 12, 3), 1, 1);
  if (plus) p.drawRoundedRect(QRectF(6.5, 2, 3, 12), 1, 1);
  return img;
}

bool save(const QDir &dir, const QString &name, const QImage &img, const char *format) {
  const QString path = dir.filePath(name);
  if (img.save(path, format)) return true;
  std::fprintf(stderr, "draw_pictures: cannot write %s\n", qPrintable(path));
  return false;
}

}  // namespace

int main(int argc, char **argv) {
  QCoreApplication app(argc, argv);  // the TIFF writer is a plug-in
  if (argc != 2) {
    std::fprintf(stderr, "usage: draw_pictures <folder>\n");
    return 2;
  }
  QDir dir(QString::fromLocal8Bit(argv[1]));
  if (!dir.mkpath(".")) {
    std::fprintf(stderr, "draw_pictures: cannot make %s\n", argv[1]);
    return 1;
  }
  bool ok = true;
  for (int size : {48, 128}) {
    const QImage icon = cloneIcon(size, false);
    const QString base = QStringLiteral("CLONE%1").arg(size);
    ok &= save(dir, base + ".png", icon, "PNG");
    ok &= save(dir, base + "mask.png", maskOf(icon), "PNG");
  }
  const QImage flipped = cloneIcon(48, true);
  ok &= save(dir, "CLONE48_Flipped.png", flipped, "PNG");
  ok &= save(dir, "CLONE48_Flipped_mask.png", maskOf(flipped), "PNG");

  const struct { const char *name; QColor colour; } levels[] = {
      {"Green", QColor(0x2c, 0xb8, 0x2e)},
      {"Yellow", QColor(0xf0, 0xa0, 0x10)},
      {"Red", QColor(0xd6, 0x22, 0x2a)},
  };
  for (const auto &level : levels) {
    const QImage icon = watchIcon(level.colour);
    ok &= save(dir, QStringLiteral("qelCLONE Watch Icon %1.png").arg(level.name), icon, "PNG");
    if (level.colour == levels[0].colour)
      ok &= save(dir, "qelCLONE Watch Icon Mask.png", maskOf(icon), "PNG");
  }

  for (int k = 0; k < 24; ++k) {
    const QString name = QStringLiteral("Clone16x16rot%1.gif").arg(k);
    if (!writeGif(turningFrame(k), dir.filePath(name))) {
      std::fprintf(stderr, "draw_pictures: cannot write %s\n", qPrintable(name));
      ok = false;
    }
  }
  ok &= save(dir, "Add.tiff", signIcon(true), "TIFF");
  ok &= save(dir, "Remove.tiff", signIcon(false), "TIFF");
  return ok ? 0 : 1;
}
