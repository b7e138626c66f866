// What the end of a run tells, with the real engines: a completed clone
// whose engines could not copy some entries whole names them (a path too
// long, files gone or changed while the run read them), and a failed one
// names its cause.
#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include <sys/mount.h>

#include "clone_run_fixture.h"

namespace {

using crtest::Answer;
using crtest::CloneRunTest;
using crtest::Ran;
using crtest::Sh;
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
    fw::testing::RealDialogs onScreen;
    Shown shown;
    QTimer camera;
    QObject::connect(&camera, &QTimer::timeout, [&] {
      for (QWidget *top : QApplication::topLevelWidgets()) {
        auto *box = qobject_cast<QMessageBox *>(top);
        if (box == nullptr || !box->isVisible() || !shown.message.empty()) continue;
        shown = {box->text().toStdString(), box->informativeText().toStdString()};
        fs::create_directories(CLONETOOL_SCREENSHOTS);
        box->grab().save(QString::fromStdString((fs::path(CLONETOOL_SCREENSHOTS) / picture).string()), "PNG");
        fw::testing::PressOpenDialog(Answer::Action);
      }
    });
    camera.start(20);
    StartClone(w, "Sample Source", "Sample Target");
    EXPECT_TRUE(WaitUntil([&] { return fs::exists(Reached()) || !globals::Cloning; }));
    whenHeld();
    mwtest::WriteFile(Released(), "");
    EXPECT_TRUE(WaitForRunEnd(w));
    return shown;
  }
};

// Each case: a source, what happens to it while the create side is held, and
// what the closing message must name.
TEST_F(CloneCompletion, EntriesNotCopiedWholeAreNamed) {
  const fs::path source = Volume("Sample Source"), target = Volume("Sample Target");
  std::vector<std::string> removed;
  const struct Case {
    const char *what;
    std::function<void()> make, whenHeld;
    std::vector<std::string> named;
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
       {"Entries not copied whole: 1", "[W037] pathname too big, lost \"./aaaa"}},
      {"a file changed while read",
       [&] {
         // Far larger than what the create side reads ahead of the held pipe.
         ASSERT_EQ(Sh("head -c 64M /dev/zero | tr '\\0' x >" + Word(source / "big")).status, 0);
       },
       [&] {
         std::fstream f(source / "big", std::ios::in | std::ios::out | std::ios::binary);
         f << "changed";
         f.close();
         crtest::SetTimes(source / "big", time(nullptr) - 3600);
       },
       {"Entries not copied whole: 1", "\"./big\": file contents changed while archiving"}},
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
       {"Entries not copied whole: ", "\"./many/f", "can't stat: errno = 2, No such file or directory"}},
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
    const Shown shown = RunToTheEnd(w, std::string("completion-") + c.what + ".png", c.whenHeld);

    EXPECT_EQ(shown.message, globals::kCloneComplete());
    for (const std::string &text : c.named) EXPECT_NE(shown.explanation.find(text), std::string::npos) << shown.explanation;
    // The run counts as completed: its marker is the next update's reference.
    EXPECT_TRUE(fs::exists(EtcMarker("Sample Source")));
    EXPECT_TRUE(fs::exists(LastClone()));
    // Nothing is lost silently: every file the copy lacks is in the debug
    // log, which holds all the messages where the explanation has the first.
    const std::string log = Log();
    for (const std::string &name : removed)
      if (!fs::exists(target / "many" / name)) {
        EXPECT_NE(log.find("\"./many/" + name + "\": can't"), std::string::npos) << name;
      }
  }
  EXPECT_GT(removed.size(), 0u);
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
