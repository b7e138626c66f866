/*
 * Defines one function per named text and the table of all of them, both by expanding the list
 * macro.
 */
#include "globals.h"

#include "app.h"

namespace globals {

#define QEL_DEFINE_TEXT(name, english) \
  std::string name() { return fw::Localised("globals." #name, english); }
QEL_GLOBALS_NAMED_TEXTS(QEL_DEFINE_TEXT)
#undef QEL_DEFINE_TEXT

const std::vector<std::pair<std::string, std::string>> &NamedTexts() {
#define QEL_LIST_TEXT(name, english) {"globals." #name, english},
  // Built once, on the first call, from the same list; every later call returns that same vector.
  static const std::vector<std::pair<std::string, std::string>> all{QEL_GLOBALS_NAMED_TEXTS(QEL_LIST_TEXT)};
#undef QEL_LIST_TEXT
  return all;
}

}  // namespace globals
