// The About, authentication and preferences windows keep the size their
// layouts give them, and every one-line text in them is shown whole.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFontMetrics>
#include <QLabel>
#include <QWidget>

#include <functional>

#include "WAbout.h"
#include "WPerm.h"
#include "WPrefs.h"
#include "globals.h"

namespace {

// The width and height are the content size that Width() and Height() must keep reporting after
// each resize attempt.
struct WindowCase {
  const char *name;
  std::function<fw::Window &()> open;
  int width, height;  // of the content
};

std::vector<WindowCase> foundationWindows() {
  return {
      {"WAbout", [] () -> fw::Window & { return fw::Win<WAbout>(); }, 275, 268},
      {"WPerm", [] () -> fw::Window & { return fw::Win<WPerm>(); }, 478, 240},
      {"WPrefs", [] () -> fw::Window & { return fw::Win<WPrefs>(); }, 584, 411},
  };
}

TEST(FoundationWindows, CannotBeStretchedOrShrunk) {
  for (const WindowCase &c : foundationWindows()) {
    SCOPED_TRACE(c.name);
    fw::Window &w = c.open();
    w.Show();
    QWidget *frame = w.widget();
    const QSize before = frame->size();
    // Equal minimum and maximum sizes fix the frame. The test then asks for a size 120 by 90
    // larger and one 60 by 40 smaller, and processEvents lets each request take effect before the
    // size is compared.
    EXPECT_EQ(frame->minimumSize(), frame->maximumSize());
    for (QSize asked : {before + QSize(120, 90), before - QSize(60, 40)}) {
      frame->resize(asked);
      QApplication::processEvents();
      EXPECT_EQ(frame->size(), before);
      EXPECT_EQ(w.Width(), c.width);
      EXPECT_EQ(w.Height(), c.height);
    }
    w.Close();
  }
}

TEST(FoundationWindows, OneLineTextsAreNotCut) {
  // This runs before any window opens, so any text a window builds from the globals is measured
  // with those values set.
  globals::SetStartValues();
  for (const WindowCase &c : foundationWindows()) {
    SCOPED_TRACE(c.name);
    fw::Window &w = c.open();
    for (fw::Control *control : w.Controls()) {
      auto *label = qobject_cast<QLabel *>(control->widget());
      // Word-wrapped and empty labels are skipped because only one-line texts can be cut off at
      // the side.
      if (label == nullptr || label->wordWrap() || label->text().isEmpty())
        continue;
      // The full text's advance in the label's own font must fit inside the label's contents
      // rectangle, which is its area inside its margins.
      const int needed = QFontMetrics(label->font()).horizontalAdvance(label->text());
      EXPECT_LE(needed, label->contentsRect().width())
          << control->Name() << ": \"" << label->text().toStdString() << "\"";
    }
    w.Close();
  }
}

}  // namespace
