// A sample window of the layer, with a status item, shown on a real X server
// and saved as a screenshot of the whole screen.
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>

#include <cstdio>

#include "desktop.h"

namespace {

// Window built only for the screenshot: Layout gives its size, title and place, and CreateControls
// fills the group box gb and wires the timer that moves the dots.
class WSample : public fw::Window {
 public:
  fw::Timer* tmDots = nullptr;
  fw::StaticText* stDots = nullptr;

  void Layout() override {
    SetSize(616, 386);
    SetTitle("qelCLONE - Live Desktop Clone Tool");
    SetLeft(40);
    SetTop(60);
  }
  void CreateControls() override {
    auto* gb = Add<fw::GroupBox>("gbOptions", 20, 72, 576, 249);
    gb->SetCaption("Options");
    auto* src = Add<fw::PopupMenu>("puSource", 40, 100, 250, 24, gb);
    src->AddRow("Select the Source Volume");
    src->AddRow("Macintosh HD");
    src->SetListIndex(1);
    auto* dst = Add<fw::PopupMenu>("puClone", 320, 100, 250, 24, gb);
    dst->AddRow("Select the Target Volume");
    dst->AddRow("Backup HD");
    dst->SetListIndex(1);
    for (int i = 0; i < 2; ++i) {
      // Both radio buttons share the name rbCloneMode and differ by index i, at y 150 and 174;
      // only the first starts selected.
      auto* rb = AddMember<fw::RadioButton>("rbCloneMode", i, 40, 150 + 24 * i, 250, 20, gb);
      rb->SetCaption(i == 0 ? "Full Volume Clone" : "Incremental Update");
      if (i == 0) rb->SetValue(true);
    }
    auto* cb = Add<fw::CheckBox>("cbVerifyPerms", 320, 150, 250, 20, gb);
    cb->SetCaption("Verify source permissions");
    auto* pb = Add<fw::ProgressBar>("pbTotalProgress", 40, 260, 530, 20, gb);
    pb->SetMaximum(1000);
    // A value of 523 against a maximum of 1000 matches the "52.3%" shown on the status item.
    pb->SetValue(523);
    auto* st = Add<fw::StaticText>("stStatus", 32, 325, 556, 20);
    st->SetText("Ready");
    stDots = Add<fw::StaticText>("stDots", 192, 26, 22, 20);
    stDots->SetText("\u2022\u2022\u2022");
    auto* start = Add<fw::PushButton>("pbClone", 255, 352, 101, 24);
    start->SetCaption("Start");
    start->SetDefault(true);
    auto* watch = Add<fw::BevelButton>("bbStatusBar", 19, 350, 109, 24);
    watch->SetCaption("CLONE Watch");
    tmDots = AddItem<fw::Timer>("tmDots");
    tmDots->SetPeriod(20);
    // Each tick moves the dots 8 pixels right while Left is under 402 and otherwise sends them
    // back to 192, so 400 becomes 408 and 408 returns to 192.
    tmDots->Action = [this] { stDots->SetLeft(stDots->Left() < 402 ? stDots->Left() + 8 : 192); };
    tmDots->SetMode(2);
  }
};

class StatusItem : public fw::NSStatusItemMBS {};

}  // namespace

int main(int argc, char** argv) {
  // Without a screenshot path, main prints the usage and returns 2.
  if (argc < 2) {
    std::fprintf(stderr, "usage: platform_sample <screenshot.png>\n");
    return 2;
  }
  fw::Application app(argc, argv, "org.qelclone.sample");
  fw::Win<WSample>();
  StatusItem e;
  e.CreateMenu();
  auto icon = std::make_shared<fw::Picture>(16, 16);
  {
    auto g = icon->NewGraphics();
    g->ForeColor = fw::RGB(40, 170, 60);
    g->FillOval(0, 0, 16, 16);
  }
  e.SetImage(std::make_shared<fw::NSImageMBS>(icon));
  e.SetTitle("52.3%");
  e.SetToolTip("qelCLONE Progress Indicator - Click to return to normal window view");
  // Events run before the grab so the window and the status item get drawn.
  app.DoEvents(800);
  // Window id 0 asks Qt for the whole screen rather than one window.
  QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(0);
  // ok is false if the grab is empty or saving the PNG fails, and main then returns 1; the size
  // line is printed either way.
  bool ok = !shot.isNull() && shot.save(QString::fromLocal8Bit(argv[1]), "PNG");
  std::printf("%s: %dx%d, status item %s\n", argv[1], shot.width(), shot.height(),
              e.UsesTray() ? "in the tray" : "in its own window");
  e.Close();
  return ok ? 0 : 1;
}
