// The controls of a window that the Tab key reaches, in the order it reaches
// them: the window's keyboard order as a user meets it.
#pragma once

#include <QWidget>

#include <map>
#include <vector>

#include "window.h"

namespace focustest {

// From the first control, once round; controls that take no focus from the
// keyboard are passed over.
inline std::vector<fw::Control *> TabChain(const fw::Window &w, fw::Control *first) {
  std::map<QWidget *, fw::Control *> byWidget;
  for (fw::Control *c : w.Controls())
    if (c->widget() != nullptr && (c->widget()->focusPolicy() & Qt::TabFocus)) byWidget[c->widget()] = c;
  std::vector<fw::Control *> chain;
  QWidget *at = first->widget();
  for (size_t i = 0; i < 1000 && chain.size() < byWidget.size(); ++i, at = at->nextInFocusChain())
    if (byWidget.count(at) != 0) chain.push_back(byWidget[at]);
  return chain;
}

}  // namespace focustest
