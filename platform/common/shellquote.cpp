/*
 * Turns texts into shell words and back again. ShellWord and DoubleQuotedWord switch to
 * SingleQuoted whenever NeedsSingleQuotes finds a character that would stay active in backslash or
 * double-quote form. ShellWordText undoes all three forms, including pieces of them joined in one
 * word.
 */
#include "shellquote.h"

#include <cctype>
#include <cstring>

namespace platform {

bool NeedsSingleQuotes(const std::string& text) {
  for (unsigned char c : text)
    if (c == '"' || c == '$' || c == '`' || c == '\\' || c < 32 || c == 127) return true;
  return false;
}

std::string SingleQuoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

std::string ShellWord(const std::string& text) {
  if (text.empty()) return "''";
  if (NeedsSingleQuotes(text)) return SingleQuoted(text);
  std::string out;
  for (unsigned char c : text) {
    bool plain = std::isalnum(c) || c >= 128 || std::strchr("_-./+,:@%^=", c) != nullptr;
    if (!plain) out += '\\';
    out += static_cast<char>(c);
  }
  return out;
}

std::string DoubleQuotedWord(const std::string& text) {
  if (NeedsSingleQuotes(text)) return SingleQuoted(text);
  return "\"" + text + "\"";
}

std::string ShellWordText(const std::string& word) {
  std::string out;
  for (size_t i = 0; i < word.size(); ++i) {
    char c = word[i];
    if (c == '\\') {
      // A backslash as the last character yields nothing.
      if (i + 1 < word.size()) out += word[++i];
    } else if (c == '\'') {
      while (++i < word.size() && word[i] != '\'') out += word[i];
    } else if (c == '"') {
      // Inside double quotes a backslash escapes only these.
      while (++i < word.size() && word[i] != '"') {
        // Before any other character the backslash is kept, so "a\b" reads back as a\b.
        if (word[i] == '\\' && i + 1 < word.size() && std::strchr("\"\\$`", word[i + 1]) != nullptr) ++i;
        out += word[i];
      }
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace platform
