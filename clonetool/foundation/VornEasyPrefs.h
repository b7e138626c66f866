// The preferences store: the file of name=value lines in the user's
// Preferences folder, held in memory as two parallel lists. Get and Set work
// on memory only; nothing reaches the disk until WritePrefsFile.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace VornEasyPrefs {

// Entry names in file order (duplicates stay), and their values: element i
// of prefItems belongs to element i of prefNames.
extern std::vector<std::string> prefNames;
extern std::vector<std::string> prefItems;
// The preferences file.
extern std::filesystem::path prefFile;

// Opens the store on the file of that name in the user's Preferences folder
// and loads it, or creates it empty. A file that exists but cannot be read
// is reported to the debug log and kept: the store then answers defaults and
// WritePrefsFile leaves the file alone.
void InitPrefFile(const std::string &fileName);
// The same on a file given by its full path.
void InitPrefFileAt(const std::filesystem::path &file);

// The value of the first entry whose name equals key, letter case ignored;
// def when there is none.
std::string GetPrefString(const std::string &key, const std::string &def);
// True exactly when the stored text (or the default) is "true", any case.
bool GetPrefBoolean(const std::string &key, bool def);
// The stored text's leading number; a text without one reads as 0.
int32_t GetPrefNumber(const std::string &key, int32_t def);

// Replaces the value of the first entry named key (case ignored, the stored
// name kept) or appends a new entry.
void SetPrefString(const std::string &key, const std::string &value);
void SetPrefBoolean(const std::string &key, bool value);
void SetPrefNumber(const std::string &key, int32_t value);

// Replaces the file with the entries in memory, one "name=value" line each,
// ended by a line feed; a line break inside a name or value is written as a
// blank. The new content is written beside the file and then
// renamed over it, so a crash leaves either the old or the new file whole.
// False when the file could not be replaced (the old one then stays) or
// could not be read when the store was opened.
bool WritePrefsFile();

// The file format on its own, for the store and its tests.
struct Entries {
  std::vector<std::string> names;
  std::vector<std::string> values;
};
// Every line gives one entry: the text before the first "=" (the whole line
// when it has none) and the text between the first and the second "=".
// Lines may end with a line feed, a carriage return or both.
Entries ParsePrefsText(const std::string &text);
std::string FormatPrefsText(const std::vector<std::string> &names, const std::vector<std::string> &values);

}  // namespace VornEasyPrefs
