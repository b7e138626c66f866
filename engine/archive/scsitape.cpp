// SCSI tape drives: the stream commands, their time-outs and the sense
// data the engine relies on (end of medium, write protection).
#include "scsitape.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "block.h"
#include "messages.h"
#include "options.h"
#include "readback.h"
#include "run.h"
#include "scsitask.h"

namespace {

scsi_device* taskDev = nullptr;
std::string osx_device;
unsigned last_timeout = 0;  // a command without a time-out of its own runs with the last one set
int blocklen = 0;
int enospc_cond = 0;
int exitCode = 0;
// Bytes of tape between the head and the start of the medium, as far as this
// run moved it: what a rewind has to wind back.
uint64_t wound = 0;

constexpr uint32_t CDB6_MAXLEN = 0xFFFFFF;  // the 24-bit transfer length of READ(6) and WRITE(6)

bool no_rewind() { return !osx_device.empty() && tolower(static_cast<unsigned char>(osx_device[0])) == 'n'; }

// Runs one command; -1 when it could not be issued.
int run(const uint8_t* cdb, int cdb_len, void* data, size_t len, scsi_direction dir, unsigned timeout,
        scsi_task& t)
{
    if (timeout != 0)
        last_timeout = timeout;
    t.cdb = cdb;
    t.cdb_len = cdb_len;
    t.data = data;
    t.data_len = len;
    t.direction = dir;
    t.timeout_seconds = last_timeout;
    return scsi_execute(taskDev, &t);
}

// Failures here are the drive's, not the archive's: they go to the error
// stream, never to standard output, which may be carrying an archive.
void report_task_failure() { fprintf(stderr, "*********** ERROR Executing Task ***********\n\n"); }

bool end_of_medium(const scsi_task& t)
{
    return t.status == SCSI_STATUS_CHECK_CONDITION && sense_key(t) == SENSE_NO_SENSE && sense_asc(t) == 0 &&
           sense_ascq(t) == 2;
}

// The mode data (header and block descriptor), or 0 bytes when they cannot
// be read.
size_t mode_sense(uint8_t data[255])
{
    const uint8_t cdb[6] = {0x1A, 0, 0x0F, 0, 16, 0};
    scsi_task t;
    memset(data, 0, 255);
    if (run(cdb, 6, data, 255, SCSI_FROM_DEVICE, 60, t) != 0) {
        report_task_failure();
        return 0;
    }
    return t.moved;
}

// The READ(6)/WRITE(6) block: in fixed-block mode the count is whole
// blocks of the transfer asked for, never more than the caller's buffer
// holds; -1 when the count does not fit the command.
int rw_cdb(uint8_t op, size_t count, uint8_t cdb[6], size_t* bytes)
{
    uint64_t units = blocklen != 0 ? count / unsigned(blocklen) : count;
    if (units > CDB6_MAXLEN) {
        errno = EINVAL;
        return -1;
    }
    *bytes = blocklen != 0 ? size_t(units) * unsigned(blocklen) : count;
    cdb[0] = op;
    cdb[1] = blocklen != 0 ? 1 : 0;
    cdb[2] = uint8_t(units >> 16);
    cdb[3] = uint8_t(units >> 8);
    cdb[4] = uint8_t(units);
    cdb[5] = 0;
    return 0;
}

void release_drive()
{
    scsi_close(taskDev);
    taskDev = nullptr;
}

// The buffer cannot go to this drive: the run ends before anything is
// written, with no filemark.
[[noreturn]] void refuse_buffer()
{
    qel_mode = 't';
    osx_close(0);
    done();
}

}  // namespace

bool is_apple_tape(const char* name)
{
    if (name == nullptr)
        return false;
    const char* p = name[0] == 'n' ? name + 1 : name;
    return strncmp(p, "tape", 4) == 0 && isdigit(static_cast<unsigned char>(p[4])) && p[5] == '\0';
}

int osx_blksize()
{
    uint8_t data[255];
    if (mode_sense(data) >= 12)
        blocklen = int(uint32_t(data[9]) << 16 | uint32_t(data[10]) << 8 | data[11]);
    return blocklen;
}

int osx_writeprotect()
{
    uint8_t data[255];
    if (mode_sense(data) < 3)
        return -1;
    return data[2] & 0x80;
}

int osx_open(const char* name, int, ...)
{
    if (taskDev != nullptr)
        release_drive();
    int n = name[strlen(name) - 1] - '0';
    taskDev = scsi_open_sequential(n);
    if (taskDev == nullptr)
        return -1;
    osx_device = name;
    enospc_cond = 0;
    blocklen = 0;
    last_timeout = 0;
    wound = 0;
    osx_blksize();
    if (blocklen != 0 && bufsize % unsigned(blocklen) != 0) {
        qel_message(267, blocklen);
        refuse_buffer();
    }
    if (blocklen == 0 && bufsize > CDB6_MAXLEN) {
        // One variable-length block holds at most what the command's
        // 24-bit length can name; a larger buffer would be cut short.
        qel_message(8, int(bufsize / 1024), int(CDB6_MAXLEN / 1024));
        einfo.errors++;
        refuse_buffer();
    }
    if (!no_rewind())
        osx_rewind();
    return 0;
}

ssize_t osx_read(int, void* buf, size_t count)
{
    uint8_t cdb[6];
    size_t bytes;
    if (rw_cdb(0x08, count, cdb, &bytes) != 0)
        return -1;
    scsi_task t;
    if (run(cdb, 6, buf, bytes, SCSI_FROM_DEVICE, qel_mode == 'g' ? 10 : 1023, t) != 0) {
        errno = EIO;
        return -1;
    }
    if (t.status == SCSI_STATUS_CHECK_CONDITION) {
        if (!end_of_medium(t)) {
            errno = EIO;
            return -1;
        }
        enospc_cond = 1;
        wound += count;
        return ssize_t(count);
    }
    wound += t.moved;
    return ssize_t(t.moved);
}

ssize_t osx_write(int, const void* buf, size_t count)
{
    if (enospc_cond) {
        enospc_cond = 0;
        errno = ENOSPC;
        return -1;
    }
    uint8_t cdb[6];
    size_t bytes;
    if (rw_cdb(0x0A, count, cdb, &bytes) != 0)
        return -1;
    scsi_task t;
    if (run(cdb, 6, const_cast<void*>(buf), bytes, SCSI_TO_DEVICE, 1023, t) != 0) {
        errno = EIO;
        return -1;
    }
    if (t.status == SCSI_STATUS_CHECK_CONDITION) {
        // Past the early warning the data went out: this write succeeds
        // and the next one reports the end of the medium.
        if (end_of_medium(t)) {
            enospc_cond = 1;
            wound += count;
            return ssize_t(count);
        }
        errno = osx_writeprotect() != 0 ? EROFS : EIO;
        return -1;
    }
    wound += t.moved;
    return ssize_t(t.moved);
}

off_t osx_lseek(int, off_t, int) { return 0; }
int osx_access(const char*, int) { return 0; }

int osx_rewind()
{
    if (taskDev == nullptr)
        return 0;
    const uint8_t cdb[6] = {0x01, 0, 0, 0, 0, 0};
    scsi_task t;
    if (run(cdb, 6, nullptr, 0, SCSI_NO_DATA, 1023, t) != 0)
        return -1;
    if (t.status == SCSI_STATUS_CHECK_CONDITION)
        return 2;
    // A drive may answer before its tape is back at the start: the wait
    // grows with the share of the medium this run wound forward.
    wait_for_rewind((wound + BLKSIZE - 1) / BLKSIZE);
    wound = 0;
    return 0;
}

int osx_close(int)
{
    if (taskDev == nullptr)
        return 0;
    int result = 0;
    if (qel_mode == 'c') {
        const uint8_t cdb[6] = {0x10, 0, 0, 0, 1, 0};
        scsi_task t;
        if (run(cdb, 6, nullptr, 0, SCSI_NO_DATA, 60, t) != 0 || t.status != SCSI_STATUS_GOOD)
            result = -1;
    }
    // The drive is let go even when the filemark failed: the close reports
    // the failure, and a drive still held would refuse the next open.
    if (!no_rewind())
        osx_rewind();
    release_drive();
    return result;
}

long MTIO_tell(int)
{
    exitCode = 0;
    if (taskDev == nullptr)
        return 0;
    const uint8_t cdb[10] = {0x34, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    uint8_t data[20] = {};
    scsi_task t;
    if (run(cdb, 10, data, sizeof data, SCSI_FROM_DEVICE, 0, t) != 0) {
        report_task_failure();
        exitCode = 1;
        return 0;
    }
    if (t.moved < 8)
        return 0;
    return long(uint32_t(data[4]) << 24 | uint32_t(data[5]) << 16 | uint32_t(data[6]) << 8 | data[7]);
}

int MTIO_seek(int, long block)
{
    exitCode = 0;
    if (taskDev == nullptr)
        return 1;
    const uint8_t cdb[10] = {0x2B, 0, 0, uint8_t(block >> 24), uint8_t(block >> 16), uint8_t(block >> 8),
                             uint8_t(block), 0, 0, 0};
    scsi_task t;
    if (run(cdb, 10, nullptr, 0, SCSI_NO_DATA, 0, t) != 0 || t.status == SCSI_STATUS_CHECK_CONDITION) {
        exitCode = 1;
        return 1;
    }
    // A record is a block of the drive's length, or one whole transfer.
    wound = uint64_t(block) * (blocklen != 0 ? unsigned(blocklen) : bufsize);
    return 0;
}

void osx_release()
{
    if (taskDev != nullptr)
        release_drive();
}
