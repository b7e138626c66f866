// The controls the windows place. Every control has a name (and an index in a
// control array), an owner window and a place given in window coordinates,
// also inside group boxes and tab panels. Events are plain callables that the
// window binds to its handlers (pbClone.Action = [this]{ pbClone_Action(); }).
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QWidget;

namespace fw {

class Window;
struct WindowAccess;
class Graphics;
class Picture;
using PicturePtr = std::shared_ptr<Picture>;

struct Color {
  uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Color& o) const { return r == o.r && g == o.g && b == o.b; }
};
inline Color RGB(int r, int g, int b) {
  return Color{static_cast<uint8_t>(r), static_cast<uint8_t>(g), static_cast<uint8_t>(b)};
}

// Text sizes are pixels: the windows are laid out on a grid where one point
// of text is one pixel, whatever the screen's dots per inch.
constexpr int kSystemFontSize = 13;       // "System" and any font at size 0
constexpr int kSmallSystemFontSize = 11;  // "SmallSystem" at size 0

class Control {
 public:
  virtual ~Control();
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  const std::string& Name() const { return name_; }
  int Index() const { return index_; }
  Window* window() const { return window_; }
  Control* Parent() const { return parent_; }

  int Left() const;
  int Top() const;
  int Width() const;
  int Height() const;
  void SetLeft(int v);
  void SetTop(int v);
  void SetWidth(int v);
  void SetHeight(int v);

  bool Enabled() const;
  void SetEnabled(bool e);
  bool Visible() const { return visible_; }
  void SetVisible(bool v);
  std::string HelpTag() const { return helpTag_; }
  void SetHelpTag(const std::string& t);
  // name "System", "SmallSystem", "Monaco" (fixed width) or a family; size
  // in pixels, 0 for the font's default size.
  void SetFont(const std::string& name, int size, bool bold = false, bool italic = false);
  void SetBold(bool b);
  void SetItalic(bool i);
  void SetTextColor(Color c);
  Color TextColor() const { return textColor_; }
  void SetAcceptFocus(bool f);
  void SetFocus();
  void Refresh(bool erase = true);
  void UpdateNow();
  // Anchors: a locked edge keeps its distance to that edge of the window when
  // the window is resized.
  void SetLock(bool left, bool top, bool right, bool bottom);

  std::function<void()> Open;

  QWidget* widget() const { return widget_; }
  // Window coordinates of the area that holds children (containers).
  virtual int ChildOriginX(int page) const;
  virtual int ChildOriginY(int page) const;
  virtual QWidget* ChildParent(int page) const { return widget_; }

 protected:
  Control() = default;
  // Gives the control its widget; called by the window while adopting.
  virtual QWidget* MakeWidget(QWidget* parent) { return nullptr; }
  virtual void Attached() {}

 private:
  friend class Window;
  friend struct WindowAccess;
  void FollowResize(int windowWidth, int windowHeight);
  std::string name_;
  int index_ = -1;
  Window* window_ = nullptr;
  Control* parent_ = nullptr;
  QWidget* widget_ = nullptr;
  int originX_ = 0, originY_ = 0;  // window coordinates of the widget's parent
  bool visible_ = true;
  std::string helpTag_;
  Color textColor_;
  bool lockLeft_ = true, lockTop_ = true, lockRight_ = false, lockBottom_ = false;
  int rightGap_ = 0, bottomGap_ = 0;
};

class StaticText : public Control {
 public:
  std::string Text() const { return text_; }
  void SetText(const std::string& t);
  void SetTextAlign(int a);  // 0 left, 1 centre, 2 right
  int TextAlign() const { return align_; }
  void SetMultiline(bool m);
  std::function<bool(int x, int y)> MouseDown;

 protected:
  QWidget* MakeWidget(QWidget* parent) override;

 private:
  void Show();
  std::string text_;
  int align_ = 0;
  bool multiline_ = false;
};

class PushButton : public Control {
 public:
  std::string Caption() const { return caption_; }
  void SetCaption(const std::string& c);
  void SetDefault(bool d);
  bool Default() const { return default_; }
  void SetCancel(bool c) { cancel_ = c; }
  bool Cancel() const { return cancel_; }
  void Push();  // as a click
  std::function<void()> Action;

 protected:
  QWidget* MakeWidget(QWidget* parent) override;

 private:
  std::string caption_;
  bool default_ = false;
  bool cancel_ = false;
};

class BevelButton : public Control {
 public:
  std::string Caption() const { return caption_; }
  void SetCaption(const std::string& c);
  void SetIcon(const PicturePtr& p);
  bool Value() const { return value_; }
  void SetValue(bool v) { value_ = v; }
  void Push();
  std::function<void()> Action;

 protected:
  QWidget* MakeWidget(QWidget* parent) override;

 private:
  std::string caption_;
  bool value_ = false;
};

class CheckBox : public Control {
 public:
  std::string Caption() const { return caption_; }
  void SetCaption(const std::string& c);
  bool Value() const { return value_; }
  void SetValue(bool v);  // raises Action when the value changes
  std::function<void()> Action;

 protected:
  QWidget* MakeWidget(QWidget* parent) override;

 private:
  std::string caption_;
  bool value_ = false;
};

// A member of a control array of radio buttons; the members of one parent are
// exclusive. Action comes from the member that became selected.
class RadioButton : public Control {
 public:
  std::string Caption() const { return caption_; }
  void SetCaption(const std::string& c);
  bool Value() const { return value_; }
  void SetValue(bool v);
  std::function<void()> Action;

 protected:
  QWidget* MakeWidget(QWidget* parent) override;

 private:
  void Changed(bool on);
  std::string caption_;
  bool value_ = false;
};

class PopupMenu : public Control {
 public:
  void AddRow(const std::string& text);  // raises no Change
  void DeleteAllRows();                   // raises no Change; ListIndex becomes -1
  int ListCount() const { return static_cast<int>(rows_.size()); }
  std::string List(int row) const;
  int ListIndex() const { return index_; }
  void SetListIndex(int row);  // raises Change when the row really changes
  std::string Text() const { return List(index_); }
  std::function<void()> Change;

 protected:
  QWidget* MakeWidget(QWidget* parent) override;

 private:
  void Choose(int row);
  std::vector<std::string> rows_;
  int index_ = -1;
  bool quiet_ = false;
};

// Keeps the value as set, also beyond the maximum; a maximum of 0 means
// indeterminate.
class ProgressBar : public Control {
 public:
  int64_t Value() const { return value_; }
  void SetValue(int64_t v);
  int64_t Maximum() const { return maximum_; }
  void SetMaximum(int64_t m);

 protected:
  QWidget* MakeWidget(QWidget* parent) override;

 private:
  void Sync();
  int64_t value_ = 0;
  int64_t maximum_ = 100;
};

class ProgressWheel : public Control {
 protected:
  QWidget* MakeWidget(QWidget* parent) override;
};

class GroupBox : public Control {
 public:
  std::string Caption() const { return caption_; }
  void SetCaption(const std::string& c);

 protected:
  QWidget* MakeWidget(QWidget* parent) override;

 private:
  std::string caption_;
};

class Canvas : public Control {
 public:
  void SetBackdrop(const PicturePtr& p);
  PicturePtr Backdrop() const { return backdrop_; }
  std::function<void(Graphics& g)> Paint;
  std::function<bool(int x, int y)> MouseDown;

 protected:
  QWidget* MakeWidget(QWidget* parent) override;

 private:
  friend class CanvasWidget;
  PicturePtr backdrop_;
};

// Pages from a text of captions separated by CR.
class TabPanel : public Control {
 public:
  void SetCaptions(const std::string& crSeparated);
  int PageCount() const;
  int Value() const;  // current page
  void SetValue(int page);
  std::function<void()> Change;
  int ChildOriginX(int page) const override;
  int ChildOriginY(int page) const override;
  QWidget* ChildParent(int page) const override;

 protected:
  QWidget* MakeWidget(QWidget* parent) override;
};

class Slider : public Control {
 public:
  int Minimum() const;
  int Maximum() const;
  int Value() const;
  void SetMinimum(int v);
  void SetMaximum(int v);
  void SetValue(int v);
  void SetLineStep(int v);
  void SetPageStep(int v);
  void SetLiveScroll(bool live);
  std::function<void()> ValueChanged;

 protected:
  QWidget* MakeWidget(QWidget* parent) override;
};

class TextField : public Control {
 public:
  std::string Text() const;
  void SetText(const std::string& t);
  void SetPassword(bool p);
  bool Password() const;
  void SetMask(const std::string& m);  // "####": digits only, at most four
  void SetReadOnly(bool r);
  void SetAlignment(int a);
  void SetSelStart(int s);
  void SetSelLength(int n);
  int SelStart() const;
  int SelLength() const;
  std::function<void()> TextChange;

 protected:
  QWidget* MakeWidget(QWidget* parent) override;

 private:
  int selStart_ = 0;
};

class TextArea : public Control {
 public:
  std::string Text() const;
  void SetText(const std::string& t);
  void AppendText(const std::string& t);
  void SetLimitText(int chars);  // the oldest text goes first when over
  int LimitText() const { return limit_; }
  void SetReadOnly(bool r);
  void SetScrollPosition(int line);  // beyond the end scrolls to the end
  void SetWrap(bool w);

 protected:
  QWidget* MakeWidget(QWidget* parent) override;

 private:
  void Trim();
  int limit_ = 0;
};

class Separator : public Control {
 protected:
  QWidget* MakeWidget(QWidget* parent) override;
};

class ListBox : public Control {
 public:
  void SetColumnHeading(const std::string& h);
  void AddRow(const std::string& text);
  void RemoveRow(int row);
  void DeleteAllRows();
  int ListCount() const;
  std::string Cell(int row, int column = 0) const;
  bool Selected(int row) const;
  void SetSelected(int row, bool s);
  int SelCount() const;
  // Returning true from CellBackgroundPaint keeps the default background
  // away; returning true from CellClick keeps the default selection away.
  std::function<bool(Graphics& g, int row, int column)> CellBackgroundPaint;
  std::function<bool(int row, int column, int x, int y)> CellClick;
  void Click(int row, int column = 0);  // as a user's click

 protected:
  QWidget* MakeWidget(QWidget* parent) override;
};

}  // namespace fw
