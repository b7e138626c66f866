// The exclusion list editor: what it shows of the pattern file, adding and
// removing rows, and the file a Save writes, byte for byte and as the engine
// reads it.
#include <sys/stat.h>

#include <QTimer>
#include <QWidget>

#include "WEditXpath.h"
#include "WExcludeAdd.h"
#include "clone_run_fixture.h"
#include "dialogs.h"
#include "testing.h"

namespace {

namespace fs = std::filesystem;

class ExclusionEditor : public crtest::CloneRunTest {
 protected:
  void SetUp() override {
    crtest::CloneRunTest::SetUp();
    // The engine folder holds a blank and an apostrophe: it reaches every
    // command in its shell form.
    fs::create_directories(engineFolder());
  }
  fs::path engineFolder() const { return scratch() / "qel's engines"; }
  fs::path patternFile() const { return engineFolder() / "qelxpat"; }
  fs::path backupFile() const { return engineFolder() / "qelxpat.save"; }

  // The editor as the Edit button opens it, after the start-up set the
  // engine folder.
  WEditXpath &OpenEditor() {
    if (!fw::WinExists<WMain>()) Open();
    globals::QELPath = platform::ShellWord(engineFolder().string());
    return fw::Win<WEditXpath>();
  }
  static std::vector<std::string> Rows(const WEditXpath &e) {
    std::vector<std::string> rows;
    for (int r = 0; r < e.lbExcludes->ListCount(); ++r) rows.push_back(e.lbExcludes->Cell(r));
    return rows;
  }
  static void AddRow(const std::string &text) {
    WExcludeAdd &sheet = fw::Win<WExcludeAdd>();
    sheet.efExcludePath->SetText(text);
    sheet.pbOK->Push();
  }
  // The engine pipe of a clone with -QX, the pattern file given as a shell
  // word: the extract side's status, and both sides' messages.
  crtest::Ran Pipe(const fs::path &src, const fs::path &dst, const std::string &patternWord) const {
    auto word = [](const fs::path &p) { return platform::ShellWord(p.string()); };
    const std::string env = "env QELXPAT=" + patternWord + " QELREMOVELOG=" + word(scratch() / "rmlog") +
                            " QELSMARTREST=" + word(scratch() / "smart") + " QELTMPDIR=" + word(scratch()) + " ";
    const fs::path createErr = scratch() / "create-side.err";
    crtest::Ran ran = crtest::Sh("cd " + word(src) + " && " + env + QEL_ENGINE +
                                 " -camF  -QX -b 16k . 2>" + word(createErr) + " | (cd " + word(dst) + " && " + env +
                                 QEL_ENGINE + " -xF -b 64k -ua)");
    ran.out += mwtest::ReadFile(createErr);
    return ran;
  }
  void Save(WEditXpath &e) {
    answers_.Queue(fw::testing::Answer::Action);
    e.PushButton1->Push();
  }
};

TEST_F(ExclusionEditor, ShowsThePatternOfEveryXsLineAndNothingElse) {
  const struct {
    const char *what;
    const char *file;  // nullptr: no file
    std::vector<std::string> rows;
  } cases[] = {
      {"no file", nullptr, {}},
      {"comments and blank lines", "# Do not include these files\n\n# more\n", {}},
      {"other control words", "is ./Users\nxr ^/tmp\nxl foo\n", {}},
      {"xs lines in order",
       "# c\nxs ./private/var/vm/*\nis ./keep\nxs   *.tmp   the rest is ignored\n\txs tabbed\nxs\n",
       {"./private/var/vm/*", "*.tmp", ""}},
      {"CR LF line ends", "xs a\r\nxs b\r\n", {"a", "b"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(patternFile());
    if (c.file != nullptr) mwtest::WriteFile(patternFile(), c.file);
    WEditXpath &e = OpenEditor();
    EXPECT_EQ(Rows(e), c.rows);
    EXPECT_FALSE(e.bbExcludeRemove->Enabled());
    EXPECT_EQ(Log().find("Excludes = ") != std::string::npos, c.file != nullptr);
    e.PushButton2->Push();  // Cancel
    EXPECT_FALSE(fw::WinExists<WEditXpath>());
    ClearLog();
  }
}

TEST_F(ExclusionEditor, AddsWhatIsTypedAndRemovesTheSelectedRows) {
  WEditXpath &e = OpenEditor();
  EXPECT_EQ(e.Title(), "QEL Include/Exclude Pattern Editor");

  // The add sheet comes up on the editor.
  bool sheet = false;
  QTimer::singleShot(0, [&] {
    sheet = fw::WinExists<WExcludeAdd>() && fw::Win<WExcludeAdd>().Visible();
    fw::Win<WExcludeAdd>().efExcludePath->SetText("  blanks kept ");
    fw::Win<WExcludeAdd>().pbOK->Push();
  });
  e.bbExclude->Push();
  EXPECT_TRUE(sheet);
  EXPECT_FALSE(fw::WinExists<WExcludeAdd>());

  // OK on an empty field beeps and leaves the sheet open; Cancel drops the
  // text; the same text twice gives two rows.
  const int beeps = fw::testing::BeepCount();
  WExcludeAdd &add = fw::Win<WExcludeAdd>();
  add.pbOK->Push();
  EXPECT_EQ(fw::testing::BeepCount(), beeps + 1);
  EXPECT_TRUE(fw::WinExists<WExcludeAdd>());
  add.efExcludePath->SetText("dropped");
  add.pbCancel->Push();
  EXPECT_FALSE(fw::WinExists<WExcludeAdd>());
  EXPECT_EQ(fw::Win<WExcludeAdd>().efExcludePath->Text(), "");
  for (const char *t : {"twice", "twice", "*.tmp", "last"}) AddRow(t);
  EXPECT_EQ(Rows(e), (std::vector<std::string>{"  blanks kept ", "twice", "twice", "*.tmp", "last"}));

  // Clicks toggle rows; the remove button follows the selection.
  e.lbExcludes->Click(1);
  EXPECT_TRUE(e.bbExcludeRemove->Enabled());
  e.lbExcludes->Click(3);
  EXPECT_TRUE(e.lbExcludes->Selected(1));
  EXPECT_TRUE(e.lbExcludes->Selected(3));
  e.lbExcludes->Click(1);
  EXPECT_FALSE(e.lbExcludes->Selected(1));
  EXPECT_TRUE(e.bbExcludeRemove->Enabled());
  e.lbExcludes->Click(3);
  EXPECT_FALSE(e.bbExcludeRemove->Enabled());

  // Remove takes every selected row and leaves the button as it was.
  e.lbExcludes->Click(0);
  e.lbExcludes->Click(2);
  e.lbExcludes->Click(4);
  e.bbExcludeRemove->Push();
  EXPECT_EQ(Rows(e), (std::vector<std::string>{"twice", "*.tmp"}));
  EXPECT_TRUE(e.bbExcludeRemove->Enabled());
  e.bbExcludeRemove->Push();
  EXPECT_EQ(Rows(e), (std::vector<std::string>{"twice", "*.tmp"}));

  // Cancel discards the edits: the next opening reads the file again.
  e.PushButton2->Push();
  EXPECT_EQ(Rows(OpenEditor()), std::vector<std::string>{});
}

TEST_F(ExclusionEditor, SaveWritesEachRowUnchangedWithMode644AndKeepsTheOldFile) {
  const std::string old = "# mine\nis ./Users\nxs keep\n";
  mwtest::WriteFile(patternFile(), old);
  ::chmod(patternFile().c_str(), 0666);
  // Every character a shell would act on, and the longest text the engine
  // reads whole.
  const std::vector<std::string> rows = {
      "keep",        "*.tmp",           "a b",          "\"q\" 'a'",        "$HOME",
      "$(touch pwned)", "`touch pwned`", "x; touch pwned", "a & b | c > pwned", "back\\slash \\n \\c",
      "[ab]?",       "-n",              "%s %d",        "",                 std::string(508, 'L'),
  };
  WEditXpath &e = OpenEditor();
  ASSERT_EQ(Rows(e), std::vector<std::string>{"keep"});
  for (size_t i = 1; i < rows.size(); ++i) e.lbExcludes->AddRow(rows[i]);
  const mode_t umaskBefore = ::umask(0);  // a permissive umask must not show
  Save(e);
  ::umask(umaskBefore);

  std::string expected = "# Do not include these files\n";
  for (const std::string &r : rows) expected += r.empty() ? "xs\n" : "xs " + r + "\n";
  EXPECT_EQ(mwtest::ReadFile(patternFile()), expected);
  EXPECT_EQ(ModeOf(patternFile()), 0644);
  EXPECT_EQ(mwtest::ReadFile(backupFile()), old);
  EXPECT_FALSE(fs::exists(scratch() / "pwned"));
  EXPECT_FALSE(fs::exists(engineFolder() / "pwned"));
  EXPECT_FALSE(fw::WinExists<WEditXpath>());
  ASSERT_EQ(answers_.Transcript().size(), 1u);
  EXPECT_EQ(answers_.Transcript()[0].kind, "MsgBox");
  EXPECT_EQ(answers_.Transcript()[0].message, "QELXPAT File Saved\n\nThe QELXPAT file has been saved.");

  // A second Save keeps the first one's result as the backup, and writes
  // what the editor shows of the file: a row's first word.
  WEditXpath &again = OpenEditor();
  EXPECT_EQ(again.lbExcludes->Cell(2), "a");
  Save(again);
  EXPECT_EQ(mwtest::ReadFile(backupFile()), expected);
  EXPECT_NE(mwtest::ReadFile(patternFile()).find("\nxs a\n"), std::string::npos);
}

TEST_F(ExclusionEditor, SavingAnEmptyListLeavesTheCommentAlone) {
  WEditXpath &e = OpenEditor();  // no file yet: the backup copy fails quietly
  Save(e);
  EXPECT_EQ(mwtest::ReadFile(patternFile()), "# Do not include these files\n");
  EXPECT_FALSE(fs::exists(backupFile()));
}

// The saved list, read by a real engine pipe with -QX as a clone runs it:
// the listed names stay out of the copy, everything else arrives.
TEST_F(ExclusionEditor, AnEngineRunWithThePatternFileLeavesTheListedEntriesOut) {
  const fs::path src = scratch() / "src", dst = scratch() / "dst";
  for (const char *d : {"Users/me/Caches", "Users/me/Documents", "private/var/vm", "private/tmp", "Apps"})
    fs::create_directories(src / d);
  const char *files[] = {"Users/me/Caches/big.bin", "Users/me/Documents/letter.txt", "Users/me/Documents/draft.tmp",
                         "private/var/vm/swapfile0", "private/tmp/scratch", "Apps/tool", "Apps/has blank",
                         "notes.tmp"};
  for (const char *f : files) mwtest::WriteFile(src / f, f);
  fs::create_directories(dst);

  WEditXpath &e = OpenEditor();
  for (const char *row : {"*.tmp", "Caches", "./private/var/vm/*", "'has blank'"}) e.lbExcludes->AddRow(row);
  Save(e);

  const crtest::Ran ran = Pipe(src, dst, globals::QELPath + "/qelxpat");
  ASSERT_EQ(ran.status, 0) << ran.out;

  const struct {
    const char *path;
    bool copied;
  } expected[] = {
      {"Users/me/Documents/letter.txt", true}, {"Apps/tool", true},
      {"private/tmp/scratch", true},           {"private/var/vm", true},
      {"Users/me/Documents/draft.tmp", false}, {"notes.tmp", false},
      {"Users/me/Caches", false},              {"private/var/vm/swapfile0", false},
      {"Apps/has blank", false},
  };
  for (const auto &x : expected) EXPECT_EQ(fs::exists(dst / x.path), x.copied) << x.path;
}

// The list delivered beside the engines is read without a complaint and
// leaves out what a copy of a system has no use for.
TEST_F(ExclusionEditor, TheDeliveredListIsReadCleanly) {
  const fs::path delivered = fs::path(CLONETOOL_PROGRAM).parent_path() / "qelxpat";
  ASSERT_TRUE(fs::exists(delivered));
  const fs::path src = scratch() / "src", dst = scratch() / "dst";
  const struct {
    const char *path;
    bool copied;
  } entries[] = {
      {"Volumes/Other Disk/file", false},        {"private/var/vm/swapfile0", false},
      {"private/tmp/scratch", false},            {"cores/core.123", false},
      {".Trashes/501/old", false},               {"Library/Caches/com.x/c", false},
      {"System/Library/Caches/kext", false},     {"Users/me/Library/Caches/c", false},
      {"Users/me/.Trash/gone", false},           {"Users/me/Library/Preferences/p.plist", true},
      {"Users/me/Documents/Caches.txt", true},   {"Library/Preferences/x.plist", true},
      {"private/var/db/keep", true},             {"Applications/Tool.app/Contents/tool", true},
  };
  for (const auto &e : entries) {
    fs::create_directories((src / e.path).parent_path());
    mwtest::WriteFile(src / e.path, e.path);
  }
  fs::create_directories(dst);
  const crtest::Ran ran = Pipe(src, dst, platform::ShellWord(delivered.string()));
  EXPECT_EQ(ran.status, 0) << ran.out;
  EXPECT_EQ(ran.out.find("qelxpat"), std::string::npos) << ran.out;
  for (const auto &e : entries) EXPECT_EQ(fs::exists(dst / e.path), e.copied) << e.path;
  // The folders whose contents are left out still arrive, empty.
  for (const char *folder : {"Volumes", "private/tmp", "Users/me/Library/Caches"})
    EXPECT_TRUE(fs::is_directory(dst / folder)) << folder;
}

TEST_F(ExclusionEditor, TheEditButtonShowsTheEditorModalOverTheMainWindow) {
  WMain &w = Open();
  globals::QELPath = platform::ShellWord(engineFolder().string());
  mwtest::WriteFile(patternFile(), "xs one\n");
  w.cbQELXPATFile->SetValue(true);
  EXPECT_TRUE(w.pbEditXpat->Enabled());
  bool shown = false, modal = false;
  std::vector<std::string> rows;
  QTimer::singleShot(0, [&] {
    WEditXpath &e = fw::Win<WEditXpath>();
    shown = e.Visible();
    modal = e.widget()->windowModality() != Qt::NonModal;
    rows = Rows(e);
    e.PushButton2->Push();
  });
  w.pbEditXpat->Push();
  EXPECT_TRUE(shown);
  EXPECT_TRUE(modal);
  EXPECT_EQ(rows, std::vector<std::string>{"one"});
  EXPECT_FALSE(fw::WinExists<WEditXpath>());
}

}  // namespace
