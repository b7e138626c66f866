// The cooperative thread. Its body runs on the main thread and gives way only
// where it says so: co_await Sleep(ms) (not woken early) and co_await Yield().
// It may touch controls and shared state without locks. Inside a body, a
// "let events run for ms" is written co_await Sleep(ms): the main loop runs
// meanwhile.
#pragma once
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>

#include "controls.h"

class QObject;

namespace fw {

class Task {
 public:
  struct promise_type {
    Task get_return_object() { return Task(std::coroutine_handle<promise_type>::from_promise(*this)); }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void return_void() {}
    void unhandled_exception() { error = std::current_exception(); }
    std::exception_ptr error;
  };
  Task() = default;
  explicit Task(std::coroutine_handle<promise_type> h) : h_(h) {}
  Task(Task&& o) noexcept : h_(o.h_) { o.h_ = {}; }
  Task& operator=(Task&& o) noexcept;
  ~Task();
  std::coroutine_handle<promise_type> handle() const { return h_; }

 private:
  std::coroutine_handle<promise_type> h_;
};

class Thread : public Control {
 public:
  enum State { Running = 0, Sleeping = 2, NotRunning = 4 };
  Thread();
  ~Thread() override;

  // Starts the body at the next turn of the event loop. On a thread that is
  // still running it does nothing (and says so in the layer's debug line).
  void Run();
  State state() const { return state_; }
  bool IsRunning() const { return state_ != NotRunning; }
  int Priority = 5;   // kept, no effect
  int StackSize = 0;  // kept, no effect
  std::function<Task()> RunEvent;

  // Used by the awaiters.
  void ResumeAfter(int ms, std::coroutine_handle<> h);
  static Thread* Current();

 private:
  void Step(std::coroutine_handle<> h);
  void Stop();
  Task task_;
  State state_ = NotRunning;
  std::unique_ptr<QObject> context_;
};

struct SleepAwaiter {
  int ms;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h);
  void await_resume() const noexcept {}
};

// In a thread body: give way for ms milliseconds.
inline SleepAwaiter Sleep(int ms) { return SleepAwaiter{ms}; }
// In a thread body: give way once.
inline SleepAwaiter Yield() { return SleepAwaiter{0}; }

}  // namespace fw
