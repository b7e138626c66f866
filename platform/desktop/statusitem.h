// The status item of the menu bar's status area. Where the desktop has a tray
// it is a tray icon; elsewhere a small always-on-top window shows the same
// icon, title and tool tip, so the user always has a way back. Handle is
// non-zero exactly between CreateMenu and Close.
#pragma once
#include <memory>
#include <string>

#include "picture.h"

class QWidget;

namespace fw {

class NSImageMBS {
 public:
  NSImageMBS() = default;
  NSImageMBS(const PicturePtr& picture, const PicturePtr& mask);
  explicit NSImageMBS(const PicturePtr& picture) : NSImageMBS(picture, nullptr) {}
  int Width() const;
  int Height() const;
  std::shared_ptr<QImage> image() const { return image_; }

 private:
  std::shared_ptr<QImage> image_;
};
using NSImagePtr = std::shared_ptr<NSImageMBS>;

class NSStatusItemMBS {
 public:
  NSStatusItemMBS();
  virtual ~NSStatusItemMBS();

  bool CreateMenu(double length = -1);  // reuses the one item
  void Close();
  intptr_t Handle() const { return handle_; }
  bool HighlightMode = false;

  NSImagePtr image() const { return image_; }
  void SetImage(const NSImagePtr& img);
  std::string toolTip() const { return toolTip_; }
  void SetToolTip(const std::string& t);
  std::string Title() const { return title_; }
  void SetTitle(const std::string& t);

  virtual void Event_Action() {}

  // Whether the item shows as a tray icon or as the fallback window.
  bool UsesTray() const;
  QWidget* fallbackWindow() const;
  void Click();  // as a user's click

 private:
  struct Impl;
  void Sync();
  std::unique_ptr<Impl> impl_;
  intptr_t handle_ = 0;
  NSImagePtr image_;
  std::string toolTip_, title_;
};

// Plugin helpers.
void DelayMBS(double seconds);  // sleeps without events
inline std::string NewCFStringMBS(const std::string& s) { return s; }
class Window;
void UpdateNowMBS(Window& w);

}  // namespace fw
