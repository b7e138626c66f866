// The drawn picture files: every name the accessors look for is there, reads
// as a picture of the right size, and each mask matches its picture.
#include <QImage>
#include <QString>

#include <gtest/gtest.h>

namespace {

// The path is built from the CLONETOOL_RESOURCES macro fixed at compile time. A missing or
// unreadable file gives a null QImage, which the first test asserts against.
QImage load(const QString &name) { return QImage(QStringLiteral(CLONETOOL_RESOURCES "/") + name); }

TEST(PictureFiles, EveryPictureReadsAtItsSize) {
  struct Case {
    QString name;
    int w, h;
  };
  std::vector<Case> cases = {
      {"Add.tiff", 16, 16},
      {"Remove.tiff", 16, 16},
      {"qelCLONE Watch Icon Red.png", 26, 26},
      {"qelCLONE Watch Icon Green.png", 26, 26},
      {"qelCLONE Watch Icon Yellow.png", 26, 26},
      {"qelCLONE Watch Icon Mask.png", 26, 26},
      {"CLONE48.png", 48, 48},
      {"CLONE48mask.png", 48, 48},
      {"CLONE48_Flipped.png", 48, 48},
      {"CLONE48_Flipped_mask.png", 48, 48},
      {"CLONE128.png", 128, 128},
      {"CLONE128mask.png", 128, 128},
  };
  // The 24 turning frames are numbered 0 to 23, and each is 16 by 16.
  for (int k = 0; k < 24; ++k) cases.push_back({QStringLiteral("Clone16x16rot%1.gif").arg(k), 16, 16});
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name.toStdString());
    const QImage img = load(c.name);
    ASSERT_FALSE(img.isNull());
    EXPECT_EQ(img.width(), c.w);
    EXPECT_EQ(img.height(), c.h);
  }
}

TEST(PictureFiles, MasksAreBlackWhereTheirPictureIsOpaque) {
  const struct {
    const char *picture, *mask;
  } pairs[] = {
      {"CLONE48.png", "CLONE48mask.png"},
      {"CLONE48_Flipped.png", "CLONE48_Flipped_mask.png"},
      {"CLONE128.png", "CLONE128mask.png"},
      {"qelCLONE Watch Icon Green.png", "qelCLONE Watch Icon Mask.png"},
      {"qelCLONE Watch Icon Yellow.png", "qelCLONE Watch Icon Mask.png"},
      {"qelCLONE Watch Icon Red.png", "qelCLONE Watch Icon Mask.png"},
  };
  for (const auto &p : pairs) {
    SCOPED_TRACE(p.picture);
    // The picture is converted to ARGB32 so that qAlpha reads its real alpha, and the mask to
    // 8-bit grey.
    const QImage pic = load(p.picture).convertToFormat(QImage::Format_ARGB32);
    const QImage mask = load(p.mask).convertToFormat(QImage::Format_Grayscale8);
    int opaque = 0, clear = 0;
    for (int y = 0; y < pic.height(); ++y)
      for (int x = 0; x < pic.width(); ++x) {
        const int a = qAlpha(pic.pixel(x, y));
        const int grey = qGray(mask.pixel(x, y));
        // Mask grey must equal 255 minus alpha, within 2. For example, an opaque pixel with alpha
        // 255 needs grey 0 to 2, and a clear pixel with alpha 0 needs grey 253 to 255.
        EXPECT_LE(std::abs((255 - a) - grey), 2) << x << "," << y;
        opaque += a == 255;
        clear += a == 0;
      }
    // Real artwork with a real outline: some of each.
    EXPECT_GT(opaque, pic.width() * pic.height() / 4);
    EXPECT_GT(clear, 0);
  }
}

TEST(PictureFiles, TurningFramesDifferAndShareOneRoundOutline) {
  const QImage first = load("Clone16x16rot0.gif").convertToFormat(QImage::Format_ARGB32);
  for (int k = 1; k < 24; ++k) {
    SCOPED_TRACE(k);
    const QImage frame = load(QStringLiteral("Clone16x16rot%1.gif").arg(k)).convertToFormat(QImage::Format_ARGB32);
    // Each frame must differ from frame 0 in its colours but match its alpha at every pixel, so
    // all 24 frames share one outline.
    EXPECT_NE(frame, first);
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) EXPECT_EQ(qAlpha(frame.pixel(x, y)), qAlpha(first.pixel(x, y)));
  }
  // Corners lie outside the disc.
  EXPECT_EQ(qAlpha(first.pixel(0, 0)), 0);
  EXPECT_EQ(qAlpha(first.pixel(8, 8)), 255);
}

}  // namespace
