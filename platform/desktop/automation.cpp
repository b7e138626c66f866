#include "automation.h"

#include <unistd.h>

#include <QApplication>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QPixmap>
#include <QScreen>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <vector>

#include "app.h"
#include "controls.h"
#include "internal.h"
#include "privileges.h"
#include "settings.h"
#include "shell.h"
#include "testing.h"
#include "window.h"

namespace fw {
namespace {

using Clock = std::chrono::steady_clock;

struct Step {
  int line = 0;
  std::string verb, target, argument;
  std::string text;  // the whole line, for the report
};

// The widgets of the program's visible windows, dialogs last (they lie on
// top), and the screen area they cover.
std::vector<QWidget *> ShownWindows() {
  std::vector<QWidget *> shown;
  for (QWidget *w : QApplication::topLevelWidgets())
    if (w->isVisible() && !w->isMinimized() && (w->windowType() & Qt::Window) != 0 && w->windowType() != Qt::ToolTip)
      shown.push_back(w);
  std::stable_sort(shown.begin(), shown.end(),
                   [](QWidget *a, QWidget *b) { return !a->isModal() && b->isModal(); });
  return shown;
}

bool SaveScreenPicture(const std::string &file) {
  const std::vector<QWidget *> shown = ShownWindows();
  if (shown.empty()) return false;
  QRect area;
  for (QWidget *w : shown) area |= w->frameGeometry();
  for (QWidget *w : shown) w->repaint();
  QPixmap shot;
  // On a real display the screen's own pixels; offscreen the windows drawn
  // one over the other.
  QScreen *screen = QGuiApplication::primaryScreen();
  if (screen != nullptr && QGuiApplication::platformName() != "offscreen")
    shot = screen->grabWindow(0, area.x(), area.y(), area.width(), area.height());
  if (shot.isNull()) {
    QImage image(area.size(), QImage::Format_ARGB32);
    image.fill(Qt::white);
    QPainter p(&image);
    for (QWidget *w : shown) p.drawPixmap(w->geometry().topLeft() - area.topLeft(), w->grab());
    p.end();
    shot = QPixmap::fromImage(image);
  }
  return shot.save(Q(file), "PNG");
}

// "rbCloneMode(1)" names the element of that index of a control array; a
// plain name, the first control of that name.
struct ControlName {
  std::string name;
  int index = -1;
};

ControlName ParseControlName(const std::string &text) {
  const size_t open = text.find('(');
  if (open == std::string::npos || open == 0 || text.back() != ')') return {text};
  const std::string digits = text.substr(open + 1, text.size() - open - 2);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return {text};
  return {text.substr(0, open), std::atoi(digits.c_str())};
}

// The front window first, then the others from the newest.
std::vector<Window *> SearchOrder() {
  std::vector<Window *> order;
  Window *front = WindowAccess::FrontWindow();
  if (front != nullptr) order.push_back(front);
  std::vector<Window *> open = WindowAccess::OpenWindows();
  for (auto it = open.rbegin(); it != open.rend(); ++it)
    if (*it != front) order.push_back(*it);
  return order;
}

Control *FindControl(const std::string &text) {
  const ControlName wanted = ParseControlName(text);
  for (Window *w : SearchOrder()) {
    if (w->IsClosed() || !w->Visible()) continue;
    Control *c = w->ControlNamed(wanted.name, wanted.index);
    if (c != nullptr && c->Visible() && c->Enabled()) return c;
  }
  return nullptr;
}

std::string ShownText(Control *c) {
  if (auto *t = dynamic_cast<StaticText *>(c)) return t->Text();
  if (auto *b = dynamic_cast<PushButton *>(c)) return b->Caption();
  if (auto *b = dynamic_cast<BevelButton *>(c)) return b->Caption();
  if (auto *f = dynamic_cast<TextField *>(c)) return f->Text();
  if (auto *p = dynamic_cast<PopupMenu *>(c)) return p->Text();
  return "";
}

// The status item's own window (where the desktop has no tray), when shown.
QWidget *ShownStatusItem() {
  for (QWidget *w : QApplication::topLevelWidgets())
    if (w->isVisible() && w->objectName() == "qelCLONEStatusItem") return w;
  return nullptr;
}

void ClickAt(QWidget *w) {
  const QPointF inside(w->width() / 2.0, w->height() / 2.0);
  QMouseEvent press(QEvent::MouseButtonPress, inside, w->mapToGlobal(inside), Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
  QApplication::sendEvent(w, &press);
  QMouseEvent release(QEvent::MouseButtonRelease, inside, w->mapToGlobal(inside), Qt::LeftButton, Qt::NoButton,
                      Qt::NoModifier);
  QApplication::sendEvent(w, &release);
}

// Actions posted and not yet returned.
int pendingActions = 0;

// Runs an action after the step has returned: an action may open a modal
// window, whose loop must find the script still turning.
void Later(std::function<void()> action) {
  ++pendingActions;
  QTimer::singleShot(0, qApp, [action = std::move(action)] {
    action();
    --pendingActions;
  });
}

// A handler that lets events run in between is not done yet: the next step
// waits for it, unless it waits for the user's answer in a modal window.
bool ActionUnderWay() {
  return pendingActions > 0 && !testing::DialogOpen() && QApplication::activeModalWidget() == nullptr;
}

class Automation {
 public:
  explicit Automation(const std::string &script) : script_(script) {
    std::ifstream in(script);
    std::string line;
    for (int n = 1; std::getline(in, line); ++n) {
      const size_t first = line.find_first_not_of(" \t");
      if (first == std::string::npos || line[first] == '#') continue;
      line = line.substr(first);
      Step s;
      s.line = n;
      s.text = line;
      s.verb = Word(line);
      s.target = Word(line);
      s.argument = line;
      steps_.push_back(s);
    }
    const std::string limit = platform::Setting("QEL_AUTOMATION_TIMEOUT");
    if (!limit.empty()) limitSeconds_ = std::max(1.0, std::atof(limit.c_str()));
    start_ = stepStart_ = lastTurn_ = Clock::now();
    tick_->setTimerType(Qt::PreciseTimer);
    QObject::connect(tick_, &QTimer::timeout, [this] { Tick(); });
    tick_->start(20);
    gapTimer_->setTimerType(Qt::PreciseTimer);
    QObject::connect(gapTimer_, &QTimer::timeout, [this] { Turned(); });
    if (steps_.empty()) Fail("the script " + script + " has no steps");
  }

 private:
  static std::string Word(std::string &rest) {
    const size_t end = rest.find(' ');
    std::string w = rest.substr(0, end);
    rest = end == std::string::npos ? "" : rest.substr(end + 1);
    return w;
  }

  double Seconds() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }

  void Report(const std::string &what) const {
    std::fprintf(stderr, "automation: %.3f %s\n", Seconds(), what.c_str());
    std::fflush(stderr);
  }

  [[noreturn]] void Fail(const std::string &why) {
    Report("failed: " + why);
    const size_t slash = script_.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : script_.substr(0, slash);
    SaveScreenPicture(folder + "/automation-failure.png");
    Shell::TerminateAll(true);
    std::fflush(nullptr);
    _exit(3);
  }

  // Processor time of the thread that runs the event loop, in ms: a stall
  // in which it barely grew was spent waiting (for a processor on a busy
  // machine, or for a command), not working.
  static double LoopThreadMs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
  }

  void Turned() {
    const Clock::time_point now = Clock::now();
    const double cpu = LoopThreadMs();
    const double gap = std::chrono::duration<double, std::milli>(now - lastTurn_).count();
    gapMs_ = std::max(gapMs_, gap);
    if (gap >= kNotedStallMs)
      stalls_.push_back({gap, cpu - lastTurnCpu_, std::chrono::duration<double>(now.time_since_epoch()).count()});
    lastTurn_ = now;
    lastTurnCpu_ = cpu;
  }

  void Next() {
    ++current_;
    stepStart_ = Clock::now();
    if (current_ >= steps_.size()) tick_->stop();
  }

  void Tick() {
    if (current_ >= steps_.size()) return;
    const Step &s = steps_[current_];
    if (!ActionUnderWay() && Do(s)) {
      Report(Shown(s));
      Next();
    } else if (std::chrono::duration<double>(Clock::now() - stepStart_).count() > limitSeconds_) {
      Fail("line " + std::to_string(s.line) + " \"" + Shown(s) + "\" did not come about" + WhyWaiting(s));
    }
  }

  // The step as reported: text typed into a password field, or into a field
  // that cannot be told from one, is masked as the debug log masks it.
  static std::string Shown(const Step &s) {
    if (s.verb != "type") return s.text;
    auto *f = dynamic_cast<TextField *>(FindControl(s.target));
    if (f != nullptr && !f->Password()) return s.text;
    return s.verb + " " + s.target + " " + kPasswordMask;
  }

  static bool NeedsControl(const std::string &verb) {
    static const char *const kControlSteps[] = {"wait-enabled", "wait-text", "wait-nonempty", "choose",
                                                "press",        "set",       "type"};
    return std::find(std::begin(kControlSteps), std::end(kControlSteps), verb) != std::end(kControlSteps);
  }

  static std::string WhyWaiting(const Step &s) {
    if (!NeedsControl(s.verb) || FindControl(s.target) != nullptr) return "";
    if (WindowAccess::FrontWindow() == nullptr) return ": no window is in front";
    return ": no window shows " + s.target + " enabled";
  }

  // One try of the step; false while it has to wait.
  bool Do(const Step &s) {
    const std::string &v = s.verb;
    if (v == "sleep") return std::chrono::duration<double, std::milli>(Clock::now() - stepStart_).count() >=
                             std::atof(s.target.c_str());
    if (v == "mark") return true;
    if (v == "gap-start") {
      gapMs_ = 0;
      stalls_.clear();
      lastTurn_ = Clock::now();
      lastTurnCpu_ = LoopThreadMs();
      gapTimer_->start(10);
      return true;
    }
    if (v == "gap-report") {
      gapTimer_->stop();
      char text[96];
      std::snprintf(text, sizeof text, "gap %.0f ms", gapMs_);
      Report(text);
      // Each longer stall with the monotonic clock's time at its end, so that
      // another program can tell what ran meanwhile.
      for (const Stall &st : stalls_) {
        std::snprintf(text, sizeof text, "stall %.0f ms (working %.0f ms) until %.3f", st.ms, st.cpuMs,
                      st.endSeconds);
        Report(text);
      }
      return true;
    }
    if (v == "screenshot") {
      // Texts just set reach the display with the next paint: let it come.
      if (std::chrono::duration<double, std::milli>(Clock::now() - stepStart_).count() < kSettleMs) return false;
      if (!SaveScreenPicture(s.target)) Fail("no picture of the screen for " + s.target);
      return true;
    }
    if (v == "wait-dialog") return testing::DialogOpen();
    if (v == "answer") {
      if (!testing::DialogOpen()) return false;
      const testing::Answer a = s.target == "cancel"      ? testing::Answer::Cancel
                                : s.target == "alternate" ? testing::Answer::Alternate
                                                          : testing::Answer::Action;
      Later([a] { testing::PressOpenDialog(a); });
      return true;
    }
    if (v == "wait-status-item") return ShownStatusItem() != nullptr;
    if (v == "click-status-item") {
      QWidget *item = ShownStatusItem();
      if (item == nullptr) return false;
      QPointer<QWidget> guarded(item);
      Later([guarded] {
        if (guarded) ClickAt(guarded);
      });
      return true;
    }
    if (v == "quit") {
      Later([] { App().Quit(); });
      return true;
    }
    Control *c = FindControl(s.target);
    if (c == nullptr) return false;
    if (v == "wait-enabled") return true;
    if (v == "wait-text") return ShownText(c) == s.argument;
    if (v == "wait-nonempty") return ShownText(c).find_first_not_of(" ") != std::string::npos;
    return Act(s, c);
  }

  bool Act(const Step &s, Control *c) {
    const std::string &v = s.verb;
    const std::string arg = s.argument;
    if (v == "choose") {
      auto *p = dynamic_cast<PopupMenu *>(c);
      if (p == nullptr) Fail(s.target + " is no pop-up menu");
      for (int row = 0; row < p->ListCount(); ++row) {
        if (p->List(row) != arg) continue;
        Later([p, row] { p->SetListIndex(row); });
        return true;
      }
      return false;  // the row may come later
    }
    if (v == "press") {
      if (auto *b = dynamic_cast<PushButton *>(c)) {
        Later([b] { b->Push(); });
        return true;
      }
      if (auto *b = dynamic_cast<BevelButton *>(c)) {
        Later([b] { b->Push(); });
        return true;
      }
      Fail(s.target + " is no button");
    }
    if (v == "set") {
      const bool on = arg == "on";
      if (auto *b = dynamic_cast<CheckBox *>(c)) {
        Later([b, on] { b->SetValue(on); });
        return true;
      }
      if (auto *r = dynamic_cast<RadioButton *>(c)) {
        Later([r, on] { r->SetValue(on); });
        return true;
      }
      Fail(s.target + " is no check box or radio button");
    }
    if (v == "type") {
      auto *f = dynamic_cast<TextField *>(c);
      if (f == nullptr) Fail(s.target + " is no text field");
      f->SetText(arg);
      return true;
    }
    Fail("line " + std::to_string(s.line) + ": unknown step \"" + v + "\"");
  }

  std::string script_;
  std::vector<Step> steps_;
  size_t current_ = 0;
  double limitSeconds_ = 600;
  Clock::time_point start_, stepStart_, lastTurn_;
  static constexpr double kNotedStallMs = 50;
  static constexpr double kSettleMs = 150;
  struct Stall {
    double ms, cpuMs, endSeconds;
  };
  double gapMs_ = 0, lastTurnCpu_ = 0;
  std::vector<Stall> stalls_;
  // The application owns the timers: they end with it.
  QTimer *tick_ = new QTimer(qApp);
  QTimer *gapTimer_ = new QTimer(qApp);
};

}  // namespace

void StartAutomationFromSettings() {
  static Automation *automation = nullptr;  // lives as long as the program
  const std::string script = platform::Setting(platform::kAutomation);
  if (script.empty() || automation != nullptr) return;
  automation = new Automation(script);
}

}  // namespace fw
