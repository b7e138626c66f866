// Splitting a command line into words, with shell-like quoting.
#pragma once

// Splits text into words at unquoted, unescaped white space. A backslash
// makes the next character literal; single and double quotes group text and
// are dropped. Empty words are left out. The list ends with a null pointer.
// Each call replaces the previous list, which the caller must have freed or
// kept.
char **BuildArgv(const char *text);

// BuildArgv of a line, ignoring one trailing newline; *count gets the
// number of words.
char **arg_split(const char *line, int *count);

// Releases a list and its words.
void FreeArgv(char **argv);
