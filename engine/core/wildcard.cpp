// Shell wildcard matching.
#include "wildcard.h"

#include <cstring>

namespace {

const char missing_bracket[] = "missing right bracket";

// One character of a set: a plain character, or a backslash followed by
// up to three octal digits or by any one character.  Returns false at the
// end of the pattern.
bool nextch(const char *&p, unsigned char &c)
{
    if (*p == 0)
        return false;
    if (*p != '\\') {
        c = (unsigned char)*p++;
        return true;
    }
    p++;
    if (*p >= '0' && *p <= '7') {
        unsigned v = 0;
        for (int i = 0; i < 3 && *p >= '0' && *p <= '7'; i++)
            v = v * 8 + (unsigned)(*p++ - '0');
        c = (unsigned char)v;
        return true;
    }
    if (*p == 0)
        return false;
    c = (unsigned char)*p++;
    return true;
}

// Parses the set that begins after its '[' at `p`.  On success `p` is
// left after the closing ']' and, when `c` is given, `hit` says whether
// the character belongs to the set.
bool list_parse(const char *&p, const unsigned char *c, bool &hit)
{
    bool negate = false;
    if (*p == '!') {
        negate = true;
        p++;
    }
    bool found = false;
    while (*p != ']') {
        unsigned char lo;
        if (!nextch(p, lo))
            return false;
        unsigned char hi = lo;
        if (p[0] == '-' && p[1] != ']' && p[1] != 0) {
            p++;
            if (!nextch(p, hi))
                return false;
        }
        if (c && *c >= lo && *c <= hi)
            found = true;
    }
    p++;
    hit = found != negate;
    return true;
}

bool syntax_ok(const char *p)
{
    bool unused;
    while (*p) {
        if (*p++ == '[' && !list_parse(p, nullptr, unused))
            return false;
    }
    return true;
}

// One pattern element against one character; advances `p` past it.
bool do_list(const char *&p, unsigned char c)
{
    if (*p == '?') {
        p++;
        return true;
    }
    if (*p == '[') {
        p++;
        bool hit = false;
        list_parse(p, &c, hit);
        return hit;
    }
    return (unsigned char)*p++ == c;
}

bool match(const char *s, const char *p)
{
    const char *star_p = nullptr;
    const char *star_s = nullptr;
    while (*s) {
        if (*p == '*') {
            while (*p == '*')
                p++;
            star_p = p;
            star_s = s;
            continue;
        }
        const char *q = p;
        if (*q && do_list(q, (unsigned char)*s)) {
            p = q;
            s++;
            continue;
        }
        if (!star_p)
            return false;
        // Let the last '*' swallow one more character and retry.
        p = star_p;
        s = ++star_s;
    }
    while (*p == '*')
        p++;
    return *p == 0;
}

} // namespace

int wild(const char *name, const char *pattern, int basename, const char **errtext)
{
    if (errtext)
        *errtext = nullptr;
    if (!name || !pattern)
        return 0;
    bool negate = false;
    if (*pattern == '!') {
        negate = true;
        pattern++;
    }
    if (!syntax_ok(pattern)) {
        if (errtext)
            *errtext = missing_bracket;
        return 0;
    }
    if (basename && !strchr(pattern, '/')) {
        const char *slash = strrchr(name, '/');
        if (slash)
            name = slash + 1;
    }
    return match(name, pattern) != negate ? 1 : 0;
}

int iswild(const char *text)
{
    return text && strpbrk(text, "*?[") ? 1 : 0;
}
