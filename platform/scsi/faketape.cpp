// Fake tape drives kept in files, answering the stream commands the engine
// sends the way a drive does: records and filemarks in order, a blank check
// past the last one, an early warning near the end of the medium, and an
// error for a transfer longer than the caller's buffer.
#include "faketape.h"

#include <algorithm>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "scsitask.h"
#include "settings.h"

namespace {

// On the medium, each record is a 4-byte little-endian length followed by that many data bytes.
// This tag in the length word marks a filemark, which has no data after it.
constexpr uint32_t FILEMARK_TAG = 0xFFFFFFFFu;

// The two vectors always have the same length. pos is the index of the next record to read or
// overwrite, from 0 to the record count, where the count means end of data. lock_fd holds the
// flock for as long as the drive is open.
struct fake_device : scsi_device {
    std::string dir;
    fake_tape_settings s;
    int lock_fd = -1;
    int medium_fd = -1;
    std::vector<uint64_t> start;  // file offset of each record's length word
    std::vector<int64_t> len;     // its data length, -1 for a filemark
    size_t pos = 0;
};

std::string read_text(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool write_text(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::trunc);
    out << text;
    return bool(out);
}

fake_tape_settings read_settings(const std::string& dir)
{
    fake_tape_settings s;
    // A missing file reads as empty text, which leaves every default from fake_tape_settings in
    // place. Lines without "=" and unknown keys are skipped.
    std::istringstream in(read_text(dir + "/settings"));
    std::string line;
    while (std::getline(in, line)) {
        size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        std::string key = line.substr(0, eq);
        unsigned long long v = strtoull(line.c_str() + eq + 1, nullptr, 10);
        if (key == "blocklen")
            s.blocklen = uint32_t(v);
        else if (key == "capacity")
            s.capacity = v;
        else if (key == "early_warning")
            s.early_warning = v;
        else if (key == "write_protect")
            s.write_protect = v != 0;
        else if (key == "fail_opcode")
            s.fail_opcode = int(strtol(line.c_str() + eq + 1, nullptr, 16));
    }
    return s;
}

// Record offsets and lengths of a medium file; a torn last record is left out.
void scan_medium(int fd, std::vector<uint64_t>& start, std::vector<int64_t>& len)
{
    start.clear();
    len.clear();
    struct stat st;
    if (fstat(fd, &st) != 0)
        return;
    uint64_t off = 0, end = uint64_t(st.st_size);
    // For example, 03 00 00 00 "abc" followed by an all-ones tag gives start {0, 7} and len {3,
    // -1}. Scanning stops at a header shorter than 4 bytes, or at a length that runs past the end
    // of the file.
    while (off + 4 <= end) {
        unsigned char w[4];
        if (pread(fd, w, 4, off_t(off)) != 4)
            break;
        uint32_t n = uint32_t(w[0]) | uint32_t(w[1]) << 8 | uint32_t(w[2]) << 16 | uint32_t(w[3]) << 24;
        uint64_t next = off + 4 + (n == FILEMARK_TAG ? 0 : n);
        if (next > end)
            break;
        start.push_back(off);
        len.push_back(n == FILEMARK_TAG ? -1 : int64_t(n));
        off = next;
    }
}

std::vector<std::string> drive_folders()
{
    std::vector<std::string> names;
    std::string top = platform::Setting(platform::kFakeTapes);
    DIR* d = opendir(top.c_str());
    if (d == nullptr)
        return names;
    while (dirent* e = readdir(d)) {
        std::string path = top + "/" + e->d_name;
        struct stat st;
        // Entries starting with "." are skipped, which includes "." and "..". The list is sorted
        // so drive number n names the same folder on every open.
        if (e->d_name[0] != '.' && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            names.push_back(path);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

// This runs after every command, so a later open and fake_tape_position both see where the drive
// stopped.
void save_position(fake_device* dev) { write_text(dev->dir + "/position", std::to_string(dev->pos) + "\n"); }

uint64_t used_before(const fake_device* dev, size_t n)
{
    uint64_t used = 0;
    for (size_t i = 0; i < n && i < dev->len.size(); i++)
        used += dev->len[i] > 0 ? uint64_t(dev->len[i]) : 0;
    return used;
}

uint64_t medium_end(const fake_device* dev)
{
    if (dev->start.empty())
        return 0;
    int64_t n = dev->len.back();
    // The medium ends after the last complete record, not at the file size. Leftover bytes from a
    // torn record are therefore overwritten by the next append.
    return dev->start.back() + 4 + uint64_t(n > 0 ? n : 0);
}

// Writing anywhere erases everything after that place.
void cut_at_position(fake_device* dev)
{
    // For example, with records at offsets 0 and 7 and pos 1, the file is cut to 7 bytes and one
    // record remains. At the end of data, the cut falls at medium_end, which drops any torn tail.
    uint64_t off = dev->pos < dev->start.size() ? dev->start[dev->pos] : medium_end(dev);
    dev->start.resize(std::min(dev->pos, dev->start.size()));
    dev->len.resize(dev->start.size());
    if (ftruncate(dev->medium_fd, off_t(off)) != 0) {
    }
}

bool append_record(fake_device* dev, const void* data, uint32_t n, bool filemark)
{
    uint64_t off = medium_end(dev);
    uint32_t tag = filemark ? FILEMARK_TAG : n;
    // The length word is written in the little-endian order that scan_medium reads. After a
    // successful append, pos points past the new record.
    unsigned char w[4] = {uint8_t(tag), uint8_t(tag >> 8), uint8_t(tag >> 16), uint8_t(tag >> 24)};
    if (pwrite(dev->medium_fd, w, 4, off_t(off)) != 4)
        return false;
    if (!filemark && n > 0 && pwrite(dev->medium_fd, data, n, off_t(off + 4)) != ssize_t(n))
        return false;
    dev->start.push_back(off);
    dev->len.push_back(filemark ? -1 : int64_t(n));
    dev->pos = dev->start.size();
    return true;
}

void check(scsi_task* t, int key, uint8_t bits, int asc, int ascq, int32_t information = 0)
{
    // This fills in fixed-format sense data. Byte 0 is 0x70 (current error). Byte 2 holds the key
    // plus the filemark, EOM or ILI bits. Bytes 3 to 6 hold the big-endian information field. Byte
    // 7 is the additional length. Bytes 12 and 13 hold the ASC and ASCQ.
    t->status = SCSI_STATUS_CHECK_CONDITION;
    t->sense[0] = 0x70;
    t->sense[2] = uint8_t(bits | key);
    t->sense[3] = uint8_t(uint32_t(information) >> 24);
    t->sense[4] = uint8_t(uint32_t(information) >> 16);
    t->sense[5] = uint8_t(uint32_t(information) >> 8);
    t->sense[6] = uint8_t(information);
    t->sense[7] = 10;
    t->sense[12] = uint8_t(asc);
    t->sense[13] = uint8_t(ascq);
}

uint32_t be24(const uint8_t* p) { return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]; }
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

void put_be32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// Bytes a READ(6) or WRITE(6) moves, or -1 when it would run past the
// caller's buffer (a real adapter reports an overrun).
int64_t transfer_bytes(const fake_device* dev, const scsi_task* t)
{
    // Bit 0 of byte 1 selects fixed-block mode. Byte counts 2 to 4 give the transfer length,
    // counted in blocks when fixed. For example, with blocklen 512, fixed mode and count 3, the
    // transfer is 1536 bytes, which gives -1 if the buffer holds only 1024. A fixed bit that
    // disagrees with the drive's mode (blocklen 0 means variable) also gives -1.
    bool fixed = t->cdb[1] & 1;
    uint64_t bytes = be24(t->cdb + 2);
    if (fixed)
        bytes *= dev->s.blocklen;
    if (fixed != (dev->s.blocklen != 0) || bytes > t->data_len)
        return -1;
    return int64_t(bytes);
}

int do_mode_sense(fake_device* dev, scsi_task* t)
{
    // The reply is a 4-byte header, an 8-byte block descriptor and a page header. Byte 0 holds the
    // bytes after itself (27). Byte 2 carries write protect (0x80) and buffered mode (0x10). The
    // page code is echoed from the command. The page length is 14. At most the allocation length
    // in byte 4, and the buffer's size, are copied.
    uint8_t d[28] = {};
    d[0] = sizeof d - 1;
    d[2] = uint8_t((dev->s.write_protect ? 0x80 : 0) | 0x10);
    d[3] = 8;
    d[9] = uint8_t(dev->s.blocklen >> 16);
    d[10] = uint8_t(dev->s.blocklen >> 8);
    d[11] = uint8_t(dev->s.blocklen);
    d[12] = t->cdb[2] & 0x3F;
    d[13] = sizeof d - 14;
    size_t n = std::min({sizeof d, size_t(t->cdb[4]), t->data_len});
    memcpy(t->data, d, n);
    t->moved = n;
    return 0;
}

// One record into the buffer; false when the read stops there.
bool read_one(fake_device* dev, scsi_task* t, uint8_t* into, uint32_t want, size_t blocks_left)
{
    // At end of data, the residue in the information field is the number of blocks not yet read.
    if (dev->pos >= dev->len.size()) {
        check(t, SENSE_BLANK_CHECK, 0, 0x00, 0x05, int32_t(blocks_left));
        return false;
    }
    int64_t n = dev->len[dev->pos];
    dev->pos++;
    // pos has already moved past the filemark, so the next read starts in the following file.
    if (n < 0) {
        check(t, SENSE_NO_SENSE, SENSE_FILEMARK, 0x00, 0x01, int32_t(blocks_left));
        return false;
    }
    uint32_t take = std::min<uint32_t>(want, uint32_t(n));
    if (take > 0 && pread(dev->medium_fd, into, take, off_t(dev->start[dev->pos - 1] + 4)) != ssize_t(take))
        take = 0;
    t->moved += take;
    // A length mismatch sets ILI with the information field equal to want minus the record length.
    // For example, want 512 and a record of 300 moves 300 bytes with information 212. A record of
    // 600 moves 512 bytes with information -88. Either way, pos is past the record.
    if (uint32_t(n) != want) {
        check(t, SENSE_NO_SENSE, SENSE_ILI, 0x00, 0x00, int32_t(int64_t(want) - n));
        return false;
    }
    return true;
}

int do_read(fake_device* dev, scsi_task* t)
{
    int64_t bytes = transfer_bytes(dev, t);
    // An overrun is reported as a failed transfer through errno, with no sense data and no change
    // of position.
    if (bytes < 0) {
        errno = EOVERFLOW;
        return -1;
    }
    auto* p = static_cast<uint8_t*>(t->data);
    if (dev->s.blocklen == 0) {
        // Variable mode reads a single record of up to the requested length.
        read_one(dev, t, p, uint32_t(bytes), 1);
        return 0;
    }
    size_t blocks = size_t(bytes) / dev->s.blocklen;
    // Fixed mode reads one record per block and stops at the first filemark, blank check or length
    // mismatch. The residue reported is the number of blocks left, counting the current one.
    for (size_t i = 0; i < blocks; i++)
        if (!read_one(dev, t, p + i * dev->s.blocklen, dev->s.blocklen, blocks - i))
            break;
    return 0;
}

int do_write(fake_device* dev, scsi_task* t)
{
    int64_t bytes = transfer_bytes(dev, t);
    if (bytes < 0) {
        errno = EOVERFLOW;
        return -1;
    }
    if (dev->s.write_protect) {
        check(t, SENSE_DATA_PROTECT, 0, 0x27, 0x00);
        return 0;
    }
    // The medium is cut at pos before the capacity check. An overflowing write therefore still
    // erases everything after the position, even though nothing new is written.
    cut_at_position(dev);
    uint64_t used = used_before(dev, dev->len.size());
    // Only data before the position counts toward capacity. For example, capacity 1000 with 800
    // bytes used rejects a 300-byte write with VOLUME OVERFLOW. A capacity of 0 means no limit.
    if (dev->s.capacity > 0 && used + uint64_t(bytes) > dev->s.capacity) {
        check(t, SENSE_VOLUME_OVERFLOW, SENSE_EOM, 0x00, 0x02);
        return 0;
    }
    const auto* p = static_cast<const uint8_t*>(t->data);
    // Fixed mode writes one record per block. Variable mode writes a single record of the whole
    // length. A variable write of 0 bytes adds no record, because the loop does not run.
    uint32_t rec = dev->s.blocklen != 0 ? dev->s.blocklen : uint32_t(bytes);
    for (int64_t done = 0; done < bytes; done += rec) {
        if (!append_record(dev, p + done, rec, false)) {
            check(t, SENSE_MEDIUM_ERROR, 0, 0x0C, 0x00);
            return 0;
        }
        t->moved += rec;
    }
    // The early warning comes after the data is written. The write succeeds and the caller only
    // sees EOM under NO SENSE.
    if (dev->s.early_warning > 0 && used + uint64_t(bytes) >= dev->s.early_warning)
        check(t, SENSE_NO_SENSE, SENSE_EOM, 0x00, 0x02);
    return 0;
}

int do_filemarks(fake_device* dev, scsi_task* t)
{
    if (dev->s.write_protect) {
        check(t, SENSE_DATA_PROTECT, 0, 0x27, 0x00);
        return 0;
    }
    // The cut happens even for a count of 0, so writing zero filemarks still erases everything
    // past the position.
    cut_at_position(dev);
    for (uint32_t i = be24(t->cdb + 2); i > 0; i--)
        if (!append_record(dev, nullptr, 0, true)) {
            check(t, SENSE_MEDIUM_ERROR, 0, 0x0C, 0x00);
            break;
        }
    return 0;
}

int do_read_position(fake_device* dev, scsi_task* t)
{
    uint8_t d[20] = {};
    // The BOP bit is set at record 0. Both the first and the last block location report pos,
    // big-endian, in bytes 4 and 8.
    d[0] = uint8_t(dev->pos == 0 ? 0x80 : 0);
    put_be32(d + 4, uint32_t(dev->pos));
    put_be32(d + 8, uint32_t(dev->pos));
    size_t n = std::min(sizeof d, t->data_len);
    memcpy(t->data, d, n);
    t->moved = n;
    return 0;
}

int do_locate(fake_device* dev, scsi_task* t)
{
    // The target block is the 32-bit big-endian value in bytes 3 to 6. A block equal to the record
    // count is allowed and means end of data. Anything beyond that parks the drive at the end with
    // a blank check.
    uint32_t block = be32(t->cdb + 3);
    if (block > dev->len.size()) {
        dev->pos = dev->len.size();
        check(t, SENSE_BLANK_CHECK, 0, 0x00, 0x05);
    } else {
        dev->pos = block;
    }
    return 0;
}

scsi_device* fake_open(int n)
{
    std::vector<std::string> drives = drive_folders();
    // n is an index into the sorted list of drive folders.
    if (n < 0 || size_t(n) >= drives.size()) {
        errno = ENODEV;
        return nullptr;
    }
    const std::string& dir = drives[size_t(n)];
    int lock_fd = open((dir + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_fd < 0)
        return nullptr;
    // A non-blocking exclusive lock means a second open of the same drive fails with EBUSY until
    // the first one is closed.
    if (flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
        close(lock_fd);
        errno = EBUSY;
        return nullptr;
    }
    int medium_fd = open((dir + "/medium").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (medium_fd < 0) {
        close(lock_fd);
        return nullptr;
    }
    auto* dev = new fake_device;
    dev->ops = &scsi_fake_transport;
    dev->dir = dir;
    dev->s = read_settings(dir);
    dev->lock_fd = lock_fd;
    dev->medium_fd = medium_fd;
    scan_medium(medium_fd, dev->start, dev->len);
    // A missing or non-numeric position file reads as 0. A stored position past the records is
    // clamped to the end of data.
    dev->pos = std::min<size_t>(strtoul(read_text(dir + "/position").c_str(), nullptr, 10), dev->len.size());
    return dev;
}

// Tests read back what the engine asked the drive for.
void log_command(const fake_device* dev, const scsi_task* t)
{
    std::ofstream out(dev->dir + "/commands", std::ios::app);
    char hex[4];
    for (int i = 0; i < t->cdb_len; i++) {
        // Each command goes on its own line as CDB bytes in two-digit hex, separated by spaces.
        snprintf(hex, sizeof hex, i == 0 ? "%02x" : " %02x", t->cdb[i]);
        out << hex;
    }
    out << "\n";
}

int fake_execute(scsi_device* base, scsi_task* t)
{
    auto* dev = static_cast<fake_device*>(base);
    // The command is logged before the failure check, so commands set to fail still appear in the
    // log.
    log_command(dev, t);
    if (dev->s.fail_opcode == t->cdb[0]) {
        errno = EIO;
        return -1;
    }
    int r = 0;
    switch (t->cdb[0]) {
    case 0x00: break;  // TEST UNIT READY
    case 0x01: dev->pos = 0; break;  // REWIND
    case 0x08: r = do_read(dev, t); break;
    case 0x0A: r = do_write(dev, t); break;
    case 0x10: r = do_filemarks(dev, t); break;
    case 0x1A: r = do_mode_sense(dev, t); break;
    case 0x2B: r = do_locate(dev, t); break;
    case 0x34: r = do_read_position(dev, t); break;
    // An unknown opcode gets ILLEGAL REQUEST with ASC 0x20 (invalid command operation code).
    default: check(t, SENSE_ILLEGAL_REQUEST, 0, 0x20, 0x00); break;
    }
    // The position is saved after every command, including ones that fail or report a check
    // condition.
    save_position(dev);
    return r;
}

void fake_close(scsi_device* base)
{
    auto* dev = static_cast<fake_device*>(base);
    close(dev->medium_fd);
    // Closing lock_fd releases the flock, which lets the drive be opened again.
    close(dev->lock_fd);
    delete dev;
}

}  // namespace

// The entries are the open, execute and close routines, in that order.
const scsi_transport scsi_fake_transport = {fake_open, fake_execute, fake_close};

bool fake_tape_make(const std::string& drive_dir, const fake_tape_settings& s)
{
    // A folder that already exists is reused. Its medium is emptied and its position reset to 0
    // below.
    mkdir(drive_dir.c_str(), 0700);
    std::ostringstream text;
    char fail[16];
    // The fail opcode is written in hex, or as -1 when there is none, so read_settings can parse
    // it back with base 16.
    snprintf(fail, sizeof fail, "%x", unsigned(s.fail_opcode));
    text << "blocklen=" << s.blocklen << "\ncapacity=" << s.capacity << "\nearly_warning=" << s.early_warning
         << "\nwrite_protect=" << (s.write_protect ? 1 : 0) << "\nfail_opcode=" << (s.fail_opcode >= 0 ? fail : "-1")
         << "\n";
    // The command log from the previous use is removed, so tests see only the commands sent to
    // this fresh medium.
    unlink((drive_dir + "/commands").c_str());
    return write_text(drive_dir + "/settings", text.str()) && write_text(drive_dir + "/medium", "") &&
           write_text(drive_dir + "/position", "0\n");
}

std::vector<fake_tape_record> fake_tape_records(const std::string& drive_dir)
{
    std::vector<fake_tape_record> out;
    int fd = open((drive_dir + "/medium").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return out;
    std::vector<uint64_t> start;
    std::vector<int64_t> len;
    scan_medium(fd, start, len);
    for (size_t i = 0; i < start.size(); i++) {
        fake_tape_record r;
        // A filemark and a zero-length data record both have empty data. Only the filemark flag
        // tells them apart. A record that cannot be read back is returned with its data cleared.
        r.filemark = len[i] < 0;
        if (len[i] > 0) {
            r.data.resize(size_t(len[i]));
            if (pread(fd, r.data.data(), r.data.size(), off_t(start[i] + 4)) != ssize_t(r.data.size()))
                r.data.clear();
        }
        out.push_back(std::move(r));
    }
    close(fd);
    return out;
}

long fake_tape_position(const std::string& drive_dir)
{
    // A missing position file gives 0.
    return strtol(read_text(drive_dir + "/position").c_str(), nullptr, 10);
}
