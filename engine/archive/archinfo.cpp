// Reading the archive's first block, adopting the sizes it carries, the
// report on the opened archive, the header display and volume labels.
#include "archinfo.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "block.h"
#include "blockio.h"
#include "doublebuffer.h"
#include "messages.h"
#include "namecache.h"
#include "operator.h"
#include "options.h"
#include "params.h"
#include "run.h"
#include "syscalls.h"
#include "volumes.h"

// sanity and dump_info each report at most once, until reset_archinfo clears these. label_read
// means GetLabel's answer is settled, and have_label says whether run_label holds it.
static bool sanity_done;
static bool info_dumped;
static bool label_read;
static std::string run_label;   // the label as the run uses it
static bool have_label;

// Clears the once-only guards and the cached label, so the next archive gets its report and label
// afresh.
void reset_archinfo()
{
    sanity_done = false;
    info_dumped = false;
    label_read = false;
    have_label = false;
    run_label.clear();
}

// ---------------------------------------------------------------- beginning

bool is_junk(blk *bp)
{
    // A block that fails its checksum is tested again after do_swap only when need_swap says the
    // byte order differs. It counts as junk only if the second check also fails.
    if (chksum_ok(bp))
        return false;
    if (need_swap(bp)) {
        do_swap();
        return !chksum_ok(bp);
    }
    return true;
}

void read_info()
{
    blk *bp = ar_seek(0, 0);
    ar_read(&afile);
    // Leading empty blocks are passed over.
    while (hcheck(bp) == 0) {
        bp = ar_next();
        ar_read(&afile);
    }
    if (is_junk(bp)) {
        qel_message(39);
        if (!flags.Fflag)
            qel_message(69);
        return;
    }
    // readsizes may go through size_hack, which calls read_info again with a new buffer. size_hack
    // sets flags.bflag first, so the nested readsizes does not resize a second time.
    artime = gethex(bp->hdr.h_time);
    TestReleaseLevel(bp, release, level);
    readsizes(bp);
    // A new buffer size reopened the archive and read its beginning again.
    bp = &blocks[lbi < 0 ? 0 : lbi];

    // Count-only runs want just the header's write count.
    if (info.qel_countonly) {
        t_count = int32_t(gethex(bp->hdr.h_write_count));
        return;
    }
    const char *id = archive_id(bp);
    // The comparison skips copying the field onto itself. The copy is cut to fit and always ends
    // in a NUL.
    if (id != nullptr && id != info.archive_id) {
        strncpy(info.archive_id, id, sizeof info.archive_id - 1);
        info.archive_id[sizeof info.archive_id - 1] = '\0';
    }
    if (is_magic(bp, ARMAGIC)) {
        // From NEWSUM_VERSION on, a non-empty a_zextern replaces any earlier info.qel_extunz.
        // strndup keeps it within the field's width.
        if (block_version(bp) >= NEWSUM_VERSION && bp->ah.a_zextern[0] != '\0') {
            free(info.qel_extunz);
            info.qel_extunz = strndup(bp->ah.a_zextern, sizeof bp->ah.a_zextern - 1);
        }
        bool show = (qel_mode == 'g' && flags.gflag == 1) || (qel_mode == 't' && flags.QCflag) ||
                    (qel_mode == 'i' && (flags.QCflag || flags.vflag > 2));
        if (show)
            dump_info(bp);
    } else if (qel_mode == 'g') {
        dump_info(bp);
    } else if (!flags.QVflag) {
        bad_magic(bp);
    }
}

void readsizes(blk *bp)
{
    // The media size comes from h_msize_blks, or else from h_msize in bytes rounded up to whole
    // blocks. For example, BLKSIZE+1 bytes gives 2 blocks. When both are zero, known_msize is
    // false.
    if (!flags.sflag) {
        unsigned long m = gethex(bp->hdr.h_msize_blks);
        if (m == 0)
            m = (gethex(bp->hdr.h_msize) + BLKSIZE - 1) / BLKSIZE;
        msize_blks = m;
        known_msize = m > 0;
    }
    if (!flags.bflag) {
        // The header's buffer size is adopted only when it is non-zero, differs from the current
        // bufsize, and the archive is not a pipe.
        unsigned want = gethex(bp->hdr.h_bufsize);
        if (want != 0 && want != bufsize && !pipe_io)
            size_hack(want);
    }
}

void size_hack(unsigned size)
{
    // Only whole blocks make a buffer; anything else is not a size we wrote.
    if (size % BLKSIZE != 0 || size > 64u * 1024 * 1024)
        return;
    // A device flagged DV_NOREWIND gets messages 117 and 118 with the size in K, and then done().
    if (ardp != nullptr && (ardp->dv_flags & DV_NOREWIND)) {
        qel_message(117);
        qel_message(118, size / 1024);
        done();
    }
    // Setting bflag stops the re-read from resizing again. The block addresses and read state go
    // back to the start before read_info runs again.
    flags.bflag = 1;
    bufsize = size;
    shmcheck();
    if (ardp != nullptr && ardp->dv_maxbsize != 0 && ardp->dv_maxbsize < bufsize)
        qel_message(8, int(bufsize / 1024), int(ardp->dv_maxbsize / 1024));
    new_bufsize(size);
    ArchPhysBlkAddr = 0;
    VolumeStartBlkAddr = 0;
    data = 0;
    first = 1;
    read_info();
}

int forcebuffer()
{
    // Only a named file other than "-", seekable in BLKSIZE steps, can be read block by block. It
    // then is for mode t when the media size is known and neither bflag nor pflag is set, or for
    // mode g without bflag.
    bool seek_by_block = afile.fname != nullptr && strcmp(afile.fname, "-") != 0 &&
                         seekable(afile.fname, BLKSIZE);
    if (!seek_by_block)
        return 0;
    if (qel_mode == 't' && known_msize && !flags.bflag && !flags.pflag)
        return 1;
    if (qel_mode == 'g' && !flags.bflag)
        return 1;
    return 0;
}

void sanity()
{
    if (sanity_done)
        return;
    sanity_done = true;
    const char *label = flags.Lflag ? GetLabel() : nullptr;
    if (flags.vflag > 1) {
        fprintf(logfp, "archive ID = %s\n", info.archive_id);
        fprintf(logfp, "label = %s\n", label ? label : "");
        fprintf(logfp, "buffer size = %uk bytes\n", bufsize / 1024);
        fprintf(logfp, "media size = ");
        vout_msize();
        fprintf(logfp, "\n");
        fflush(logfp);
    }
    char msize[64];
    // The size is shown as twice the block count in K. For example, 1000 blocks print as "1000"
    // doubled, that is "2000K bytes".
    if (known_msize)
        snprintf(msize, sizeof msize, "%luK bytes", msize_blks * 2);
    else
        snprintf(msize, sizeof msize, "<unknown>");
    qel_message(167, afile.fname ? afile.fname : "-", bufsize / 1024, msize, info.archive_id,
                qel_mode == 'c' && info.overwrite_protect ? "Op" : "");
}

void bad_magic(blk *bp)
{
    for (;;) {
        // The volume is shown counting from 1 (h_vol + 1). S runs a shell and asks again, R
        // rereads from the start of the new media, and any other answer (Q by default) ends
        // through done().
        qel_message(47, int(gethex(bp->hdr.h_vol)) + 1);
        int answer = response("(Q)uit  (C)ontinue  (R)eload  (S)hell", 'Q', "CcQqRrSs");
        switch (answer) {
        case 'C':
        case 'c':
            return;
        case 'R':
        case 'r':
            switch_media(0, "bad_magic");
            ar_seek(0, 0);
            read_info();
            return;
        case 'S':
        case 's':
            fork_shell();
            continue;
        default:
            qel_message(201, "[bad_magic]");
            done();
        }
    }
}

static void text_field(char *out, size_t size, const char *field, size_t width)
{
    // Copies a fixed-width field that may lack a terminator. The copy stops at the first NUL
    // within width, is cut to size-1 and always ends in a NUL. For example, width 8, size 5 and
    // "ABCDEFGH" give "ABCD".
    size_t n = strnlen(field, width);
    if (n >= size)
        n = size - 1;
    memcpy(out, field, n);
    out[n] = '\0';
}

void dump_info(blk *bp)
{
    if (info_dumped)
        return;
    info_dumped = true;
    // Mode g and count-only runs print no frame. Count-only runs reach done() before any field is
    // printed.
    bool framed = qel_mode != 'g' && !info.qel_countonly;
    if (framed)
        fprintf(logfp, "**** archive header info ****\n");
    if (info.qel_countonly)
        done();

    char label[LABELSIZE + 1] = "";
    if (const char *place = BlkLabelPtr(bp))
        text_field(label, sizeof label, place, LABELSIZE);
    // The block's label becomes the run's label, so GetLabel returns it afterwards instead of
    // reading the -L argument.
    run_label = label;
    have_label = label[0] != '\0';
    label_read = true;
    fprintf(logfp, "label:\t\t%s\n", label);

    time_t t = time_t(gethex(bp->hdr.h_time));
    if (t == 0) {
        fprintf(logfp, "created:\tQel Test Time\n");
    } else {
        char when[32];
        ctime_r(&t, when);
        // ctime_r's text has its newline at index 24, so the string is cut there.
        when[24] = '\0';
        fprintf(logfp, "created:\t%s\n", when);
    }
    fprintf(logfp, "artime:\t\t%09lu\n", (unsigned long)gethex(bp->hdr.h_time));
    fprintf(logfp, "archive_id:\t%s\n", archive_id(bp));
    fprintf(logfp, "volume:\t\t%d\n", int(gethex(bp->hdr.h_vol)) + 1);
    fprintf(logfp, "writes:\t\t%ld\n", long(gethex(bp->hdr.h_write_count)));
    fprintf(logfp, "release:\t%ld.%ld\n", long(gethex(bp->hdr.h_release)),
            long(gethex(bp->hdr.h_level)));
    fprintf(logfp, "variant:\t%ld\n", long(gethex(bp->hdr.h_variant)));
    fprintf(logfp, "bufsize:\t%ld\n", long(gethex(bp->hdr.h_bufsize)));
    fprintf(logfp, "msize:\t\t%lu\n", (unsigned long)gethex(bp->hdr.h_msize));
    fprintf(logfp, "msize_blks:\t%lu\n", (unsigned long)gethex(bp->hdr.h_msize_blks));
    // Device, owner, system and command fields are shown for the first volume only. They print
    // empty when the block lacks the magic number.
    if (gethex(bp->hdr.h_vol) == 0) {
        bool hdr = is_magic(bp, ARMAGIC);
        char device[129] = "", user[64] = "", group[64] = "", qel[65] = "", cmd[101] = "";
        char sys[5][10] = {};
        char zext[129] = "";
        if (hdr) {
            const ar_hdr &a = bp->ah;
            text_field(device, sizeof device, a.a_name, sizeof a.a_name);
            snprintf(user, sizeof user, "%s", ur_gname(uid_t(gethex(a.a_uid))));
            snprintf(group, sizeof group, "%s", gp_gname(gid_t(gethex(a.a_gid))));
            text_field(sys[0], sizeof sys[0], a.a_sysname, sizeof a.a_sysname);
            text_field(sys[1], sizeof sys[1], a.a_nodename, sizeof a.a_nodename);
            text_field(sys[2], sizeof sys[2], a.a_release, sizeof a.a_release);
            text_field(sys[3], sizeof sys[3], a.a_version, sizeof a.a_version);
            text_field(sys[4], sizeof sys[4], a.a_machine, sizeof a.a_machine);
            text_field(qel, sizeof qel, a.a_id, sizeof a.a_id);
            text_field(cmd, sizeof cmd, a.a_cmdline, sizeof a.a_cmdline);
            text_field(zext, sizeof zext, a.a_zextern, sizeof a.a_zextern);
        }
        fprintf(logfp, "device:\t\t%s\n", device);
        fprintf(logfp, "user:\t\t%s\n", user);
        fprintf(logfp, "group:\t\t%s\n", group);
        fprintf(logfp, "system:\t\t%s %s %s %s %s\n", sys[0], sys[1], sys[2], sys[3], sys[4]);
        fprintf(logfp, "qel:\t\t%s\n", qel);
        fprintf(logfp, "command_line:\t%s\n", cmd);
        if (zext[0] != '\0')
            fprintf(logfp, "compressor:\t%s\n", zext);
    }
    if (framed)
        fprintf(logfp, "**** end info ****\n");
    fflush(logfp);
}

// ---------------------------------------------------------------- labels

const char *GetLabel()
{
    // After the first call the answer is fixed. A failed file read leaves have_label false, so
    // later calls also return null.
    if (label_read)
        return have_label ? run_label.c_str() : nullptr;
    label_read = true;
    have_label = false;
    const char *arg = info.label_arg;
    if (arg == nullptr)
        return nullptr;
    // Without QLflag, an argument with no space that names an existing file is read as a label
    // file. At most LABELSIZE-1 bytes are read and only printable characters are kept.
    if (!flags.QLflag && strchr(arg, ' ') == nullptr && access(arg, F_OK) == 0) {
        int fd = open(arg, O_RDONLY | O_NOFOLLOW);
        char buf[LABELSIZE];
        ssize_t n = fd >= 0 ? read(fd, buf, LABELSIZE - 1) : -1;
        if (fd >= 0)
            close(fd);
        if (n <= 0) {
            qel_message(231, arg);
            return nullptr;
        }
        run_label.clear();
        for (ssize_t i = 0; i < n; i++)
            if (isprint((unsigned char)buf[i]))
                run_label += buf[i];
    } else {
        run_label = arg;
    }
    have_label = true;
    return run_label.c_str();
}

void LabelBlk(blk *bp)
{
    if (!flags.Lflag)
        return;
    const char *label = GetLabel();
    char *place = BlkLabelPtr(bp);
    if (label == nullptr || place == nullptr)
        return;
    // An over-long label is reported, then cut to LABELSIZE-1 bytes. Zeroing the field first
    // leaves NULs after the text.
    if (strlen(label) > LABELSIZE - 1)
        qel_message(53, label);
    memset(place, 0, LABELSIZE);
    strncpy(place, label, LABELSIZE - 1);
}

bool LabelsMatch(blk *bp, const char *label)
{
    // With no label given, the -L label is used when Lflag is set. Only the first LABELSIZE-1
    // characters are compared.
    if (label == nullptr && flags.Lflag)
        label = GetLabel();
    if (label == nullptr)
        return false;
    const char *place = BlkLabelPtr(bp);
    if (place == nullptr)
        return false;
    char have[LABELSIZE + 1];
    text_field(have, sizeof have, place, LABELSIZE);
    return strncmp(have, label, LABELSIZE - 1) == 0;
}

void vout_msize()
{
    if (!known_msize) {
        fprintf(logfp, "<unknown>");
        return;
    }
    unsigned long b = msize_blks;
    // Blocks count 2 K each. Below 512 blocks only kilobytes are shown. Below 524288 blocks MB_str
    // is added, and from there on GB_str.
    if (b < 512)
        fprintf(logfp, "%lu Kilobytes usable", 2 * b);
    else if (b < 524288)
        fprintf(logfp, "%lu Kilobytes (%s) usable", 2 * b, MB_str(b, 1));
    else
        fprintf(logfp, "%lu Kilobytes (%s) usable", 2 * b, GB_str(b, 1));
}
