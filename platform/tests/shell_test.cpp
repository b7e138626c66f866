// Shell commands in the three modes.
#include <signal.h>

#include <cerrno>

#include "desktop.h"
#include "helpers.h"

namespace {

// Mode is left at its default here. The timer never ticking shows that Execute held the main
// thread, stderr text follows stdout in Result, and ReadAll hands the buffered output out only
// once.
TEST(Shell, Mode0WaitsMergesErrorsAndDeliversNoEvents) {
  fw::Timer tick;
  int ticks = 0;
  tick.Action = [&] { ++ticks; };
  tick.SetPeriod(1);
  tick.SetMode(2);
  fw::Shell sh;
  sh.Execute("printf 'a\\nb\\n'; sleep 0.1; echo oops >&2; exit 3");
  EXPECT_EQ(ticks, 0) << "mode 0 holds the main thread";
  EXPECT_EQ(sh.ErrorCode(), 3);
  EXPECT_EQ(sh.Result(), "a\nb\noops\n");
  EXPECT_EQ(sh.ReadAll(), "a\nb\noops\n");
  EXPECT_EQ(sh.ReadAll(), "");
  EXPECT_FALSE(sh.IsRunning());
}

// The command sees LC_ALL=C and finds uname first in QEL_TOOLS_BIN, whose copy reports 10.8.0.
TEST(Shell, RunsWithTheStandInsFirstOnPathAndLcAllC) {
  fw::Shell sh;
  sh.Execute("echo \"$LC_ALL\"; command -v uname; uname -r");
  EXPECT_EQ(sh.Result(), "C\n" + std::string(QEL_TOOLS_BIN) + "/uname\n10.8.0\n");
}

// Execute returns while the command still runs. The extra DoEvents(50) after the first Completed
// leaves room for a second one, which must not come, and inside Completed IsRunning is already
// false.
TEST(Shell, Mode2DeliversDataThenCompletedOnce) {
  fw::Shell sh;
  sh.Mode = 2;
  std::string got;
  int data = 0, completed = 0;
  bool runningAtCompletion = true;
  sh.DataAvailable = [&] {
    ++data;
    got += sh.ReadAll();
  };
  sh.Completed = [&] {
    ++completed;
    runningAtCompletion = sh.IsRunning();
  };
  sh.Execute("printf 'one\\n'; sleep 0.1; printf 'two\\n'; exit 4");
  EXPECT_TRUE(sh.IsRunning());
  ASSERT_TRUE(test::PumpUntil([&] { return completed > 0; }));
  fw::App().DoEvents(50);
  EXPECT_EQ(completed, 1);
  EXPECT_FALSE(runningAtCompletion);
  EXPECT_GE(data, 1);
  EXPECT_EQ(got, "one\ntwo\n");
  EXPECT_EQ(sh.Result(), "one\ntwo\n");
  EXPECT_EQ(sh.ErrorCode(), 4);
}

TEST(Shell, Mode2WritesToTheCommandsInput) {
  fw::Shell sh;
  sh.Mode = 2;
  sh.Execute("read line; echo \"got $line\"");
  sh.WriteLine("hello there");
  ASSERT_TRUE(test::PumpUntil([&] { return !sh.IsRunning(); }));
  EXPECT_EQ(sh.Result(), "got hello there\n");
}

TEST(Shell, InterruptCharacterReachesEveryProcessOfAPipe) {
  test::TempDir dir;
  // The last process of the pipe catches the interrupt, says so and exits 2;
  // the first would run for ever unless it is interrupted too.
  test::WriteFile(dir / "trap.sh",
                  "trap 'echo caught interrupt; exit 2' INT\n"
                  "echo ready\n"
                  "while :; do sleep 0.05; done\n");
  fw::Shell sh;
  sh.Mode = 2;
  sh.TimeOut = -1;
  int completed = 0;
  sh.Completed = [&] { ++completed; };
  // The wrapper outlives the interrupt to report the script's own status.
  sh.Execute("sleep 1000 | { trap 'true' INT; sh " + dir.path() + "/trap.sh; echo \"script exited $?\"; }");
  ASSERT_TRUE(test::PumpUntil([&] { return sh.Result().find("ready") != std::string::npos; }));
  // The group is read while the pipe runs, so it can still be probed once everything has ended.
  int group = sh.ProcessGroup();
  sh.Write(fw::Chr(3));
  ASSERT_TRUE(test::PumpUntil([&] { return completed == 1; }));
  EXPECT_NE(sh.Result().find("caught interrupt\nscript exited 2\n"), std::string::npos) << sh.Result();
  EXPECT_EQ(sh.ErrorCode(), 128 + SIGINT) << "the command's own shell ends by the interrupt";
  EXPECT_TRUE(test::PumpUntilGroupGone(group));
  // Signal 0 only tests for existence: -1 with ESRCH means no process of that group remains.
  EXPECT_EQ(kill(-group, 0), -1);
  EXPECT_EQ(errno, ESRCH) << "no process of the pipe is left";
}

TEST(Shell, OutputOfALastProcessIsNotLostAfterItsShellEnds) {
  // The shell exits first; its background child writes once the shell is
  // gone.
  fw::Shell sh;
  // $$ is the outer shell, and the background loop prints "late" only after that shell exits, so
  // Result must keep reading past the shell's end.
  sh.Execute("(while kill -0 $$ 2>/dev/null; do sleep 0.02; done; echo late) & echo early");
  EXPECT_EQ(sh.Result(), "early\nlate\n");
}

}  // namespace

namespace {

// The DataAvailable handler re-enters the event loop. Completed must still arrive once, and got
// plus the last ReadAll must hold each byte exactly once.
TEST(Shell, AHandlerThatPumpsEventsStillSeesOneCompletion) {
  fw::Shell sh;
  sh.Mode = 2;
  int completed = 0;
  std::string got;
  sh.DataAvailable = [&] {
    got += sh.ReadAll();
    fw::App().DoEvents(60);  // as a handler that waits for its window to draw
  };
  sh.Completed = [&] { ++completed; };
  sh.Execute("printf 'a\\n'; sleep 0.05; printf 'b\\n'");
  ASSERT_TRUE(test::PumpUntil([&] { return completed > 0; }));
  fw::App().DoEvents(100);
  EXPECT_EQ(completed, 1);
  EXPECT_EQ(got + sh.ReadAll(), "a\nb\n");
}

}  // namespace
