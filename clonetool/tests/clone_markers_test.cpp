// The marker files named after the source: a name of any length gives a file
// name the system takes, the same one at every start and completion, so that
// the next incremental update finds the reference its last clone left.
#include "clone_run_fixture.h"

namespace {

using crtest::Answer;
using crtest::CloneRunTest;
namespace fs = std::filesystem;

TEST(MarkerName, NamesThatFitStayAndLongerOnesAreShortenedAlike) {
  const std::string long300(300, 'a');
  const struct {
    std::string source, marker;
  } cases[] = {
      {"Macintosh HD", "QCMarker-Macintosh HD"},
      {std::string(246, 'x'), "QCMarker-" + std::string(246, 'x')},
      // The hash is FNV-1a of the whole name: the same in every build.
      {long300, "QCMarker-" + std::string(229, 'a') + "-ee7717eba7a17e21"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.source.size());
    EXPECT_EQ(clonerun::MarkerName(c.source), c.marker);
  }
  // Names alike at the start differ in their markers.
  EXPECT_NE(clonerun::MarkerName(long300 + "1"), clonerun::MarkerName(long300 + "2"));
  EXPECT_EQ(clonerun::MarkerName(std::string(247, 'x')).size(), 255u);
  // A character of several bytes is kept whole or not at all.
  std::string accents;
  for (int i = 0; i < 200; ++i) accents += "\xC3\xA9";
  const std::string marker = clonerun::MarkerName(accents);
  EXPECT_LE(marker.size(), 255u);
  EXPECT_EQ((marker.size() - std::string("QCMarker--0123456789abcdef").size()) % 2, 0u) << marker;
}

class CloneMarkers : public CloneRunTest {};

TEST_F(CloneMarkers, ALongSourceNameFindsItsMarkerAtTheNextUpdate) {
  const std::string source(250, 's');
  AddVolume(source);
  mwtest::WriteFile(Volume(source) / "file.txt", "first\n");
  const std::string marker = clonerun::MarkerName(source);
  WMain &w = Open();
  answers_.Queue(Answer::Action);
  StartClone(w, source, "Sample Target");
  EXPECT_TRUE(fs::exists(system() / "tmp" / marker));
  ASSERT_TRUE(WaitForRunEnd(w));
  EXPECT_EQ(answers_.Transcript().back().message, globals::kCloneComplete());
  EXPECT_TRUE(fs::exists(system() / "etc" / marker));
  EXPECT_FALSE(fs::exists(system() / "tmp" / marker));

  // The update asks nothing: it finds the marker and copies what changed.
  crtest::SetTimes(system() / "etc" / marker, time(nullptr) - 60);
  mwtest::WriteFile(Volume(source) / "file.txt", "second\n");
  answers_.Queue(Answer::Action);
  StartClone(w, source, "Sample Target", true);
  ASSERT_TRUE(WaitForRunEnd(w));
  EXPECT_EQ(answers_.Transcript().back().message, globals::kCloneComplete());
  EXPECT_EQ(answers_.Transcript().size(), 2u);
  EXPECT_NE(Log().find("-camF -n \"" + (system() / "etc" / marker).string() + "\""), std::string::npos) << Log();
  EXPECT_EQ(mwtest::ReadFile(Volume("Sample Target") / "file.txt"), "second\n");
}

// A file of the user's linked in at the marker's name beforehand (the
// folder is everyone's): the clone still runs, but the file keeps its text
// and does not become the marker.
TEST_F(CloneMarkers, ALinkPlantedAtTheMarkersNameIsLeftAlone) {
  mwtest::WriteFile(Volume("Sample Source") / "file.txt", "first\n");
  const fs::path precious = scratch() / "precious.txt";
  mwtest::WriteFile(precious, "keep me\n");
  const fs::path marker = system() / "tmp" / clonerun::MarkerName("Sample Source");
  fs::create_directories(marker.parent_path());
  ASSERT_EQ(link(precious.c_str(), marker.c_str()), 0);
  WMain &w = Open();
  answers_.Queue(Answer::Action);
  StartClone(w, "Sample Source", "Sample Target");
  ASSERT_TRUE(WaitForRunEnd(w));
  EXPECT_EQ(answers_.Transcript().back().message, globals::kCloneComplete());
  EXPECT_EQ(mwtest::ReadFile(Volume("Sample Target") / "file.txt"), "first\n");
  EXPECT_EQ(mwtest::ReadFile(precious), "keep me\n");
  EXPECT_FALSE(fs::exists(system() / "etc" / clonerun::MarkerName("Sample Source")));
  EXPECT_NE(Log().find("is not moved"), std::string::npos) << Log();
}

}  // namespace
