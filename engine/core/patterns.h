// The include/exclude pattern file (and -X patterns), which decides what a
// create pass takes and what it stores without compression, and the
// smart-restore file, which says which files extraction replaces through
// a temporary copy.
#pragma once
#include <cstdint>

// Bits of pattern::flags.
enum pattern_flags : uint32_t {
    PAT_INCLUDE = 1,
    PAT_EXCLUDE = 2,
    PAT_SHELL = 4,
    PAT_LITERAL = 8,
    PAT_REGEXP = 16,
    PAT_NOCOMPRESS = 32,
};

struct pattern {
    uint32_t flags;
    char *patstring;
    void *comp_regexp; // kept for the record layout; matching compiles anew
};

extern pattern **ptable;    // in the order the patterns were read
extern int tblindex;        // entries in use
extern int tblsize;         // room
extern int no_patterns;     // nothing read or added yet
extern char pattern_errmsg[]; // text of the last pattern error

// Reads the pattern file named by the run settings (message 141 per bad
// line; 140 when it cannot be opened and -QX was given).
void read_xpat();
// Adds one -X pattern: everything matching it is excluded.  The whole
// argument is the pattern, blanks included.
void exclude_path(const char *pat);

// Parses one line of the pattern file and adds its entries.  Returns the
// error text of a bad line, or none.
const char *ParseLine(const char *line);
// The control word ("xs", "ir", ...) as flags; 0 when it is not one.
uint32_t SetControl(const char *word);
// Checks and normalises a pattern for the given flags; returns the error
// text, or none.  `out` receives the pattern to store (1024 bytes).
const char *SetPattern(uint32_t flags, const char *pat, char *out);
pattern *AllocPattern(uint32_t flags, const char *pat);
void GrowTable();

// 1 when the name is to be archived; 0 when excluded or on a pattern
// error (message 175).
int xpat_select(const char *name);
// 1 when the name matches a no-compression entry.
int z_select(const char *name);

// Empties the pattern table (a fresh run).
void free_patterns();

// Smart restore.
enum smart_pattern_type { PT_NONE = 1, PT_LITPAT = 2, PT_REGEXP = 4, PT_SHPAT = 8 };

struct sPattern {
    int PatternType;
    char *patstring;
    void *comp_regexp;
};

extern sPattern **pTable;
extern int sr_tblindex;
extern int sr_tblsize;

// Reads the smart-restore file named by the run settings; when it cannot
// be opened the table holds the shared-library patterns "*.so" and
// "*.so.*".  Bad lines give message 234 and are skipped.
void ReadSmartRestoreFile();
// Parses one smart-restore line; returns the error text, or none.
const char *SmartRestoreParseLine(const char *line);
// 1 when the name, normalised at `level`, matches a smart-restore entry.
int SmartRestoreMatch(const char *name, int level);
void FreeSmartRestoreTable();
