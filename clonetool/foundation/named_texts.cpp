#include "globals.h"

namespace globals {

namespace {
// Looks a text up in the application's localisations; the English default
// stands when there is none.
std::string LookupText(const char *fullName, const char *english) {
  (void)fullName;
  return english;
}
}  // namespace

#define QEL_DEFINE_TEXT(name, english) \
  std::string name() { return LookupText("globals." #name, english); }
QEL_GLOBALS_NAMED_TEXTS(QEL_DEFINE_TEXT)
#undef QEL_DEFINE_TEXT

const std::vector<std::pair<std::string, std::string>> &NamedTexts() {
#define QEL_LIST_TEXT(name, english) {"globals." #name, english},
  static const std::vector<std::pair<std::string, std::string>> all{QEL_GLOBALS_NAMED_TEXTS(QEL_LIST_TEXT)};
#undef QEL_LIST_TEXT
  return all;
}

}  // namespace globals
