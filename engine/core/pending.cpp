// Minimal stand-ins for modules not in the tree yet; see pending.h. Each
// section names its module and goes away when that module lands.
#include "pending.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <grp.h>
#include <pwd.h>
#include <csignal>
#include <string>
#include <sys/stat.h>
#include <vector>
#include <fcntl.h>
#include <unistd.h>

#include "driver.h"
#include "options.h"

// ---- services: device and global parameter tables (params)

static void text_param(char *&field, const char *name, const char *def)
{
    const char *env = getenv(name);
    if (env)
        field = strdup(env);
    else if (!field && def)
        field = strdup(def);
}

static void number_param(int32_t &field, const char *name, int32_t def)
{
    const char *env = getenv(name);
    field = env ? (int32_t)strtol(env, nullptr, 0) : def;
}

static void yesno_param(int32_t &field, const char *name, int32_t def)
{
    const char *env = getenv(name);
    field = env ? (env[0] == 'y' || env[0] == 'Y' || env[0] == '1') : def;
}

ar_device *get_ardp(const char *)
{
    // No device table yet: apply the global parameters from the environment.
    yesno_param(info.qeltab_only, "QELTABONLY", 0);
    yesno_param(info.devname_check, "DEVNAMECHECK", 1);
    number_param(info.match_level, "MATCHLEVEL", 2);
    number_param(info.max_filename_len, "MAXFILENAMELEN", 255);
    number_param(info.max_write_count, "MAXWRITES", 1000);
    yesno_param(info.use_old_messages, "USEOLDMESSAGES", 0);
    yesno_param(info.overwrite_protect, "OVERWRITEPROTECT", 1);
    number_param(info.readcheck_level, "READCHECKLEVEL", 1);
    number_param(info.recycle_days, "RECYCLEDAYS", 7);
    text_param(info.qel_extz, "QELZEXTERN", nullptr);
    yesno_param(info.ignore_btime, "IGNOREBTIME", 0);
    yesno_param(info.dir_date_select, "DIRDATESELECT", 0);
    text_param(info.qel_mountcmd, "MOUNTCMD", nullptr);
    text_param(info.qel_unmountcmd, "UNMOUNTCMD", nullptr);
    number_param(info.max_warnings, "QELMAXWARNINGS", 1000);
    number_param(info.max_errors, "QELMAXERRORS", 500);
    text_param(info.qel_execlog, "QELEXECLOG", nullptr);
    text_param(info.qel_xpat, "QELXPAT", "./qelxpat");
    text_param(info.qel_qelraw, "QELRAW", "/etc/qelraw");
    text_param(info.qel_SmartRestoreFile, "QELSMARTREST", "/etc/qelsmartrest");
    text_param(info.qel_removelog, "QELREMOVELOG", "/var/log/qelremovelog");
    text_param(info.qel_tmpdir, "QELTMPDIR", "/usr/tmp");
    yesno_param(info.qel_automount, "QELAUTOMOUNT", 1);
    if (!info.qel_rmtsh)
        info.qel_rmtsh = strdup("/usr/bin/rsh");
    if (!info.qel_rmtsvr)
        info.qel_rmtsvr = strdup("/etc/rmt");
    return nullptr;
}

void global_parm_check() {}
void FreeQelRawTable() {}
raw_device *GetRawDev(const char *) { return nullptr; }
void AddRawDevice(raw_device *) {}
void show_parms() {}
void show_errno() {}

char *fgetlr(char *buf, int size, FILE *fp)
{
    if (!fgets(buf, size, fp))
        return nullptr;
    size_t len = strlen(buf);
    // A backslash before the line feed joins the next line.
    while (len >= 2 && buf[len - 1] == '\n' && buf[len - 2] == '\\' && (int)len < size - 1) {
        len -= 2;
        if (!fgets(buf + len, size - (int)len, fp)) {
            buf[len] = '\0';
            break;
        }
        len = strlen(buf);
    }
    return buf;
}

// ---- services: operator terminal, signals, time-outs (operator, signals)

void catch_termsigs() {}
void child_exit_dispatcher(int) {}

void tty_printf(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
}

void tty_flush() { fflush(stderr); }

int tty_read(char *buf, int size)
{
    if (size > 0)
        buf[0] = '\0';
    return -1;
}

// ---- services: system-call layer (syscalls)

sig_handler s_signal(int sig, sig_handler handler)
{
    struct sigaction sa = {}, old = {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    if (sigaction(sig, &sa, &old) != 0)
        return reinterpret_cast<sig_handler>(-1);
    return old.sa_handler;
}

void s_exit(int status) { exit(status); }

static const char *blocks_str(unsigned long blocks, int with_unit, unsigned long divisor,
                              const char *unit)
{
    static char buf[64];
    snprintf(buf, sizeof buf, "%lu.%02ld%s", blocks / divisor,
             (long)((blocks % divisor) * 100 / divisor), with_unit ? unit : "");
    return buf;
}

const char *MB_str(unsigned long blocks, int with_unit)
{
    return blocks_str(blocks, with_unit, 500, " Megabytes");
}

const char *GB_str(unsigned long blocks, int with_unit)
{
    return blocks_str(blocks, with_unit, 500000, " Gigabytes");
}

void finfo_init(finfo *fip, char *name, bstat *bsp)
{
    memset(fip, 0, sizeof *fip);
    fip->bstatp = bsp;
    fip->fname = name;
    fip->fildes = -1;
    fip->fi_flags = flags.Zflag ? FI_COMPRESS : 0;
}

// ---- services: dates and name caches (dates, namecache)

void ur_init() {}
void gp_init() {}

const char *ur_gname(uint32_t uid)
{
    struct passwd *pw = getpwuid(uid);
    return pw ? pw->pw_name : nullptr;
}

int ur_guid(const char *name)
{
    struct passwd *pw = getpwnam(name);
    return pw ? (int)pw->pw_uid : -1;
}

const char *gp_gname(uint32_t gid)
{
    struct group *gr = getgrgid(gid);
    return gr ? gr->gr_name : nullptr;
}

time_t date(const char *text, int *ok)
{
    static const char *const forms[] = {"%d-%b-%Y,%H:%M:%S", "%d-%b-%Y,%H:%M", "%d-%b-%Y"};
    for (const char *form : forms) {
        struct tm tm = {};
        const char *end = strptime(text, form, &tm);
        if (end && *end == '\0') {
            tm.tm_isdst = -1;
            *ok = 1;
            return mktime(&tm);
        }
    }
    *ok = 0;
    return 0;
}

void filemode(char *out, int mode)
{
    const char *type = S_ISDIR(mode) ? "d" : S_ISLNK(mode) ? "l" : S_ISCHR(mode) ? "c"
                     : S_ISBLK(mode) ? "b" : S_ISFIFO(mode) ? "p" : S_ISSOCK(mode) ? "s" : "-";
    snprintf(out, 11, "%s%c%c%c%c%c%c%c%c%c", type, mode & 0400 ? 'r' : '-',
             mode & 0200 ? 'w' : '-', mode & 0100 ? 'x' : '-', mode & 040 ? 'r' : '-',
             mode & 020 ? 'w' : '-', mode & 010 ? 'x' : '-', mode & 04 ? 'r' : '-',
             mode & 02 ? 'w' : '-', mode & 01 ? 'x' : '-');
}

// ---- select: tree and walk (walk, select)

int nextname(char *buf, int size)
{
    if (!fgets(buf, size, stdin))
        return 0;
    buf[strcspn(buf, "\n")] = '\0';
    return 1;
}

char *path_normalize(char *path, int level)
{
    if (!path)
        return path;
    if (level >= 1 && strncmp(path, "./", 2) == 0)
        return path + 2;
    if (level >= 2 && path[0] == '/')
        return path + 1;
    return path;
}

void tree_add(const char *) {}
const char *namelink(const char *text) { return text; }

// ---- select: patterns and path translation (patterns, translate)

void read_tran_table(const char *) {}
int add_tran_pair(const char *, const char *) { return 1; }
void show_tran_table() {}
void read_xpat() {}
void exclude_path(const char *) {}

// ---- blocks: block format (block)

const char *archive_id(blk *)
{
    static char id[13];
    snprintf(id, sizeof id, "%08lx%04x", (unsigned long)info.qel_time & 0xffffffffUL,
             (unsigned)info.qel_pid & 0xffff);
    return id;
}

// ---- blocks: block I/O (blockio)

int volume = -1;
static int32_t stand_in_tell() { return 0; }
static int stand_in_vol() { return 0; }
int32_t (*ar_tell)() = stand_in_tell;
int (*ar_vol)() = stand_in_vol;
int last_vol() { return 0; }
long position;
void QFA_update(int) {}

static std::vector<std::string> device_cycle;
static size_t current_device;

char *firstdev()
{
    current_device = 0;
    return device_cycle.empty() ? nullptr : device_cycle[0].data();
}

void savedev(const char *name)
{
    device_cycle.emplace_back(name);
    info.devices++;
}

int64_t getsize(const char *text, int64_t unit)
{
    char *end = nullptr;
    int64_t n = strtoll(text, &end, 0);
    int64_t mult = 1;
    switch (end && *end ? (*end | 0x20) : 0) {
    case 'k': mult = 1024; break;
    case 'm': mult = 1048576; break;
    case 'g': mult = 1073741824; break;
    case 'b': mult = 2048; break;
    default: break;
    }
    if (mult != 1 && mult != 2048 && end[1] && (end[1] | 0x20) == 't')
        mult = mult == 1024 ? 1000 : mult == 1048576 ? 1000000 : 1000000000;
    if (unit <= 0)
        unit = 1;
    return unit > mult ? n / (unit / mult) : n * (mult / unit);
}

void reload(const char *) {}
void ar_open() {}
void ar_close() {}

// ---- archive passes (later)

void inspect() {}
void table() {}
void extract() {}
void diff() {}
void scan(scan_handler) {}
int forcebuffer() { return 0; }
void xregfile(blk *, finfo *) {}

int pcreat(const char *path, int mode)
{
    return open(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
}

// Written whole, holes and all, until extraction writes sparse files.
int write_sparse(finfo *fip, const char *buf, int n, int)
{
    return (int)write(fip->fildes, buf, n);
}

void reset_times(finfo *) {}

// ---- archive: double-buffered I/O and read-back (later)

void update_einfo() {}
void dbl_done() {}
long maxshmsize() { return 0; }

// ---- crypto: archive encryption (crypt)

void set_crypto_key(const char *) {}
void encryption_init() {}
