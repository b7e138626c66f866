// The source's permission repair before a clone: the command of the system,
// its lines in the standby window and the debug log, and its end awaited.
#include "clone_run_fixture.h"

namespace {

namespace fs = std::filesystem;

// The fixture adds nothing of its own; the volumes, the log, the record of system calls and the
// queued answers all come from CloneRunTest.
class PermissionRepair : public crtest::CloneRunTest {};

TEST_F(PermissionRepair, RunsTheRepairOfTheSystemOnTheSourceAndWaitsForItsEnd) {
  WMain &w = OpenWithVolumes();
  const std::string src = ShellPathOf("Sample Source");
  // The platform setting picks the form of the command. "9" adds the -plist option, while "8" and
  // "10" get the plain form. src is the source's shell path as the fixture builds it.
  const struct {
    const char *platform;
    std::string call;
  } cases[] = {
      {"9", "diskutil -plist repairPermissions " + src},
      {"8", "diskutil repairPermissions " + src},
      {"10", "diskutil repairPermissions " + src},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.platform);
    globals::Platform = c.platform;
    ClearLog();
    MarkLog();
    std::string title;
    auto completed = w.RepairSh->Completed;
    // Reads the standby window's label and title while it is still open, then hands on to the
    // saved handler. The restore after the run matters: without it, the next case would save this
    // wrapper, whose captured title no longer exists.
    w.RepairSh->Completed = [&] {
      title = fw::Win<WStandby>().stTitle->Text() + " / " + fw::Win<WStandby>().Title();
      completed();
    };

    // The checks that follow expect the repair to have finished and its Completed handler to have
    // run by the time this call returns.
    w.RepairSourcePermissions();

    w.RepairSh->Completed = completed;
    EXPECT_FALSE(w.RepairSh->IsRunning());
    EXPECT_EQ(MacCalls(), std::vector<std::string>{c.call});
    EXPECT_EQ(title, "Standby - Verifying Source Volume Permissions / Standby - Verifying Source Volume Permissions");
    EXPECT_FALSE(fw::WinExists<WStandby>());
    EXPECT_NE(Log().find("Verifying and Repairing Source disk Permissions.\n"), std::string::npos);
    EXPECT_NE(Log().find("Permissions run completed\nResult = 0, \n"), std::string::npos) << Log();
  }
}

TEST_F(PermissionRepair, EachNonEmptyLineShowsAndIsLoggedAndAFailureIsOnlyLogged) {
  WMain &w = OpenWithVolumes();
  globals::Platform = "10";
  const struct {
    const char *what;
    // The backslash escapes stay literal in C++ and are turned into real line ends by the shell's
    // printf. Each case puts one empty line between two text lines.
    const char *output;
  } cases[] = {
      {"LF line ends", "Started verify\\n\\nrepairing /Library\\n"},
      {"CR line ends", "Started verify\\r\\rrepairing /Library\\r"},
      {"CR LF line ends", "Started verify\\r\\n\\r\\nrepairing /Library\\r\\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // The replacement diskutil prints the case's output and exits with status 1, so the repair
    // ends in failure.
    Override("diskutil", std::string("printf '") + c.output + "'; exit 1");
    ClearLog();
    // What the standby window showed after each piece of output, and when
    // the repair ended.
    std::vector<std::string> shown;
    auto data = w.RepairSh->DataAvailable;
    auto completed = w.RepairSh->Completed;
    w.RepairSh->DataAvailable = [&] {
      data();
      shown.push_back(fw::Win<WStandby>().stMessage->Text());
    };
    w.RepairSh->Completed = [&] {
      completed();
      shown.push_back(fw::WinExists<WStandby>() ? "still open" : "closed");
    };

    w.RepairSourcePermissions();

    w.RepairSh->DataAvailable = data;
    w.RepairSh->Completed = completed;
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back(), "closed");
    // The entry before "closed" is the last text shown. The empty line did not replace the earlier
    // text, and no CR is left on the line.
    EXPECT_EQ(shown[shown.size() - 2], "repairing /Library");
    // Only the two non-empty lines reach the log, each ending in LF, followed by the failing
    // result 1.
    EXPECT_NE(Log().find("Started verify\nrepairing /Library\nPermissions run completed\nResult = 1, \n"),
              std::string::npos)
        << Log();
    // The failure produces no dialog at all; it appears only in the log.
    EXPECT_TRUE(answers_.Transcript().empty());
  }
}

TEST_F(PermissionRepair, AHostileSourceNameReachesDiskutilAsPlainText) {
  // The name holds command substitution, backticks, quotes and a semicolon. If any of them ran as
  // shell syntax, a file named pwned would appear in one of the places checked below.
  const std::string name = "Evil $(touch pwned) `touch pwned` \"q\" it's; touch pwned";
  AddVolume(name);
  WMain &w = OpenWithVolumes(name, "Sample Target");
  ASSERT_EQ(w.SourceVol, ShellPathOf(name));
  w.RepairSourcePermissions();
  EXPECT_EQ(MacCalls(), std::vector<std::string>{"diskutil repairPermissions " + ShellPathOf(name)});
  EXPECT_NE(Log().find("Finished verify/repair permissions on"), std::string::npos);
  for (const fs::path &where : {fs::current_path(), volumes(), scratch()})
    EXPECT_FALSE(fs::exists(where / "pwned")) << where;
}

}  // namespace
