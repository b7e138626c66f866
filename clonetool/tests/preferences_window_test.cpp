/*
 * Tests the preferences window against the shared globals and the preference file. SetUp resets
 * the globals to their start values and removes the per-process temporary directory, so the
 * preference file starts out absent. It then points VornEasyPrefs at that file and closes any
 * WPrefs or Debug window left over, so the next Win call builds a window from the state the test
 * has just set. TearDown closes the windows, deletes the directory and resets the globals again.
 * The tests cover three paths: opening fills the fields from the globals, Save copies the fields
 * into the globals and the file, and Cancel writes nothing while the slider has already acted.
 */
#include "WPrefs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "Debug.h"
#include "VornEasyPrefs.h"
#include "globals.h"

namespace fs = std::filesystem;

namespace {

class PreferencesWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    globals::SetStartValues();
    dir_ = fs::temp_directory_path() / ("wprefs_test_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    file_ = dir_ / "org.qel.qelclone";
    VornEasyPrefs::InitPrefFileAt(file_);
    if (fw::WinExists<WPrefs>()) fw::Win<WPrefs>().Close();
    if (fw::WinExists<Debug>()) fw::Win<Debug>().Close();
  }
  void TearDown() override {
    if (fw::WinExists<WPrefs>()) fw::Win<WPrefs>().Close();
    if (fw::WinExists<Debug>()) fw::Win<Debug>().Close();
    fs::remove_all(dir_);
    globals::SetStartValues();
  }
  // Reads the file as raw bytes. If the file was never written, the stream opens nothing, no
  // characters are copied, and the result is "", which is what the Cancel test relies on.
  std::string fileText() {
    std::ifstream in(file_, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path dir_, file_;
};

TEST_F(PreferencesWindow, OpensWithTheSharedStateOnTheGeneralPage) {
  globals::watchCurrent = 96;
  globals::watchWarning = 336;
  globals::RedWarning = 5;
  globals::Watcher = true;
  globals::PriorityLevel = 3;
  WPrefs &w = fw::Win<WPrefs>();
  EXPECT_EQ(w.efGreenVal->Text(), "96");
  EXPECT_EQ(w.efAmberVal->Text(), "336");
  EXPECT_EQ(w.efRedWarningVal->Text(), "5");
  EXPECT_TRUE(w.cbWatcherDefault->Value());
  EXPECT_EQ(w.slPriority->Value(), 3);
  EXPECT_EQ(w.TabPanel1->Value(), 0);
  EXPECT_EQ(w.TabPanel1->PageCount(), 2);
  EXPECT_EQ(w.Width(), 584);
  EXPECT_EQ(w.Height(), 411);
  // Filling the slider in is not a move of the user's.
  EXPECT_EQ(globals::PriorityLevel, 3);
}

TEST_F(PreferencesWindow, SaveTakesTheFieldsAndWritesEverySetting) {
  globals::LastSource = "Macintosh HD";
  globals::LastTarget = "Backup";
  WPrefs &w = fw::Win<WPrefs>();
  w.efGreenVal->SetText("");  // an emptied field stores 0
  w.efAmberVal->SetText("200");
  w.efRedWarningVal->SetText("7");
  w.cbWatcherDefault->SetValue(true);
  w.slPriority->SetValue(4);
  w.pbSave->Push();
  EXPECT_TRUE(w.IsClosed());
  EXPECT_EQ(globals::watchCurrent, 0);
  EXPECT_EQ(globals::watchWarning, 200);
  EXPECT_EQ(globals::RedWarning, 7);
  EXPECT_TRUE(globals::Watcher);
  EXPECT_EQ(globals::PriorityLevel, 4);
  // Every setting is written in this fixed key order. LastSource and LastTarget come from the
  // globals set above, since the window has no fields for them.
  EXPECT_EQ(fileText(),
            "WatchCurrentValue=0\nWatchWarningValue=200\nRedWarningValue=7\nWatcherModeDefault=true\n"
            "PriorityLevel=4\nLastSource=Macintosh HD\nLastTarget=Backup\n");
}

TEST_F(PreferencesWindow, SliderActsAtOnceButCancelWritesNothing) {
  WPrefs &w = fw::Win<WPrefs>();
  w.slPriority->SetValue(2);
  // Moving the slider writes PriorityLevel at once, before Save or Cancel is pressed.
  EXPECT_EQ(globals::PriorityLevel, 2);
  w.efGreenVal->SetText("12");
  w.pbCancel->Push();
  EXPECT_TRUE(w.IsClosed());
  EXPECT_EQ(globals::PriorityLevel, 2);
  // 48 is the start value that SetStartValues gives watchCurrent. The 12 typed into the field is
  // dropped by Cancel.
  EXPECT_EQ(globals::watchCurrent, 48);
  EXPECT_EQ(fileText(), "");
  // The next showing starts again from the shared state.
  EXPECT_EQ(fw::Win<WPrefs>().efGreenVal->Text(), "48");
  EXPECT_EQ(fw::Win<WPrefs>().slPriority->Value(), 2);
}

TEST_F(PreferencesWindow, HiddenButtonSwitchesTheDebugLog) {
  WPrefs &w = fw::Win<WPrefs>();
  // The hidden button toggles the log. The first push opens the Debug window with logging enabled,
  // and the second push closes it.
  w.BevelButton1->Push();
  ASSERT_TRUE(fw::WinExists<Debug>());
  EXPECT_TRUE(fw::Win<Debug>().Visible());
  EXPECT_TRUE(fw::Win<Debug>().DebugEnabled);
  // The debug window's own button keeps its first caption meanwhile.
  EXPECT_EQ(fw::Win<Debug>().PushButton2->Caption(), "Disable");
  w.BevelButton1->Push();
  EXPECT_FALSE(fw::WinExists<Debug>());
  EXPECT_FALSE(fw::Win<Debug>().DebugEnabled);
}

}  // namespace
