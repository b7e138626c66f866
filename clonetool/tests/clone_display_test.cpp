// What the cloning layout shows while a run goes: the output monitor's
// reading of the engine's lines, the target's measured use, the size texts
// and the activity dots. The engine's output is played by a shell command
// on the engine shell, so every case goes through the same reads, line
// splitting and pauses as a real run.
#include <unistd.h>

#include <chrono>

#include "clone_run_fixture.h"
#include "text.h"

namespace {

using crtest::CloneRunTest;
namespace fs = std::filesystem;

class CloneDisplay : public CloneRunTest {
 protected:
  // Plays the reads (printf formats) on the engine shell, a pause between
  // them, and follows them with the monitor until both have ended.
  void Follow(WMain &w, const std::vector<std::string> &reads) {
    std::string cmd;
    for (const std::string &r : reads) cmd += "printf " + platform::SingleQuoted(r) + "; sleep 0.3; ";
    w.bSh->Completed = nullptr;  // no completion: only the monitor reads
    w.bSh->Mode = 2;
    w.bSh->Execute(cmd);
    w.thMonitorClone1->Run();
    ASSERT_TRUE(WaitUntil([&] { return !w.thMonitorClone1->IsRunning() && !w.bSh->IsRunning(); }, 60));
  }
};

std::string Lines(int from, int to, const std::string &name) {
  std::string s;
  for (int i = from; i <= to; ++i) s += "VL:x|" + std::to_string(i) + "|1|0|0|./" + name + std::to_string(i) + "\\n";
  return s;
}

TEST_F(CloneDisplay, TheMonitorShowsTheNewestLinesOfEachRead) {
  const std::string name81(81 - 2, 'n'), name82(82 - 2, 'm');
  const struct {
    const char *what;
    std::vector<std::string> reads;
    bool incremental;
    std::string file, bytes;
    int64_t fileBar;
    std::vector<std::string> logged, notLogged;
  } cases[] = {
      {"a file, full clone", {"VL:x|100|1|4096|7|./Users/a.txt\\n"}, false, "./Users/a.txt", " ", 0, {}, {}},
      {"a file, incremental", {"VL:x|100|1|4096|7|./Users/a.txt\\n"}, true, "./Users/a.txt", "100.0K", 0, {}, {}},
      {"ten lines: the newest three", {Lines(1, 10, "f")}, true, "./f10", "10.0K", 0,
       {"y = 7, mtop = 9", "WMain.KB 8192"}, {"WMain.KB 7168"}},
      {"three lines: all", {Lines(1, 3, "g")}, true, "./g3", "3.0K", 0, {"y = 0, mtop = 2", "WMain.KB 1024"}, {}},
      {"the archive's start widens the window", {"archive ID = 7\\n" + Lines(1, 39, "h")}, false, "./h39", " ", 0,
       {"ProcAll set", "y = 14, mtop = 39"}, {}},
      {"progress of 5 leaves the bar", {"VL:x|1|1|300000|0|./big\\nP:5\\n"}, false, "./big", " ", 0, {}, {}},
      {"progress of 6", {"VL:x|1|1|300000|0|./big\\nP:6\\n"}, false, "./big", " ", 6, {}, {}},
      {"progress of 101", {"VL:x|1|1|300000|0|./big\\nP:101\\n"}, false, "./big", " ", 101, {}, {}},
      {"a line in two reads", {"VL:x|2|1|0|0|./a", "bc\\n"}, false, "./abc", " ", 0, {}, {}},
      {"CR and CR LF end lines", {"VL:x|1|1|0|0|./one\\rVL:x|2|1|0|0|./two\\r\\nVL:x|3|1|0|0|./three\\r\\n"}, true,
       "./three", "3.0K", 0, {"WMain.KB 2048", "WMain.KB 3072"}, {}},
      {"the summary's read line", {"Archive I/O:\\t\\t52 blocks (104KB) read\\n"}, false, "", "104.0K", 50, {}, {}},
      {"an 81-character name", {"VL:x|0|1|0|0|./" + name81 + "\\n"}, false, "./" + name81, " ", 0, {}, {}},
      {"an 82-character name", {"VL:x|0|1|0|0|./" + name82 + "\\n"}, false,
       "./" + name82.substr(0, 37) + "...." + name82.substr(name82.size() - 39), " ", 0, {}, {}},
      {"a link", {"VL:x|0|1|0|0|./link\\000../target\\n"}, false, "./link -> ../target", " ", 0, {}, {}},
      {"a name holding a bar", {"VL:x|0|1|0|0|./a|b\\n"}, false, "./a", " ", 0, {}, {}},
  };
  WMain &w = Open();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    w.rbCloneMode[c.incremental ? 1 : 0]->SetValue(true);
    w.stFilename->SetText("");
    w.stBytecount->SetText(" ");
    w.pbFileProgress->SetValue(50);
    w.mBuffer.clear();
    ClearLog();
    Follow(w, c.reads);
    EXPECT_EQ(w.stFilename->Text(), c.file);
    EXPECT_EQ(w.stBytecount->Text(), c.bytes);
    EXPECT_EQ(w.pbFileProgress->Value(), c.fileBar);
    const std::string added = Log();
    for (const std::string &l : c.logged) EXPECT_NE(added.find(l), std::string::npos) << l << "\n" << added;
    for (const std::string &l : c.notLogged) EXPECT_EQ(added.find(l), std::string::npos) << l << "\n" << added;
  }
}

TEST_F(CloneDisplay, SizeTexts) {
  const struct {
    const char *count, *text;
  } cases[] = {
      {"102400", "100.0K"},     {"1536", "1.5K"},     {"5368709120", "5.0G"}, {"12345678", "11.774M"},
      {"1073741824", "1,024.0M"}, {"100KB", "100.0K"}, {"0", "0.0K"},       {"", "0.0K"},
  };
  WMain &w = Open();
  for (const auto &c : cases) EXPECT_EQ(w.KB(c.count), c.text) << c.count;
}

// Once a second what the target has grown by since the start, against the
// source's use, as df reports them: never more than the whole, never back.
TEST_F(CloneDisplay, TheTargetsGrowthDrivesTheWholeCloneBar) {
  GiveSizes("Sample Source", 4194304, 2097152, 2097152);
  GiveSizes("Sample Target", 4194304, 524288, 3670016);  // half a GiB held before the start
  WMain &w = Open();
  ASSERT_TRUE(Choose(*w.puSource, "Sample Source"));
  ASSERT_TRUE(Choose(*w.puClone, "Sample Target"));
  w.StartWriteProgress();
  EXPECT_EQ(w.tmGetWriteProgress->Mode(), 2);
  const struct {
    const char *what;
    int64_t used;  // on the target, in kilobytes
    int32_t bar;
    const char *copied;
    uint64_t rolling;
  } ticks[] = {
      {"nothing copied yet", 524288, 0, "0.0K", 0},
      {"a GiB copied", 524288 + 1048576, 500, "1,024.0M", 1048576},
      {"the target's use falls while files are replaced", 524288 + 524288, 500, "1,024.0M", 1048576},
      {"more than the source holds", 524288 + 3145728, 1000, "3.0G", 3145728},
      {"the target gone: nothing measured", -1, 1000, "3.0G", 3145728},
  };
  for (const auto &t : ticks) {
    SCOPED_TRACE(t.what);
    if (t.used < 0)
      fs::remove(volumes() / "Sample Target");
    else
      GiveSizes("Sample Target", 4194304, t.used, 4194304 - t.used);
    // The second measure shown after the change began after it.
    for (int measure = 0; measure < 2; ++measure) {
      w.stBytecount->SetText("");
      ASSERT_TRUE(WaitUntil([&] { return !w.stBytecount->Text().empty(); }, 30));
    }
    EXPECT_EQ(w.pbTotalProgress->Value(), t.bar);
    EXPECT_EQ(w.stBytecount->Text(), t.copied);
    EXPECT_EQ(w.RollingBytes, t.rolling);
  }
  w.tmGetWriteProgress->SetMode(0);
}

TEST_F(CloneDisplay, TheDotsSweepAndStartOver) {
  WMain &w = Open();
  globals::dotsmin = 192;
  globals::dotsmax = 402;
  const int expected[] = {408, 192, 200};
  w.stDots->SetLeft(400);
  for (int left : expected) {
    w.tmDots_Action();
    EXPECT_EQ(w.stDots->Left(), left);
  }
}

}  // namespace
