/*
 * Tests the key=value preference store. Each test points VornEasyPrefs at a file in its own
 * temporary folder, fills or damages that file with writeFile, and loads it with InitPrefFileAt.
 * It then checks the in-memory prefNames and prefItems, the typed getters, or the globals that
 * LoadPreferences and StorePreferences move between the store and the program. Writes are checked
 * by reading the file back byte for byte. The store is shared static state, so every test calls
 * InitPrefFileAt before it reads or sets anything.
 */
#include "Debug.h"
#include "VornEasyPrefs.h"
#include "globals.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <cstdlib>
#include <functional>
#include <fstream>
#include <limits>
#include <sstream>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Fixture that gives each test a fresh folder and file path; dir_ and file_ are what the tests
// hand to InitPrefFileAt.
class PrefsStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name make the folder unique, so parallel test processes and
    // consecutive tests never share a file; remove_all clears anything an aborted run left before
    // the folder is made.
    dir_ = fs::temp_directory_path() / ("prefs_test_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    file_ = dir_ / "org.example.qelclone";
    // Resets the globals so values stored by an earlier test cannot leak into the LoadPreferences
    // checks.
    globals::SetStartValues();
  }
  void TearDown() override { fs::remove_all(dir_); }

  void writeFile(const std::string &text) {
    // Binary mode writes the bytes exactly as given, so the CR, CR LF and non-UTF-8 cases reach
    // the parser unchanged.
    std::ofstream out(file_, std::ios::binary);
    out << text;
  }
  std::string readFile() {
    // Reads in binary as well, so line ends in a rewrite compare exactly.
    std::ifstream in(file_, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path dir_;
  fs::path file_;
};

TEST_F(PrefsStore, MissingFileIsCreatedEmptyAndEveryKeyTakesItsDefault) {
  // Set to 7 first, so the expectations below show that LoadPreferences assigns each default
  // itself instead of leaving the earlier values.
  globals::watchCurrent = globals::watchWarning = globals::RedWarning = 7;
  VornEasyPrefs::InitPrefFileAt(file_);
  ASSERT_TRUE(fs::exists(file_));
  // A missing file is created with zero bytes; nothing is written to it until a write.
  EXPECT_EQ(fs::file_size(file_), 0u);
  globals::LoadPreferences();
  // 48, 168 and 2 are the values LoadPreferences falls back to when the key is absent.
  EXPECT_EQ(globals::watchCurrent, 48);
  EXPECT_EQ(globals::watchWarning, 168);
  EXPECT_EQ(globals::RedWarning, 2);
  EXPECT_FALSE(globals::Watcher);
  EXPECT_EQ(globals::PriorityLevel, 0);
  EXPECT_EQ(globals::LastSource, "");
  EXPECT_EQ(globals::LastTarget, "");
}

TEST_F(PrefsStore, MissingPreferencesFolderIsMade) {
  // Three folder levels that do not exist yet: InitPrefFileAt must create the whole chain, not
  // just the file.
  file_ = dir_ / "not" / "yet" / "there.prefs";
  VornEasyPrefs::InitPrefFileAt(file_);
  EXPECT_TRUE(fs::exists(file_));
}

TEST_F(PrefsStore, OpensTheNamedFileInTheUsersPreferencesFolder) {
  // The tests' HOME is a temporary folder of their own.
  const fs::path expected = fs::path(std::getenv("HOME")) / ".config" / "org.example.prefs-test";
  // Removed first so a file left by an earlier run cannot answer the read below.
  fs::remove(expected);
  // InitPrefFile takes only a name and places it under HOME/.config, as prefFile shows.
  VornEasyPrefs::InitPrefFile("org.example.prefs-test");
  EXPECT_EQ(VornEasyPrefs::prefFile, expected);
  EXPECT_TRUE(fs::exists(expected));
  VornEasyPrefs::SetPrefNumber("PriorityLevel", 1);
  ASSERT_TRUE(VornEasyPrefs::WritePrefsFile());
  // Opening again rereads the file, so the 1 below has to come from the write.
  VornEasyPrefs::InitPrefFile("org.example.prefs-test");
  EXPECT_EQ(VornEasyPrefs::GetPrefNumber("PriorityLevel", 0), 1);
  fs::remove(expected);
}

TEST_F(PrefsStore, SharedStateRoundTripsThroughTheFile) {
  VornEasyPrefs::InitPrefFileAt(file_);
  // Set before StorePreferences, so it is the first entry in the file; the backslash is written
  // verbatim, with no escaping.
  VornEasyPrefs::SetPrefString("InstallPath", "/opt/qel\\ clone");
  globals::watchCurrent = 96;
  globals::watchWarning = 336;
  globals::RedWarning = 4;
  globals::Watcher = true;
  globals::PriorityLevel = 3;
  globals::LastSource = "Macintosh HD";
  globals::LastTarget = "Backup = Disk";
  globals::StorePreferences();
  EXPECT_EQ(readFile(),
            "InstallPath=/opt/qel\\ clone\n"
            "WatchCurrentValue=96\n"
            "WatchWarningValue=336\n"
            "RedWarningValue=4\n"
            "WatcherModeDefault=true\n"
            "PriorityLevel=3\n"
            "LastSource=Macintosh HD\n"
            "LastTarget=Backup = Disk\n");

  // Back to the defaults and reopened, so every expected value below has to come from the file,
  // not from globals or the in-memory store.
  globals::SetStartValues();
  VornEasyPrefs::InitPrefFileAt(file_);
  globals::LoadPreferences();
  EXPECT_EQ(globals::watchCurrent, 96);
  EXPECT_EQ(globals::watchWarning, 336);
  EXPECT_EQ(globals::RedWarning, 4);
  EXPECT_TRUE(globals::Watcher);
  EXPECT_EQ(globals::PriorityLevel, 3);
  EXPECT_EQ(globals::LastSource, "Macintosh HD");
  // The file format has no escaping: a value cannot hold a second "=".
  EXPECT_EQ(globals::LastTarget, "Backup ");
}

// What a hand-edited or damaged file loads as, and how it is written back.
TEST_F(PrefsStore, OddLinesLoadWhatTheyCanAndWriteBackInPlace) {
  // names and values mirror prefNames and prefItems, parallel vectors with one slot per line read;
  // rewritten is what WritePrefsFile makes of them.
  struct Case {
    const char *what;
    std::string file;
    std::vector<std::string> names, values;
    std::string rewritten;
  };
  const Case cases[] = {
      {"empty file", "", {}, {}, ""},
      {"second = cuts the value", "LastSource=A=B=C\n", {"LastSource"}, {"A"}, "LastSource=A\n"},
      {"line without =", "justaname\n", {"justaname"}, {""}, "justaname=\n"},
      {"empty line in between", "a=1\n\nb=2\n", {"a", "", "b"}, {"1", "", "2"}, "a=1\n=\nb=2\n"},
      {"no line end at the end", "a=1\nb=2", {"a", "b"}, {"1", "2"}, "a=1\nb=2\n"},
      {"CR LF line ends", "a=1\r\nb=2\r\n", {"a", "b"}, {"1", "2"}, "a=1\nb=2\n"},
      {"CR line ends", "a=1\rb=2\r", {"a", "b"}, {"1", "2"}, "a=1\nb=2\n"},
      {"blanks belong to names and values", " a = 1 \n", {" a "}, {" 1 "}, " a = 1 \n"},
      {"empty name", "=x\n", {""}, {"x"}, "=x\n"},
      {"unknown keys stay", "Colour=blue\nPriorityLevel=2\n", {"Colour", "PriorityLevel"}, {"blue", "2"},
       "Colour=blue\nPriorityLevel=2\n"},
      {"bytes that are not UTF-8 stay", "LastTarget=\xff\xfe\n", {"LastTarget"}, {"\xff\xfe"},
       "LastTarget=\xff\xfe\n"},
  };
  // All cases share one file, so each case writes it first; SCOPED_TRACE labels any failure with
  // the case's name.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(c.file);
    VornEasyPrefs::InitPrefFileAt(file_);
    EXPECT_EQ(VornEasyPrefs::prefNames, c.names);
    EXPECT_EQ(VornEasyPrefs::prefItems, c.values);
    // A rewrite ends every line with LF and adds a missing final one, but keeps every entry, empty
    // and unknown ones included, in its place.
    ASSERT_TRUE(VornEasyPrefs::WritePrefsFile());
    EXPECT_EQ(readFile(), c.rewritten);
  }
}

TEST_F(PrefsStore, RepeatedKeysInAnyCaseAnswerAndChangeTheFirstOnly) {
  writeFile("LastTarget=One\nlasttarget=Two\n");
  VornEasyPrefs::InitPrefFileAt(file_);
  // Lookup ignores case and the first matching line answers, so Two is never seen.
  EXPECT_EQ(VornEasyPrefs::GetPrefString("LASTTARGET", "none"), "One");
  VornEasyPrefs::SetPrefString("lastTARGET", "Three");
  ASSERT_TRUE(VornEasyPrefs::WritePrefsFile());
  // Only the first line changes, and its name keeps the file's spelling rather than the case
  // passed to SetPrefString.
  EXPECT_EQ(readFile(), "LastTarget=Three\nlasttarget=Two\n");
}

TEST_F(PrefsStore, BooleansReadTrueOnlyForTrueInAnyCase) {
  // Only the text true, in any case, reads as true; yes and 1 do not, and neither does True with a
  // trailing blank, since values are not trimmed.
  writeFile("WatcherModeDefault=TRUE\nA=yes\nB=1\nC=false\nD=True \n");
  VornEasyPrefs::InitPrefFileAt(file_);
  EXPECT_TRUE(VornEasyPrefs::GetPrefBoolean("WatcherModeDefault", false));
  EXPECT_FALSE(VornEasyPrefs::GetPrefBoolean("A", true));
  EXPECT_FALSE(VornEasyPrefs::GetPrefBoolean("B", true));
  EXPECT_FALSE(VornEasyPrefs::GetPrefBoolean("C", true));
  EXPECT_FALSE(VornEasyPrefs::GetPrefBoolean("D", true));
  // A missing key returns the default that was passed in.
  EXPECT_TRUE(VornEasyPrefs::GetPrefBoolean("Missing", true));
  // The capitals stay in the file until the key is set again.
  ASSERT_TRUE(VornEasyPrefs::WritePrefsFile());
  EXPECT_NE(readFile().find("WatcherModeDefault=TRUE\n"), std::string::npos);
  VornEasyPrefs::SetPrefBoolean("WatcherModeDefault", true);
  ASSERT_TRUE(VornEasyPrefs::WritePrefsFile());
  EXPECT_NE(readFile().find("WatcherModeDefault=true\n"), std::string::npos);
}

TEST_F(PrefsStore, NumbersReadTheirLeadingNumber) {
  // Each text is stored as WatchCurrentValue and read with a default of 48, so a 0 result shows
  // that a value was parsed, not defaulted. Parsing skips leading blanks and one sign, then reads
  // decimal digits up to the first other character: 12hours gives 12, 3.9 gives 3, 1e3 gives 1 and
  // 0x10 gives 0. Values out of range clamp to the int32 limits.
  const struct {
    const char *text;
    int32_t expected;
  } cases[] = {
      {"48", 48},           {"-5", -5},       {" 7", 7},          {"12hours", 12}, {"3.9", 3},
      {"-3.9", -3},         {"abc", 0},       {"", 0},            {"+4", 4},       {"1e3", 1},
      {"0x10", 0},          {"inf", 0},
      {"99999999999", std::numeric_limits<int32_t>::max()},       {"-99999999999", std::numeric_limits<int32_t>::min()},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    writeFile(std::string("WatchCurrentValue=") + c.text + "\n");
    VornEasyPrefs::InitPrefFileAt(file_);
    EXPECT_EQ(VornEasyPrefs::GetPrefNumber("WatchCurrentValue", 48), c.expected);
  }
}

TEST_F(PrefsStore, DamagedFileKeepsDefaultsForWhatItLacks) {
  // garbage line becomes a key with no value, PriorityLevel keeps only the 2 of 2=9, and the
  // lower-case repeat of WatchWarningValue is ignored because the first match wins. The control
  // bytes make one more unknown key; the keys that are absent keep their defaults.
  writeFile("garbage line\nWatchWarningValue=200\nPriorityLevel=2=9\nwatchwarningvalue=5\n\x01\x02\n");
  VornEasyPrefs::InitPrefFileAt(file_);
  globals::LoadPreferences();
  EXPECT_EQ(globals::watchCurrent, 48);
  EXPECT_EQ(globals::watchWarning, 200);
  EXPECT_EQ(globals::RedWarning, 2);
  EXPECT_EQ(globals::PriorityLevel, 2);
  EXPECT_FALSE(globals::Watcher);
}

TEST_F(PrefsStore, SetWithoutWriteStaysInMemory) {
  writeFile("LastSource=Old\n");
  VornEasyPrefs::InitPrefFileAt(file_);
  VornEasyPrefs::SetPrefString("LastSource", "New");
  // SetPrefString changes memory only; the file stays untouched until WritePrefsFile.
  EXPECT_EQ(readFile(), "LastSource=Old\n");
  EXPECT_EQ(VornEasyPrefs::GetPrefString("LastSource", ""), "New");
}

TEST_F(PrefsStore, WriteReplacesTheFileWholeAndLeavesNoTemporaryFile) {
  writeFile("a=1\n");
  VornEasyPrefs::InitPrefFileAt(file_);
  VornEasyPrefs::SetPrefNumber("b", 2);
  ASSERT_TRUE(VornEasyPrefs::WritePrefsFile());
  EXPECT_EQ(readFile(), "a=1\nb=2\n");
  // Only the preference file may remain in the folder: the write leaves no temporary file behind.
  std::vector<std::string> left;
  for (const auto &e : fs::directory_iterator(dir_)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{file_.filename().string()});
}

TEST_F(PrefsStore, FailedWriteKeepsTheOldFile) {
  writeFile("LastTarget=Keep\n");
  VornEasyPrefs::InitPrefFileAt(file_);
  VornEasyPrefs::SetPrefString("LastTarget", "Lost");
  // Something in the way of the new file: the write must fail as a whole.
  fs::path blocker = file_;
  blocker += ".new-" + std::to_string(::getpid());
  fs::create_directories(blocker / "busy");
  // The write reports the failure with false and leaves the old file's bytes in place.
  EXPECT_FALSE(VornEasyPrefs::WritePrefsFile());
  EXPECT_EQ(readFile(), "LastTarget=Keep\n");
}

TEST_F(PrefsStore, ALineBreakInAValueNeverMakesAnEntryOfItsOwn) {
  // A volume name comes from outside (a file-system label or a mount point)
  // and becomes LastSource or LastTarget.
  struct Case {
    // value is what SetPrefString receives; written is the stored line after every CR and every LF
    // has become a blank, so CR LF turns into two blanks.
    std::string value, written;
  } cases[] = {
      {"X\nWatcherModeDefault=true", "X WatcherModeDefault=true"},
      {"X\rWatchCurrentValue=1", "X WatchCurrentValue=1"},
      {"X\r\nPriorityLevel=4\n", "X  PriorityLevel=4 "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.written);
    // Removed so each case starts from an empty store that holds only LastSource.
    fs::remove(file_);
    VornEasyPrefs::InitPrefFileAt(file_);
    VornEasyPrefs::SetPrefString("LastSource", c.value);
    EXPECT_EQ(VornEasyPrefs::GetPrefString("LastSource", ""), c.value) << "memory keeps the value as set";
    ASSERT_TRUE(VornEasyPrefs::WritePrefsFile());
    EXPECT_EQ(readFile(), "LastSource=" + c.written + "\n");
    VornEasyPrefs::InitPrefFileAt(file_);
    // One entry only: the key text inside the value stayed part of LastSource.
    EXPECT_EQ(VornEasyPrefs::prefNames.size(), 1u);
    globals::LoadPreferences();
    // None of the keys hidden in the value took effect.
    EXPECT_FALSE(globals::Watcher);
    EXPECT_EQ(globals::watchCurrent, 48);
    EXPECT_EQ(globals::PriorityLevel, 0);
  }
}

TEST_F(PrefsStore, AFileThatCannotBeReadIsKeptAndReported) {
  // The Debug window's Output collects the report that is checked for cannot be read.
  Debug &debug = fw::Win<Debug>();
  debug.DebugEnabled = true;
  struct Case {
    const char *what;
    std::function<void()> make;
    bool needsOtherUser;  // root reads whatever the modes say
  } cases[] = {
      {"no read permission",
       [&] {
         writeFile("WatcherModeDefault=true\n");
         // perms::none takes away every permission, the owner's included.
         fs::permissions(file_, fs::perms::none);
       },
       true},
      {"a link to itself", [&] { fs::create_symlink(file_.filename(), file_); }, false},
  };
  for (const Case &c : cases) {
    if (c.needsOtherUser && ::getuid() == 0) continue;
    SCOPED_TRACE(c.what);
    fs::remove(file_);
    c.make();
    // Remembered so the check at the end can show the write did not replace the link with a plain
    // file.
    const bool link = fs::is_symlink(file_);
    // Two starts: each opens the store and rewrites the file.
    for (int start = 0; start < 2; ++start) {
      // Cleared at each start, so the report has to be made again by this start and is not left
      // over from the first one.
      debug.Output->SetText("");
      VornEasyPrefs::InitPrefFileAt(file_);
      globals::LoadPreferences();
      // The true in the unreadable file is not loaded, so Watcher keeps its default.
      EXPECT_FALSE(globals::Watcher);
      VornEasyPrefs::SetPrefString("InstallPath", "/opt/qel");
      // Refused, because the write would replace a file whose content was never read with the
      // defaults plus InstallPath.
      EXPECT_FALSE(VornEasyPrefs::WritePrefsFile());
      EXPECT_NE(debug.Output->Text().find("cannot be read"), std::string::npos) << debug.Output->Text();
    }
    EXPECT_EQ(fs::is_symlink(file_), link);
    if (!link) {
      // Permissions restored so readFile can show that the original bytes survived both starts.
      fs::permissions(file_, fs::perms::owner_read | fs::perms::owner_write);
      EXPECT_EQ(readFile(), "WatcherModeDefault=true\n");
    }
  }
  // Once it can be read again, it is read and rewritten as usual.
  fs::remove(file_);
  writeFile("WatcherModeDefault=true\n");
  VornEasyPrefs::InitPrefFileAt(file_);
  EXPECT_TRUE(VornEasyPrefs::WritePrefsFile());
  EXPECT_TRUE(VornEasyPrefs::GetPrefBoolean("WatcherModeDefault", false));
  // Debug is shared with later tests, so it is switched off and its window closed.
  debug.DebugEnabled = false;
  debug.Close();
}

}  // namespace
