// Pattern file, -X patterns and the smart-restore file.
#include "patterns.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "argsplit.h"
#include "messages.h"
#include "options.h"
#include "regexmatch.h"
#include "syscalls.h"
#include "walk.h"
#include "wildcard.h"

// Builds and queries two pattern tables: the include/exclude table, filled by read_xpat and
// exclude_path through ParseLine, SetControl and SetPattern, and the smart-restore table filled by
// ReadSmartRestoreFile. Each pattern is tried once as it is read, so a malformed one is refused
// before any matching. Both tables are arrays of pointers that grow by TABLE_STEP and are emptied
// by free_table. xpat_select and z_select scan ptable in read order and the first matching entry
// decides, while SmartRestoreMatch answers 1 on any match.
pattern **ptable;
int tblindex;
int tblsize;
// Starts at 1, so xpat_select takes every name and z_select none until read_xpat or a successful
// exclude_path clears it; free_patterns sets it back.
int no_patterns = 1;
char pattern_errmsg[256];

sPattern **pTable;
int sr_tblindex;
int sr_tblsize;

namespace {

constexpr int LINE_BYTES = 512;
constexpr int PATTERN_CHARS = 1023;
constexpr int TABLE_STEP = 128;
// The name a shell pattern is matched against when it is only being checked; the match result is
// thrown away and only the error text counts.
const char parse_test_name[] = "PARSE TEST";

const char bad_control[] = "1st field incorrect";
const char missing_pattern[] = "2nd field missing";

// Tries a pattern once so that a malformed one is refused when read, not
// when it is first matched.
const char *try_pattern(bool regexp, bool shell, const char *pat)
{
    if (regexp)
        return s_re_comp(pat);
    if (shell) {
        const char *err = nullptr;
        wild(parse_test_name, pat, 1, &err);
        return err;
    }
    // Literal patterns need no check.
    return nullptr;
}

void add_entry(uint32_t flags, const char *pat)
{
    if (tblindex >= tblsize)
        GrowTable();
    ptable[tblindex++] = AllocPattern(flags, pat);
}

bool ends_in_slash_star(const char *pat)
{
    size_t n = strlen(pat);
    return n >= 2 && pat[n - 2] == '/' && pat[n - 1] == '*';
}

// Adds a checked entry and, for a shell pattern naming a folder, the
// entry for everything below it.
const char *add_pattern(uint32_t flags, const char *pat)
{
    char stored[PATTERN_CHARS + 1];
    const char *err = SetPattern(flags, pat, stored);
    if (err)
        return err;
    add_entry(flags, stored);
    if ((flags & PAT_SHELL) && !ends_in_slash_star(stored)) {
        char below[PATTERN_CHARS + 3];
        snprintf(below, sizeof below, "%s/*", stored);
        char derived[PATTERN_CHARS + 1];
        // Should the derived pattern fail its check, it is left out silently while the first entry
        // stays.
        if (!SetPattern(flags, below, derived))
            add_entry(flags, derived);
    }
    return nullptr;
}

void strip_newline(char *line)
{
    size_t n = strlen(line);
    if (n && line[n - 1] == '\n')
        line[n - 1] = 0;
}

// Hands each line of a pattern file to take(), less its newline; blank
// lines and comments are passed over.
template <class Take> void for_each_line(FILE *fp, Take take)
{
    char line[LINE_BYTES];
    while (s_fgets(line, sizeof line, fp)) {
        if (line[0] == '#' || line[0] == '\n' || line[0] == 0)
            continue;
        strip_newline(line);
        take(line);
    }
}

// Makes room for TABLE_STEP more entries; without memory the run ends.
template <class Entry> void grow_table(Entry **&table, int &size)
{
    // size is only raised once the realloc has succeeded, so index and size never point past the
    // memory actually held.
    int grown_size = size + TABLE_STEP;
    Entry **grown = (Entry **)s_realloc(table, sizeof(Entry *) * grown_size);
    if (!grown)
        get_memory(sizeof(Entry *) * grown_size, 1); // ends the run
    table = grown;
    size = grown_size;
}

template <class Entry> void free_table(Entry **&table, int &index, int &size)
{
    // Only the first index slots hold entries; the counters are zeroed so the next add grows the
    // table again from null.
    for (int i = 0; i < index; i++) {
        s_free(table[i]->patstring);
        s_free(table[i]);
    }
    s_free(table);
    table = nullptr;
    index = size = 0;
}

// Outcome of one pattern test: matched, not matched, or a pattern error.
enum match_result { NO_MATCH, MATCH, MATCH_ERROR };

match_result xpat_match_one(const pattern *p, const char *name)
{
    // Regular expressions and literals are tested against the raw name, and shell patterns against
    // the name normalised at level 2; a shell error is also kept in pattern_errmsg.
    if (p->flags & PAT_REGEXP)
        return match_regexp(name, p->patstring) >= 0 ? MATCH : NO_MATCH;
    if (p->flags & PAT_SHELL) {
        const char *err = nullptr;
        int hit = wild(path_normalize(name, 2), p->patstring, 1, &err);
        if (err) {
            snprintf(pattern_errmsg, sizeof pattern_errmsg, "%s", err);
            qel_message(175, name, err);
            return MATCH_ERROR;
        }
        return hit ? MATCH : NO_MATCH;
    }
    return strcmp(name, p->patstring) == 0 ? MATCH : NO_MATCH;
}

} // namespace

uint32_t SetControl(const char *word)
{
    // The word must be exactly two letters, action then kind: "zr" gives
    // PAT_NOCOMPRESS|PAT_REGEXP, while "x", "xq" or "xsl" give 0.
    if (!word || strlen(word) != 2)
        return 0;
    uint32_t flags;
    switch (word[0]) {
    case 'x': flags = PAT_EXCLUDE; break;
    case 'i': flags = PAT_INCLUDE; break;
    case 'z': flags = PAT_NOCOMPRESS; break;
    default: return 0;
    }
    switch (word[1]) {
    case 'l': return flags | PAT_LITERAL;
    case 'r': return flags | PAT_REGEXP;
    case 's': return flags | PAT_SHELL;
    default: return 0;
    }
}

const char *SetPattern(uint32_t flags, const char *pat, char *out)
{
    char text[PATTERN_CHARS + 1];
    // The copy is cut at 1023 characters; the caller's out must hold up to 1024 bytes.
    snprintf(text, sizeof text, "%s", pat);
    const char *stored = text;
    if (flags & PAT_SHELL)
        stored = path_normalize(text, info.match_level);
    const char *err = try_pattern(flags & PAT_REGEXP, flags & PAT_SHELL, stored);
    if (err)
        return err;
    memmove(out, stored, strlen(stored) + 1);
    return nullptr;
}

pattern *AllocPattern(uint32_t flags, const char *pat)
{
    pattern *p = (pattern *)get_memory(sizeof(pattern), 1);
    p->flags = flags;
    p->patstring = s_strdup(pat);
    if (!p->patstring)
        get_memory(strlen(pat) + 1, 1); // out of memory: ends the run
    p->comp_regexp = nullptr;
    return p;
}

void GrowTable()
{
    grow_table(ptable, tblsize);
}

const char *ParseLine(const char *line)
{
    int count = 0;
    char **words = arg_split(line, &count);
    const char *err = nullptr;
    // An empty line or a lone word starting with '#' is a comment; a lone control word lacks its
    // pattern, and words after the second are ignored.
    if (count == 0 || (count == 1 && words[0][0] == '#')) {
        // a comment
    } else if (count == 1) {
        err = SetControl(words[0]) ? missing_pattern : bad_control;
    } else {
        uint32_t flags = SetControl(words[0]);
        err = flags ? add_pattern(flags, words[1]) : bad_control;
    }
    FreeArgv(words);
    return err;
}

void read_xpat()
{
    FILE *fp = fopen(info.qel_xpat, "r");
    if (!fp) {
        if (flags.QXflag)
            qel_message(140, info.qel_xpat);
        return;
    }
    // Each bad line is reported with message 141 and skipped; reading goes on.
    for_each_line(fp, [](const char *line) {
        if (const char *err = ParseLine(line))
            qel_message(141, line, err);
    });
    fclose(fp);
    // Cleared even when the file held no valid entry.
    no_patterns = 0;
}

void exclude_path(const char *pat)
{
    // On error it is reported as the equivalent pattern-file line "xs <pat>".
    if (const char *err = add_pattern(PAT_EXCLUDE | PAT_SHELL, pat)) {
        char line[PATTERN_CHARS + 8];
        snprintf(line, sizeof line, "xs %s", pat);
        qel_message(141, line, err);
        return;
    }
    no_patterns = 0;
}

int xpat_select(const char *name)
{
    if (no_patterns || !name)
        return 1;
    for (int i = 0; i < tblindex; i++) {
        const pattern *p = ptable[i];
        if (p->flags & PAT_NOCOMPRESS)
            continue;
        switch (xpat_match_one(p, name)) {
        case MATCH_ERROR: return 0;
        case MATCH: return (p->flags & PAT_INCLUDE) ? 1 : 0;
        case NO_MATCH: break;
        }
    }
    return 1;
}

// Only no-compression entries count here; the first that matches answers 1, and a pattern error
// answers 0.
int z_select(const char *name)
{
    if (no_patterns || !name)
        return 0;
    for (int i = 0; i < tblindex; i++) {
        const pattern *p = ptable[i];
        if (!(p->flags & PAT_NOCOMPRESS))
            continue;
        switch (xpat_match_one(p, name)) {
        case MATCH_ERROR: return 0;
        case MATCH: return 1;
        case NO_MATCH: break;
        }
    }
    return 0;
}

void free_patterns()
{
    free_table(ptable, tblindex, tblsize);
    no_patterns = 1;
    pattern_errmsg[0] = 0;
}

// ---- smart restore

namespace {

void sr_add(int type, const char *pat)
{
    if (sr_tblindex >= sr_tblsize)
        grow_table(pTable, sr_tblsize);
    sPattern *p = (sPattern *)get_memory(sizeof(sPattern), 1);
    p->PatternType = type;
    p->patstring = s_strdup(pat);
    if (!p->patstring)
        get_memory(strlen(pat) + 1, 1);
    p->comp_regexp = nullptr;
    pTable[sr_tblindex++] = p;
}

} // namespace

const char *SmartRestoreParseLine(const char *line)
{
    int count = 0;
    char **words = arg_split(line, &count);
    const char *err = nullptr;
    // A smart-restore control word is one letter (l, r or s); it is decided before the word count,
    // so a lone unknown word gives bad_control rather than missing_pattern.
    int type = PT_NONE;
    if (count >= 1 && strlen(words[0]) == 1) {
        switch (words[0][0]) {
        case 'l': type = PT_LITPAT; break;
        case 'r': type = PT_REGEXP; break;
        case 's': type = PT_SHPAT; break;
        }
    }
    if (count == 0 || (count == 1 && words[0][0] == '#')) {
        // a comment
    } else if (type == PT_NONE) {
        err = bad_control;
    } else if (count == 1) {
        err = missing_pattern;
    } else {
        char text[PATTERN_CHARS + 1];
        snprintf(text, sizeof text, "%s", words[1]);
        const char *pat = text;
        // Literal and shell patterns are normalised here because SmartRestoreMatch compares them
        // with the normalised name, while regular expressions are tested against the raw name.
        if (type != PT_REGEXP)
            pat = path_normalize(text, info.match_level);
        err = try_pattern(type == PT_REGEXP, type == PT_SHPAT, pat);
        if (!err)
            sr_add(type, pat);
    }
    FreeArgv(words);
    return err;
}

void ReadSmartRestoreFile()
{
    // Emptied first so that reading again replaces the table; the defaults are used only when no
    // file is set or it cannot be opened, so an openable file without valid lines leaves the table
    // empty.
    FreeSmartRestoreTable();
    FILE *fp = info.qel_SmartRestoreFile ? fopen(info.qel_SmartRestoreFile, "r") : nullptr;
    if (!fp) {
        sr_add(PT_SHPAT, "*.so");
        sr_add(PT_SHPAT, "*.so.*");
        return;
    }
    for_each_line(fp, [](const char *line) {
        if (const char *err = SmartRestoreParseLine(line))
            qel_message(234, err, line);
    });
    fclose(fp);
}

int SmartRestoreMatch(const char *name, int level)
{
    if (!name)
        return 0;
    // A shell pattern error stops the scan with 0, even when a later entry would match.
    const char *normal = path_normalize(name, level);
    for (int i = 0; i < sr_tblindex; i++) {
        const sPattern *p = pTable[i];
        switch (p->PatternType) {
        case PT_LITPAT:
            if (strcmp(normal, p->patstring) == 0)
                return 1;
            break;
        case PT_REGEXP:
            if (match_regexp(name, p->patstring) >= 0)
                return 1;
            break;
        case PT_SHPAT: {
            const char *err = nullptr;
            int hit = wild(normal, p->patstring, 1, &err);
            if (err) {
                qel_message(175, name, err);
                return 0;
            }
            if (hit)
                return 1;
            break;
        }
        }
    }
    return 0;
}

void FreeSmartRestoreTable()
{
    free_table(pTable, sr_tblindex, sr_tblsize);
}
