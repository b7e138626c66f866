#include "VornEasyPrefs.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <limits>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "Debug.h"
#include "folderitem.h"
#include "text.h"

namespace VornEasyPrefs {

std::vector<std::string> prefNames;
std::vector<std::string> prefItems;
std::filesystem::path prefFile;

namespace {

bool sameKey(const std::string &a, const std::string &b) { return fw::TextEquals(a, b); }

// Index of the first entry named key, or -1.
long find(const std::string &key) {
  for (size_t i = 0; i < prefNames.size(); ++i)
    if (sameKey(prefNames[i], key)) return static_cast<long>(i);
  return -1;
}

// The leading number of a text, as a hand-edited file may hold it: blanks,
// a sign, digits, a fraction. The fraction is dropped and values beyond the
// 32-bit range are held at its ends. Nothing else (hexadecimal, exponents,
// "inf") counts as a number.
int32_t leadingNumber(const std::string &text) {
  size_t i = text.find_first_not_of(" \t");
  if (i == std::string::npos) return 0;
  bool negative = false;
  if (text[i] == '+' || text[i] == '-') negative = text[i++] == '-';
  double v = 0;
  bool digits = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    v = v * 10 + (text[i] - '0');
    digits = true;
  }
  if (!digits) return 0;
  if (negative) v = -v;
  if (v >= std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (v <= std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

// Set while the file exists but could not be read: rewriting it from the
// (then empty) lists would throw the user's preferences away.
bool unreadable = false;

enum class ReadResult { Read, Missing, Unreadable };

ReadResult readPrefs(const std::filesystem::path &file, std::string &text, std::string &why) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return ReadResult::Missing;
    why = std::strerror(errno);
    return ReadResult::Unreadable;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    why = "not a plain file";
    ::close(fd);
    return ReadResult::Unreadable;
  }
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why = std::strerror(errno);
      ::close(fd);
      return ReadResult::Unreadable;
    }
    break;
  }
  ::close(fd);
  return ReadResult::Read;
}

bool writeAll(int fd, const std::string &text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

Entries ParsePrefsText(const std::string &text) {
  Entries e;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find_first_of("\r\n", pos);
    const std::string line = text.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
    if (eol == std::string::npos)
      pos = text.size();
    else
      pos = eol + ((text[eol] == '\r' && eol + 1 < text.size() && text[eol + 1] == '\n') ? 2 : 1);
    const size_t eq = line.find('=');
    if (eq == std::string::npos) {
      e.names.push_back(line);
      e.values.emplace_back();
    } else {
      const size_t eq2 = line.find('=', eq + 1);
      e.names.push_back(line.substr(0, eq));
      e.values.push_back(line.substr(eq + 1, eq2 == std::string::npos ? std::string::npos : eq2 - eq - 1));
    }
  }
  return e;
}

namespace {

// A line break inside a name or value would start a line of its own, which
// the next load takes for an entry: a volume name could set any preference.
// The format has no escape, so each break is written as a blank.
std::string oneLine(std::string text) {
  for (char &c : text)
    if (c == '\n' || c == '\r') c = ' ';
  return text;
}

}  // namespace

std::string FormatPrefsText(const std::vector<std::string> &names, const std::vector<std::string> &values) {
  std::string text;
  for (size_t i = 0; i < names.size(); ++i) text += oneLine(names[i]) + "=" + oneLine(values[i]) + "\n";
  return text;
}

void InitPrefFileAt(const std::filesystem::path &file) {
  prefNames.clear();
  prefItems.clear();
  prefFile = file;
  unreadable = false;
  std::string text, why;
  switch (readPrefs(file, text, why)) {
    case ReadResult::Read: {
      Entries e = ParsePrefsText(text);
      prefNames = std::move(e.names);
      prefItems = std::move(e.values);
      return;
    }
    case ReadResult::Unreadable:
      unreadable = true;
      fw::Win<Debug>().Print("Preferences file " + file.string() + " cannot be read (" + why +
                             "): defaults are used and the file is left as it is");
      return;
    case ReadResult::Missing:
      break;
  }
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  std::ofstream created(file, std::ios::binary);
}

void InitPrefFile(const std::string &fileName) {
  InitPrefFileAt(fw::SpecialFolder::Preferences().Child(fileName).POSIXPath());
}

std::string GetPrefString(const std::string &key, const std::string &def) {
  const long i = find(key);
  return i < 0 ? def : prefItems[static_cast<size_t>(i)];
}

bool GetPrefBoolean(const std::string &key, bool def) {
  return sameKey(GetPrefString(key, def ? "true" : "false"), "true");
}

int32_t GetPrefNumber(const std::string &key, int32_t def) {
  return leadingNumber(GetPrefString(key, std::to_string(def)));
}

void SetPrefString(const std::string &key, const std::string &value) {
  const long i = find(key);
  if (i >= 0) {
    prefItems[static_cast<size_t>(i)] = value;
    return;
  }
  prefNames.push_back(key);
  prefItems.push_back(value);
}

void SetPrefBoolean(const std::string &key, bool value) { SetPrefString(key, value ? "true" : "false"); }

void SetPrefNumber(const std::string &key, int32_t value) { SetPrefString(key, std::to_string(value)); }

bool WritePrefsFile() {
  if (prefFile.empty() || unreadable) return false;
  const std::string text = FormatPrefsText(prefNames, prefItems);
  std::filesystem::path temp = prefFile;
  temp += ".new-" + std::to_string(::getpid());
  // A leftover from an earlier crash of this same process id is ours to drop.
  ::unlink(temp.c_str());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  const bool written = writeAll(fd, text) && ::fsync(fd) == 0;
  const bool closed = ::close(fd) == 0;
  if (written && closed) fw::FolderItem(temp.string()).SetMacType("pref");
  if (!written || !closed || ::rename(temp.c_str(), prefFile.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  // Make the rename itself durable; a failure here leaves a whole file anyway.
  std::filesystem::path folder = prefFile.parent_path();
  const int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

}  // namespace VornEasyPrefs
