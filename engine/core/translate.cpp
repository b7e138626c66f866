// Path translation table.
#include "translate.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

#include "argsplit.h"
#include "fileinfo.h"
#include "messages.h"
#include "options.h"
#include "params.h"
#include "run.h"
#include "syscalls.h"
#include "walk.h"

tran_pair *tp_start;

namespace {

constexpr int LOGICAL_LINE = 2148;
constexpr int RESULT_BYTES = 1025;
constexpr int NAME_CHARS = 1023;

char name_buf[NAME_CHARS + 1];
char link_buf[NAME_CHARS + 1];

// The third field starting with 'f' or 'F' (for example "a b force") forces the pair, so
// check_pair passes over its safety checks.
bool forced(char **words, int count)
{
    return count >= 3 && (words[2][0] == 'f' || words[2][0] == 'F');
}

bool has_unprintable(const char *s)
{
    for (; *s; s++)
        if (!isprint((unsigned char)*s))
            return true;
    return false;
}

// The checks run in order and the first failure's text is returned. The empty first field, the
// missing second field and a "//" in the second field are refused even when forced. A duplicate is
// found only at insertion, after every other check has passed.
const char *check_pair(char **words, int count)
{
    const char *from = words[0];
    if (!*from)
        return "1st field is NULL";
    if (count < 2)
        return "missing 2nd field";
    const char *to = words[1];
    if (strstr(to, "//"))
        return "illegal char sequence in 2nd field";
    if (!forced(words, count)) {
        if (strpbrk(from, "*?") || strpbrk(to, "*?"))
            return "cannot use \"*\" or \"?\" chars";
        size_t fl = strlen(from), tl = strlen(to);
        // `from` is known to be non-empty here, so fl - 1 is in range. For example, "usr/" to
        // "opt" is refused: a directory prefix would be glued onto the rest without its slash.
        if (from[fl - 1] == '/' && (tl == 0 || to[tl - 1] != '/'))
            return "dangerous translation";
        // Any "..", even inside a name such as "a..b", is refused.
        if (strstr(to, "/./") || strstr(to, ".."))
            return "dangerous translation";
        if (strcmp(from, ".") == 0)
            return "first field is \".\"";
        if (has_unprintable(to))
            return "second field contans an unprintable character";
    }
    if (!add_tran_pair(from, to))
        return "duplicate first field";
    return nullptr;
}

bool is_prefix(const char *prefix, size_t len, const char *name)
{
    return strncmp(prefix, name, len) == 0;
}

} // namespace

tran_pair *bld_tp(const char *path, const char *tran)
{
    tran_pair *tp = (tran_pair *)get_memory(sizeof(tran_pair), 1);
    tp->path = s_strdup(path);
    tp->translation = s_strdup(tran);
    if (!tp->path || !tp->translation)
        get_memory(strlen(path) + strlen(tran) + 2, 1); // ends the run
    tp->path_len = (int)strlen(path);
    tp->tran_len = (int)strlen(tran);
    tp->msg_flag = 0;
    tp->next = nullptr;
    return tp;
}

// Keys are compared with a leading "./" or "/" stripped, so "./a" and "/a" count as duplicates.
// The scan passes every greater key and stops at the first smaller one. For example, with
// "usr/lib" present, "usr" is linked after it, so the longer prefix is tried first.
int add_tran_pair(const char *path, const char *tran)
{
    const char *key = path_normalize(path, 2);
    tran_pair **at = &tp_start;
    for (; *at; at = &(*at)->next) {
        int cmp = strcmp((*at)->path == nullptr ? "" : path_normalize((*at)->path, 2), key);
        if (cmp == 0)
            return 0;
        if (cmp < 0)
            break;
    }
    tran_pair *tp = bld_tp(path, tran);
    tp->next = *at;
    *at = tp;
    return 1;
}

// A blank line (no words) and a line whose first word is "#" give no error. The split words are
// freed on every path.
const char *tran_parse_line(const char *line)
{
    int count = 0;
    char **words = arg_split(line, &count);
    const char *err = nullptr;
    if (count > 0 && strcmp(words[0], "#") != 0)
        err = check_pair(words, count);
    FreeArgv(words);
    return err;
}

// Reading goes on after a bad line, so every bad line is reported before the run ends.
void read_tran_table(const char *path)
{
    FILE *fp = path ? fopen(path, "r") : nullptr;
    if (!fp) {
        qel_message(218, path ? path : "");
        done();
    }
    char line[LOGICAL_LINE];
    int bad = 0;
    while (fgetlr(line, sizeof line, fp)) {
        size_t n = strlen(line);
        if (n && line[n - 1] == '\n')
            line[--n] = 0;
        if (line[0] == '#' || line[0] == 0)
            continue;
        if (const char *err = tran_parse_line(line)) {
            qel_message(219, line, err);
            bad++;
        }
    }
    fclose(fp);
    if (bad)
        done();
}

int ignore_path(const char *path)
{
    return strcmp(path, ".") == 0 || strcmp(path, "/") == 0 || strcmp(path, "./") == 0;
}

int path_ok(const char *path)
{
    return strstr(path, "//") == nullptr;
}

// The result lives in one static buffer, which the next call overwrites. The first pair in table
// order that matches wins. The raw prefix is tried first. With match_level above 0, a pair "./usr"
// to "/opt" also turns "usr/bin" into "/opt/bin", through the normalized prefix "usr" and the
// remainder "/bin".
const char *path_tran(const char *name, tran_pair **used, int *too_long)
{
    static char result[RESULT_BYTES];
    *used = nullptr;
    *too_long = 0;
    if (!name || ignore_path(name) || !path_ok(name))
        return nullptr;
    const char *normal = path_normalize(name, info.match_level);
    for (tran_pair *tp = tp_start; tp; tp = tp->next) {
        const char *rest = nullptr;
        if (is_prefix(tp->path, tp->path_len, name)) {
            rest = name + tp->path_len;
        } else if (info.match_level > 0) {
            const char *p = path_normalize(tp->path, 1);
            size_t len = strlen(p);
            if (is_prefix(p, len, normal))
                rest = normal + len;
        }
        if (!rest)
            continue;
        // snprintf returns the length it needed, so a value of RESULT_BYTES or more means the
        // result was cut.
        int n = snprintf(result, sizeof result, "%s%s", tp->translation, rest);
        *too_long = n >= (int)sizeof result;
        *used = tp;
        return result;
    }
    return nullptr;
}

// The entry's names are pointed at name_buf and link_buf, so they hold only until the next
// translated entry. The result is 0 when a directory translates to ".", "/" or "./", or when the
// result holds "//" or is too long.
int fip_tran(finfo *fip, int verbose)
{
    if (!flags.Tflag)
        return 1;
    tran_pair *tp = nullptr;
    int too_long = 0;
    const char *result = path_tran(fip->fname, &tp, &too_long);
    if (!result)
        return 1;
    bool is_dir = fip->bstatp && S_ISDIR((mode_t)fip->bstatp->bst_mode);
    if (is_dir && ignore_path(result))
        return 0;
    if (!path_ok(result) || too_long || strlen(result) > NAME_CHARS) {
        qel_message(241, fip->fname, result);
        return 0;
    }
    // msg_flag makes each pair's announcement appear only once per table.
    if (verbose && !tp->msg_flag) {
        qel_message(215, tp->path, tp->translation);
        qel_message(216, tp->path, tp->translation);
        tp->msg_flag = 1;
    }
    snprintf(name_buf, sizeof name_buf, "%s", result);
    fip->tran_name = name_buf;
    fip->fname = name_buf;

    // The link target: a hard link names another entry of the archive and
    // moves with it; a symbolic link's contents only with -QS.
    bool symlink = fip->bstatp && S_ISLNK((mode_t)fip->bstatp->bst_mode);
    if (fip->lname && (!symlink || flags.QSflag)) {
        tran_pair *ltp = nullptr;
        const char *lresult = path_tran(fip->lname, &ltp, &too_long);
        if (lresult) {
            // A bad link translation is only reported: the entry still goes on, with its link name
            // untranslated.
            if (!path_ok(lresult) || too_long || strlen(lresult) > NAME_CHARS)
                qel_message(241, fip->lname, lresult);
            else {
                snprintf(link_buf, sizeof link_buf, "%s", lresult);
                fip->lname = link_buf;
            }
        }
    }
    return 1;
}

int translate(finfo *fip)
{
    return fip_tran(fip, 1);
}

// The pairs are printed in the order they are tried.
void show_tran_table()
{
    fprintf(logfp, "**** pathname translation table ****\n\n");
    for (tran_pair *tp = tp_start; tp; tp = tp->next)
        fprintf(logfp, "\"%s\" ==> \"%s\"\n", tp->path, tp->translation);
    fflush(logfp);
}

// tp_start ends null, so add_tran_pair can build a fresh table.
void free_tran_table()
{
    while (tp_start) {
        tran_pair *next = tp_start->next;
        s_free(tp_start->path);
        s_free(tp_start->translation);
        s_free(tp_start);
        tp_start = next;
    }
}
