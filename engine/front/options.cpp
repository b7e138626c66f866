// Start-up: the command line into flags and info, sizes, the path list.
#include "startup.h"

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include "block.h"
#include "commands.h"
#include "crypt.h"
#include "dates.h"
#include "devlist.h"
#include "doublebuffer.h"
#include "driver.h"
#include "estimate.h"
#include "execlog.h"
#include "extract.h"
#include "getopt.h"
#include "messages.h"
#include "namecache.h"
#include "params.h"
#include "patterns.h"
#include "signals.h"
#include "syscalls.h"
#include "translate.h"
#include "usage.h"
#include "walk.h"

// Handed to the parser ahead of option_letters; optstring stops the run if any of these letters
// also appears among the option letters.
static const char mode_letters[] = "cdeghitx";
// A letter followed by ':' takes an argument, either joined to it or as the next word.
static const char option_letters[] = "#:Aab:BCDEf:FGI:jlL:mn:N:o:OpP:Q:RS:r:s:T:u:U:vVwX:YZ";
static int N_given;            // -N was on the command line
static int log_redirected;     // -I l, moved the log stream
static int raw_devices_named;  // -r names accepted

static char *dup_text(const char *s) { return strdup(s ? s : ""); }

static int any_mode()
{
    return flags.cflag || flags.dflag || flags.eflag || flags.gflag || flags.hflag ||
           flags.iflag || flags.tflag || flags.xflag;
}

// Numbers from the command line may be of any length.
static int32_t clamp_to_int(long long n)
{
    // strtoll saturates on overflow, so an over-long number still lands on a bound. "-N
    // 99999999999" gives INT32_MAX, which the -N check then turns into 1.
    return n > INT32_MAX ? INT32_MAX : n < INT32_MIN ? INT32_MIN : (int32_t)n;
}

static bool archive_is_stdio() { return afile.fname == nullptr || strcmp(afile.fname, "-") == 0; }

// Puts every global the parse fills back to its starting state, the parser position included, so
// the command line can be parsed anew.
void reset_options()
{
    memset(&flags, 0, sizeof flags);
    memset(&info, 0, sizeof info);
    memset(&ts, 0, sizeof ts);
    ardp = nullptr;
    logfp = errfp = stderr;
    bufsize = 20480;
    msize_blks = 0;
    known_msize = 0;
    stiqel_flag = 0;
    cmd_pathname = nullptr;
    cmd_pathcount = 0;
    first_path = 0;
    options_parsed = 0;
    uid = 0;
    N_given = log_redirected = raw_devices_named = 0;
    qel_getopt_reset();
}

// Joins the arguments with single spaces into info.qel_cmdline, replacing any earlier text. With
// `mask`, an argument beginning "--key=" is written as "--key=[]" whatever follows.
void bld_cmdline(int argc, char **argv, int mask)
{
    std::string text;
    for (int i = 0; i < argc; i++) {
        if (i > 0)
            text += ' ';
        // A key given on the command line must never reach a log.
        if (mask && strncmp(argv[i], "--key=", 6) == 0)
            text += "--key=[]";
        else
            text += argv[i];
    }
    free(info.qel_cmdline);
    info.qel_cmdline = strdup(text.c_str());
}

void init_info(int argc, char **argv)
{
    info.qel_help = dup_text("/qel/qelhelp");
    info.qel_uid = (int32_t)getuid();
    info.qel_gid = (int32_t)getgid();
    info.qel_pid = (int32_t)getpid();
    const char *prog = argc > 0 && argv[0] ? argv[0] : "qel";
    const char *slash = strrchr(prog, '/');
    info.qel_name = dup_text(slash ? slash + 1 : prog);
    // The name the program was run under picks a special run: a sanity check that ends straight
    // after start-up, or a count-only run that skips the mode checks.
    if (strcmp(info.qel_name, "saneqel") == 0)
        info.sanity_check = 1;
    if (strcmp(info.qel_name, "writecnt") == 0)
        info.qel_countonly = 1;
    info.qel_username = dup_text(ur_gname((uint32_t)info.qel_uid));
    bld_cmdline(argc, argv, 1);
    if (!info.qel_ttyout)
        info.qel_ttyout = dup_text("/dev/tty");
    if (!info.qel_ttyin)
        info.qel_ttyin = dup_text("/dev/tty");
    info.qel_time = time(nullptr);
    // At most 12 characters of the archive id are kept.
    snprintf(info.archive_id, sizeof info.archive_id, "%.12s", archive_id(nullptr));
    const char *tab = getenv("QELTAB");
    // QELTAB names the table file; without it, /dev/null is used.
    info.qel_qeltab = dup_text(tab ? tab : "/dev/null");
    get_ardp(nullptr);
    info.stdin_pathlist = 0;
}

void misc_init()
{
    release = 17;
    level = 1;
    variant = 0;
    revision = "1.15";
}

// The result lives in a static string, so the pointer stays good after return until the next call.
// The function also records in info the mode letters and the option letters without their colons.
const char *optstring()
{
    static std::string letters;
    for (const char *p = option_letters; *p; p++) {
        if (*p != ':' && strchr(mode_letters, *p)) {
            qel_message(34, "optstring");
            done();
        }
    }
    letters = std::string(mode_letters) + option_letters;
    free(info.qel_modes);
    info.qel_modes = dup_text(mode_letters);
    std::string plain;
    for (const char *p = option_letters; *p; p++)
        if (*p != ':')
            plain += *p;
    free(info.qel_options);
    info.qel_options = dup_text(plain.c_str());
    return letters.c_str();
}

// Accepts "l,FILE" (log to FILE), "q,FILE" and "r,FILE" (where queries go and replies come from),
// and "b" (both to fixed files); returns 1 when accepted. A log file that cannot be opened leaves
// the log on standard output and gives 0.
int setIopt(const char *arg)
{
    if (strncmp(arg, "l,", 2) == 0) {
        const char *file = arg + 2;
        // The file is made through pcreat first and only then reopened as a stream for writing.
        int fd = pcreat(file, 0666);
        FILE *fp = nullptr;
        if (fd >= 0) {
            close(fd);
            fp = fopen(file, "w");
        }
        if (!fp) {
            qel_message(16, file);
            logfp = stdout;
            return 0;
        }
        logfp = fp;
        log_redirected = 1;
        return 1;
    }
    if (strncmp(arg, "q,", 2) == 0) {
        free(info.qel_ttyout);
        info.qel_ttyout = dup_text(arg + 2);
        flags.Iqflag = 1;
        return 1;
    }
    if (strncmp(arg, "r,", 2) == 0) {
        free(info.qel_ttyin);
        info.qel_ttyin = dup_text(arg + 2);
        flags.Irflag = 1;
        return 1;
    }
    if (strcmp(arg, "b") == 0) {
        free(info.qel_ttyout);
        free(info.qel_ttyin);
        info.qel_ttyout = dup_text("/qel/qel.q");
        info.qel_ttyin = dup_text("/qel/qel.r");
        flags.Iqflag = flags.Irflag = 1;
        return 1;
    }
    qel_message(98, arg);
    return 0;
}

void setropt(const char *arg)
{
    raw_device *rdp = GetRawDev(arg);
    if (!rdp) {
        qel_message(229, arg);
        return;
    }
    AddRawDevice(rdp);
    // The count of accepted devices stops buildtree from adding the default "." when a create run
    // names no paths.
    raw_devices_named++;
}

static void bad_command_line()
{
    usage(0);
    einfo.errors++;
    done();
}

// Counted letters (d, g, h, a, f, j, v, V, Y) grow with each repeat, and -d also raises verbosity
// by one. -S and -Z set different bits of Zflag, so either one turns it on. Any value outside the
// table, including '?' from the parser, ends the run with the usage text.
void set_flags(int argc, char **argv, const char *letters)
{
    int c;
    while ((c = qel_getopt(argc, argv, letters, long_options)) != -1) {
        const char *arg = qel_optarg;
        switch (c) {
        case 'c': flags.cflag = 1; break;
        case 'd': flags.dflag++; flags.vflag++; break;
        case 'e': flags.eflag = 1; break;
        case 'g': flags.gflag++; break;
        case 'h': flags.hflag++; break;
        case 'i': flags.iflag = 1; break;
        case 't': flags.tflag = 1; break;
        case 'x': flags.xflag = 1; break;
        case '#': break;
        case 'A': flags.Aflag = 1; break;
        case 'a': flags.aflag++; break;
        case 'b': flags.bflag = 1; flags.b_arg = qel_optarg; break;
        case 'B': flags.Bflag = 1; info.background_mode = 1; break;
        case 'C': flags.Cflag = 1; break;
        case 'D': flags.Dflag = 1; break;
        case 'E': flags.Eflag = 1; break;
        case 'f': flags.fflag++; savedev(arg); break;
        case 'F': flags.Fflag = 1; break;
        case 'G': flags.Gflag = 1; break;
        case 'I': flags.Iflag = 1; setIopt(arg); break;
        case 'j': flags.jflag++; break;
        case 'l': flags.lflag = 1; break;
        case 'L': flags.Lflag = 1; free(info.label_arg); info.label_arg = dup_text(arg); break;
        case 'm': flags.mflag = 1; break;
        case 'n': flags.nflag = 1; flags.n_arg = qel_optarg; break;
        case 'N':
            flags.Nflag = clamp_to_int(strtoll(arg, nullptr, 10));
            // Any number outside 0 to 9 becomes 1; text that is no number reads as 0 and is kept.
            if (flags.Nflag > 9 || flags.Nflag < 0)
                flags.Nflag = 1;
            N_given = 1;
            break;
        case 'o': flags.oflag = 1; flags.o_arg = qel_optarg; break;
        case 'O': flags.Oflag = 1; break;
        case 'p': flags.pflag = 1; break;
        case 'P': flags.Pflag = 1; flags.P_arg = qel_optarg; break;
        case 'Q': flags.Qflag = 1; flags.Q_arg = qel_optarg; break;
        case 'r': setropt(arg); break;
        case 'R': flags.Rflag = 1; break;
        case 'S': flags.Sflag = 1; flags.S_arg = qel_optarg; flags.Zflag |= 1; break;
        case 's': flags.sflag = 1; flags.s_arg = qel_optarg; break;
        case 'T': flags.Tflag = 1; flags.T_arg = qel_optarg; break;
        case 'u': flags.uflag = 1; flags.u_arg = qel_optarg; break;
        case 'U': flags.Uflag = 1; flags.U_arg = qel_optarg; break;
        case 'v': flags.vflag++; break;
        case 'V': flags.Vflag++; break;
        case 'w': flags.wflag = 1; break;
        case 'X': flags.Xflag = 1; exclude_path(arg); break;
        case 'Y': flags.Yflag++; break;
        case 'Z': flags.Zflag |= 2; break;
        case OPT_KEY_TEXT: flags.crypto = 1; set_crypto_key(qel_optarg); break;
        case OPT_KEY_ASK: flags.crypto = 2; break;
        default: bad_command_line();
        }
    }
}

void options(int argc, char **argv)
{
    const char *letters = optstring();
    // A run with no arguments at all gets the usage text, except a count-only run.
    if (argc < 2 && !info.qel_countonly)
        bad_command_line();
    set_flags(argc, argv, letters);
    // Only a public key may stand on a command line, where every user can
    // see it; a reading run asks for its private key.
    if (flags.crypto == 1 && !flags.cflag)
        bad_command_line();
    // The first argument the parser did not consume; path names begin here.
    first_path = qel_optind;
    options_parsed = 1;
    // Redirected queries and replies make a background run interactive again.
    if (info.background_mode)
        flags.Bflag = !(flags.Iqflag && flags.Irflag);
    // The first -f name is the archive of volume 1; later names serve the
    // volume changes.
    char *first = firstdev();
    // With no -f, the archive is standard input or output.
    afile.fname = (flags.fflag && first) ? first : const_cast<char *>("-");
    // This is a default only; a -S size replaces it in process_opts.
    info.sfthreshold = flags.xflag ? 2097152 : 2560;
    // Standard output carries the archive when creating to "-".
    if (!log_redirected)
        logfp = (flags.cflag && archive_is_stdio()) ? stderr : stdout;
}

// Stops the run at the first character of arg that is not in allowed; for example, a -u text "ax"
// fails at 'x' with message msgno.
void arg_check(const char *arg, const char *allowed, int msgno)
{
    for (const char *p = arg; *p; p++) {
        if (!strchr(allowed, *p)) {
            qel_message(msgno, arg);
            done();
        }
    }
}

static bool all_digits(const char *s)
{
    // An empty or absent text is not a number.
    if (!s || !*s)
        return false;
    for (; *s; s++)
        if (*s < '0' || *s > '9')
            return false;
    return true;
}

// The moment a reference file records as the completion of the run it
// marks: its whole text is one line "completed SECONDS.NANOSECONDS". A file
// with any other text records none.
static int64_t recorded_completion(const char *path)
{
    // O_NONBLOCK keeps the open from waiting when the path is a FIFO with no writer.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return 0;
    char text[64];
    ssize_t n = read(fd, text, sizeof text);
    close(fd);
    const std::string_view prefix = "completed ";
    // A read that fills all 64 bytes is taken as longer than the one line allows, so the file
    // records no completion.
    if (n <= 0 || size_t(n) == sizeof text)
        return 0;
    std::string_view line(text, size_t(n));
    if (line.back() == '\n')
        line.remove_suffix(1);
    if (line.substr(0, prefix.size()) != prefix)
        return 0;
    line.remove_prefix(prefix.size());
    size_t dot = line.find('.');
    // Exactly nine digits must follow the dot, so "12.5" is refused while "12.500000000" gives
    // 12500000000.
    if (dot == std::string_view::npos || line.size() - dot - 1 != 9)
        return 0;
    // Digits only (an unsigned number takes no sign), at most `most`.
    auto number = [](std::string_view digits, size_t most, uint64_t *value) {
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), *value);
        return digits.size() <= most && ec == std::errc() && end == digits.data() + digits.size();
    };
    // A moment later than nanoseconds count to in 64 bits is none.
    uint64_t seconds, ns;
    // Seconds are capped one below INT64_MAX / 10^9, that is 9223372035, so even with 999999999 ns
    // the sum 9223372035999999999 stays below INT64_MAX.
    if (!number(line.substr(0, dot), 10, &seconds) || seconds > INT64_MAX / 1000000000 - 1 ||
        !number(line.substr(dot + 1), 9, &ns))
        return 0;
    return int64_t(seconds * 1000000000 + ns);
}

// The text is an optional '!' (select older), then a reference file or a date, then optionally a
// comma and one to three of the letters a, c, m in either case, naming which times to compare. For
// example, "!ref,am" selects older files by access and modify time.
void init_time(const char *arg)
{
    char text[1024];
    snprintf(text, sizeof text, "%s", arg);
    char *s = text;
    if (*s == '!') {
        s++;
        ts.select_older = 1;
    }
    std::string report;
    bool valid = false;
    ts.use_access_time = ts.use_create_time = ts.use_mod_time = 0;
    char *comma = strrchr(s, ',');
    // Only the text after the last comma is tried as letters, and only when it is at most three
    // characters long. The comma is then cut off even if a letter proves invalid, and the
    // modify-time default applies to what stays before it.
    if (comma && strlen(comma + 1) <= 3) {
        *comma = '\0';
        const char *letters = comma + 1;
        valid = *letters != '\0';
        for (const char *p = letters; *p && valid; p++) {
            const char *name;
            switch (*p) {
            case 'a': case 'A': ts.use_access_time = 1; name = "access"; break;
            case 'c': case 'C': ts.use_create_time = 1; name = "create"; break;
            case 'm': case 'M': ts.use_mod_time = 1; name = "modify"; break;
            default: valid = false; name = "";
            }
            if (!report.empty())
                report += '|';
            report += name;
        }
    }
    if (valid) {
        ts.use_backup_time = 0;
    } else {
        ts.use_access_time = ts.use_create_time = 0;
        ts.use_mod_time = 1;
        // Backup time takes part only under this default, and not when info.ignore_btime is set.
        ts.use_backup_time = !info.ignore_btime;
        report = "modify";
    }
    struct stat st;
    int ok = 0;
    // An existing path gives its own modification time to the nanosecond, and a regular file also
    // gives the completion moment it may record; any other text is read as a date.
    if (access(s, F_OK) == 0) {
        ok = stat(s, &st) == 0;
        ts.ntime = ok ? st.st_mtime : 0;
        ts.ntime_ns = ok ? (int32_t)st.st_mtim.tv_nsec : 0;
        ts.completed_ns = ok && S_ISREG(st.st_mode) ? recorded_completion(s) : 0;
    } else {
        ts.ntime = date(s, &ok);
        // A date has whole seconds; 999999999 ns places the mark at the very end of that second.
        ts.ntime_ns = 999999999;
        ts.completed_ns = 0;
    }
    if (!ok)
        qel_message(51, s);
    if (flags.vflag >= 2) {
        char when[32];
        // when + 4 leaves out the weekday that ctime_r puts first.
        ctime_r(&ts.ntime, when);
        when[24] = '\0';
        fprintf(logfp,
                ts.select_older
                    ? "select files with (%s) time on or before or backup time on or after %s\n"
                    : "select files with (%s) time after or backup time before %s\n",
                report.c_str(), when + 4);
        fflush(logfp);
    }
}

// The owner is found in this order: the owner of an existing path, then a user name, then a plain
// decimal number; anything else ends the run.
void init_uid(const char *arg)
{
    struct stat st;
    if (access(arg, F_OK) == 0) {
        if (stat(arg, &st) != 0) {
            qel_message(54, arg);
            done();
        }
        uid = (int32_t)st.st_uid;
    } else {
        int id = ur_guid(arg);
        if (id >= 0) {
            uid = id;
        } else if (all_digits(arg)) {
            uid = atoi(arg);
        } else {
            qel_message(54, arg);
            done();
        }
    }
    if (flags.vflag >= 2) {
        const char *name = ur_gname((uint32_t)uid);
        fprintf(logfp, "select files owned by %s (uid %d)\n", name ? name : "", uid);
        fflush(logfp);
    }
}

// A -b size wins and is only warned about when it is above the device's maximum; a size taken from
// the device is cut to the maximum instead. Sizes go through round_up_2048, and a size of zero
// becomes 2048.
static void set_buffer_size()
{
    if (flags.bflag)
        bufsize = round_up_2048(getsize(flags.b_arg, 1));
    else if (ardp && ardp->dv_bsize)
        bufsize = round_up_2048(ardp->dv_bsize);
    if (ardp && ardp->dv_maxbsize && bufsize > ardp->dv_maxbsize) {
        qel_message(8, (int)(bufsize / 1024), (int)(ardp->dv_maxbsize / 1024));
        if (!flags.bflag) {
            bufsize = round_up_2048(ardp->dv_maxbsize);
            qel_message(94, (int)(bufsize / 1024));
        }
    }
    if (bufsize == 0) {
        bufsize = 2048;
        qel_message(94, 2);
    }
}

// Sizes count 2048-byte blocks and are rounded down to whole buffers. With a 20480-byte buffer (10
// blocks), 1005 becomes 1000, while 5 becomes 0 and ends the run. A size of 0 to begin with means
// the size is unknown.
static void set_media_size()
{
    int64_t size = flags.sflag ? getsize(flags.s_arg, 2048) : (ardp ? ardp->dv_msize_blks : 0);
    if (size < 0) {  // a negative size cannot hold even one buffer
        qel_message(7);
        done();
    }
    known_msize = size != 0;
    if (known_msize) {
        uint64_t per_buffer = (bufsize + 2047) / 2048;
        size = (int64_t)((uint64_t)size / per_buffer * per_buffer);
        if (size == 0) {
            qel_message(7);
            done();
        }
    }
    msize_blks = (unsigned long)size;
}

// A count-only run skips the mode checks, and, like -g, it turns -D off.
void process_opts(int argc, char **argv)
{
    if (!info.qel_countonly) {
        if (!any_mode()) {
            qel_message(1);
            done();
        }
        if (!mode_okay()) {
            qel_message(170);
            done();
        }
    }
    if (flags.gflag || info.qel_countonly)
        flags.Dflag = 0;
    if (flags.Tflag) {
        if (!flags.T_arg || !*flags.T_arg) {
            qel_message(169);
            done();
        }
        free(info.qel_trantable);
        info.qel_trantable = dup_text(flags.T_arg);
        read_tran_table(info.qel_trantable);
    }
    if (flags.Uflag) {
        if (!all_digits(flags.U_arg)) {
            qel_message(239, flags.U_arg);
            done();
        }
        info.max_dir_depth = clamp_to_int(strtoll(flags.U_arg, nullptr, 10));
    }
    // A path list on standard input needs both the first path and the last argument to be "-". A
    // reading run whose archive is also on standard input is refused.
    if (first_path < argc && strcmp(argv[first_path], "-") == 0 &&
        strcmp(argv[argc - 1], "-") == 0) {
        info.stdin_pathlist = 1;
        if (!flags.cflag && !flags.eflag && archive_is_stdio()) {
            qel_message(61);
            done();
        }
    }
    // These are defaults; -n then clears PP, and each -P letter sets (upper case) or clears (lower
    // case) its flag, with a later letter winning.
    flags.PPflag = 1;
    flags.PFflag = 0;
    flags.PEflag = 1;
    flags.PAflag = 0;
    if (flags.oflag)
        init_uid(flags.o_arg);
    if (flags.nflag) {
        init_time(flags.n_arg);
        flags.PPflag = 0;
    }
    if (flags.uflag) {
        const char *u = flags.u_arg;
        flags.uaflag = strchr(u, 'a') != nullptr;
        flags.ubflag = strchr(u, 'b') != nullptr;
        flags.ucflag = strchr(u, 'c') != nullptr;
        flags.udflag = strchr(u, 'd') != nullptr;
        flags.ulflag = strchr(u, 'l') != nullptr;
        flags.upflag = strchr(u, 'p') != nullptr;
        // Both 'r' and 'f' set the same flag.
        flags.urflag = strchr(u, 'r') != nullptr || strchr(u, 'f') != nullptr;
        flags.uqflag = strchr(u, 'q') != nullptr;
        arg_check(u, "abcdlprfq", 224);
    }
    if (flags.Qflag) {
        // Each letter found anywhere in the -Q text sets its flag through a member pointer; the
        // allowed letters are checked only afterwards.
        static const struct { char letter; int32_t cmd_flags::*field; } qletters[] = {
            {'H', &cmd_flags::QHflag}, {'L', &cmd_flags::QLflag}, {'R', &cmd_flags::QRflag},
            {'S', &cmd_flags::QSflag}, {'T', &cmd_flags::QTflag}, {'V', &cmd_flags::QVflag},
            {'B', &cmd_flags::QBflag}, {'D', &cmd_flags::QDflag}, {'C', &cmd_flags::QCflag},
            {'X', &cmd_flags::QXflag},
        };
        for (const auto &q : qletters)
            if (strchr(flags.Q_arg, q.letter))
                flags.*q.field = 1;
        if (flags.QBflag)
            info.background_mode = 0;
        arg_check(flags.Q_arg, "BCDHLRSTVX", 238);
    }
    if (flags.Pflag) {
        for (const char *p = flags.P_arg; *p; p++) {
            switch (*p) {
            case 'A': flags.PAflag = 1; break;
            case 'a': flags.PAflag = 0; break;
            case 'E': flags.PEflag = 1; break;
            case 'e': flags.PEflag = 0; break;
            case 'F': flags.PFflag = 1; break;
            case 'f': flags.PFflag = 0; break;
            case 'P': flags.PPflag = 1; break;
            case 'p': flags.PPflag = 0; break;
            default: break;
            }
        }
        // PA translates a leading "/" to "./" and turns translation on.
        if (flags.PAflag) {
            add_tran_pair("/", "./");
            flags.Tflag = 1;
        }
    }
    // The archive's device entry supplies its timeouts and retries; without an entry, fixed values
    // are used, unless only table devices are allowed.
    ardp = get_ardp(afile.fname);
    if (ardp) {
        afile.io_timeout = ardp->dv_iotimeout;
        afile.open_timeout = ardp->dv_opentimeout;
        afile.open_retries = ardp->dv_openretries;
    } else if (info.qeltab_only) {
        qel_message(133, afile.fname, "qeltab");
        // Worded as a warning, yet the run is refused: it fails.
        einfo.errors++;
        done();
    } else {
        afile.io_timeout = 0;
        afile.open_retries = 1;
        afile.open_timeout = 3600;
    }
    set_buffer_size();
    set_media_size();
    // With Zflag set and no -N given, Nflag becomes 3.
    if (flags.Zflag && !N_given)
        flags.Nflag = 3;
    if (flags.Sflag) {
        int64_t threshold = getsize(flags.S_arg, 1);
        // The threshold is clamped to the int32 range like the other command-line numbers.
        info.sfthreshold = threshold > INT32_MAX ? INT32_MAX : (int32_t)threshold;
    }
    if (flags.Eflag && !flags.xflag) {
        qel_message(142);
        flags.Eflag = 0;
    }
    if (flags.QXflag || flags.Zflag)
        read_xpat();
    shmcheck();
    if (flags.crypto) {
        // The key is asked for here, with the prompt for creating or for reading; only a create
        // run initializes encryption.
        if (flags.crypto == 2) {
            static char key[200];
            read_key_text(flags.cflag ? 274 : 275, key, sizeof key);
            set_crypto_key(key);
        }
        if (flags.cflag)
            encryption_init();
    }
}

void start_msg()
{
    char version[64];
    snprintf(version, sizeof version, "r %d.%d.%d.%s%s", 17, 1, 0, "1.15",
             flags.Bflag ? "Bg" : "");
    qel_message(163, version, info.qel_cmdline);
}

// Each size must match the fixed layout; a mismatch ends the run with the row index in the
// message, and the date check reports 100.
void selfcheck()
{
    const size_t sizes[6][2] = {
        {sizeof(blkhdr), 256},  {sizeof(ar_hdr), 1792}, {sizeof(file_hdr), 1792},
        {sizeof(meta_hdr), 1792}, {sizeof(blk), 2048},  {sizeof(blk), 2048},
    };
    for (int i = 0; i < 6; i++) {
        if (sizes[i][0] != sizes[i][1]) {
            qel_message(134, i);
            done();
        }
    }
    // The date reader and the C library must agree on the start of 1970 in
    // local time, whatever the zone and season.
    int ok = 0;
    time_t parsed = date("1-Jan-1970,00:00:00", &ok);
    struct tm epoch = {};
    epoch.tm_year = 70;
    epoch.tm_mday = 1;
    epoch.tm_isdst = -1;
    time_t expected = mktime(&epoch);
    if (!ok || parsed != expected) {
        qel_message(134, 100);
        done();
    }
}

// With PF set, the names go into cmd_pathname in command-line order; otherwise they go into the
// name tree. The count grows either way.
static void keep_path(char *path)
{
    if (flags.PFflag)
        cmd_pathname[cmd_pathcount] = path;
    else
        tree_add(path);
    cmd_pathcount++;
}

void buildtree(int argc, char **argv)
{
    // Create and estimate runs keep names at level 0; other runs normalize them at
    // info.match_level.
    int creating = flags.cflag || flags.eflag;
    int lvl = creating ? 0 : info.match_level;
    if (info.stdin_pathlist && !flags.PFflag) {
        // The count stays 0 while the lines are read: a count above 0 would
        // make the next name come from the (absent) command-line list.
        char line[1024];
        while (nextname(line, sizeof line)) {
            if (*line)
                tree_add(path_normalize(line, lvl));
        }
        return;
    }
    int npaths = argc - first_path;
    if (npaths < 0)
        npaths = 0;
    // calloc zero-fills, so the slots past the last name stay null.
    if (flags.PFflag)
        cmd_pathname = static_cast<char **>(calloc((size_t)npaths + 2, sizeof(char *)));
    // A name list on standard input is read one name at a time by the pass
    // itself; the "-" that asked for it is no name.
    if (info.stdin_pathlist)
        return;
    if (npaths == 0) {
        if (creating && !raw_devices_named)
            keep_path(const_cast<char *>("."));
        return;
    }
    // Restoring "/" alone with -m switches to matching at level 1, so the leading "/" is dropped.
    if (!creating && npaths == 1 && strcmp(argv[first_path], "/") == 0 && flags.mflag) {
        info.match_level = 1;
        info.root_only_restore = 1;
        lvl = 1;
    }
    for (int i = first_path; i < argc; i++)
        keep_path(path_normalize(argv[i], lvl));
}

// The catalogue child lists the tree with the estimate pass; the create pass
// stores that listing in the archive.
void run_catalogue_estimate() { estimate(); }

// mkstemp makes the file under a unique name, and only the name is kept; the caller frees it and
// owns the file. An unusable info.qel_tmpdir falls back to /tmp, and null is returned when no file
// could be made.
char *qel_tmpname(const char *prefix)
{
    const char *dir = info.qel_tmpdir;
    struct stat st;
    if (!dir || stat(dir, &st) != 0 || !S_ISDIR(st.st_mode))
        dir = "/tmp";
    std::string tmpl = std::string(dir) + "/" + prefix + "XXXXXX";
    char *path = strdup(tmpl.c_str());
    int fd = mkstemp(path);
    if (fd < 0) {
        free(path);
        return nullptr;
    }
    close(fd);
    return path;
}

// With -G on a create or estimate run without -w, forks a child that logs its estimate pass into a
// temporary file, then waits for it. The file name stays in info.pArchCatFileName, and any failure
// turns -G off.
void CreateArchCat()
{
    if (!flags.Gflag)
        return;
    if (flags.wflag || !(flags.cflag || flags.eflag)) {
        flags.Gflag = 0;
        info.pArchCatFileName = nullptr;
        return;
    }
    info.pArchCatFileName = qel_tmpname("tmp.b");
    if (!info.pArchCatFileName) {
        qel_message(235, info.qel_tmpdir ? info.qel_tmpdir : "/tmp");
        flags.Gflag = 0;
        return;
    }
    // Flushing before the fork keeps buffered output from being written by both processes.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        qel_message(24);
        qel_message(235, info.pArchCatFileName);
        unlink(info.pArchCatFileName);
        info.pArchCatFileName = nullptr;
        flags.Gflag = 0;
        return;
    }
    if (pid == 0) {
        info.qel_pid = (int32_t)getpid();
        // The child becomes a background, estimate-only run at verbosity 1, so its log holds the
        // listing.
        flags.Bflag = 1;
        flags.Zflag = 0;
        flags.Sflag = 0;
        flags.cflag = 0;
        flags.Gflag = 0;
        flags.eflag = 1;
        flags.vflag = 1;
        std::string arg = std::string("l,") + info.pArchCatFileName;
        if (setIopt(arg.c_str()))
            run_catalogue_estimate();
        else
            qel_message(235, info.pArchCatFileName);
        fflush(nullptr);
        s_exit(0);
    }
    // child_pid marks the child while the parent waits; waitpid is retried whenever a signal
    // interrupts it.
    info.child_pid = pid;
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    info.child_pid = 0;
}

// The order matters. options must parse before start_msg and process_opts, process_opts needs the
// archive name options chose, and the SIGCHLD handler is in place before CreateArchCat forks.
void init(int argc, char **argv)
{
    qel_argc = argc;
    qel_argv = argv;
    logfp = errfp = stderr;
    memset(&einfo, 0, sizeof einfo);
    // zmin starts at 100 so the first file's ratio can lower it.
    einfo.zmin = 100;
    ur_init();
    init_info(argc, argv);
    init_execlog();
    misc_init();
    s_signal(SIGCHLD, child_exit_dispatcher);
    if (strcmp(info.qel_name, "stiqel") == 0)
        stiqel_flag = 1;
    options(argc, argv);
    start_msg();
    gp_init();
    process_opts(argc, argv);
    global_parm_check();
    // The text the archive header records: a key shows as it does in the
    // log, never as what is left of it after it was wiped.
    bld_cmdline(argc, argv, 1);
    selfcheck();
    buildtree(argc, argv);
    struct utsname names;
    if (uname(&names) != 0)
        qel_message(52);
    CreateArchCat();
}
