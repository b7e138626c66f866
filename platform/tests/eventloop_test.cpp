// The event pump, timers in nested loops, and the cooperative thread.
#include <thread>

#include "desktop.h"
#include "helpers.h"
#include "testing.h"

namespace {

// This hidden window holds a counting timer with a 5 ms period, a counting timer whose period each
// test sets, a label the cooperative thread writes, and the thread item.
class WTimers : public fw::Window {
 public:
  fw::Timer* tmFast = nullptr;
  fw::Timer* tmOnce = nullptr;
  fw::StaticText* stFilename = nullptr;
  fw::Thread* thMonitor = nullptr;
  int fast = 0, once = 0;
  void Layout() override { SetVisible(false); }
  void CreateControls() override {
    tmFast = AddItem<fw::Timer>("tmFast");
    tmFast->SetPeriod(5);
    tmFast->Action = [this] { ++fast; };
    tmOnce = AddItem<fw::Timer>("tmOnce");
    tmOnce->Action = [this] { ++once; };
    stFilename = Add<fw::StaticText>("stFilename", 10, 10, 300, 20);
    thMonitor = AddItem<fw::Thread>("thMonitor");
  }
};

// Called with the flag already set, as inside a timer action, GuardedDoEvents must only sleep and
// deliver no events; the outer call leaves the flag cleared when it returns.
TEST(DoEvents, ANestedCallOnlySleeps) {
  WTimers& w = fw::Win<WTimers>();
  bool inEventLoop = false;
  int before = -1, after = -1, nested = 0;
  w.tmOnce->SetPeriod(20);
  w.tmOnce->Action = [&] {
    ++nested;
    before = w.fast;
    fw::GuardedDoEvents(inEventLoop, 60);  // inside an event: sleeps only
    after = w.fast;
  };
  // Mode 1 fires once and mode 2 repeats, as the expectations below check.
  w.tmOnce->SetMode(1);
  w.tmFast->SetMode(2);
  // Outer calls until the fast timer has fired after the nested one: a busy
  // machine may hold the process past the end of any single call.
  for (int i = 0; i < 100 && !(nested == 1 && w.fast > after); ++i) fw::GuardedDoEvents(inEventLoop, 200);
  EXPECT_EQ(nested, 1) << "a mode-1 timer fires once";
  // The fast counter held still through the 60 ms nested sleep, even though its 5 ms period passed
  // many times.
  EXPECT_EQ(before, after) << "no event was delivered during the nested call";
  EXPECT_GT(w.fast, after) << "the outer call delivers events";
  EXPECT_FALSE(inEventLoop);
  w.Close();
}

TEST(Timers, FireInsideModalWindowsAndDialogs) {
  WTimers& w = fw::Win<WTimers>();
  // A modal window ends when a timer closes it.
  class WModal : public fw::Window {};
  WModal* modal = &fw::Win<WModal>();
  w.tmFast->Action = [&] {
    // The third tick closes the modal window, which is what ends ShowModal.
    if (++w.fast == 3) modal->Close();
  };
  w.tmFast->SetMode(2);
  modal->ShowModal();
  EXPECT_EQ(w.fast, 3);
  // A real message dialog: the timer keeps firing and finally answers it.
  fw::MessageDialog d;
  d.Message = "Fresh clone operation recommended";
  d.CancelButton.Visible = true;
  w.fast = 0;
  w.tmFast->Action = [&] {
    // The fourth tick presses Cancel on the real dialog, so ShowModal returns the cancel button.
    if (++w.fast == 4) fw::testing::PressOpenDialog(fw::testing::Answer::Cancel);
  };
  EXPECT_EQ(d.ShowModal(), &d.CancelButton);
  EXPECT_EQ(w.fast, 4);
  w.Close();
}

TEST(Timers, PeriodsAreClampedAndARepeatingTimerWithoutPeriodNeverFires) {
  WTimers& w = fw::Win<WTimers>();
  std::vector<std::string> debug;
  fw::SetLayerDebugSink([&](const std::string& l) { debug.push_back(l); });
  // A thousand hours in milliseconds is 3,600,000,000, which is past INT32_MAX, so the period is
  // clamped to INT32_MAX.
  w.tmFast->SetPeriod(3600000LL * 1000);
  EXPECT_EQ(w.tmFast->Period(), INT32_MAX);
  w.tmFast->SetPeriod(0);
  w.tmFast->SetMode(2);
  // A repeating timer with period 0 stays silent and writes one "never fires" line to the debug
  // sink.
  fw::App().DoEvents(50);
  EXPECT_EQ(w.fast, 0);
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_NE(debug[0].find("never fires"), std::string::npos);
  // Closing the window stops its timers.
  w.tmFast->SetPeriod(5);
  w.Close();
  fw::App().DoEvents(50);
  EXPECT_EQ(w.fast, 0);
  fw::SetLayerDebugSink(nullptr);
}

// Each of three rounds writes the label, records the text and the thread id, sleeps 30 ms and
// yields back to the main loop.
fw::Task Monitor(WTimers* w, std::vector<std::string>* seen, std::thread::id* where) {
  for (int i = 1; i <= 3; ++i) {
    *where = std::this_thread::get_id();
    w->stFilename->SetText("./file" + std::to_string(i));
    seen->push_back(w->stFilename->Text());
    co_await fw::Sleep(30);
    co_await fw::Yield();
  }
}

TEST(CooperativeThread, SleepsAndUpdatesControlsOnTheMainThread) {
  WTimers& w = fw::Win<WTimers>();
  std::vector<std::string> seen, debug;
  std::thread::id where;
  fw::SetLayerDebugSink([&](const std::string& l) { debug.push_back(l); });
  w.thMonitor->RunEvent = [&] { return Monitor(&w, &seen, &where); };
  w.thMonitor->Run();
  EXPECT_TRUE(w.thMonitor->IsRunning());
  EXPECT_TRUE(seen.empty()) << "Run returns before the body starts";
  // A second Run while the body is still running only writes one debug line.
  w.thMonitor->Run();  // still running: nothing happens
  EXPECT_EQ(debug.size(), 1u);
  // The main loop runs while the body sleeps.
  w.tmFast->SetMode(2);
  ASSERT_TRUE(test::PumpUntil([&] { return !w.thMonitor->IsRunning(); }));
  EXPECT_EQ(seen, (std::vector<std::string>{"./file1", "./file2", "./file3"}));
  EXPECT_EQ(w.stFilename->Text(), "./file3");
  EXPECT_EQ(where, std::this_thread::get_id());
  // The fast timer ticked while the body slept, so the main loop was never blocked.
  EXPECT_GT(w.fast, 0);
  // A finished thread runs again.
  seen.clear();
  w.thMonitor->Run();
  ASSERT_TRUE(test::PumpUntil([&] { return !w.thMonitor->IsRunning(); }));
  EXPECT_EQ(seen.size(), 3u);
  fw::SetLayerDebugSink(nullptr);
  w.Close();
}

fw::Task Throws() {
  co_await fw::Yield();
  // The exception is thrown after a yield, so it comes up inside the pumped loop; the thread ends
  // and the message reaches the debug sink.
  throw std::runtime_error("bad line");
}

TEST(CooperativeThread, AnExceptionEndsOnlyTheThread) {
  WTimers& w = fw::Win<WTimers>();
  std::vector<std::string> debug;
  fw::SetLayerDebugSink([&](const std::string& l) { debug.push_back(l); });
  w.thMonitor->RunEvent = [] { return Throws(); };
  w.thMonitor->Run();
  ASSERT_TRUE(test::PumpUntil([&] { return !w.thMonitor->IsRunning(); }));
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_NE(debug[0].find("bad line"), std::string::npos);
  fw::SetLayerDebugSink(nullptr);
  w.Close();
}

TEST(TestClock, SpeedsUpTimers) {
  WTimers& w = fw::Win<WTimers>();
  // At scale 1000 the ten-minute timer fires after about 600 ms; the scale is set back to 1 so
  // later tests run at real speed.
  fw::testing::SetTimeScale(1000);
  w.tmOnce->SetPeriod(600000);  // ten minutes
  w.tmOnce->SetMode(1);
  EXPECT_TRUE(test::PumpUntil([&] { return w.once == 1; }));
  fw::testing::SetTimeScale(1);
  w.Close();
}

}  // namespace

namespace {

// Setting the mode a timer already has must not restart its 150 ms countdown; otherwise setting it
// every 10 ms would keep it from ever firing.
TEST(Timers, SettingTheSameModeKeepsTheCountdown) {
  fw::Timer t;
  int fired = 0;
  t.Action = [&] { ++fired; };
  t.SetPeriod(150);
  t.SetMode(2);
  // Setting mode 2 again and again never lets a repeating timer starve.
  for (int i = 0; i < 40 && fired == 0; ++i) {
    t.SetMode(2);
    fw::App().DoEvents(10);
  }
  EXPECT_GT(fired, 0);
  t.SetMode(0);
}

}  // namespace
