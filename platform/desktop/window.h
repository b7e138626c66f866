// Windows: one instance per class, reached through Win<W>(), built in a fixed
// order (window settings, menu bar, controls, menu handlers, Open). A hidden
// window keeps its instance; a closed one is gone and the next Win<W>()
// builds a fresh one.
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <typeindex>
#include <vector>

#include "app.h"
#include "controls.h"

class QWidget;

namespace fw {

class Control;
class MenuBar;
class Graphics;

enum class FrameKind { Document, Sheet, PlainBox, Floating };

class Window {
 public:
  Window();
  virtual ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Content area in screen coordinates.
  int Left() const;
  int Top() const;
  int Width() const;
  int Height() const;
  void SetLeft(int v);
  void SetTop(int v);
  void SetWidth(int v);
  void SetHeight(int v);
  void SetSize(int w, int h);

  std::string Title() const { return title_; }
  void SetTitle(const std::string& t);

  bool Visible() const;
  void SetVisible(bool v);  // before Open: whether creation shows the window
  void Show();
  void Hide();
  void Close();             // raises Close; the instance is gone afterwards
  bool IsClosed() const { return closed_; }
  void ShowModal();         // returns when the window has closed
  void ShowModalWithin(Window& parent);
  void Refresh(bool erase = true);
  void UpdateNow();

  // Window settings, normally applied in Layout.
  void SetFrame(FrameKind k);
  FrameKind Frame() const { return frame_; }
  void SetResizable(bool r);
  void SetMinSize(int w, int h);
  void SetMaxSize(int w, int h);
  void SetBackColor(Color c);
  void SetCloseBox(bool b);
  void SetMinimizeBox(bool b);
  void SetMaximizeBox(bool b);
  void SetMenuBar(MenuBar* m);
  MenuBar* menuBar() const { return menuBar_; }
  void SetMouseCursor(Cursor c);

  // The keyboard focus order, first to last.
  void SetTabOrder(const std::vector<Control*>& order);

  // Controls by name; control arrays by name and index.
  Control* ControlNamed(const std::string& name, int index = -1) const;
  const std::vector<Control*>& Controls() const { return order_; }

  // Builds the window in the fixed order. Called by Win<W>().
  void Build();

  // Events.
  virtual void Event_Open() {}
  virtual void Event_Close() {}
  virtual bool Event_CancelClose(bool appQuitting) { return false; }
  virtual void Event_Activate() {}
  virtual void Event_EnableMenuItems() {}
  virtual bool Event_MouseDown(int x, int y) { return false; }

  QWidget* widget() const;         // the top-level widget
  QWidget* contentWidget() const;  // parent of the controls
  bool SaveScreenshot(const std::string& pngPath) const;

  // A control made by the window and owned by it. Left/top are in window
  // coordinates, also inside a container; page picks a tab panel's page.
  template <class C>
  C* Add(const std::string& name, int left, int top, int width, int height, Control* parent = nullptr,
         int page = 0) {
    return AddMember<C>(name, -1, left, top, width, height, parent, page);
  }
  template <class C>
  C* AddMember(const std::string& name, int index, int left, int top, int width, int height,
               Control* parent = nullptr, int page = 0) {
    auto c = std::make_unique<C>();
    C* raw = c.get();
    Adopt(std::move(c), name, index, left, top, width, height, parent, page);
    return raw;
  }
  // A control without a place (timer, thread, shell).
  template <class C>
  C* AddItem(const std::string& name, int index = -1) {
    return AddMember<C>(name, index, 0, 0, 0, 0);
  }

 protected:
  virtual void Layout() {}
  virtual void CreateControls() {}
  virtual void BindMenuHandlers() {}

 public:
  struct Impl;  // the layer's own

 private:
  void Adopt(std::unique_ptr<Control> c, const std::string& name, int index, int left, int top, int width,
             int height, Control* parent, int page);
  void RunModal();
  friend struct WindowAccess;

  std::unique_ptr<Impl> impl_;
  std::vector<std::unique_ptr<Control>> owned_;
  std::vector<Control*> order_;
  std::string title_;
  MenuBar* menuBar_ = nullptr;
  FrameKind frame_ = FrameKind::Document;
  bool visibleSetting_ = true;
  bool built_ = false;
  bool closed_ = false;
  bool closing_ = false;
};

// The accessor registry.
struct WindowAccess {
  static Window* Find(std::type_index t);
  static void Register(std::type_index t, Window* w);
  static std::vector<Window*> OpenWindows();  // creation order
  static Window* FrontWindow();
  static void Forget(Window* w);
  static void Resized(Window* w);
  static void SweepClosed(bool force = false);  // deletes closed windows once no nested loop runs
};

template <class W>
W& Win() {
  Window* w = WindowAccess::Find(typeid(W));
  if (w == nullptr || w->IsClosed()) {
    W* fresh = new W();
    WindowAccess::Register(typeid(W), fresh);
    fresh->Build();
    return *fresh;
  }
  return *static_cast<W*>(w);
}

template <class W>
bool WinExists() {
  Window* w = WindowAccess::Find(typeid(W));
  return w != nullptr && !w->IsClosed();
}

}  // namespace fw
