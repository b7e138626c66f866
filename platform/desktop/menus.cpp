/*
 * Keeps the menu tree as owned MenuItems, each tied to its MenuBar so that choosing an item first
 * runs the bar's enabling pass. That pass resets items from AutoEnable, sets Copy and Paste from
 * the focused text widget, then lets the front window adjust. BuildQtMenuBar mirrors the tree as
 * Qt menus once; opening a menu reruns the pass and copies texts and enabled states to the Qt
 * actions.
 */
#include "menus.h"

#include <QAction>
#include <QApplication>
#include <QKeySequence>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QMenu>
#include <QMenuBar>

#include "app.h"
#include "internal.h"
#include "text.h"
#include "window.h"

namespace fw {

MenuItem::MenuItem(const std::string& name, const std::string& text, const std::string& shortcut, Kind kind)
    : name_(name), text_(text), shortcut_(shortcut), kind_(kind) {}

MenuItem::~MenuItem() = default;

void MenuItem::SetText(const std::string& t) { text_ = t; }

MenuItem* MenuItem::Append(std::unique_ptr<MenuItem> child) {
  MenuItem* raw = child.get();
  // Sets bar_ across the whole subtree, so items built before being attached also reach the bar;
  // the returned pointer stays owned by children_.
  std::function<void(MenuItem*)> assign = [&](MenuItem* m) {
    m->bar_ = bar_;
    for (auto& c : m->children_) assign(c.get());
  };
  assign(raw);
  children_.push_back(std::move(child));
  return raw;
}

MenuItem* MenuItem::Append(const std::string& name, const std::string& text, const std::string& shortcut, Kind kind) {
  return Append(std::make_unique<MenuItem>(name, text, shortcut, kind));
}

MenuItem* MenuItem::Find(const std::string& name) {
  // Depth-first, this item first; the first match wins when names repeat.
  if (name_ == name) return this;
  for (auto& c : children_)
    if (MenuItem* f = c->Find(name)) return f;
  return nullptr;
}

bool MenuItem::Choose() {
  // The pass runs before the check, so enabled_ reflects the current focus and front window.
  if (bar_ != nullptr) bar_->EnableMenuItemsPass();
  if (!enabled_) return false;
  // A false from Action falls through to the built-in Quit, Copy and Paste handling.
  if (Action && Action()) return true;
  if (kind_ == Kind::Quit && AppExists()) {
    App().Quit();
    return true;
  }
  if (kind_ == Kind::Copy || kind_ == Kind::Paste) {
    // Text fields and areas take them on the focus widget.
    if (QWidget* w = QApplication::focusWidget())
      return QMetaObject::invokeMethod(w, kind_ == Kind::Copy ? "copy" : "paste");
    return false;
  }
  // An item whose Action exists counts as acted even when it returned false.
  return Action != nullptr;
}

MenuBar::MenuBar(const std::string& name) : name_(name) {}
MenuBar::~MenuBar() = default;

MenuItem* MenuBar::Append(const std::string& name, const std::string& text) {
  menus_.push_back(std::make_unique<MenuItem>(name, text));
  // Only top-level menus get bar_ here; children get it through MenuItem::Append.
  menus_.back()->bar_ = this;
  return menus_.back().get();
}

MenuItem* MenuBar::Find(const std::string& name) {
  for (auto& m : menus_)
    if (MenuItem* f = m->Find(name)) return f;
  return nullptr;
}

void MenuBar::EnableMenuItemsPass() {
  std::function<void(MenuItem*)> reset = [&](MenuItem* m) {
    m->SetEnabled(m->AutoEnable);
    for (auto& c : m->Children()) reset(c.get());
  };
  for (auto& m : menus_) reset(m.get());
  // The standard editing commands follow the focused text field.
  QWidget* focus = QApplication::focusWidget();
  auto* line = qobject_cast<QLineEdit*>(focus);
  auto* area = qobject_cast<QPlainTextEdit*>(focus);
  // Copy needs a selection and, in a line edit, Normal echo mode, so password fields never offer
  // it; Paste needs a writable field.
  bool canCopy = (line != nullptr && line->hasSelectedText() && line->echoMode() == QLineEdit::Normal) ||
                 (area != nullptr && area->textCursor().hasSelection());
  bool canPaste = (line != nullptr && !line->isReadOnly()) || (area != nullptr && !area->isReadOnly());
  std::function<void(MenuItem*)> editing = [&](MenuItem* m) {
    if (m->kind() == MenuItem::Kind::Copy) m->SetEnabled(canCopy);
    if (m->kind() == MenuItem::Kind::Paste) m->SetEnabled(canPaste);
    for (auto& c : m->Children()) editing(c.get());
  };
  for (auto& m : menus_) editing(m.get());
  // Runs last so the window's handler can override both earlier stages.
  if (Window* w = WindowAccess::FrontWindow()) w->Event_EnableMenuItems();
}

namespace {

void AddItems(QMenu* menu, MenuItem* parent, std::vector<std::pair<QAction*, MenuItem*>>* actions) {
  for (auto& c : parent->Children()) {
    MenuItem* item = c.get();
    // "-" becomes a separator, and an item with children becomes a submenu with no action of its
    // own.
    if (item->Text() == "-") {
      menu->addSeparator();
      continue;
    }
    if (!item->Children().empty()) {
      QMenu* sub = menu->addMenu(Q(item->Text()));
      AddItems(sub, item, actions);
      continue;
    }
    QAction* a = menu->addAction(Q(item->Text()));
    // "Cmd+Q" becomes "Ctrl+Q".
    if (!item->Shortcut().empty()) a->setShortcut(QKeySequence(Q(ReplaceAll(item->Shortcut(), "Cmd", "Ctrl"))));
    // The action stays enabled in Qt so that its shortcut always arrives; the
    // framework's pass decides on every choice.
    QObject::connect(a, &QAction::triggered, [item] { item->Choose(); });
    actions->emplace_back(a, item);
  }
}

}  // namespace

QMenuBar* BuildQtMenuBar(MenuBar* bar, QWidget* parent) {
  auto* qbar = new QMenuBar(parent);
  for (auto& top : bar->Menus()) {
    QMenu* menu = qbar->addMenu(Q(top->Text()));
    // Shared by both lambdas so the list outlives this function.
    auto actions = std::make_shared<std::vector<std::pair<QAction*, MenuItem*>>>();
    AddItems(menu, top.get(), actions.get());
    QObject::connect(menu, &QMenu::aboutToShow, [bar, actions] {
      bar->EnableMenuItemsPass();
      for (auto& [a, item] : *actions) {
        a->setText(Q(item->Text()));
        a->setEnabled(item->Enabled());
      }
    });
    QObject::connect(menu, &QMenu::aboutToHide, [actions] {
      // Re-enabled on close so that shortcuts keep arriving; Choose re-checks anyway.
      for (auto& [a, item] : *actions) a->setEnabled(true);
    });
  }
  return qbar;
}

}  // namespace fw
