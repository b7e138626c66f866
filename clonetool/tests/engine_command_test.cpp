// The engine pipe's command text: what the engines are told, and that no
// name can make the shell do anything else.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "EngineCommand.h"
#include "shell.h"
#include "shellquote.h"

namespace {

using clonerun::PipeCommand;

// The exclusions present in every OptionText result, each pattern in double quotes.
const std::string kExclusions =
    "-X \"./private/var/db/BootCache.playlist\" -X \"./.fseventsd/*\" -X \"./private/var/db/volinfo.database\" "
    "-X \"./System/Library/Extensions.kextcache\" -X \"./System/Library/Extensions.mkext\" -X "
    "\"./private/var/vm/*\" -X \"./private/tmp/*\" -X \"./var/log/*\" -X \".Spotlight-V100\"";

// Paths here are already escaped for the shell, and the expected commands below hold them
// unchanged.
PipeCommand Sample(bool incremental = false) {
  PipeCommand c;
  c.qelPath = "/Applications/qel\\ CLONE";
  c.qel = "qel_4";
  c.sourceVol = "/";
  c.destVol = "/Volumes/Backup\\ HD";
  c.bufSize = "16k";
  c.nice = "19";
  c.options = clonerun::OptionText(false, incremental);
  c.incremental = incremental;
  c.statusFile = "/tmp/qelclone-status-abc";
  c.messagesFile = "/tmp/qelclone-messages-abc";
  return c;
}

TEST(EngineCommand, PriorityLevelsGiveBufferSizesAndNiceness) {
  const struct {
    int32_t level;
    const char *buf, *nice, *extract;
  } cases[] = {
      {0, "16k", "19", "64"},     {1, "32k", "9", "128"},      {2, "128k", "5", "512"},
      {3, "512k", "-5", "2048"},  {4, "1024k", "-18", "4096"},
      // Only an edited preferences file holds these: the nearest level.
      {-3, "16k", "19", "64"},    {9, "1024k", "-18", "4096"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.level);
    // Levels 0 to 4 give rising buffers and falling niceness, and levels outside that range take
    // the nearest one. The extract buffer is four times the create one: 16k gives 64.
    const clonerun::PriorityRow row = clonerun::PriorityFor(c.level);
    EXPECT_EQ(row.bufSize, c.buf);
    EXPECT_EQ(row.nice, c.nice);
    EXPECT_EQ(clonerun::ExtractBufferSize(row.bufSize), c.extract);
  }
}

TEST(EngineCommand, OptionTextByPatternFileAndMode) {
  EXPECT_EQ(clonerun::OptionText(false, false), kExclusions);
  // The pattern-file flag puts " -QX" ahead of the exclusions; incremental mode adds a BootX
  // exclusion at the end.
  EXPECT_EQ(clonerun::OptionText(true, false), " -QX " + kExclusions);
  EXPECT_EQ(clonerun::OptionText(false, true), kExclusions + " -X \"*/BootX\"");
  EXPECT_EQ(clonerun::OptionText(true, true), " -QX " + kExclusions + " -X \"*/BootX\"");
}

TEST(EngineCommand, FullCloneAsTheEnginesAreToldIt) {
  const std::string p = "/Applications/qel\\ CLONE";
  // The create side runs under sudo and nice from the source folder and writes its errors and exit
  // status to the given files. The extract side runs in the target with errors merged into its
  // output. If the first cd fails, only a message is echoed.
  EXPECT_EQ(clonerun::EngineCommand(Sample()),
            "export QELXPAT=" + p + "/qelxpat ; cd / ;  if [ $? -eq 0 ]; then { sudo env QELXPAT=" + p +
                "/qelxpat nice -n 19 " + p + "/qel_4 -camF " + kExclusions +
                " -b 16k . 2>/tmp/qelclone-messages-abc ; echo $? >/tmp/qelclone-status-abc ; } |  (cd /Volumes/Backup\\ HD && sudo nice -n 19 " +
                p + "/qel_4 -xjvvvvvvvvvF -b 64k -ua 2>&1 ); else echo Unable to cd into /; fi; exit");
  // The debug copy is the same pipe without sudo, nice, QELXPAT or the status and message files.
  EXPECT_EQ(clonerun::DebugCopy(Sample()), "cd / ; " + p + "/qel_4 -camF " + kExclusions + " -b 16k . |  (cd " +
                                               "/Volumes/Backup\\ HD ; " + p + "/qel_4 -xjvvvvvvvvvF -b 64k -ua )");
}

TEST(EngineCommand, IncrementalNamesItsReferenceMarker) {
  PipeCommand c = Sample(true);
  c.options = clonerun::OptionText(true, true);
  c.referenceMarker = "/etc/QCMarker-Macintosh HD";
  // The quoted marker follows -n right after -camF; two spaces come next because the options begin
  // with one.
  const std::string create = " -camF -n \"/etc/QCMarker-Macintosh HD\"  -QX " + kExclusions + " -X \"*/BootX\" -b 16k .";
  EXPECT_NE(clonerun::EngineCommand(c).find(create), std::string::npos) << clonerun::EngineCommand(c);
  // rfind from position 0 checks that the debug copy starts with this text.
  EXPECT_EQ(clonerun::DebugCopy(c).rfind("bSh.Execute cd / ; /Applications/qel\\ CLONE/qel_4" + create, 0), 0u)
      << clonerun::DebugCopy(c);
  // Promoted to a whole copy: no reference at all.
  c.referenceMarker.clear();
  // An empty marker drops -n altogether.
  EXPECT_EQ(clonerun::EngineCommand(c).find("-camF -n"), std::string::npos);
}

// Run by the shell with echo standing in for sudo, the command hands every
// name to the engines as one word, whatever the name holds, and runs
// nothing else.
TEST(EngineCommand, HostileNamesReachTheEnginesAsNames) {
  // The name holds a single quote, double quotes, two command substitutions, a command separator
  // and a line break.
  const std::string hostile = "it's \"$(touch pwned)\" `touch pwned2` ; touch pwned3\nline";
  PipeCommand c = Sample(true);
  // The path and volumes go through ShellWord, but the marker and the messages file are given raw,
  // so EngineCommand's own quoting must hold them.
  c.qelPath = platform::ShellWord("/opt/" + hostile);
  c.sourceVol = platform::ShellWord("/");
  c.destVol = platform::ShellWord("/");
  c.referenceMarker = "/etc/QCMarker-" + hostile;
  c.statusFile = "/dev/null";
  const std::string scratch = ::testing::TempDir();
  const std::string messages = scratch + "/messages " + hostile;
  c.messagesFile = messages;
  fw::Shell sh;
  sh.Mode = 0;
  // "sudo" prints its arguments, one a line, instead of running them.
  sh.Execute("cd " + platform::ShellWord(scratch) + " && sudo() { printf '<%s>\\n' \"$@\" >&2; } && " +
             clonerun::EngineCommand(c));
  // The create side's words go to its messages file.
  std::ifstream in(messages);
  // The sudo function prints its arguments to the create side's error output, which lands in the
  // messages file; reading that file back shows the file name itself arrived whole.
  const std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(messages);
  // The marker arrives as a single argument, directly after -n.
  EXPECT_NE(out.find("<-n>\n</etc/QCMarker-" + hostile + ">\n"), std::string::npos) << out;
  EXPECT_NE(out.find("</opt/" + hostile + "/qel_4>"), std::string::npos) << out;
  EXPECT_NE(out.find("<QELXPAT=/opt/" + hostile + "/qelxpat>"), std::string::npos) << out;
  // None of the embedded commands ran, so none of their files exist in the scratch folder.
  for (const char *payload : {"pwned", "pwned2", "pwned3"})
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(scratch) / payload)) << payload;
}

}  // namespace
