// The external-compressor stream: a compressor program in a child process,
// fed or drained by a pump child that moves the file's bytes, so the engine
// itself only deals with the compressed side.  The record lives in shared
// memory so the pump's counts and flags reach the engine without messages.
#include "extract.h"
#include "streamkinds.h"

#include <cerrno>
#include <cstdio>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

struct ZEXTERN {
    finfo *fip;
    int mode;
    int fd;  // the engine's end of the pipes
    pid_t compressor_pid;
    pid_t pump_pid;
    uint64_t total_data;
    uint64_t total_zdata;
    char path[1024];
    int eof;
    int error;
    int diff_found;
    int drained;            // the children have been waited for
    int compressor_status;  // their wait status, -1 when unknown
    sigset_t saved_mask;
};

static const char *const compress_paths[] = {"/usr/bin/compress", "/bin/compress"};

// Decompressors that may be run on the word of an archive header besides
// the one named by QELZEXTERN: the system's own, in its own folders.
static const char *const standard_compressors[] = {
    "compress", "uncompress", "gzip", "gunzip", "pigz", "bzip2", "bunzip2", "pbzip2",
    "xz", "unxz", "lzma", "unlzma", "lzip", "lzop", "zstd", "unzstd", "lz4", "brotli",
};

static bool executable(const char *path, bool report)
{
    return path && *path && file_access(path, 1, report ? 1 : 0) == 1;
}

static bool trusted_decompressor(const char *path)
{
    if (info.qel_extz && *info.qel_extz && strcmp(path, info.qel_extz) == 0)
        return true;
    std::string p(path);
    auto slash = p.rfind('/');
    if (slash == std::string::npos)
        return false;
    std::string dir = p.substr(0, slash), base = p.substr(slash + 1);
    if (dir != "/bin" && dir != "/usr/bin")
        return false;
    for (const char *name : standard_compressors)
        if (base == name)
            return true;
    return false;
}

// Which program to run: the compressor when archiving, else the
// decompressor named by the archive, within the limits above.
static const char *choose_program(int mode, finfo *fip)
{
    if (mode == 'r') {
        if (!info.qel_extz || !*info.qel_extz) {
            qel_message(255);
            return nullptr;
        }
        return executable(info.qel_extz, true) ? info.qel_extz : nullptr;
    }
    const char *prog = info.qel_extunz;
    if (!prog || !*prog) {
        qel_message(34, "zextern_fopen(2)");
        prog = info.qel_extz;
    }
    if (prog && *prog && !trusted_decompressor(prog)) {
        qel_message(88, fip->fname, "decompressor not allowed");
        errno = 0;  // a refusal, not a failed call
        return nullptr;
    }
    if (executable(prog, true))
        return prog;
    if (prog && info.qel_extz && strcmp(prog, info.qel_extz) != 0 && executable(info.qel_extz, false)) {
        qel_message(257, info.qel_extz);
        return info.qel_extz;
    }
    static bool hinted = false;
    qel_message(88, fip->fname, "no decompressor");
    if (!hinted) {
        hinted = true;
        qel_message(258);
    }
    errno = 0;
    return nullptr;
}

// A program chosen before the entry's file was touched (zextern_choose);
// the entry's next external stream in that mode runs it without choosing,
// and so reporting, again.
static struct {
    const finfo *fip = nullptr;
    int mode = 0;
    std::string prog;
} chosen_ahead;

bool zextern_choose(finfo *fip, int mode)
{
    chosen_ahead = {};
    const char *prog = choose_program(mode, fip);
    if (!prog)
        return false;
    chosen_ahead = {fip, mode, prog};
    return true;
}

static void child_signals()
{
    signal(SIGCHLD, SIG_IGN);
    signal(SIGTERM, SIG_DFL);
    signal(SIGHUP, SIG_DFL);
    signal(SIGQUIT, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    signal(SIGXFSZ, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Writes all of buf into a pipe with SIGPIPE ignored, so that a compressor
// that died makes the write fail instead of ending the process.
static int pipe_write(int fd, const char *buf, int len)
{
    sig_pipe(1);
    int done = 0;
    while (done < len) {
        int n = (int)write(fd, buf + done, len - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += n;
    }
    int saved = errno;
    sig_pipe(0);
    errno = saved;
    return done;
}

// Reads until len bytes or the end; a short count means end or error.
static int full_read(int fd, char *buf, int len, bool *failed)
{
    int done = 0;
    *failed = false;
    while (done < len) {
        int n = (int)read(fd, buf + done, len - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *failed = true;
            break;
        }
        if (n == 0)
            break;
        done += n;
    }
    return done;
}

static void reader(ZEXTERN *z, int out)
{
    static char chunk[ZCHUNK];
    for (;;) {
        bool failed;
        int n = full_read(z->fip->fildes, chunk, ZCHUNK, &failed);
        if (failed) {
            qel_message(18, z->fip->fname);
            z->error = 1;
        }
        if (n <= 0)
            return;
        z->total_data += n;
        int w = pipe_write(out, chunk, n);
        if (w == 0) {
            qel_message(40, "external (de)compressor");
            z->error = 1;
            return;
        }
        if (w != n) {
            qel_message(19, z->fip->fname);
            z->error = 1;
            return;
        }
        if (failed)
            return;
    }
}

// Writes one chunk of output to the file; false when the pump must stop.
static bool write_chunk(ZEXTERN *z, const char *chunk, int n, bool last, uint64_t *gap)
{
    finfo *fip = z->fip;
    int w;
    if (is_sparse(fip)) {
        w = write_sparse(fip, chunk, n, last, gap);
    } else {
        do {
            w = (int)write(fip->fildes, chunk, n);
        } while (w < 0 && errno == EINTR);
    }
    if (w < 0) {
        qel_message(40, fip->fname);
        z->error = 1;
        return false;
    }
    if (w != n) {
        qel_message(19, fip->fname);
        return false;
    }
    return true;
}

static void writer(ZEXTERN *z, int in)
{
    // One chunk is held back, so that the last one is known even when the
    // output ends on a whole chunk: a sparse file gets its full length from
    // its last piece.
    static char chunk[2][ZCHUNK];
    bool failed;
    int cur = 0;
    uint64_t gap = 0;  // zeros not yet passed over in a sparse file
    int n = full_read(in, chunk[cur], ZCHUNK, &failed);
    while (n > 0) {
        z->total_data += n;
        int next = n < ZCHUNK ? 0 : full_read(in, chunk[1 - cur], ZCHUNK, &failed);
        if (!write_chunk(z, chunk[cur], n, next <= 0, &gap))
            return;
        cur = 1 - cur;
        n = next;
    }
}

static void tester(ZEXTERN *z, int in)
{
    static char chunk[ZCHUNK];
    for (;;) {
        bool failed;
        int n = full_read(in, chunk, ZCHUNK, &failed);
        if (n <= 0)
            return;
        z->total_data += n;
    }
}

static void differ(ZEXTERN *z, int in)
{
    static char chunk[ZCHUNK], disk[ZCHUNK];
    for (;;) {
        int n = (int)read(in, chunk, ZCHUNK);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        z->total_data += n;
        bool failed;
        int got = full_read(z->fip->fildes, disk, n, &failed);
        if (failed) {
            qel_message(18, z->fip->fname);
            z->error = 1;
            return;
        }
        if (got < n || memcmp(chunk, disk, n) != 0) {
            z->diff_found = 1;
            return;
        }
    }
}

// Starts the compressor and the pump.  Pipe A carries the plain bytes into
// the compressor (or the archived bytes into the decompressor), pipe B its
// output.  A program that cannot be started is found out here, through a
// close-on-exec pipe, and makes the stream fail instead of giving an empty
// entry.
static bool setup_compression(ZEXTERN *z)
{
    int a[2], b[2], status[2];
    if (pipe2(a, O_CLOEXEC) < 0)
        return false;
    if (pipe2(b, O_CLOEXEC) < 0) {
        close(a[0]);
        close(a[1]);
        return false;
    }
    if (pipe2(status, O_CLOEXEC) < 0) {
        close(a[0]), close(a[1]), close(b[0]), close(b[1]);
        return false;
    }
    bool archiving = z->mode == 'r';
    // Nothing the engine has buffered may come out twice through a child.
    fflush(nullptr);

    // The record is shared with the children: only the engine writes the
    // process ids into it.
    pid_t compressor = fork();
    if (compressor == 0) {
        child_signals();
        s_child_open_files();
        dup2(a[0], 0);
        dup2(b[1], 1);
        char *argv[3] = {z->path, nullptr, nullptr};
        if (!archiving)
            argv[1] = const_cast<char *>("-d");
        execv(z->path, argv);
        int err = errno;
        (void)!write(status[1], &err, sizeof err);
        _exit(127);
    }
    close(status[1]);
    z->compressor_pid = compressor;
    if (compressor < 0) {
        close(status[0]);
        close(a[0]), close(a[1]), close(b[0]), close(b[1]);
        return false;
    }
    int err = 0;
    ssize_t got;
    do {
        got = read(status[0], &err, sizeof err);
    } while (got < 0 && errno == EINTR);
    close(status[0]);
    if (got == (ssize_t)sizeof err) {
        close(a[0]), close(a[1]), close(b[0]), close(b[1]);
        waitpid(z->compressor_pid, nullptr, 0);
        z->compressor_pid = 0;
        std::string why = std::string(z->path) + ": " + strerror(err);
        if (archiving)
            qel_message(192, z->fip->fname, why.c_str());
        else
            qel_message(88, z->fip->fname, why.c_str());
        return false;
    }

    pid_t pump = fork();
    if (pump == 0) {
        child_signals();
        close(b[1]);
        close(a[0]);
        if (archiving) {
            close(b[0]);
            reader(z, a[1]);
        } else {
            close(a[1]);
            switch (z->mode) {
            case 'w': writer(z, b[0]); break;
            case 't': tester(z, b[0]); break;
            case 'd': differ(z, b[0]); break;
            }
        }
        _exit(0);
    }
    z->pump_pid = pump;
    close(a[0]);
    close(b[1]);
    if (archiving) {
        close(a[1]);
        z->fd = b[0];
    } else {
        close(b[0]);
        z->fd = a[1];
    }
    if (z->pump_pid < 0) {
        close(z->fd);
        z->fd = -1;
        waitpid(z->compressor_pid, nullptr, 0);
        return false;
    }
    return true;
}

static long zfread(finfo *fip, char *buf, unsigned ulen)
{
    int len = (int)ulen;
    auto *z = static_cast<ZEXTERN *>(fip->stream);
    if (z->eof || z->error)
        return 0;
    int done = 0;
    while (done < len) {
        int n = (int)read(z->fd, buf + done, len - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0) {
            z->eof = 1;
            break;
        }
        if (n < 0) {
            qel_message(18, "external (de)compressor");
            z->error = 1;
            break;
        }
        done += n;
    }
    z->total_zdata += done;
    return done;
}

static int feed(ZEXTERN *z, const char *buf, int len)
{
    if (z->error)
        return 0;
    if ((z->mode == 'd' && z->diff_found) || z->drained)
        return len;
    z->total_zdata += len;
    if (pipe_write(z->fd, buf, len) != len) {
        // the comparison pump stops at the first difference, which ends
        // the decompressor too: that is an answer, not a failure
        if (z->mode == 'd' && z->diff_found)
            return len;
        qel_message(40, "external (de)compressor");
        z->error = 1;
        return 0;
    }
    return len;
}

static long zfwrite(finfo *fip, const char *buf, unsigned ulen)
{
    int len = (int)ulen;
    return feed(static_cast<ZEXTERN *>(fip->stream), buf, len);
}

static void drain(ZEXTERN *z);

static long zfdiff(finfo *fip, const char *buf, unsigned ulen)
{
    int len = (int)ulen;
    auto *z = static_cast<ZEXTERN *>(fip->stream);
    feed(z, buf, len);
    // The pump compares behind the engine's back; an empty piece marks the
    // end of the archived data, so the answer is waited for there.  (A
    // short piece is no end: the data begin with the header's room.)
    if (len == 0)
        drain(z);
    return z->error ? -1 : z->diff_found;
}

static int wait_child(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return status;
}

// Ends the input of the children and waits for both.
static void drain(ZEXTERN *z)
{
    if (z->drained)
        return;
    z->drained = 1;
    if (z->fd >= 0)
        close(z->fd);
    z->fd = -1;
    z->compressor_status = wait_child(z->compressor_pid);
    wait_child(z->pump_pid);
}

static int zfclose(finfo *fip)
{
    auto *z = static_cast<ZEXTERN *>(fip->stream);
    int rc = 0;
    drain(z);
    int status = z->compressor_status;
    // A decompressor stopped by the comparison pump leaving early ends by
    // SIGPIPE; any other signal, like an exit value, is a failure.
    bool failed = status >= 0 && ((WIFEXITED(status) && WEXITSTATUS(status) != 0) ||
                                  (WIFSIGNALED(status) && WTERMSIG(status) != SIGPIPE));
    if (failed) {
        if (z->mode == 'r')
            qel_message(192, z->fip->fname, "external compressor failed");
        else
            qel_message(193, z->fip->fname, "external decompressor failed");
        z->error = 1;
        rc = -1;
    }
    sigprocmask(SIG_SETMASK, &z->saved_mask, nullptr);
    if (z->mode != 'r' && !z->error)
        z->eof = 1;
    if (z->eof)
        record_compression(z->fip, z->total_data, z->total_zdata, true);
    munmap(z, sizeof *z);
    return rc;
}

void *zextern_fopen(finfo *fip, int mode)
{
    if (mode != 'r' && mode != 't' && mode != 'w' && mode != 'd') {
        qel_message(34, "zextern_fopen(1)");
        return nullptr;
    }
    void *map = mmap(nullptr, sizeof(ZEXTERN), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) {
        qel_message(96);
        return nullptr;
    }
    auto *z = new (map) ZEXTERN{};
    z->fip = fip;
    z->mode = mode;
    z->fd = -1;
    std::string prog;
    if (chosen_ahead.fip == fip && chosen_ahead.mode == mode) {
        prog = chosen_ahead.prog;
    } else if (const char *p = choose_program(mode, fip)) {
        prog = p;
    }
    chosen_ahead = {};
    if (prog.empty() || prog.size() >= sizeof z->path) {
        munmap(z, sizeof *z);
        return nullptr;
    }
    strcpy(z->path, prog.c_str());

    // The children are waited for by this stream alone: keep the engine's
    // child reaper from collecting them until the stream is closed.
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    sigprocmask(SIG_BLOCK, &chld, &z->saved_mask);
    if (!setup_compression(z)) {
        sigprocmask(SIG_SETMASK, &z->saved_mask, nullptr);
        munmap(z, sizeof *z);
        return nullptr;
    }
    fip->stream = z;
    fip->fflush = nullptr;
    fip->fclose = zfclose;
    fip->fread = zfread;
    fip->fwrite = zfwrite;
    // Testing takes the data in just as writing does.
    fip->ftest = zfwrite;
    fip->fdiff = zfdiff;
    fip->ferror = stream_error<ZEXTERN>;
    fip->feof = stream_eof<ZEXTERN>;
    fip->io_total = stream_total<ZEXTERN>;
    return z;
}

const char *find_compress()
{
    static const char *found = nullptr;
    static bool searched = false;
    if (!searched) {
        searched = true;
        for (const char *p : compress_paths)
            if (executable(p, false)) {
                found = p;
                break;
            }
        if (!found && info.qel_extz && *info.qel_extz)
            found = info.qel_extz;
    }
    return found;
}
