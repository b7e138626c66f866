// Issuing numbered messages: prefix, routing by type, counting, limits.
#include "messages.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "execlog.h"
#include "lines.h"
#include "operator.h"
#include "options.h"
#include "run.h"

// Once set, every later qel_message returns at once until reset_messages clears it.
static int quit_now;         // FINISH was issued, or messages nested too deep
static int recursion_count;  // depth of messages issued inside this function
// Set when the warning or error count reaches its limit; the outermost qel_message then ends the
// run through done().
static int hit_the_limit;
static int dumpmsg_flag;     // the catalogue dump is running

void reset_messages()
{
    quit_now = recursion_count = hit_the_limit = dumpmsg_flag = 0;
}

const usermsg *find_message(int msgno)
{
    const usermsg *m = messages;
    // A linear scan; an unknown number stops on the row numbered 0 that ends the table, so callers
    // test msg_no to tell a miss.
    while (m->msg_no != 0 && m->msg_no != msgno)
        m++;
    return m;
}

static char type_letter(uint32_t type)
{
    static const char letters[] = "\0EWQAIL";
    // Types 1 to 6 index the letters, so MT_Q (3) gives 'Q'; type 0 or anything above 6 gives
    // '\0'.
    return type >= 1 && type <= 6 ? letters[type] : '\0';
}

static std::string vformat(const char *fmt, va_list ap)
{
    va_list copy;
    // The sizing call consumes its va_list, so it gets a copy and the second call uses ap; a
    // format error returns the format text unchanged.
    va_copy(copy, ap);
    int n = vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    if (n < 0)
        return fmt;
    // One byte more for the terminating NUL that vsnprintf writes, which the resize then drops.
    std::string out((size_t)n + 1, '\0');
    vsnprintf(out.data(), out.size(), fmt, ap);
    out.resize((size_t)n);
    return out;
}

static std::string format(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::string s = vformat(fmt, ap);
    va_end(ap);
    return s;
}

static const char *prog_name() { return info.qel_name ? info.qel_name : "qel"; }

static void deliver(char letter, const std::string &name, const std::string &tail, int msgno)
{
    std::string whole = name + tail;
    // Q has no newline unless QELBACKEND is set, so the operator's answer follows the prompt on
    // the same line; an unknown letter is not shown anywhere.
    switch (letter) {
    case 'E':
    case 'W':
        qel_logmsg(msgno, letter, tail.c_str());
        fprintf(errfp, "%s\n", whole.c_str());
        fflush(errfp);
        break;
    case 'Q':
        if (flags.Bflag)
            qel_logmsg(msgno, letter, tail.c_str());
        tty_printf("%s", whole.c_str());
        if (getenv("QELBACKEND"))
            tty_printf("\n");
        tty_flush();
        break;
    case 'A':
        if (flags.Bflag)
            qel_logmsg(msgno, letter, tail.c_str());
        tty_printf("%s\n", whole.c_str());
        tty_flush();
        break;
    case 'I':
        fprintf(logfp, "%s\n", whole.c_str());
        fflush(logfp);
        break;
    case 'L':
        qel_logmsg(msgno, letter, tail.c_str());
        break;
    default:
        break;
    }
}

static void issue(int msgno, va_list ap)
{
    // Kept before any call can change errno, so the appended errno text is the one in force when
    // the message was asked for.
    int saved_errno = errno;
    const usermsg *m = find_message(msgno);
    bool found = m->msg_no != 0;
    uint32_t type = info.use_old_messages ? m->msg_oldtype : m->msg_type;
    char letter = found ? type_letter(type) : '\0';

    std::string name, bracket;
    // For msgno 18 of type E this builds "qel: " and "[E018] "; without a letter the bracket reads
    // "[O018] ".
    if (!found || (m->msg_flags & MF_PREFIX) || dumpmsg_flag) {
        name = format("%s: ", prog_name());
        bracket = letter ? format("[%c%03d] ", letter, msgno) : format("[O%03d] ", msgno);
    }

    // The catalogue dump prints each format with its placeholders unfilled and counts nothing.
    if (dumpmsg_flag) {
        std::string errtext;
        if (m->msg_flags & MF_ERRNO)
            errtext = ": errno = %d, {description}";
        printf("%s%s%s\n", bracket.c_str(), m->msg_longfmt ? m->msg_longfmt
                                                           : "*** OBSOLETE MESSAGE NUMBER ***",
               errtext.c_str());
        return;
    }
    if (!found) {
        execlogprt(format("[E999] unknown internal error %d!!!", msgno).c_str());
        clear_repeats();  // pending repeats get no summary line
        einfo.errors++;
        return;
    }
    if (type == MT_E)
        einfo.errors++;
    else if (type == MT_W)
        einfo.warnings++;
    std::string text = vformat(m->msg_longfmt, ap);
    if (saved_errno > 0 && (m->msg_flags & MF_ERRNO))
        text += format(": errno = %d, %s", saved_errno, strerror(saved_errno));
    deliver(letter, name, bracket + text, msgno);
}

void qel_message(int msgno, ...)
{
    if (quit_now)
        return;
    // Only the outermost call writes out gathered lines; errno is restored because the message may
    // report it.
    if (recursion_count == 0 && !dumpmsg_flag) {
        int saved_errno = errno;
        lines_before_message();
        errno = saved_errno;
    }
    if ((msgno == 165 && !dumpmsg_flag) || recursion_count > 5)
        quit_now = 1;
    // Nesting deeper than 5 sets quit_now, which stops messages that keep issuing messages.
    int depth = recursion_count++;
    va_list ap;
    va_start(ap, msgno);
    issue(msgno, ap);
    va_end(ap);
    // Limits are checked only at the outermost level, so messages 173 and 174 do not check again;
    // with max_warnings 10, the tenth warning issues 173 and then the run ends.
    if (depth == 0 && !dumpmsg_flag) {
        if (einfo.warnings >= info.max_warnings && info.max_warnings > 0) {
            hit_the_limit = 1;
            qel_message(173, info.max_warnings);
        }
        if (einfo.errors >= info.max_errors && info.max_errors > 0) {
            hit_the_limit = 1;
            qel_message(174, info.max_errors);
        }
    }
    recursion_count--;
    if (depth == 0 && hit_the_limit)
        done();
}

void qel_dumpmsg()
{
    dumpmsg_flag = 1;
    // Numbers with no row print the obsolete-number marker instead of a format.
    for (int n = 1; n <= 277; n++)
        qel_message(n);
    dumpmsg_flag = 0;
    fflush(stdout);
}
