// The archive block: 2048 bytes, a 256-byte header and a 1792-byte data
// area holding an archive header, a file header, a metadata record or file
// data.  Every number is fixed-width hexadecimal text, so archives read the
// same on machines of either byte order.
#pragma once

#include <cstddef>
#include <cstdint>

#include "options.h"

struct finfo;

constexpr int BLKHDRSIZE = 256;
constexpr int BLKDATASIZE = BLKSIZE - BLKHDRSIZE;  // 1792
constexpr int XNAMESIZE = 1024;
constexpr int MD_PAYLOAD_OFFSET = 384;               // from the block start
constexpr int MD_PAYLOADSIZE = BLKSIZE - MD_PAYLOAD_OFFSET;  // 1664
constexpr int LABELSIZE = 64;

struct blkhdr {
    char h_name[128];
    char h_chk[8];
    char h_alba[8];
    char h_flba[8];
    char h_time[8];
    char h_bufsize[8];
    char h_msize[8];
    char h_magic[4];
    char h_vol[4];
    char h_release[4];
    char h_level[4];
    char h_variant[4];
    char h_fseq[8];
    char h_msize_blks[8];
    char h_write_count[4];
    char h_pid[4];
    char h_used[4];
    char h_os[2];
    unsigned char h_R;
    unsigned char h_V;
    char h_magic_save[4];
    unsigned char h_fseq_save[4];
    unsigned char h_nonce_mac;
    char h_filler[19];
};

struct ar_hdr {
    char a_uid[8];
    char a_gid[8];
    char a_name[128];
    char a_id[64];
    char a_label[64];
    char a_sysname[9];
    char a_nodename[9];
    char a_release[9];
    char a_version[9];
    char a_machine[9];
    char a_est_info[100];
    char a_cmdline[100];
    char a_reserved17[17];
    char a_zextern[128];
    char a_unused[106];
    char a_xname[1024];
};

struct file_hdr {
    char f_lname[128];
    char f_mode[8];
    char f_ino[8];
    char f_dev[8];
    char f_rdev[8];
    char f_nlink[8];
    char f_uid[8];
    char f_gid[8];
    char f_size_lo32[8];
    char f_atime[8];
    char f_mtime[8];
    char f_ctime[8];
    char f_flags[8];
    char f_fibprot[8];
    char f_fibcomm[116];  // its last 64 bytes take the volume label
    char f_xsize_lo32[8];
    char f_zdata[4];
    char f_rawoffset[8];
    char f_rawblksize[8];
    char f_size_hi32[8];
    char f_xsize_hi32[8];
    char f_mflags[8];
    char f_unused0[4];
    unsigned char f_finder[32];
    char f_badoffset[4];
    char f_stflags[4];
    char f_fctime[8];
    char f_fbtime[8];
    char f_unused[308];
    char f_xname[XNAMESIZE];
};

// The metadata record and its payload fill the data area.
struct meta_hdr {
    char m_type[8];
    char m_last[4];
    char m_unused[116];
    unsigned char m_payload[MD_PAYLOADSIZE];
};

struct blk {
    blkhdr hdr;
    union {
        ar_hdr ah;
        file_hdr fh;
        meta_hdr mh;
        char data[BLKDATASIZE];
    };
};

static_assert(sizeof(blkhdr) == BLKHDRSIZE);
static_assert(sizeof(ar_hdr) == BLKDATASIZE);
static_assert(sizeof(file_hdr) == BLKDATASIZE);
static_assert(sizeof(meta_hdr) == BLKDATASIZE);
static_assert(sizeof(blk) == BLKSIZE);

// Block kinds, the four characters of h_magic.
#define ARMAGIC "1234"
#define FHMAGIC "2345"
#define DATAMAGIC "3456"
#define MDMAGIC "6789"
#define EOAMAGIC "7890"
#define CRYPTMAGIC "3141"

// Format versions readers compare against (release * 1000 + level).
constexpr long NEWSUM_VERSION = 16000;
constexpr long LABEL_VERSION = 14002;
constexpr int OLD_RELEASE = 15;

extern uint32_t artime;        // archive time of the archive being read, 0 until known
extern long archive_version;   // version last read by TestReleaseLevel, -1 at first
extern int ck_state;           // last decryption verdict: 0 none, 1 good, 2 bad
extern int checkswap, bswap, sswap;

// Number fields.
void tohex(char* field, uint32_t value, int width);
uint32_t fromhex(const char* field, int width);

template <size_t N> inline void puthex(char (&field)[N], uint32_t value) { tohex(field, value, int(N)); }
template <size_t N> inline uint32_t gethex(const char (&field)[N]) { return fromhex(field, int(N)); }

// Copy a NUL-terminated text into a fixed field, at most width - 1 bytes.
void puttext(char* field, int width, const char* text);
template <size_t N> inline void puttext(char (&field)[N], const char* text) { puttext(field, int(N), text); }

// A 64-bit number kept as a low and a high 8-character field; the high half
// is written only when the value needs it (2^31 or more).
void put64(char* lo, char* hi, uint64_t value);
uint64_t get64(const char* lo, const char* hi);

// Checksums.
uint32_t sumblock(const blk* b);
uint32_t old_sumblock(const blk* b);
uint32_t old_u_sumblock(const blk* b);
uint32_t chksum(const blk* b);
uint32_t u_chksum(const blk* b);
bool chksum_ok(const blk* b);
void checksum_report(bool ok);

// Tests on a block read back.
long block_version(const blk* b);
bool artime_ok(const blk* b, uint32_t time);
bool magic_ok(const blk* b);
bool eoablk(const blk* b);
bool is_magic(const blk* b, const char* magic);
bool allzero(const blk* b);
int hcheck(const blk* b);
long TestReleaseLevel(const blk* b, int rel, int lev);
const char* archive_id(const blk* b);

// Byte-swapped media.
void swapbytes(blk* b);
void swapshorts(blk* b);
bool need_swap(blk* b);
void swap_blocks(blk* blocks, int count);

// Long names and the data area of a file header.
void short_name(const char* name, char* out);  // out holds 128 bytes
bool namesfit(finfo* fip);
int GetFileDataInXNameOffset(const finfo* fip);
uint64_t get_file_size_outside_header(const finfo* fip);
int hstat(blk* b, finfo* fip);

// Where the volume label goes in a block, or nullptr when it has no place.
char* BlkLabelPtr(blk* b);
