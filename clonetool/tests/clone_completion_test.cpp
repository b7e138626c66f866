// What the end of a run tells, with the real engines: a completed clone
// whose engines could not copy some entries whole names them (a path too
// long, files gone or changed while the run read them), and a failed one
// names its cause.

#include <sys/mount.h>

#include "clone_run_fixture.h"
#include "dialog_camera.h"

namespace {

using crtest::Answer;
using crtest::CloneRunTest;
using crtest::Ran;
using crtest::Sh;
using dialogtest::DialogCamera;
namespace fs = std::filesystem;

// Which lines of the engines' output are kept, and the entry each names.
TEST(EngineMessages, KeepsWarningsErrorsAndChangedFilesWithTheirEntries) {
  clonerun::EngineMessages m;
  // The output arrives in pieces that cut lines anywhere.
  m.TakeOutput("VL:x|2|1|0|0|./a\nqel_4: [I181] read 9 blocks (18 KBytes) on volume [1]\nqel_4: [W01");
  m.TakeOutput("3] \"./gone \"x\"\": can't stat: errno = 2, No such file or directory\r\nP:40\n");
  const std::string rest = m.TakeText(
      "sudo: a line of no engine\n"
      "qel_4: [I019] \"./log\": attention - file was truncated\n"
      "qel_4: [W194] \"./log\": warning - file was not backed up\n"
      "qel_4: [W037] pathname too big, lost \"./d/e\"\n"
      "qel_4: [W140] error - unable to read include/exclude pattern file: \"/x/qelxpat\". Archive may contain\n"
      "qel_4: [E040] \"./big\": write error: errno = 28, No space left on device");
  EXPECT_EQ(rest, "sudo: a line of no engine\n");
  std::vector<std::string> entries, others, errorsFirst;
  for (const auto *e : m.Entries()) entries.push_back(e->entry);
  for (const auto *e : m.Others()) others.push_back(e->text.substr(0, 6));
  for (const auto *e : m.ErrorsFirst()) errorsFirst.push_back(e->text.substr(0, 6));
  EXPECT_EQ(entries, (std::vector<std::string>{"./gone \"x\"", "./log", "./d/e", "./big"}));
  EXPECT_EQ(others, std::vector<std::string>{"[W140]"});
  EXPECT_EQ(errorsFirst, (std::vector<std::string>{"[E040]", "[W013]", "[I019]", "[W194]", "[W037]", "[W140]"}));
}

// The engines print names as they are: a line break in a name continues the
// message on the next line, and the message is read whole.
TEST(EngineMessages, ANameWithALineBreakIsOneEntry) {
  const struct Case {
    const char *what;
    std::vector<std::string> output;  // the extract side's, in pieces
    std::string text;                 // the create side's
    std::vector<std::string> entries, shown;
    std::string rest;
  } cases[] = {
      {"output cut inside the name",
       {"VL:x|1|1|0|0|./a\nqel_4: [I128] \"./nl", "\nsecond line\": file contents changed while archiving\nVL:x|1|1|0|0|./b\n"},
       "",
       {"./nl\nsecond line"},
       {"[I128] \"./nl\\nsecond line\": file contents changed while archiving"},
       ""},
      {"two line breaks in a row, with the system's reason",
       {},
       "qel_4: [W013] \"./a\n\nb\": can't stat: errno = 2, No such file or directory\n",
       {"./a\n\nb"},
       {"[W013] \"./a\\n\\nb\": can't stat: errno = 2, No such file or directory"},
       ""},
      {"a carriage return in a name, lines ended by CR LF",
       {},
       "qel_4: [W016] \"./c\rd\": can't open: errno = 13, Permission denied\r\nqel_4: [W013] \"./e\": can't stat\r\n",
       {"./c\rd", "./e"},
       {"[W016] \"./c\\rd\": can't open: errno = 13, Permission denied", "[W013] \"./e\": can't stat"},
       ""},
      {"quotes in a broken name",
       {},
       "qel_4: [W013] \"./x \"y\": z\nw\": can't stat\n",
       {"./x \"y\": z\nw"},
       {"[W013] \"./x \"y\": z\\nw\": can't stat"},
       ""},
      {"other control characters",
       {},
       "qel_4: [W016] \"./t\nu\tv\033\": can't open: errno = 13, Permission denied\n",
       {"./t\nu\tv\033"},
       {"[W016] \"./t\\nu\\tv\\033\": can't open: errno = 13, Permission denied"},
       ""},
      // A name with a quote of its own leaves the quotes open with no line
      // break: what follows is not taken into it.
      {"quotes never closed before the next message",
       {},
       "qel_4: [W013] \"./odd\"q\": can't stat\nsudo: a line of no engine\nqel_4: [E040] \"./e\": write error\n",
       {"./odd\"q", "./e"},
       {"[W013] \"./odd\"q\": can't stat", "[E040] \"./e\": write error"},
       "sudo: a line of no engine\n"},
      {"quotes never closed before the end",
       {"qel_4: [W013] \"./odd\"q\": can't stat\n\n**** qel_4: execution summary ****\nStarted: now\n"},
       "left by the shell\n",
       {"./odd\"q"},
       {"[W013] \"./odd\"q\": can't stat"},
       "left by the shell\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    clonerun::EngineMessages m;
    for (const std::string &piece : c.output) m.TakeOutput(piece);
    EXPECT_EQ(m.TakeText(c.text), c.rest);
    std::vector<std::string> entries, shown;
    for (const auto *e : m.Entries()) entries.push_back(e->entry);
    for (const auto &e : m.All()) shown.push_back(clonerun::OneLine(e.text));
    EXPECT_EQ(entries, c.entries);
    EXPECT_EQ(shown, c.shown);
  }
}

class CloneCompletion : public CloneRunTest {
 protected:
  // The engines beside the tool, but the extract side takes the first
  // 64 KiB of the archive and then waits until the test lets it go: the
  // create side meanwhile stands still on the full pipe, in the middle of
  // its walk, where the test can change the source under it.
  void HoldTheExtractSide() {
    const fs::path engines = scratch() / "engines";
    fs::create_directories(engines);
    const std::string real = platform::ShellWord((fs::path(CLONETOOL_PROGRAM).parent_path() / "qel_4").string());
    mwtest::WriteFile(engines / "qel_4", "#!/bin/sh\n"
                                         "case \"$1\" in\n"
                                         "-x*) { head -c 65536; : >" + Word(Reached()) +
                                             "; while [ ! -e " + Word(Released()) + " ]; do sleep 0.05; done; exec cat; } | " +
                                             real + " \"$@\"; exit $? ;;\n"
                                             "esac\n"
                                             "exec " + real + " \"$@\"\n");
    fs::permissions(engines / "qel_4", fs::perms::owner_all);
    globals::QELPath = platform::ShellWord(engines.string());
  }
  fs::path Reached() const { return scratch() / "reached"; }
  fs::path Released() const { return scratch() / "released"; }
  static std::string Word(const fs::path &p) { return platform::ShellWord(p.string()); }

  // The closing message as the user sees it, its picture saved.
  struct Shown {
    std::string message, explanation;
  };
  Shown RunToTheEnd(WMain &w, const std::string &picture, const std::function<void()> &whenHeld) {
    DialogCamera camera(picture);
    StartClone(w, "Sample Source", "Sample Target");
    EXPECT_TRUE(WaitUntil([&] { return fs::exists(Reached()) || !globals::Cloning; }));
    whenHeld();
    mwtest::WriteFile(Released(), "");
    EXPECT_TRUE(WaitForRunEnd(w));
    EXPECT_EQ(camera.Shown().size(), 1u);
    if (camera.Shown().empty()) return {};
    return {camera.Shown()[0].message.text, camera.Shown()[0].explanation.text};
  }
};

// Makes a file far larger than what the create side reads ahead of the held
// pipe, and changes it while the pipe is held.
void MakeLarge(const fs::path &file) {
  ASSERT_EQ(Sh("head -c 64M /dev/zero | tr '\\0' x >" + platform::ShellWord(file.string())).status, 0);
}
void ChangeInPlace(const fs::path &file) {
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  f << "changed";
  f.close();
  crtest::SetTimes(file, time(nullptr) - 3600);
}

// Each case: a source, what happens to it while the create side is held, and
// what the closing message must name.
TEST_F(CloneCompletion, EntriesNotCopiedWholeAreNamed) {
  const fs::path source = Volume("Sample Source"), target = Volume("Sample Target");
  std::vector<std::string> removed;
  const fs::path lineBreak = source / "nl\nsecond line";
  const struct Case {
    const char *what;
    std::function<void()> make, whenHeld;
    std::vector<std::string> named, notShown;
  } cases[] = {
      {"a path too long",
       [&] {
         fs::path deep = source;
         for (int i = 0; i < 6; ++i) deep /= std::string(200, static_cast<char>('a' + i));
         fs::create_directories(deep);
         mwtest::WriteFile(deep / "lost.txt", "lost\n");
         mwtest::WriteFile(source / "kept.txt", "kept\n");
       },
       [] {},
       {"Entries not copied whole: 1", "[W037] pathname too big, lost \"./aaaa"},
       {}},
      {"a file changed while read", [&] { MakeLarge(source / "big"); }, [&] { ChangeInPlace(source / "big"); },
       {"Entries not copied whole: 1", "\"./big\": file contents changed while archiving"},
       {}},
      // One entry, its line break shown as an escape, not two lines of which
      // the first looks like a message about the run.
      {"a file named with a line break changed while read", [&] { MakeLarge(lineBreak); },
       [&] { ChangeInPlace(lineBreak); },
       {"Entries not copied whole: 1", "[I128] \"./nl\\nsecond line\": file contents changed while archiving"},
       {"The engines also reported", "\"./nl\n"}},
      {"files vanished",
       [&] {
         // More files of one folder than the create side looks at ahead of
         // the held pipe: it has listed them all, and found only some.
         fs::create_directories(source / "many");
         const Ran r = Sh("cd " + Word(source / "many") + " && head -c 38400000 /dev/urandom | split -b 128000 -a 3 - f");
         ASSERT_EQ(r.status, 0) << r.out;
       },
       [&] {
         removed.clear();
         for (const auto &e : fs::directory_iterator(source / "many")) {
           removed.push_back(e.path().filename().string());
           fs::remove(e.path());
         }
       },
       {"Entries not copied whole: ", "\"./many/f", "can't stat: errno = 2, No such file or directory"},
       {}},
  };
  WMain &w = Open();
  fw::Win<Debug>().slLogSize->SetValue(10240);  // the longest log the user can choose
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    for (const fs::path &p : {source, target}) {
      fs::remove_all(p);
      fs::create_directories(p);
    }
    for (const fs::path &p : {Reached(), Released(), EtcMarker("Sample Source")}) fs::remove(p);
    fw::Win<Debug>().PushButton4->Push();  // a clear log for each run
    c.make();
    HoldTheExtractSide();
    const Shown shown = RunToTheEnd(w, std::string("completion-") + c.what, c.whenHeld);

    EXPECT_EQ(shown.message, globals::kCloneComplete());
    for (const std::string &text : c.named) EXPECT_NE(shown.explanation.find(text), std::string::npos) << shown.explanation;
    for (const std::string &text : c.notShown)
      EXPECT_EQ(shown.explanation.find(text), std::string::npos) << shown.explanation;
    // The run counts as completed: its marker is the next update's reference.
    EXPECT_TRUE(fs::exists(EtcMarker("Sample Source")));
    EXPECT_TRUE(fs::exists(LastClone()));
    // Nothing is lost silently: every file the copy lacks is in the debug
    // log, which holds all the messages where the explanation has the first.
    const std::string log = Log();
    for (const std::string &name : removed) {
      if (!fs::exists(target / "many" / name)) {
        EXPECT_NE(log.find("\"./many/" + name + "\": can't"), std::string::npos) << name;
      }
    }
  }
  EXPECT_GT(removed.size(), 0u);
}

// A folder whose name holds a line break, where the target has a file of
// that name: the failure names both errors whole, the line break escaped, and
// the debug log has each on a line of its own.
TEST_F(CloneCompletion, ANameWithALineBreakIsShownWholeWhenTheRunFails) {
  const fs::path name = "nl\nsecond line";
  fs::create_directories(Volume("Sample Source") / name);
  mwtest::WriteFile(Volume("Sample Source") / name / "f", "f\n");
  mwtest::WriteFile(Volume("Sample Target") / name, "in the way\n");
  WMain &w = Open();
  std::vector<dialogtest::ShownDialog> shown;
  {
    DialogCamera camera("failure-line-break");
    StartClone(w, "Sample Source", "Sample Target");
    ASSERT_TRUE(WaitForRunEnd(w));
    shown = camera.Shown();
  }
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].message.text, globals::kCloneFailedMsg());
  const std::string &explanation = shown[0].explanation.text;
  const std::vector<std::string> errors = {"[E222] \"./nl\\nsecond line\" : cannot overwrite file with directory",
                                           "[E040] \"./nl\\nsecond line/f\": write error"};
  for (const std::string &error : errors) {
    EXPECT_NE(explanation.find(fw::EndOfLine + error), std::string::npos) << explanation;
    EXPECT_NE(Log().find(error), std::string::npos) << LogEnd();
  }
  EXPECT_EQ(explanation.find("\"./nl\n"), std::string::npos) << explanation;
  EXPECT_FALSE(fs::exists(EtcMarker("Sample Source")));
}

// A target that fills up: the failure names the cause, not the engines'
// summary (whose "Write errors: 0" counts something else).
TEST_F(CloneCompletion, AFullTargetIsNamedAsTheCause) {
  // A disk of 2 MiB, listed among the mounted volumes.
  const fs::path small = scratch() / "mnt" / "Small";
  fs::create_directories(small);
  if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=2m") != 0) GTEST_SKIP() << "no tmpfs can be mounted here";
  struct Unmount {
    fs::path at;
    ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
  } unmount{small};
  const fs::path mountinfo = scratch() / "mountinfo.txt";
  mwtest::WriteFile(mountinfo, mwtest::ReadFile(std::string(CLONETOOL_TESTDATA) + "/mountinfo.txt") + "60 28 8:99 / " +
                                   small.string() + " rw,relatime shared:60 - ext4 /dev/sdz9 rw\n");
  mwtest::ScopedSetting listed(platform::kMountInfo, mountinfo.string());
  ASSERT_EQ(Sh("head -c 3000000 /dev/urandom >" + Word(Volume("Sample Source") / "big")).status, 0);
  mwtest::WriteFile(Volume("Sample Source") / "small.txt", "small\n");
  GiveSizes("Sample Source", 100000, 1000, 99000);
  WMain &w = Open();
  answers_.Queue(Answer::Action);
  StartClone(w, "Sample Source", "Small");
  ASSERT_TRUE(WaitForRunEnd(w));
  ASSERT_FALSE(answers_.Transcript().empty());
  const fw::testing::DialogRecord &d = answers_.Transcript().back();
  EXPECT_EQ(d.message, globals::kCloneFailedMsg());
  EXPECT_NE(d.explanation.find("\"./big\": write error: errno = 28, No space left on device"), std::string::npos)
      << d.explanation;
  EXPECT_EQ(d.explanation.find("Write errors:"), std::string::npos) << d.explanation;
  EXPECT_FALSE(fs::exists(EtcMarker("Sample Source")));
  EXPECT_FALSE(fs::exists(LastClone()));
}

}  // namespace
