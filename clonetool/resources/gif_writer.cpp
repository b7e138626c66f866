#include "gif_writer.h"

#include <QFile>
#include <QHash>
#include <QVector>

#include <cstdint>
#include <vector>

namespace {

// Packs variable-width codes least significant bit first, as GIF wants.
class BitPacker {
 public:
  void put(unsigned code, int width) {
    acc_ |= static_cast<uint32_t>(code) << nbits_;
    nbits_ += width;
    while (nbits_ >= 8) {
      bytes_.push_back(static_cast<uint8_t>(acc_ & 0xff));
      acc_ >>= 8;
      nbits_ -= 8;
    }
  }
  std::vector<uint8_t> finish() {
    if (nbits_ > 0) bytes_.push_back(static_cast<uint8_t>(acc_ & 0xff));
    acc_ = 0;
    nbits_ = 0;
    return std::move(bytes_);
  }

 private:
  std::vector<uint8_t> bytes_;
  uint32_t acc_ = 0;
  int nbits_ = 0;
};

// Every index goes out as a literal 9-bit code, with a clear code often
// enough that the decoder's table never reaches 512 entries and so never
// widens its codes. The files are a little larger than true LZW output, which
// does not matter for 16 x 16 frames, and the encoder stays trivially right.
std::vector<uint8_t> lzwLiterals(const std::vector<uint8_t> &indices) {
  const unsigned clear = 256, end = 257;
  const int width = 9;
  const int perRun = 200;  // decoder adds at most 199 entries after a clear
  BitPacker bits;
  int inRun = 0;
  bits.put(clear, width);
  for (uint8_t idx : indices) {
    if (inRun == perRun) {
      bits.put(clear, width);
      inRun = 0;
    }
    bits.put(idx, width);
    ++inRun;
  }
  bits.put(end, width);
  return bits.finish();
}

void put16(QByteArray &out, int v) {
  out.append(static_cast<char>(v & 0xff));
  out.append(static_cast<char>((v >> 8) & 0xff));
}

}  // namespace

bool writeGif(const QImage &source, const QString &path) {
  const QImage img = source.convertToFormat(QImage::Format_ARGB32);
  const int w = img.width(), h = img.height();

  // Index 0 is the transparent colour; opaque colours follow in first-seen order.
  QVector<QRgb> palette{qRgb(255, 255, 255)};
  QHash<QRgb, int> lookup;
  std::vector<uint8_t> indices;
  indices.reserve(static_cast<size_t>(w) * h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const QRgb p = img.pixel(x, y);
      const int a = qAlpha(p);
      if (a < 128) {
        indices.push_back(0);
        continue;
      }
      // Composite the partly covered edge pixels over white.
      auto over = [a](int c) { return (c * a + 255 * (255 - a)) / 255; };
      const QRgb solid = qRgb(over(qRed(p)), over(qGreen(p)), over(qBlue(p)));
      auto it = lookup.find(solid);
      if (it == lookup.end()) {
        if (palette.size() == 256) return false;
        it = lookup.insert(solid, palette.size());
        palette.push_back(solid);
      }
      indices.push_back(static_cast<uint8_t>(it.value()));
    }
  }

  QByteArray out("GIF89a");
  put16(out, w);
  put16(out, h);
  out.append(static_cast<char>(0xf7));  // global table of 256 colours, 8 bits
  out.append('\0');                     // background colour index
  out.append('\0');                     // no aspect ratio
  for (int i = 0; i < 256; ++i) {
    const QRgb c = i < palette.size() ? palette[i] : qRgb(0, 0, 0);
    out.append(static_cast<char>(qRed(c)));
    out.append(static_cast<char>(qGreen(c)));
    out.append(static_cast<char>(qBlue(c)));
  }
  // Graphic control extension: index 0 is transparent.
  out.append("\x21\xf9\x04\x01\x00\x00\x00\x00", 8);
  // Image descriptor: the whole screen, no local table, not interlaced.
  out.append(',');
  put16(out, 0);
  put16(out, 0);
  put16(out, w);
  put16(out, h);
  out.append('\0');
  out.append('\x08');  // minimum code size
  const std::vector<uint8_t> data = lzwLiterals(indices);
  for (size_t off = 0; off < data.size(); off += 255) {
    const size_t n = std::min<size_t>(255, data.size() - off);
    out.append(static_cast<char>(n));
    out.append(reinterpret_cast<const char *>(data.data() + off), static_cast<qsizetype>(n));
  }
  out.append('\0');  // end of image data
  out.append(';');   // trailer

  QFile f(path);
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
  return f.write(out) == out.size() && f.flush();
}
