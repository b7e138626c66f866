// The options around a clone, run through the main window with the real
// engines: formatting the target, the edited pattern file and the source's
// permission repair in one start, a cancel pressed while the formatting or
// the repair runs, and the blessing after the copy.
#include <QTimer>

#include "WEditXpath.h"
#include "WExcludeAdd.h"
#include "WFormatWarning.h"
#include "clone_run_fixture.h"

namespace {

using crtest::Answer;
using crtest::Ran;
namespace fs = std::filesystem;

class CloneOptions : public crtest::CloneRunTest {
 protected:
  void SetUp() override {
    crtest::CloneRunTest::SetUp();
    // An engine folder of the test's own, so that the pattern file the
    // editor saves stays in the scratch folder.
    fs::create_directories(engines());
    for (const char *name : {"qel_3", "qel_4"}) fs::create_symlink(QEL_ENGINE, engines() / name);
    mwtest::WriteFile(engines() / "qelxpat", "# Do not include these files\nxs ./private/var/vm/*\nxs Old\n");
  }
  fs::path engines() const { return scratch() / "engines"; }

  WMain &OpenWithEngines() {
    WMain &w = OpenWithVolumes();
    globals::QELPath = platform::ShellWord(engines().string());
    return w;
  }

  // The Edit button's editor: each row typed into the add sheet, the rows
  // of those texts removed, then Save.
  void EditPatterns(WMain &w, const std::vector<std::string> &add, const std::string &remove) {
    w.cbQELXPATFile->SetValue(true);
    QTimer::singleShot(0, [&] {
      WEditXpath &e = fw::Win<WEditXpath>();
      for (const std::string &row : add) {
        QTimer::singleShot(0, [&] {
          fw::Win<WExcludeAdd>().efExcludePath->SetText(row);
          fw::Win<WExcludeAdd>().pbOK->Push();
        });
        e.bbExclude->Push();
      }
      for (int r = 0; r < e.lbExcludes->ListCount(); ++r)
        if (e.lbExcludes->Cell(r) == remove) e.lbExcludes->Click(r);
      e.bbExcludeRemove->Push();
      answers_.Queue(Answer::Action);  // "QELXPAT File Saved"
      e.PushButton1->Push();
    });
    w.pbEditXpat->Push();
  }

  // Checks "Format Destination" and answers its warning with Format.
  static void AskForFormat(WMain &w) {
    QTimer::singleShot(0, [] { fw::Win<WFormatWarning>().PushButton1->Push(); });
    w.cbFormatDest->SetValue(true);
    ASSERT_TRUE(w.cbFormatDest->Value());
  }

  // Whether the lines appear in the debug log in this order.
  ::testing::AssertionResult LoggedInOrder(const std::vector<std::string> &lines) const {
    const std::string log = Log();
    size_t at = 0;
    for (const std::string &line : lines) {
      at = log.find(line, at);
      if (at == std::string::npos) return ::testing::AssertionFailure() << "not in order: " << line << "\n" << LogEnd();
    }
    return ::testing::AssertionSuccess();
  }

  // The formatting, repair and blessing commands among the stand-ins' calls.
  std::vector<std::string> DiskCalls() const {
    std::vector<std::string> out;
    for (const std::string &c : MacCalls())
      for (const char *tool : {"diskutil ", "vsdbutil ", "mdutil ", "bless "})
        if (c.rfind(tool, 0) == 0) out.push_back(c);
    return out;
  }
};

TEST_F(CloneOptions, FormattingAndThePatternFileEmptyTheTargetFirstAndLeaveTheListedNamesOut) {
  const fs::path source = Volume("Sample Source"), target = Volume("Sample Target");
  MakeSourceTree(source);
  MakeExcluded(source);
  // What the saved list leaves out, and a folder its removed row no longer
  // does.
  const std::vector<std::string> listed = {"draft.tmp", "extra/sub/notes.tmp", "Users/me/Library/Caches"};
  fs::create_directories(source / "Users/me/Library/Caches/deep");
  fs::create_directories(source / "Old");
  fs::create_directories(target / "Old");
  for (const char *f : {"draft.tmp", "extra/sub/notes.tmp", "Users/me/Library/Caches/deep/big.bin",
                        "Users/me/Library/prefs.plist", "Old/kept.txt"})
    mwtest::WriteFile(source / f, f);
  // The target's earlier contents, one of them under a name the clone
  // leaves out: only the erase can take it.
  fs::create_directories(target / "Stale Folder/inside");
  for (const char *f : {"Stale Folder/inside/file", ".hidden", "draft.tmp", "Old/kept.txt"})
    mwtest::WriteFile(target / f, "stale");
  ::chmod(source.c_str(), 0751);

  WMain &w = OpenWithEngines();
  EditPatterns(w, {"*.tmp", "Caches"}, "Old");
  EXPECT_EQ(mwtest::ReadFile(engines() / "qelxpat"),
            "# Do not include these files\nxs ./private/var/vm/*\nxs *.tmp\nxs Caches\n");
  AskForFormat(w);
  w.cbVerifyPerms->SetValue(true);
  MarkLog();
  answers_.Queue(Answer::Action);  // the format question: Format
  answers_.Queue(Answer::Action);  // the closing message
  w.pbClone->Push();
  ASSERT_TRUE(WaitForRunEnd(w));
  ASSERT_FALSE(answers_.Transcript().empty());
  EXPECT_EQ(answers_.Transcript().back().message, globals::kCloneComplete());

  // Erased under its own name, indexing off, the source repaired, in that
  // order and before the engines.
  const std::string slice = w.destDInfo.bsdSlice;
  EXPECT_EQ(DiskCalls(), (std::vector<std::string>{
                             "diskutil unmount " + slice,
                             "diskutil eraseVolume Directory Sample\\ Target " + slice,
                             "vsdbutil -a " + ShellPathOf("Sample Target"),
                             "mdutil -i off " + ShellPathOf("Sample Target"),
                             "diskutil repairPermissions " + ShellPathOf("Sample Source"),
                         }));
  EXPECT_TRUE(LoggedInOrder({"The diskutil call returned 0", "Permissions run completed", "cd " + w.SourceVol + " ; ",
                             "Engine pipe ended: create side status 0, extract side status 0"}));

  for (const char *f : {"Stale Folder", ".hidden", "draft.tmp"}) EXPECT_FALSE(fs::exists(target / f)) << f;
  EXPECT_EQ(mwtest::ReadFile(target / "Old/kept.txt"), "Old/kept.txt");
  for (const std::string &rel : listed) EXPECT_FALSE(fs::exists(target / rel)) << rel;
  for (const std::string &rel : kExcluded) EXPECT_FALSE(fs::exists(target / rel)) << rel;
  EXPECT_EQ(ModeOf(target), 0751);
  // Everything else arrived whole.
  RemoveKeepingTimes(source, listed);
  RemoveExcluded(source);
  const Ran compared = crtest::CloneRunTest::Compare(source, target);
  EXPECT_EQ(compared.status, 0) << compared.out.substr(0, 3000);
}

// A cancel pressed while the formatting or the repair runs lets that step
// end and then starts no engine.
TEST_F(CloneOptions, ACancelDuringTheFormattingOrTheRepairStartsNoEngine) {
  mwtest::WriteFile(Volume("Sample Source") / "file", "content");
  const struct {
    const char *what;
    bool format;
    const char *slowVerb;  // the diskutil call the cancel comes during
  } cases[] = {
      {"during the erase", true, "eraseVolume"},
      {"during the repair", false, "repairPermissions"},
      {"during the repair after a format", true, "repairPermissions"},
  };
  WMain &w = OpenWithEngines();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // The slow call has done its work and is still running when the cancel
    // comes.
    Override("diskutil", platform::ShellWord(StandIn("diskutil")) + " \"$@\"; s=$?\n[ \"$1\" = " + c.slowVerb +
                             " ] && sleep 1\nexit $s");
    mwtest::WriteFile(Volume("Sample Target") / "earlier", "earlier");
    // The end of the cancelled start put the pop-ups back to their prompts.
    ASSERT_TRUE(Choose(*w.puSource, "Sample Source"));
    ASSERT_TRUE(Choose(*w.puClone, "Sample Target"));
    if (c.format)
      AskForFormat(w);
    else
      w.cbFormatDest->SetValue(false);
    w.cbVerifyPerms->SetValue(true);
    ClearLog();
    MarkLog();
    QTimer press;
    QObject::connect(&press, &QTimer::timeout, [&] {
      for (const std::string &call : Calls())
        if (call.find(std::string("diskutil ") + c.slowVerb) == 0 && globals::Cloning) {
          press.stop();
          w.pbClone->Push();
          return;
        }
    });
    press.start(5);
    if (c.format) answers_.Queue(Answer::Action);
    w.pbClone->Push();
    press.stop();
    fw::App().DoEvents(300);

    EXPECT_FALSE(globals::Cloning);
    EXPECT_TRUE(w.Canceled);
    EXPECT_FALSE(w.bSh->IsRunning());
    EXPECT_EQ(Log().find("cd " + w.SourceVol + " ; "), std::string::npos) << Log();
    EXPECT_EQ(Log().find("Testing Volume"), std::string::npos) << Log();
    EXPECT_FALSE(fs::exists(Volume("Sample Target") / "file"));
    // The erase that had begun ended; nothing after the cancelled step ran.
    EXPECT_EQ(fs::exists(Volume("Sample Target") / "earlier"), !c.format);
    const std::vector<std::string> calls = DiskCalls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().rfind(std::string("diskutil ") + c.slowVerb, 0), 0u) << calls.back();
    EXPECT_TRUE(w.gbOptions->Visible());
    EXPECT_EQ(w.pbClone->Caption(), globals::kStart());
    EXPECT_EQ(AutoBackup(), "AutoBackup=1\n");
    EXPECT_TRUE(DaemonLoaded());
    EXPECT_FALSE(fs::exists(TmpMarker("Sample Source")));
    EXPECT_FALSE(fw::WinExists<WStandby>());
  }
}

// "Make Destination Bootable" blesses the copy's system folder once the
// engines have ended, before the closing message; unchecked, the target is
// not even asked.
TEST_F(CloneOptions, TheBlessingFollowsTheCopyOnlyWhenItsBoxIsChecked) {
  // A system folder the bless stand-in counts as blessed; the copy has it too.
  fs::create_directories(Volume("Sample Source") / "boot");
  mwtest::WriteFile(Volume("Sample Source") / "boot" / "kernel", "kernel");
  const std::string target = Volume("Sample Target").string();
  const std::string bless = "bless --folder " + platform::ShellWord(target + "/System/Library/CoreServices") +
                            " --bootefi " + platform::ShellWord(target + "/usr/standalone/i386/boot.efi");
  WMain &w = OpenWithEngines();
  for (bool checked : {false, true}) {
    SCOPED_TRACE(checked ? "checked" : "unchecked");
    ASSERT_TRUE(Choose(*w.puSource, "Sample Source"));
    ASSERT_TRUE(Choose(*w.puClone, "Sample Target"));
    ASSERT_TRUE(w.cbBootable->Enabled());
    w.cbBootable->SetValue(checked);
    MarkLog();
    std::string standbyAtTheEnd = "none";
    answers_.OnDialog = [&](const fw::testing::DialogRecord &d) {
      if (d.message == globals::kCloneComplete() && fw::WinExists<WStandby>())
        standbyAtTheEnd = fw::Win<WStandby>().stMessage->Text();
    };
    answers_.Queue(Answer::Action);
    w.pbClone->Push();
    ASSERT_TRUE(WaitForRunEnd(w));
    EXPECT_EQ(mwtest::ReadFile(Volume("Sample Target") / "boot" / "kernel"), "kernel");
    std::vector<std::string> expected;
    if (checked) expected = {"bless -info " + platform::ShellWord(target), bless};
    std::vector<std::string> targetBless;
    for (const std::string &c : DiskCalls())
      if (c.find(ShellPathOf("Sample Target")) != std::string::npos) targetBless.push_back(c);
    EXPECT_EQ(targetBless, expected);
    EXPECT_EQ(standbyAtTheEnd, checked ? globals::kBlessComplete() : "none");
    if (fw::WinExists<WStandby>()) fw::Win<WStandby>().PushButton1->Push();
  }
}

}  // namespace
