// Names in the tool's dialogs are outside input: a volume or a file named
// like markup shows its tags as written, in every dialog that names one.
#include "Debug.h"
#include "WStandby.h"
#include "clone_run_fixture.h"
#include "dialog_camera.h"

namespace {

namespace fs = std::filesystem;
using dialogtest::DialogCamera;

// Unclosed bold, italic and underline tags: a label that read this as markup would hide the tags,
// so its text would not match as written.
const std::string kMarkup = "<b>Bold <i>Italic <u>x";

class DialogNames : public crtest::CloneRunTest {
 protected:
  // Recreates the two sample volumes and the markup-named one empty, then refreshes the main
  // window's lists so Choose can find them.
  void ResetVolumes(WMain &w) {
    for (const std::string &name : {std::string("Sample Source"), std::string("Sample Target"), kMarkup}) {
      fs::remove_all(Volume(name));
      AddVolume(name);
    }
    w.pbRefreshVolumes->Push();
  }
};

TEST_F(DialogNames, AMarkupNameShowsAsWrittenInEveryDialogThatNamesIt) {
  // Each case brings up one dialog and gives the headline it must show and a piece of text in
  // which the name must appear unchanged.
  const struct Case {
    const char *what;
    std::function<void(WMain &)> show;
    std::string message;  // the dialog's headline
    std::string named;    // where the name stands in it
  } cases[] = {
      {"target-preparation-failed",
       [&](WMain &w) {
         ASSERT_TRUE(Choose(*w.puSource, kMarkup));
         ASSERT_TRUE(Choose(*w.puClone, "Sample Target"));
         // Removing the chosen target makes its preparation fail.
         fs::remove(Volume("Sample Target"));
         w.pbClone->Push();
       },
       "Target Volume Preparation Failed", "We are unable to copy your " + kMarkup + " to Sample Target."},
      {"source-not-available",
       [&](WMain &w) {
         ASSERT_TRUE(Choose(*w.puSource, "Sample Source"));
         ASSERT_TRUE(Choose(*w.puClone, kMarkup));
         fs::remove(Volume("Sample Source"));
         w.pbClone->Push();
       },
       "Source Volume Not Available", "We are unable to copy your Sample Source to " + kMarkup + "."},
      {"target-missing",
       [&](WMain &) {
         // A remembered target that does not exist is reported by LargeWindow; it is cleared right
         // after so later cases do not see it.
         globals::LastTarget = kMarkup + " gone";
         globals::LargeWindow();
         globals::LastTarget = "";
       },
       "The previously selected target destination drive was not found: " + kMarkup + " gone", kMarkup + " gone"},
      {"format-failed",
       [&](WMain &w) {
         ASSERT_TRUE(Choose(*w.puSource, "Sample Source"));
         ASSERT_TRUE(Choose(*w.puClone, kMarkup));
         // diskutil is replaced by a script that echoes its arguments, name included, and exits
         // with 1.
         Override("diskutil", "echo \"$0 $*: it went wrong\"; exit 1");
         EXPECT_FALSE(w.FormatDestination(""));
         Override("diskutil", "");
       },
       "Unable to format the destination volume", "eraseVolume Directory " + kMarkup},
      {"bless-failed",
       [&](WMain &w) {
         w.MakeBootable(ShellPathOf(kMarkup + " gone"));
         // If a WStandby window is open afterwards, its button is pressed so the next case starts
         // without it.
         if (fw::WinExists<WStandby>()) fw::Win<WStandby>().PushButton1->Push();
       },
       "qelCLONE was unable to make the destination volume bootable.", kMarkup + " gone"},
      {"clone-failed",
       [&](WMain &w) {
         // A file on the target where the source has a folder of that name.
         fs::create_directories(Volume("Sample Source") / kMarkup);
         mwtest::WriteFile(Volume("Sample Source") / kMarkup / "f", "f\n");
         mwtest::WriteFile(Volume("Sample Target") / kMarkup, "in the way\n");
         StartClone(w, "Sample Source", "Sample Target");
         EXPECT_TRUE(WaitForRunEnd(w));
       },
       globals::kCloneFailedMsg(), "\"./" + kMarkup + "\" : cannot overwrite file with directory"},
      {"clone-completed",
       [&](WMain &w) {
         // A path too long for the engine, the folder it loses named last.
         fs::path deep = Volume("Sample Source");
         // Five 200-character folders, then a 170-character one ending in the name, make a path of
         // more than 1,000 characters.
         for (int i = 0; i < 5; ++i) deep /= std::string(200, static_cast<char>('a' + i));
         fs::create_directories(deep / (std::string(170, 'f') + kMarkup) / "g");
         StartClone(w, "Sample Source", "Sample Target");
         EXPECT_TRUE(WaitForRunEnd(w));
       },
       globals::kCloneComplete(), kMarkup + "\""},
  };
  WMain &w = Open();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ResetVolumes(w);
    std::vector<dialogtest::ShownDialog> shown;
    {
      // Dialogs go to the screen and are captured only while the camera exists; leaving the block
      // ends that before the next case.
      DialogCamera camera(std::string("names-") + c.what);
      c.show(w);
      shown = camera.Shown();
    }
    // Only the first dialog shown is checked.
    ASSERT_FALSE(shown.empty());
    const dialogtest::ShownDialog &d = shown.front();
    EXPECT_EQ(d.message.text, c.message);
    EXPECT_NE(d.all().find(c.named), std::string::npos) << d.all();
    // Both labels must be plain text rather than automatic, so tags are never taken as markup.
    EXPECT_TRUE(d.message.plain()) << d.message.format;
    EXPECT_TRUE(d.explanation.plain()) << d.explanation.format;
  }
}

}  // namespace
