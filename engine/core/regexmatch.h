// Basic regular expressions in the classic compile/step/advance style:
// one shared compiled-expression buffer, a search for a match anywhere in
// the string, '^'/'$' anchors, \( \) groups with back references and
// \{m,n\} repetition.  Used by the pattern file, the smart-restore file,
// the option checks and the parameter tables.
#pragma once

#include <cstddef>

// Size of the compiled-expression buffer; longer expressions are "too
// complex".
constexpr int REGEXP_BUFSIZE = 256;

// Error numbers of Regexp_compile.
enum regexp_error {
    RE_OK = 0,
    RE_RANGE_TOO_LARGE = 1,
    RE_BAD_NUMBER = 2,
    RE_DIGIT_OUT_OF_RANGE = 3,
    RE_BAD_DELIMITER = 4,
    RE_NO_PREVIOUS = 5,
    RE_TOO_MANY_CLOSE = 6,
    RE_TOO_MANY_OPEN = 7,
    RE_TOO_MANY_NUMBERS = 8,
    RE_BRACE_EXPECTED = 9,
    RE_FIRST_EXCEEDS_SECOND = 10,
    RE_BRACKET_IMBALANCE = 11,
    RE_TOO_COMPLEX = 12,
};

// State of the last compilation and the last match, shared by all callers.
extern unsigned char cmpbuf[REGEXP_BUFSIZE];
extern const char *match_start; // first character of the last match
extern const char *match_end;   // one past its last character
extern int circf;               // the expression is anchored with '^'
extern int nbra;                // groups opened
extern int ebra;                // groups closed

// The error text of an error number ("Unknown Regexp_compile error N" for
// numbers without a text).
const char *regexp_errtext(int err);

// Compiles `pattern` (up to its end or a line feed) into `buf` of `size`
// bytes.  Returns 0 or an error number; `errtext`, when given, receives
// the error's text (or none).  An empty pattern keeps the expression
// already in `buf` and is an error only when there is none.
int Regexp_compile(const char *pattern, unsigned char *buf, size_t size,
                   const char **errtext);

// Searches `string` for the expression compiled in `buf`; 1 on a match,
// with match_start and match_end set.
int regexp_scan(const char *string, const unsigned char *buf);

// Compiles into cmpbuf; returns the error text, or none.
const char *s_re_comp(const char *pattern);
// Searches `string` with the expression in cmpbuf; 1 on a match.
int re_exec(const char *string);

// One alternative: the offset of the first match of `pattern` in
// `string`, or -1 (also when the expression is bad; its text then goes to
// `errtext` when given).
int regexp_match(const char *string, const char *pattern, const char **errtext);

// The pattern is split at each '|' into alternatives tried in order; the
// offset of the first match of the first alternative that matches, or -1.
int match_regexp(const char *string, const char *pattern);
