// Names pasted into shell commands never run a command.
#include "desktop.h"
#include "helpers.h"
#include "shellquote.h"

namespace {

// ShellWord backslash-escapes spaces, quotes, parentheses and ampersands and leaves "/" as it is,
// DoubleQuotedWord wraps the whole name in double quotes, and FolderItem::ShellPath gives the
// ShellWord form.
TEST(ShellQuoting, OrdinaryNamesKeepTheCommandTextAsWritten) {
  EXPECT_EQ(platform::ShellWord("/media/Backup HD"), "/media/Backup\\ HD");
  EXPECT_EQ(platform::ShellWord("/"), "/");
  EXPECT_EQ(platform::ShellWord("Tom's (old) disk & more"), "Tom\\'s\\ \\(old\\)\\ disk\\ \\&\\ more");
  EXPECT_EQ(platform::DoubleQuotedWord("/tmp/QCMarker-Backup HD"), "\"/tmp/QCMarker-Backup HD\"");
  EXPECT_EQ(fw::FolderItem("/Volumes/Backup HD").ShellPath(), "/Volumes/Backup\\ HD");
}

// Each name goes through both quoting forms into a real shell run inside a scratch directory, so
// any command that escaped its quoting would create "pwned" there.
TEST(ShellQuoting, HostileNamesReachTheCommandAsPlainText) {
  test::TempDir dir;
  const std::string names[] = {
      "Backup HD",         "quote\"d",         "$(touch pwned)",       "`touch pwned`",
      "back\\slash",       "line\nfeed",       "it's; touch pwned",    "a & touch pwned | cat > pwned",
      "*",                 "$HOME",            "tab\there",            "'; touch pwned; '",
      "\\$(touch pwned)",  "\"$(touch pwned)\"", "-n",                 "ü and ß",
  };
  for (const std::string& name : names) {
    for (int form = 0; form < 2; ++form) {
      std::string word = form == 0 ? platform::ShellWord(name) : platform::DoubleQuotedWord(name);
      // For such names DoubleQuotedWord must also switch to single quotes.
      if (platform::NeedsSingleQuotes(name)) { EXPECT_EQ(word.front(), '\'') << name; }
      fw::Shell sh;
      // printf '%s' adds no newline, so Result must equal the name byte for byte.
      sh.Execute("cd " + platform::ShellWord(dir.path()) + " && printf '%s' " + word);
      EXPECT_EQ(sh.Result(), name) << "form " << form;
      // And the tool reads the same text back from the word.
      EXPECT_EQ(platform::ShellWordText(word), name) << "form " << form;
      EXPECT_EQ(platform::ShellWordText(word + "/x"), name + "/x") << "form " << form;
      EXPECT_FALSE(std::filesystem::exists(dir / "pwned")) << name;
    }
  }
}

}  // namespace
