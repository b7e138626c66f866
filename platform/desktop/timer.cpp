#include "timer.h"

#include <QTimer>

#include <climits>

#include "app.h"

namespace fw {

Timer::Timer() : timer_(std::make_unique<QTimer>()) {
  timer_->setTimerType(Qt::PreciseTimer);
  // Delivered by whichever event loop runs: the main loop, a modal dialog's
  // or a nested pump.
  QObject::connect(timer_.get(), &QTimer::timeout, [this] {
    if (mode_ == 1) {
      mode_ = 0;
      timer_->stop();
    }
    if (Action) Action();
  });
}

Timer::~Timer() = default;

void Timer::SetMode(int m) {
  // Setting the mode a running timer already has keeps its countdown;
  // Reset restarts it.
  if (m == mode_ && m != 0 && timer_->isActive()) return;
  mode_ = m;
  Apply();
}

void Timer::SetPeriod(int64_t ms) {
  period_ = ms > INT_MAX ? INT_MAX : ms < INT_MIN ? INT_MIN : static_cast<int32_t>(ms);
  Apply();
}

void Timer::Reset() { Apply(); }

void Timer::Apply() {
  timer_->stop();
  if (mode_ == 0) return;
  if (period_ <= 0 && mode_ == 2) {
    // A repeating timer with no period would fire without pause.
    LayerDebug("Timer " + Name() + ": repeating with period " + std::to_string(period_) + " never fires");
    return;
  }
  timer_->setSingleShot(mode_ == 1);
  timer_->start(ScaledMs(period_ < 0 ? 0 : period_));
}

}  // namespace fw
