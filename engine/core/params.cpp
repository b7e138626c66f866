// The device table, the global parameters and the raw-device table.
#include "params.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <regex.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fileinfo.h"
#include "messages.h"
#include "options.h"
#include "run.h"
#include "syscalls.h"
#include "walk.h"

ar_device newdev;

#define GP(name, field, type, dstr, dval) \
    {name, &info.field, type, dstr, dval, 0, true}
qeltab_parm global_parms[] = {
    GP("QELTABONLY", qeltab_only, PT_YESNO, nullptr, 0),
    GP("DEVNAMECHECK", devname_check, PT_YESNO, nullptr, 1),
    GP("MATCHLEVEL", match_level, PT_NUM, nullptr, 2),
    GP("MAXFILENAMELEN", max_filename_len, PT_NUM, nullptr, 255),
    GP("MAXWRITES", max_write_count, PT_NUM, nullptr, 1000),
    GP("USEOLDMESSAGES", use_old_messages, PT_YESNO, nullptr, 0),
    GP("OVERWRITEPROTECT", overwrite_protect, PT_YESNO, nullptr, 1),
    GP("READCHECKLEVEL", readcheck_level, PT_NUM, nullptr, 1),
    GP("RECYCLEDAYS", recycle_days, PT_NUM, nullptr, 7),
    GP("QELZEXTERN", qel_extz, PT_TEXT, nullptr, 0),
    GP("IGNOREBTIME", ignore_btime, PT_YESNO, nullptr, 0),
    GP("DIRDATESELECT", dir_date_select, PT_YESNO, nullptr, 0),
    GP("MOUNTCMD", qel_mountcmd, PT_TEXT, nullptr, 0),
    GP("UNMOUNTCMD", qel_unmountcmd, PT_TEXT, nullptr, 0),
    GP("QELMAXWARNINGS", max_warnings, PT_NUM, nullptr, 1000),
    GP("QELMAXERRORS", max_errors, PT_NUM, nullptr, 500),
    GP("QELEXECLOG", qel_execlog, PT_TEXT, nullptr, 0),
    GP("QELXPAT", qel_xpat, PT_TEXT, "./qelxpat", 0),
    GP("QELRAW", qel_qelraw, PT_TEXT, "/etc/qelraw", 0),
    GP("QELSMARTREST", qel_SmartRestoreFile, PT_TEXT, "/etc/qelsmartrest", 0),
    GP("QELREMOVELOG", qel_removelog, PT_TEXT, "/var/log/qelremovelog", 0),
    GP("QELTMPDIR", qel_tmpdir, PT_TEXT, "/usr/tmp", 0),
    GP("QELAUTOMOUNT", qel_automount, PT_YESNO, nullptr, 1),
};
const int global_parm_count = sizeof global_parms / sizeof global_parms[0];
#undef GP

#define DF(name, bit) {name, &newdev.dv_flags, PT_FLAG, nullptr, bit, 0, false}
#define DT(name, field, dstr) {name, &newdev.field, PT_TEXT, dstr, 0, 0, false}
#define DN(name, field, dval) {name, &newdev.field, PT_NUM, nullptr, dval, 0, false}
qeltab_parm device_parms[] = {
    DT("devname", dv_devname, ""),
    DF("file", DV_FILE), DF("tape", DV_TAPE), DF("rawtape", DV_RAWTAPE),
    DF("reblocks", DV_REBLOCKS), DF("ignoreclose", DV_IGNORECLOSE),
    DF("noautoscan", DV_NOAUTOSCAN), DF("rawfloppy", DV_RAWFLOPPY), DF("shmcopy", DV_SHMCOPY),
    DF("format", DV_FORMAT), DF("eject", DV_EJECT), DF("qfwrite", DV_QFWRITE),
    DF("reopen", DV_REOPEN), DF("noreopen", DV_NOREOPEN), DF("norewind", DV_NOREWIND),
    DF("advance", DV_ADVANCE), DF("openrw", DV_OPENRW), DF("largefile", DV_LARGEFILE),
    DF("scsi", DV_SCSI),
    DT("resetcmd", dv_resetcmd, nullptr), DT("fmtcmd", dv_fmtcmd, nullptr),
    DT("rfmcmd", dv_rfmcmd, nullptr), DT("wfmcmd", dv_wfmcmd, nullptr),
    DT("retencmd", dv_retencmd, nullptr), DT("rewindcmd", dv_rewindcmd, nullptr),
    DT("positioncmd", dv_positioncmd, nullptr), DT("locatecmd", dv_locatecmd, nullptr),
    DT("ejectcmd", dv_ejectcmd, nullptr),
    DN("openretries", dv_openretries, 1), DN("iotimeout", dv_iotimeout, 0),
    DN("iowait", dv_iowait, 0), DN("opentimeout", dv_opentimeout, 3600),
    DN("maxrewindtime", dv_maxrewindtime, 0), DN("minrewindtime", dv_minrewindtime, 25),
    {"size", &newdev.dv_msize_blks, PT_SIZE, nullptr, 0, 2048, false},
    DN("bufsize", dv_bsize, 20480), DN("asbufsize", dv_asbufsize, 262144),
    DN("maxbufsize", dv_maxbsize, 0), DN("minbufsize", dv_minbsize, 0),
    DN("blocksize", dv_blocksize, 0), DN("endnulls", dv_endnulls, 0),
    DN("shmseg", dv_shmseg, 0), DN("shmmax", dv_shmmax, 0), DN("shmall", dv_shmall, 0),
    DN("seek", dv_seek, 0),
    DN("prerr", dv_prerr, 0), DN("pwerr", dv_pwerr, 0), DN("zrerr", dv_zrerr, 0),
    DN("zwerr", dv_zwerr, 0), DN("frerr", dv_frerr, 0), DN("fwerr", dv_fwerr, 0),
    DN("wperr", dv_wperr, 0), DN("ederr", dv_ederr, 0),
    {"rmtsh", &info.qel_rmtsh, PT_TEXT, "/usr/bin/rsh", 0, 0, false},
    {"rmtsvr", &info.qel_rmtsvr, PT_TEXT, "/etc/rmt", 0, 0, false},
    DN("minqfaseek", dv_minqfaseek, 0),
};
const int device_parm_count = sizeof device_parms / sizeof device_parms[0];
#undef DF
#undef DT
#undef DN

// The names operators write in a table; the numbers are the host's own.
const errno_name translations[] = {
    {"EPERM", EPERM}, {"ENOENT", ENOENT}, {"ESRCH", ESRCH}, {"EINTR", EINTR},
    {"EIO", EIO}, {"ENXIO", ENXIO}, {"E2BIG", E2BIG}, {"ENOEXEC", ENOEXEC},
    {"EBADF", EBADF}, {"ECHILD", ECHILD}, {"EAGAIN", EAGAIN}, {"ENOMEM", ENOMEM},
    {"EACCES", EACCES}, {"EFAULT", EFAULT}, {"ENOTBLK", ENOTBLK}, {"EBUSY", EBUSY},
    {"EEXIST", EEXIST}, {"EXDEV", EXDEV}, {"ENODEV", ENODEV}, {"ENOTDIR", ENOTDIR},
    {"EISDIR", EISDIR}, {"EINVAL", EINVAL}, {"ENFILE", ENFILE}, {"EMFILE", EMFILE},
    {"ENOTTY", ENOTTY}, {"ETXTBSY", ETXTBSY}, {"EFBIG", EFBIG}, {"ENOSPC", ENOSPC},
    {"ESPIPE", ESPIPE}, {"EROFS", EROFS}, {"EMLINK", EMLINK}, {"EPIPE", EPIPE},
    {"EDOM", EDOM}, {"ERANGE", ERANGE}, {"EWOULDBLOCK", EWOULDBLOCK},
    {"EINPROGRESS", EINPROGRESS}, {"EALREADY", EALREADY}, {"ENOTSOCK", ENOTSOCK},
    {"EDESTADDRREQ", EDESTADDRREQ}, {"EMSGSIZE", EMSGSIZE}, {"EPROTOTYPE", EPROTOTYPE},
    {"ENOPROTOOPT", ENOPROTOOPT}, {"EPROTONOSUPPORT", EPROTONOSUPPORT},
    {"ESOCKTNOSUPPORT", ESOCKTNOSUPPORT}, {"EOPNOTSUPP", EOPNOTSUPP},
    {"EPFNOSUPPORT", EPFNOSUPPORT}, {"EAFNOSUPPORT", EAFNOSUPPORT},
    {"EADDRINUSE", EADDRINUSE}, {"EADDRNOTAVAIL", EADDRNOTAVAIL}, {"ENETDOWN", ENETDOWN},
    {"ENETUNREACH", ENETUNREACH}, {"ENETRESET", ENETRESET}, {"ECONNABORTED", ECONNABORTED},
    {"ECONNRESET", ECONNRESET}, {"ENOBUFS", ENOBUFS}, {"EISCONN", EISCONN},
    {"ENOTCONN", ENOTCONN}, {"ESHUTDOWN", ESHUTDOWN}, {"ETIMEDOUT", ETIMEDOUT},
    {"ECONNREFUSED", ECONNREFUSED}, {"ELOOP", ELOOP}, {"ENAMETOOLONG", ENAMETOOLONG},
    {"ENOTEMPTY", ENOTEMPTY}, {"ENOMSG", ENOMSG}, {"EIDRM", EIDRM},
};
const int translation_count = sizeof translations / sizeof translations[0];

const char deftab[] =
    "/dev/st0 \\\n"
    "   size=0 bufsize=32k \\\n"
    "   reopen rawtape tape \n"
    "/dev/nst0 \\\n"
    "   size=0 bufsize=32k \\\n"
    "   reopen rawtape tape norewind noautoscan \n"
    "- \\\n"
    "   size=0 bufsize=32k \\\n"
    "\n";

char *qeltabname;
int qeltablinno;

// Reader state: a table file or a table text.
static FILE *table_fp;
static const char *table_text;

static const int line_size = 1024;
static const int word_size = 256;

void reset_params()
{
    if (table_fp)
        fclose(table_fp);
    table_fp = nullptr;
    table_text = nullptr;
    qeltablinno = 0;
}

// ---- reading logical lines

// Reads one logical line: a newline after a backslash goes on with the line
// (the backslash becomes that newline), and what does not fit is dropped.
// next() gives the next character, or EOF at the end.
template <class Next> static char *get_logical_line(char *buf, int size, Next next)
{
    int n = 0, c;
    bool any = false;
    while ((c = next()) != EOF) {
        any = true;
        if (c == '\n') {
            qeltablinno++;
            if (n > 0 && buf[n - 1] == '\\') {
                buf[n - 1] = '\n';
                continue;
            }
            break;
        }
        if (n < size - 1)
            buf[n++] = (char)c;
    }
    if (!any)
        return nullptr;
    buf[n] = '\0';
    return buf;
}

char *fgetlr(char *buf, int size, FILE *fp)
{
    return get_logical_line(buf, size, [fp] { return getc(fp); });
}

char *sgets(char *buf, int size, const char **text)
{
    const char *p = *text;
    if (p == nullptr || *p == '\0')
        return nullptr;
    int n = 0;
    while (*p && *p != '\n') {
        if (n < size - 1)
            buf[n++] = *p;
        p++;
    }
    if (*p == '\n')
        p++;
    buf[n] = '\0';
    *text = p;
    return buf;
}

char *sgetlr(char *buf, int size, const char **text)
{
    const char *p = *text;
    if (p == nullptr)
        return nullptr;
    char *line = get_logical_line(buf, size, [&p]() -> int {
        return *p ? (unsigned char)*p++ : EOF;
    });
    if (line)
        *text = p;
    return line;
}

// ---- words of an entry

// Splits an entry into words at blanks; double quotes group and are dropped.
// With skip_names the leading "name | name ..." part is left out.
static int split_words(const char *text, char words[][word_size], int max, bool skip_names)
{
    int count = 0;
    const char *p = text;
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    if (skip_names) {
        for (;;) {
            while (blank(*p)) p++;
            while (*p && !blank(*p) && *p != '|') p++;
            while (blank(*p)) p++;
            if (*p != '|')
                break;
            p++;
        }
    }
    while (*p && count < max) {
        while (blank(*p)) p++;
        if (*p == '\0')
            break;
        int n = 0;
        bool quoted = false;
        for (; *p && (quoted || !blank(*p)); p++) {
            if (*p == '"') {
                quoted = !quoted;
                continue;
            }
            if (n < word_size - 1)
                words[count][n++] = *p;
        }
        words[count][n] = '\0';
        count++;
    }
    return count;
}

static const char *item_value(char words[][word_size], int count, const char *name)
{
    size_t n = strlen(name);
    for (int i = 0; i < count; i++)
        if (strncmp(words[i], name, n) == 0 && words[i][n] == '=')
            return words[i] + n + 1;
    return nullptr;
}

static bool has_word(char words[][word_size], int count, const char *name)
{
    for (int i = 0; i < count; i++)
        if (strcmp(words[i], name) == 0)
            return true;
    return false;
}

int symbolic(const char *name)
{
    for (int i = 0; i < translation_count; i++)
        if (strcmp(translations[i].name, name) == 0)
            return translations[i].value;
    return 0;
}

long dv_atol(const char *value, int32_t scale)
{
    if (isdigit((unsigned char)value[0]))
        return (long)getsize(value, scale ? scale : 1);
    // A list of errno names: the device's answer for that error class.
    long bits = 0;
    char name[word_size];
    const char *p = value;
    while (*p) {
        int n = 0;
        while (*p && *p != '|') {
            if (n < word_size - 1 && *p != ' ')
                name[n++] = *p;
            p++;
        }
        name[n] = '\0';
        bits |= symbolic(name);
        if (*p == '|')
            p++;
    }
    return bits;
}

// The text each text field was last given here: only that is ever
// released, whoever else has assigned the field since.
static std::map<void *, char *> &owned_texts()
{
    static std::map<void *, char *> owned;
    return owned;
}

static void set_text(qeltab_parm *row, const char *value)
{
    char **field = (char **)row->p_var;
    const char *text = value ? value : row->default_str;
    char *&mine = owned_texts()[row->p_var];
    bool holds_mine = row->default_val == 1 && *field != nullptr && *field == mine;
    // Every look-up assigns again; an unchanged text keeps its storage, so
    // that nobody holding it is left with released memory.
    if (holds_mine && text && strcmp(*field, text) == 0)
        return;
    if (holds_mine)
        s_free(*field);
    mine = nullptr;
    *field = nullptr;
    row->default_val = 0;
    if (text) {
        *field = mine = s_strdup(text);
        row->default_val = 1;
    }
}

static void set_row(qeltab_parm *row, char words[][word_size], int count, int mode,
                    const char *text)
{
    const char *env = row->read_env ? s_getenv(row->name) : nullptr;
    const char *item = mode == PARM_DEFAULT ? nullptr : item_value(words, count, row->name);
    const char *value = env ? env : item;
    switch (row->type) {
    case PT_REGEX:
        if (mode != PARM_DEFAULT && row->default_str && text) {
            regex_t re;
            if (regcomp(&re, row->default_str, REG_EXTENDED | REG_NOSUB) == 0) {
                if (regexec(&re, text, 0, nullptr, 0) == 0)
                    *(int32_t *)row->p_var |= row->default_val;
                regfree(&re);
            }
        }
        break;
    case PT_FLAG:
        if (mode != PARM_DEFAULT && has_word(words, count, row->name))
            *(int32_t *)row->p_var |= row->default_val;
        break;
    case PT_NUM:
    case PT_UNUM:
    case PT_LNUM:
    case PT_SIZE:
        *(int32_t *)row->p_var =
            (int32_t)(value && *value ? dv_atol(value, row->scale_factor) : row->default_val);
        break;
    case PT_TEXT:
        set_text(row, value);
        break;
    case PT_YESNO: {
        int32_t v = row->default_val;
        if (value && (*value == 'Y' || *value == 'y'))
            v = 1;
        else if (value && (*value == 'N' || *value == 'n'))
            v = 0;
        *(int32_t *)row->p_var = v;
        break;
    }
    }
}

static bool global_line_names(const char *text, const char *name)
{
    while (*text == ' ')
        text++;
    return strncmp(text, name, strlen(name)) == 0;
}

void set_parm(const char *text, qeltab_parm *table, int count, int mode)
{
    static char words[128][word_size];
    int nwords = 0;
    if (mode != PARM_DEFAULT && text)
        nwords = split_words(text, words, 128, mode == PARM_ENTRY);
    for (int i = 0; i < count; i++) {
        if (mode == PARM_GLOBAL) {
            if (!global_line_names(text, table[i].name))
                continue;
            set_row(&table[i], words, nwords, mode, text);
            return;
        }
        set_row(&table[i], words, nwords, mode, text);
    }
}

// ---- locating the table and its entries

static void set_table_name(const char *name)
{
    if (qeltabname == nullptr || strcmp(qeltabname, name) != 0) {
        s_free(qeltabname);
        qeltabname = s_strdup(name);
    }
    info.qel_qeltab = qeltabname;
}

int FindTable()
{
    reset_params();
    const char *path = info.qel_qeltab;
    struct stat st;
    bool regular = path && *path && s_stat(path, &st) == 0 && S_ISREG(st.st_mode);
    if (regular && s_access(path, R_OK) == 0) {
        table_fp = fopen(path, "r");
        if (table_fp) {
            set_table_name(path);
            return 1;
        }
        qel_message(16, path);
    }
    const char *env = s_getenv("QELTAB");
    if (!regular && env) {
        table_text = env;
        set_table_name("QELTAB environment string");
        return 1;
    }
    if (s_access("/dev/null", R_OK) == 0) {
        table_fp = fopen("/dev/null", "r");
        if (table_fp) {
            set_table_name("/dev/null");
            return 1;
        }
        qel_message(16, "/dev/null");
    }
    table_text = deftab;
    set_table_name("internal device table");
    qel_message(65);
    return 1;
}

int NextEntry(char *line, int size)
{
    if (table_fp == nullptr && table_text == nullptr) {
        qel_message(34, "NextEntry");
        return 0;
    }
    for (;;) {
        char *got = table_fp ? fgetlr(line, size, table_fp) : sgetlr(line, size, &table_text);
        if (got == nullptr)
            return 0;
        if (line[0] == '#' && line[1] == '+') {
            set_parm(line + 2, global_parms, global_parm_count, PARM_GLOBAL);
            continue;
        }
        const char *p = line;
        while (*p == ' ' || *p == '\t' || *p == '\n')
            p++;
        if (line[0] == '#' || *p == '\0')
            continue;
        return 1;
    }
}

int FirstEntry(char *line, int size)
{
    return NextEntry(line, size);
}

int NameMatch(const char *name, const char *entry)
{
    const char *e = entry;
    while (*e == ' ' || *e == '\t')
        e++;
    for (;;) {
        const char *n = name;
        while (*n && *e == *n) {
            n++;
            e++;
        }
        if (*n == '\0' && (*e == ' ' || *e == '\t' || *e == '|' || *e == '\n' || *e == '\0'))
            return 1;
        while (*e && *e != '|' && *e != ' ' && *e != '\t' && *e != '\n')
            e++;
        while (*e == ' ' || *e == '\t')
            e++;
        if (*e != '|')
            return 0;
        e++;
        while (*e == ' ' || *e == '\t')
            e++;
    }
}

int NamedEntry(const char *name, char *line, int size)
{
    while (NextEntry(line, size))
        if (NameMatch(name, line))
            return 1;
    return 0;
}

static void set_dev(const char *name, size_t len)
{
    s_free(newdev.dv_dev);
    newdev.dv_dev = (char *)get_memory(len + 1, 1);
    memcpy(newdev.dv_dev, name, len);
    newdev.dv_dev[len] = '\0';
}

int FindEntry(const char *name, char *line, int size)
{
    if (name) {
        if (!NamedEntry(name, line, size))
            return 0;
        // Names longer than the look-up buffer are cut as the buffer holds them.
        set_dev(name, strnlen(name, 127));
        return 1;
    }
    if (!FirstEntry(line, size))
        return 0;
    const char *p = line;
    while (*p == ' ' || *p == '\t')
        p++;
    size_t n = strcspn(p, "| \t\n");
    set_dev(p, n);
    return 1;
}

void InitNewDev()
{
    newdev.dv_flags = 0;
    s_free(newdev.dv_dev);
    newdev.dv_dev = nullptr;
    set_parm(nullptr, global_parms, global_parm_count, PARM_DEFAULT);
    set_parm(nullptr, device_parms, device_parm_count, PARM_DEFAULT);
}

// A device name goes into the format command as one shell word, whatever
// characters it holds.
static void shell_quote_into(char *out, const char *text)
{
    bool plain = *text != '\0';
    for (const char *p = text; *p; p++)
        if (!isalnum((unsigned char)*p) && !strchr("-_./,:@+=%", *p))
            plain = false;
    if (plain) {
        strcpy(out, text);
        return;
    }
    char *o = out;
    *o++ = '\'';
    for (const char *p = text; *p; p++) {
        if (*p == '\'') {
            memcpy(o, "'\\''", 4);
            o += 4;
        } else {
            *o++ = *p;
        }
    }
    *o++ = '\'';
    *o = '\0';
}

static char *format_command(const char *pattern, const char *dev)
{
    if (strlen(pattern) + strlen(dev) >= 101)
        return nullptr;
    char *cmd = (char *)get_memory(strlen(pattern) + 4 * strlen(dev) + 3, 1);
    const char *at = strstr(pattern, "%s");
    if (at == nullptr) {
        strcpy(cmd, pattern);
        return cmd;
    }
    memcpy(cmd, pattern, at - pattern);
    shell_quote_into(cmd + (at - pattern), dev);
    strcat(cmd, at + 2);
    return cmd;
}

void decode(const char *entry, qeltab_parm *table, int count)
{
    set_parm(entry, table, count, PARM_ENTRY);
    if (table != device_parms)
        return;
    const char *pattern = "format -f %s";
    if (newdev.dv_fmtcmd) {
        newdev.dv_flags |= DV_FORMAT;
        pattern = newdev.dv_fmtcmd;
    }
    char *cmd = format_command(pattern, newdev.dv_dev ? newdev.dv_dev : "");
    qeltab_parm *row = nullptr;
    for (int i = 0; i < count; i++)
        if (table[i].p_var == &newdev.dv_fmtcmd)
            row = &table[i];
    char *&mine = owned_texts()[&newdev.dv_fmtcmd];
    if (row && row->default_val == 1 && newdev.dv_fmtcmd == mine)
        s_free(newdev.dv_fmtcmd);
    newdev.dv_fmtcmd = mine = cmd;
    if (row)
        row->default_val = cmd ? 1 : 0;
    if (newdev.dv_minbsize) {
        if (newdev.dv_minbsize < 2048)
            newdev.dv_minbsize = 2048;
        else if (newdev.dv_minbsize > newdev.dv_bsize)
            newdev.dv_minbsize = newdev.dv_bsize;
    }
}

ar_device *get_ardp(const char *name)
{
    static char line[line_size];
    InitNewDev();
    FindTable();
    int found = FindEntry(name, line, sizeof line);
    if (found)
        decode(line, device_parms, device_parm_count);
    if (table_fp)
        fclose(table_fp);
    table_fp = nullptr;
    table_text = nullptr;
    return found ? &newdev : nullptr;
}

// ---- help output

void show_parm_table(qeltab_parm *table, int count)
{
    for (int i = 0; i < count; i++) {
        const qeltab_parm *row = &table[i];
        fprintf(logfp, "%s", row->name);
        switch (row->type) {
        case PT_REGEX:
        case PT_FLAG: {
            int32_t v = *(int32_t *)row->p_var;
            fprintf(logfp, ": %s", (v & row->default_val) == row->default_val ? "ON" : "OFF");
            break;
        }
        case PT_NUM:
        case PT_UNUM:
        case PT_LNUM:
        case PT_SIZE: {
            unsigned long v = *(uint32_t *)row->p_var;
            if (row->scale_factor && row->scale_factor % 1024 == 0)
                fprintf(logfp, "=%luK", 2 * v);
            else
                fprintf(logfp, "=%lu", v);
            break;
        }
        case PT_TEXT: {
            const char *v = *(char **)row->p_var;
            fprintf(logfp, "=\"%s\"", v ? v : "(null)");
            break;
        }
        case PT_YESNO:
            fprintf(logfp, "=%s", *(int32_t *)row->p_var ? "YES" : "NO");
            break;
        }
        fprintf(logfp, "\n");
        fflush(logfp);
    }
}

void show_parms()
{
    fprintf(logfp, "**** environment variables / global qeltab parameters ****\n\n");
    show_parm_table(global_parms, global_parm_count);
    fprintf(logfp, "\n\n**** qeltab parameters for device: %s ****\n\n",
            afile.fname ? afile.fname : "");
    show_parm_table(device_parms, device_parm_count);
    fflush(logfp);
}

void show_errno()
{
    fprintf(logfp, "\n\n**** error code definitions ****\n\n");
    for (int i = 0; i < translation_count; i++)
        fprintf(logfp, "%s=%d\n", translations[i].name, translations[i].value);
    fflush(logfp);
}

void global_parm_check()
{
    static const struct { const char *name; char **value; } cmds[] = {
        {"MOUNTCMD", &info.qel_mountcmd},
        {"UNMOUNTCMD", &info.qel_unmountcmd},
    };
    bool failed = false;
    for (const auto &c : cmds) {
        if (*c.value && s_access(*c.value, X_OK) != 0) {
            qel_message(225, c.name, *c.value);
            failed = true;
        }
    }
    if (failed)
        done();
}

// ---- raw devices

sRawDev *raw_devices;
sSpecifiedRawDev *specified_raw_devices;
static bool raw_table_read;

void ReadQelRawFile()
{
    raw_table_read = true;
    const char *path = info.qel_qelraw ? info.qel_qelraw : "/etc/qelraw";
    FILE *fp = fopen(path, "r");
    if (fp == nullptr) {
        qel_message(228, path);
        return;
    }
    sRawDev **tail = &raw_devices;
    while (*tail)
        tail = &(*tail)->Next;
    char line[512];
    while (fgets(line, sizeof line, fp)) {
        const char *p = line;
        while (*p == ' ' || *p == '\t')
            p++;
        if (*p == '#' || *p == '\n' || *p == '\0')
            continue;
        char name[256], size[64], blk[64], offset[64];
        if (sscanf(p, "%255s %63s %63s %63s", name, size, blk, offset) != 4)
            continue;
        auto *r = (sRawDev *)get_memory(sizeof(sRawDev), 1);
        r->Next = nullptr;
        r->Name = s_strdup(name);
        r->BlkSize = (int32_t)getsize(blk, 1);
        r->Size = getsize_with_blksize(size, 1, r->BlkSize);
        r->Offset = getsize_with_blksize(offset, 1, r->BlkSize);
        *tail = r;
        tail = &r->Next;
    }
    fclose(fp);
}

sRawDev *GetRawDev(const char *path)
{
    if (!raw_table_read)
        ReadQelRawFile();
    for (sRawDev *r = raw_devices; r; r = r->Next)
        if (strcmp(r->Name, path) == 0)
            return r;
    return nullptr;
}

void AddRawDevice(sRawDev *rdp)
{
    sSpecifiedRawDev **tail = &specified_raw_devices;
    for (; *tail; tail = &(*tail)->Next)
        if ((*tail)->pRawDev == rdp)
            return;
    struct bstat rec;
    finfo f;
    finfo_init(&f, rdp->Name, &rec);
    if (!fipstat(&f, 0) || !(S_ISCHR(rec.bst_mode) || S_ISBLK(rec.bst_mode))) {
        qel_message(230, rdp->Name);
        return;
    }
    auto *s = (sSpecifiedRawDev *)get_memory(sizeof(sSpecifiedRawDev), 1);
    s->Next = nullptr;
    s->pRawDev = rdp;
    s->Inode = rec.bst_ino;
    s->Device = rec.bst_dev;
    s->Accessed = false;
    *tail = s;
}

sSpecifiedRawDev *GetSpecifiedRawDevice(finfo *fip, int by_inode)
{
    for (sSpecifiedRawDev *s = specified_raw_devices; s; s = s->Next) {
        if (by_inode) {
            if (fip->bstatp && s->Inode == fip->bstatp->bst_ino &&
                s->Device == fip->bstatp->bst_dev)
                return s;
        } else if (path_match(s->pRawDev->Name, fip->fname, info.match_level)) {
            return s;
        }
    }
    return nullptr;
}

void FreeQelRawTable()
{
    while (specified_raw_devices) {
        sSpecifiedRawDev *next = specified_raw_devices->Next;
        s_free(specified_raw_devices);
        specified_raw_devices = next;
    }
    while (raw_devices) {
        sRawDev *next = raw_devices->Next;
        s_free(raw_devices->Name);
        s_free(raw_devices);
        raw_devices = next;
    }
    raw_table_read = false;
}

int64_t getsize_with_blksize(const char* text, int64_t unit, int64_t blksize)
{
    if (unit == 0) {
        qel_message(34, "getsize - division by zero");
        unit = 1;
    }
    char* end = nullptr;
    int64_t number = strtoll(text, &end, 0);
    int64_t mult = 1;
    bool decimal = end[0] != '\0' && (end[1] == 'T' || end[1] == 't');
    switch (end[0]) {
    case 'k': case 'K': mult = decimal ? 1000 : 1024; break;
    case 'm': case 'M': mult = decimal ? 1000000 : 1048576; break;
    case 'g': case 'G': mult = decimal ? 1000000000 : 1073741824; break;
    case 'b': case 'B': mult = blksize; break;
    default: mult = 1; break;
    }
    if (unit > mult)
        return number / (unit / mult);
    return number * (mult / unit);
}

int64_t getsize(const char* text, int64_t unit) { return getsize_with_blksize(text, unit, BLKSIZE); }

unsigned round_up_2048(int64_t n)
{
    if (n <= 0)
        return 0;
    // Keep a huge request from wrapping; the allocation then reports it.
    if (n > 0x7ffff800)
        return 0x7ffff800;
    return (unsigned)((n + 2047) / 2048 * 2048);
}
