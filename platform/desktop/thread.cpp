/*
 * Runs coroutine bodies on the Qt event loop. Run takes a Task from RunEvent and schedules its
 * first Step through a zero-delay timer owned by context_. Inside the body, each Sleep or Yield
 * finds the thread through Current, which is set only while Step is resuming, and asks ResumeAfter
 * for a later Step. Step clears the task and logs any stored exception once the body finishes.
 * Stop replaces context_, and that drops any timers still pending.
 */
#include "thread.h"

#include <QObject>
#include <QTimer>

#include "app.h"

namespace fw {
namespace {
Thread* g_current = nullptr;
}

Task& Task::operator=(Task&& o) noexcept {
  if (this != &o) {
    if (h_) h_.destroy();
    h_ = o.h_;
    // Emptying the source means only one Task ever destroys the frame.
    o.h_ = {};
  }
  return *this;
}

Task::~Task() {
  if (h_) h_.destroy();
}

Thread::Thread() : context_(std::make_unique<QObject>()) {}

Thread::~Thread() { Stop(); }

Thread* Thread::Current() { return g_current; }

void Thread::Run() {
  if (IsRunning()) {
    LayerDebug("Thread " + Name() + ".Run while it is still running: ignored");
    return;
  }
  if (!RunEvent) return;
  task_ = RunEvent();
  state_ = Running;
  std::coroutine_handle<> h = task_.handle();
  // Starting on the next loop turn lets Run return before any of the body executes.
  QTimer::singleShot(0, context_.get(), [this, h] { Step(h); });
}

void Thread::ResumeAfter(int ms, std::coroutine_handle<> h) {
  state_ = ms > 0 ? Sleeping : Running;
  QTimer::singleShot(ScaledMs(ms), Qt::PreciseTimer, context_.get(), [this, h] { Step(h); });
}

void Thread::Step(std::coroutine_handle<> h) {
  // The previous current thread is restored after the resume, so a Step that runs inside another
  // thread's Step hands control back correctly.
  Thread* outer = g_current;
  g_current = this;
  state_ = Running;
  h.resume();
  g_current = outer;
  auto th = task_.handle();
  if (th && th.done()) {
    if (th.promise().error) {
      try {
        std::rethrow_exception(th.promise().error);
      } catch (const std::exception& e) {
        LayerDebug("Thread " + Name() + " ended by an exception: " + e.what());
      } catch (...) {
        LayerDebug("Thread " + Name() + " ended by an exception");
      }
    }
    task_ = Task();
    state_ = NotRunning;
  }
}

void Thread::Stop() {
  context_ = std::make_unique<QObject>();  // drops pending resumptions
  task_ = Task();
  state_ = NotRunning;
}

void SleepAwaiter::await_suspend(std::coroutine_handle<> h) {
  Thread* t = Thread::Current();
  if (t != nullptr) {
    t->ResumeAfter(ms, h);
  } else {
    QTimer::singleShot(ScaledMs(ms), Qt::PreciseTimer, [h] { h.resume(); });
  }
}

}  // namespace fw
