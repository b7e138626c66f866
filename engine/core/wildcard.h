// Shell wildcards for path names: '?', '*' (which also crosses '/'),
// bracket sets with ranges and negation, and a leading '!' that inverts
// the whole pattern.
#pragma once

// 1 when `name` matches `pattern`.  With `basename` set and no '/' in the
// pattern, only the name's last component is compared.  A malformed
// pattern never matches and puts its error text in `errtext` (when
// given); otherwise `errtext` is set to none.
int wild(const char *name, const char *pattern, int basename, const char **errtext);

// 1 when the text holds a wildcard character ('*', '?' or '[').
int iswild(const char *text);
