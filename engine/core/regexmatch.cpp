// Basic regular expressions: a compiler into a small byte code and a
// backtracking matcher over it.
//
// Compiled form: byte 0 of the buffer says whether an expression is held
// (0 none, 1 plain, 2 anchored with '^'); the code follows.  Each item is
// an opcode byte, possibly with a repetition mark in its two low bits,
// followed by its operand:
//   CCHR c          one character
//   CDOT            any character
//   CCL set[32]     a character set, one bit per byte value
//   CBACK n         the text matched by group n
//   CBRA n / CKET n start / end of group n
//   CDOL            end of string
//   CCEOF           end of the expression
// STAR marks "zero or more"; RNGE marks a count and is followed by two
// bytes, low and high (255 = no upper bound).
#include "regexmatch.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// The compiled expression that s_re_comp writes and re_exec reads; each s_re_comp call replaces
// what the one before it left here.
unsigned char cmpbuf[REGEXP_BUFSIZE];
const char *match_start;
const char *match_end;
// Set by every compile, and also by an empty pattern, which restores it from the header byte of
// the buffer being reused.
int circf;
int nbra;
int ebra;

namespace {

// The kinds that can repeat (CCHR, CDOT, CCL, CBACK) are multiples of four, so op & ~3 gives the
// kind and op & 3 the mark; CBRA, CKET, CDOL and CCEOF are never marked and are handled in advance
// before that split.
enum : unsigned char {
    CBRA = 2,
    CCHR = 4,
    CDOT = 8,
    CCL = 12,
    CDOL = 20,
    CCEOF = 22,
    CKET = 24,
    CBACK = 36,
};
// A '*' after a counted item leaves its RNGE mark as it is.
constexpr unsigned char STAR = 1;
constexpr unsigned char RNGE = 3;
constexpr int NBRA = 9;
constexpr int SETBYTES = 32;
// As a high byte it means no upper bound, so the counts written in \{ \} must stay below it.
constexpr int UNBOUNDED = 255;

// Bit c & 7 of byte c >> 3: for 'A' (65), bit 1 of byte 8.
inline void place(unsigned char *set, unsigned c) { set[c >> 3] |= (unsigned char)(1u << (c & 7)); }
inline bool isthere(const unsigned char *set, unsigned c) { return set[c >> 3] & (1u << (c & 7)); }

// Writes the header byte and the code into buf and returns RE_OK or an error number; on an error
// the header may be left at 0.
int compile(const unsigned char *sp, unsigned char *buf, size_t size)
{
    // The header byte and the final CCEOF need two bytes at least.
    if (size < 2)
        return RE_TOO_COMPLEX;
    unsigned char *ep = buf + 1;
    unsigned char *const endbuf = buf + size;

    unsigned c = *sp;
    if (c == 0 || c == '\n') {
        // An empty expression reuses the one compiled last.
        if (buf[0] == 0)
            return RE_NO_PREVIOUS;
        circf = buf[0] == 2;
        return RE_OK;
    }
    // Until CCEOF is written, the buffer counts as holding no expression.
    buf[0] = 0;

    // Stack of the open groups' numbers, innermost on top at depth - 1; closed records which
    // groups have seen their \), since only those may be referred back to.
    int bracket[NBRA];
    int depth = 0;
    bool closed[NBRA] = {};
    nbra = ebra = 0;
    circf = 0;
    if (c == '^') {
        circf = 1;
        sp++;
    }
    // The opcode byte that a following '*' or \{ marks; null at the start and after a group
    // bracket or '$', where those characters are ordinary.
    unsigned char *lastep = nullptr; // last repeatable item

    auto room = [&](size_t n) { return (size_t)(endbuf - ep) >= n; };

    for (;;) {
        // This check is what leaves a byte for the CCEOF written when the pattern ends, which is
        // not measured with room.
        if (ep >= endbuf)
            return RE_TOO_COMPLEX;
        c = *sp++;
        if (c == 0 || c == '\n') {
            *ep++ = CCEOF;
            buf[0] = circf ? 2 : 1;
            return RE_OK;
        }
        switch (c) {
        case '.':
            if (!room(1))
                return RE_TOO_COMPLEX;
            lastep = ep;
            *ep++ = CDOT;
            continue;

        case '*':
            if (lastep == nullptr)
                break; // ordinary character
            if ((*lastep & 3) != RNGE)
                *lastep |= STAR;
            continue;

        // '$' is an anchor only as the last character of the pattern; anywhere else it is an
        // ordinary character.
        case '$':
            if (*sp != 0 && *sp != '\n')
                break;
            *ep++ = CDOL;
            lastep = nullptr;
            continue;

        case '[': {
            if (!room(1 + SETBYTES))
                return RE_TOO_COMPLEX;
            lastep = ep;
            *ep++ = CCL;
            unsigned char *set = ep;
            memset(set, 0, SETBYTES);
            bool neg = false;
            // The first character after '[' (or after "[^") is always a member, even ']', because
            // the loop tests for ']' only after placing it: "[]a]" holds ']' and 'a'.
            c = *sp++;
            if (c == '^') {
                neg = true;
                c = *sp++;
            }
            // The character placed last; 0 at the start, so a leading '-' is an ordinary member.
            unsigned lc = 0;
            do {
                if (c == 0 || c == '\n')
                    return RE_BRACKET_IMBALANCE;
                if (c == '-' && lc != 0) {
                    c = *sp++;
                    if (c == ']') {
                        place(set, '-');
                        break;
                    }
                    if (c == 0 || c == '\n')
                        return RE_BRACKET_IMBALANCE;
                    while (lc < c)
                        place(set, lc++);
                }
                lc = c;
                place(set, c);
            } while ((c = *sp++) != ']');
            // Complementing the set would also take in byte 0; the next line removes it.
            if (neg) {
                for (int i = 0; i < SETBYTES; i++)
                    set[i] ^= 0xff;
                set[0] &= 0xfe; // the end of the string never matches
            }
            ep += SETBYTES;
            continue;
        }

        case '\\':
            c = *sp++;
            switch (c) {
            case '(':
                if (nbra >= NBRA)
                    return RE_TOO_MANY_OPEN;
                if (!room(2))
                    return RE_TOO_COMPLEX;
                // Groups are numbered in the order they open, so in "\(a\(b\)\)" the outer group
                // is 0 and the inner one is 1.
                bracket[depth++] = nbra;
                *ep++ = CBRA;
                *ep++ = (unsigned char)nbra++;
                lastep = nullptr;
                continue;

            case ')':
                if (depth == 0)
                    return RE_TOO_MANY_CLOSE;
                if (!room(2))
                    return RE_TOO_COMPLEX;
                *ep++ = CKET;
                *ep++ = (unsigned char)bracket[--depth];
                closed[bracket[depth]] = true;
                ebra++;
                lastep = nullptr;
                continue;

            case '{': {
                if (lastep == nullptr)
                    break; // ordinary character
                if ((*lastep & 3) == RNGE)
                    ep -= 2; // a later count replaces an earlier one
                *lastep = (unsigned char)((*lastep & ~3) | RNGE);
                int numbers = 0;
                for (;;) {
                    c = *sp++;
                    int i = 0;
                    do {
                        // An empty number such as the first one in "\{,5\}" is RE_BAD_NUMBER.
                        if (c < '0' || c > '9')
                            return RE_BAD_NUMBER;
                        // Once the value reaches 1000, further digits are dropped; that is still
                        // enough for the check against UNBOUNDED, and the int cannot overflow.
                        if (i < 1000)
                            i = 10 * i + (int)(c - '0');
                    } while ((c = *sp++) != '\\' && c != ',');
                    if (i >= UNBOUNDED)
                        return RE_RANGE_TOO_LARGE;
                    if (!room(2))
                        return RE_TOO_COMPLEX;
                    *ep++ = (unsigned char)i;
                    if (c != ',')
                        break;
                    // A second comma makes three numbers.
                    if (numbers++)
                        return RE_TOO_MANY_NUMBERS;
                    // A comma followed directly by the backslash of \} leaves the upper bound
                    // open.
                    if (*sp == '\\') {
                        sp++;
                        *ep++ = UNBOUNDED;
                        break;
                    }
                }
                if (*sp++ != '}')
                    return RE_BRACE_EXPECTED;
                if (numbers == 0) {
                    unsigned char same = ep[-1];
                    *ep++ = same;
                } else if (ep[-1] < ep[-2])
                    return RE_FIRST_EXCEEDS_SECOND;
                continue;
            }

            // A backslash at the very end of the pattern.
            case '\n':
            case 0:
                return RE_BAD_DELIMITER;

            case 'n':
                c = '\n';
                break;

            default:
                // \1 to \9 refer to groups 0 to 8, and each must already be closed: "\(ab\)\1"
                // compiles to CBACK 0.
                if (c >= '1' && c <= '9') {
                    int n = (int)(c - '1');
                    if (n >= nbra || !closed[n])
                        return RE_DIGIT_OUT_OF_RANGE;
                    if (!room(2))
                        return RE_TOO_COMPLEX;
                    lastep = ep;
                    *ep++ = CBACK;
                    *ep++ = (unsigned char)n;
                    continue;
                }
                break; // the backslash makes any other character ordinary
            }
            break;

        default:
            break;
        }
        // An ordinary character.
        if (!room(2))
            return RE_TOO_COMPLEX;
        lastep = ep;
        *ep++ = CCHR;
        *ep++ = (unsigned char)c;
    }
}

// Matching state of one search.
struct matcher {
    // Where each group's text starts and ends in the subject, recorded as the match passes CBRA
    // and CKET; they stay null until then because the matcher is value-initialized.
    const unsigned char *bras[NBRA];
    const unsigned char *kets[NBRA];
    const unsigned char *end; // where the last successful match ended

    // Length of one occurrence of the item at `item` (of kind `kind`) at
    // `lp`, or -1.
    int one(const unsigned char *lp, unsigned kind, const unsigned char *item) const
    {
        switch (kind) {
        case CCHR:
            return *lp == item[0] ? 1 : -1;
        case CDOT:
            return *lp ? 1 : -1;
        case CCL:
            return *lp && isthere(item, *lp) ? 1 : -1;
        case CBACK: {
            int n = item[0];
            // Fails when the group has not been both entered and left, or when its recorded end
            // lies before its start. Otherwise strncmp compares the group's length in bytes, so a
            // subject that ends sooner fails; an empty group matches with length 0.
            if (!bras[n] || !kets[n] || kets[n] < bras[n])
                return -1;
            size_t ct = (size_t)(kets[n] - bras[n]);
            return strncmp((const char *)bras[n], (const char *)lp, ct) == 0 ? (int)ct : -1;
        }
        }
        return -1;
    }

    // Bytes after the opcode; the two count bytes of a RNGE item are skipped separately in
    // advance.
    static int operand_size(unsigned kind)
    {
        switch (kind) {
        case CCHR:
        case CBACK:
            return 1;
        case CCL:
            return SETBYTES;
        default:
            return 0;
        }
    }

    // Matches the code at ep against the text at lp and returns true with end set at CCEOF.
    // Recursion happens only at repeated items, and that is where backtracking occurs.
    bool advance(const unsigned char *lp, const unsigned char *ep)
    {
        for (;;) {
            unsigned op = *ep++;
            switch (op) {
            case CBRA:
                bras[*ep++] = lp;
                continue;
            case CKET:
                kets[*ep++] = lp;
                continue;
            case CDOL:
                if (*lp == 0)
                    continue;
                return false;
            case CCEOF:
                end = lp;
                return true;
            }
            unsigned kind = op & ~3u;
            unsigned mark = op & 3u;
            const unsigned char *item = ep;
            ep += operand_size(kind);
            // An unmarked item must occur once, with no alternative to try.
            if (mark == 0) {
                int n = one(lp, kind, item);
                if (n < 0)
                    return false;
                lp += n;
                continue;
            }
            int low = 0, high = INT_MAX;
            if (mark == RNGE) {
                low = ep[0];
                high = ep[1] == UNBOUNDED ? INT_MAX : ep[1];
                ep += 2;
            }
            // The required occurrences are taken in order, and any failure among them fails the
            // whole path.
            for (int i = 0; i < low; i++) {
                int n = one(lp, kind, item);
                if (n < 0)
                    return false;
                lp += n;
            }
            // Every further occurrence has the same width, so the places
            // to resume from are lp + k * width; try the longest first.
            int width = 0;
            int count = 0;
            if (high > low) {
                int n = one(lp, kind, item);
                if (n > 0) {
                    width = n;
                    count = 1;
                    // Counts optional occurrences up to high - low. For "a\{1,3\}" on "aaaa", one
                    // 'a' is required and count reaches 2, so the rest of the code is tried after
                    // 3, 2 and then 1 'a'. A zero-width back reference leaves count at 0.
                    while (count < high - low && one(lp + (size_t)count * width, kind, item) == width)
                        count++;
                }
            }
            for (int k = count; k >= 0; k--)
                if (advance(lp + (size_t)k * width, ep))
                    return true;
            return false;
        }
    }
};

// Only buf[0] == 2 restricts the search to the start. Otherwise every position is tried, including
// the terminating NUL, so "$" on "ab" fails at 0 and 1 and matches at 2.
bool scan(const unsigned char *s, const unsigned char *buf)
{
    if (buf[0] == 0)
        return false;
    const unsigned char *code = buf + 1;
    matcher m{};
    const unsigned char *p = s;
    if (buf[0] == 2) {
        if (!m.advance(p, code))
            return false;
    } else {
        for (;;) {
            if (m.advance(p, code))
                break;
            if (*p++ == 0)
                return false;
        }
    }
    // Both are written only on success; a failed search leaves the previous values.
    match_start = (const char *)p;
    match_end = (const char *)m.end;
    return true;
}

} // namespace

const char *regexp_errtext(int err)
{
    static const char *const texts[] = {
        nullptr,
        "Range endpoint too large",
        "Bad number",
        "\"\\digit\" out of range",
        "Illegal or missing delimiter",
        "No previous regular expression",
        "More \\)'s than \\('s in regular expression",
        "More \\('s than \\)'s in regular expression",
        "More than 2 numbers in \\{ \\}",
        "\\} expected after \\",
        "First number exceeds second in \\{ \\}",
        "[] imbalance",
        "Regular expression too complex",
    };
    // Errors 1 to 12 index the table, and index 0 holds no text.
    if (err > 0 && err <= RE_TOO_COMPLEX)
        return texts[err];
    // The text for an unknown number lives in this one static buffer, and the next such call
    // rewrites it.
    static char unknown[64];
    snprintf(unknown, sizeof unknown, "Unknown Regexp_compile error %d", err);
    return unknown;
}

int Regexp_compile(const char *pattern, unsigned char *buf, size_t size, const char **errtext)
{
    // A null pattern counts as empty, so it reuses the expression already in buf or fails with
    // RE_NO_PREVIOUS.
    int err = compile((const unsigned char *)(pattern ? pattern : ""), buf, size);
    if (err != RE_OK && err != RE_NO_PREVIOUS)
        buf[0] = 0; // a half-built expression must never be reused
    if (errtext)
        *errtext = err ? regexp_errtext(err) : nullptr;
    return err;
}

int regexp_scan(const char *string, const unsigned char *buf)
{
    // A null string is searched as the empty string.
    return scan((const unsigned char *)(string ? string : ""), buf) ? 1 : 0;
}

const char *s_re_comp(const char *pattern)
{
    const char *text = nullptr;
    Regexp_compile(pattern, cmpbuf, sizeof cmpbuf, &text);
    return text;
}

int re_exec(const char *string)
{
    return regexp_scan(string, cmpbuf);
}

// The offset is counted from the start of string. An empty pattern searches with whatever cmpbuf
// last held.
int regexp_match(const char *string, const char *pattern, const char **errtext)
{
    const char *text = s_re_comp(pattern);
    if (errtext)
        *errtext = text;
    if (text)
        return -1;
    if (!re_exec(string))
        return -1;
    return (int)(match_start - string);
}

int match_regexp(const char *string, const char *pattern)
{
    if (!string || !pattern)
        return -1;
    // Split into alternatives.  A '|' that begins an alternative is an
    // ordinary character; one written as "\|" splits as well, and its
    // backslash turns into a '|' that ends the alternative before it.
    std::string work(pattern);
    // "ab|cd" gives "ab" and "cd". "a\|b" gives "a|" and "b". In "a||b" the second '|' begins its
    // alternative and is ordinary, which gives "a" and "|b".
    std::vector<std::string> alternatives;
    size_t start = 0;
    for (size_t i = 0; i < work.size(); i++) {
        if (work[i] != '|' || i == start)
            continue;
        if (work[i - 1] == '\\')
            work[i - 1] = '|';
        alternatives.push_back(work.substr(start, i - start));
        start = i + 1;
    }
    // A trailing '|' adds an empty alternative, which reuses the expression compiled for the one
    // before it, so "a|" tries "a" twice.
    alternatives.push_back(work.substr(start));

    for (const std::string &alt : alternatives) {
        const char *err = nullptr;
        int at = regexp_match(string, alt.c_str(), &err);
        // An alternative that fails to compile ends the search with -1, even if a later one would
        // match.
        if (err)
            return -1;
        // The first alternative that matches wins, even when a later one would match earlier in
        // the string.
        if (at >= 0)
            return at;
    }
    return -1;
}
