// Timers: Mode 0 off, 1 once, 2 repeating; Period in ms. Action runs on the
// main thread, also inside modal dialogs and nested event pumps. A timer
// stops when its window closes.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>

#include "controls.h"

class QTimer;

namespace fw {

class Timer : public Control {
 public:
  Timer();
  ~Timer() override;
  int Mode() const { return mode_; }
  void SetMode(int m);
  int32_t Period() const { return period_; }
  void SetPeriod(int64_t ms);  // clamped to INT32_MAX; a changed period restarts the countdown
  void Reset();                // restarts the countdown
  void Stop() { SetMode(0); }
  std::function<void()> Action;

 private:
  void Apply();
  std::unique_ptr<QTimer> timer_;
  int mode_ = 0;
  int32_t period_ = 1000;
};

}  // namespace fw
