// Message dialogs as the user sees them: while a camera exists, they come on
// screen instead of going to the answerer; each is read from its labels (the
// text and whether it is taken as plain text or markup), its picture is
// saved in the build folder's "screenshots/", and its action button is
// pressed.
#pragma once

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QTimer>

#include <filesystem>
#include <string>
#include <vector>

#include "testing.h"

namespace dialogtest {

struct ShownLabel {
  std::string text;
  Qt::TextFormat format = Qt::AutoText;
  bool plain() const { return format == Qt::PlainText; }
};

struct ShownDialog {
  ShownLabel message, explanation;
  // Both texts, for finding a name wherever the dialog shows it.
  std::string all() const { return message.text + "\n" + explanation.text; }
};

class DialogCamera {
 public:
  // The pictures are named after the given stem: "stem.png", then
  // "stem-2.png" and so on for further dialogs.
  explicit DialogCamera(std::string stem) : stem_(std::move(stem)) {
    QObject::connect(&timer_, &QTimer::timeout, [this] { Look(); });
    timer_.start(20);
  }
  const std::vector<ShownDialog> &Shown() const { return shown_; }

 private:
  static ShownLabel Read(const QMessageBox &box, const char *name) {
    const auto *label = box.findChild<QLabel *>(name);
    if (label == nullptr) return {};
    return {label->text().toStdString(), label->textFormat()};
  }

  void Look() {
    for (QWidget *top : QApplication::topLevelWidgets()) {
      auto *box = qobject_cast<QMessageBox *>(top);
      // A dialog answered here is hidden at once: a visible one is new.
      if (box == nullptr || !box->isVisible()) continue;
      shown_.push_back({Read(*box, "qt_msgbox_label"), Read(*box, "qt_msgbox_informativelabel")});
      const std::filesystem::path dir = CLONETOOL_SCREENSHOTS;
      std::filesystem::create_directories(dir);
      const std::string suffix = shown_.size() == 1 ? "" : "-" + std::to_string(shown_.size());
      box->grab().save(QString::fromStdString((dir / (stem_ + suffix + ".png")).string()), "PNG");
      fw::testing::PressOpenDialog(fw::testing::Answer::Action);
      return;
    }
  }

  fw::testing::RealDialogs onScreen_;
  std::string stem_;
  std::vector<ShownDialog> shown_;
  QTimer timer_;
};

}  // namespace dialogtest
