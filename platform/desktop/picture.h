// Pictures and drawing. A picture's mask is made on first use: black is
// opaque, white transparent.
#pragma once
#include <memory>
#include <string>

#include "controls.h"

class QPainter;
class QImage;

namespace fw {

class Picture {
 public:
  Picture(int width, int height, int depth = 32);
  ~Picture();
  static PicturePtr Open(const std::string& path);  // PNG, GIF, TIFF...; nullptr when unreadable

  int Width() const;
  int Height() const;
  Picture* Mask();  // created on demand
  bool HasMask() const { return mask_ != nullptr; }
  std::unique_ptr<Graphics> NewGraphics();
  bool Save(const std::string& pngPath) const;

  QImage Composed() const;  // the picture with its mask applied as alpha
  QImage& image();

 private:
  Picture();
  std::unique_ptr<QImage> image_;
  std::unique_ptr<Picture> mask_;
};

class Graphics {
 public:
  explicit Graphics(QPainter* painter, int width, int height, bool owns = false);
  ~Graphics();
  int Width() const { return width_; }
  int Height() const { return height_; }
  Color ForeColor;
  void FillRect(int x, int y, int w, int h);
  void FillOval(int x, int y, int w, int h);
  void DrawRect(int x, int y, int w, int h);
  void DrawPicture(const Picture& p, int x, int y);
  void DrawString(const std::string& text, int x, int y);

 private:
  QPainter* painter_;
  int width_, height_;
  bool owns_;
};

}  // namespace fw
