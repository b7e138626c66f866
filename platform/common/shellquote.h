// One quoting helper for every name or path pasted into a shell command.
// Ordinary names keep the command text as it has always been written (a
// backslash before blanks and other special characters, or the name between
// double quotes); a name holding a double quote, "$", a backquote, a
// backslash or a control character is single-quoted instead, so that it can
// never run a command.
#pragma once
#include <string>

namespace platform {

// True for a text that must not stand in backslash or double-quote form.
bool NeedsSingleQuotes(const std::string& text);

// 'text', with each apostrophe written as '\''.
std::string SingleQuoted(const std::string& text);

// One shell word that the shell reads back as text: the framework's shell
// path form (Backup\ HD) for ordinary texts, single quotes otherwise.
std::string ShellWord(const std::string& text);

// "text" for ordinary texts, single quotes otherwise.
std::string DoubleQuotedWord(const std::string& text);

// The text a shell reads from one word in any of the forms above (backslash
// escapes, single quotes, double quotes, or pieces of them side by side):
// the way back from a shell path to the path itself.
std::string ShellWordText(const std::string& word);

}  // namespace platform
