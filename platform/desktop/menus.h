// Menus. Before a menu opens and before an item acts, the framework's pass
// runs: items with AutoEnable off are disabled, items with it on enabled,
// then the front window's EnableMenuItems decides; an item acts only when it
// is still enabled. On Linux the application items (About, Preferences,
// Quit) stay in the File menu.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace fw {

class MenuItem {
 public:
  enum class Kind { Plain, About, Preferences, Quit, Copy, Paste };
  MenuItem(const std::string& name, const std::string& text, const std::string& shortcut = "",
           Kind kind = Kind::Plain);
  ~MenuItem();

  const std::string& Name() const { return name_; }
  std::string Text() const { return text_; }
  void SetText(const std::string& t);
  std::string Shortcut() const { return shortcut_; }  // "Cmd+Q" style
  Kind kind() const { return kind_; }
  bool AutoEnable = true;
  bool Enabled() const { return enabled_; }
  void SetEnabled(bool e) { enabled_ = e; }

  MenuItem* Append(std::unique_ptr<MenuItem> child);
  MenuItem* Append(const std::string& name, const std::string& text, const std::string& shortcut = "",
                   Kind kind = Kind::Plain);
  const std::vector<std::unique_ptr<MenuItem>>& Children() const { return children_; }
  MenuItem* Find(const std::string& name);

  // The handler bound by name; returns true when it handled the item.
  std::function<bool()> Action;

  // As a user's choice: runs the pass, then Action when still enabled.
  // Returns whether the item acted.
  bool Choose();

 private:
  friend class MenuBar;
  std::string name_, text_, shortcut_;
  Kind kind_;
  bool enabled_ = true;
  std::vector<std::unique_ptr<MenuItem>> children_;
  class MenuBar* bar_ = nullptr;
};

class MenuBar {
 public:
  explicit MenuBar(const std::string& name = "MenuBar1");
  ~MenuBar();
  const std::string& Name() const { return name_; }
  MenuItem* Append(const std::string& name, const std::string& text);
  MenuItem* Find(const std::string& name);
  const std::vector<std::unique_ptr<MenuItem>>& Menus() const { return menus_; }
  void EnableMenuItemsPass();

 private:
  std::string name_;
  std::vector<std::unique_ptr<MenuItem>> menus_;
};

}  // namespace fw
