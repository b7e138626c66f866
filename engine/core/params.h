// Device table (qeltab), global parameters, and the raw-device table.
#pragma once
#include <cstdint>
#include <cstdio>
#include <sys/types.h>

struct finfo;

// Device-table entry, filled by every look-up (get_ardp).
struct ar_device {
    int32_t dv_fd;
    char *dv_dev;
    char *dv_devname;
    char *dv_fmtcmd;
    char *dv_rmtsh, *dv_rmtsvr;
    int32_t dv_flags;
    uint32_t dv_msize_blks;
    int32_t dv_shmmax, dv_shmall;
    uint32_t dv_bsize;
    uint32_t dv_asbufsize;
    uint32_t dv_maxbsize, dv_minbsize;
    uint32_t dv_blocksize;
    int32_t dv_endnulls;
    uint32_t dv_shmseg;
    int32_t dv_seek;
    int32_t dv_prerr, dv_pwerr, dv_zrerr, dv_zwerr, dv_frerr, dv_fwerr, dv_wperr, dv_ederr;
    int32_t dv_openretries;
    uint32_t dv_iotimeout;
    int32_t dv_iowait;
    uint32_t dv_opentimeout;
    int32_t dv_maxrewindtime, dv_minrewindtime;
    char *dv_resetcmd, *dv_rfmcmd, *dv_wfmcmd, *dv_retencmd, *dv_positioncmd, *dv_locatecmd,
        *dv_rewindcmd, *dv_ejectcmd;
    uint32_t dv_minqfaseek;
};

// dv_flags bits, one per flag item of an entry.
enum {
    DV_REOPEN = 1, DV_TAPE = 2, DV_RAWTAPE = 4, DV_NOREWIND = 8, DV_ADVANCE = 16,
    DV_NOREOPEN = 32, DV_QFWRITE = 64, DV_EJECT = 128, DV_FORMAT = 256, DV_SHMCOPY = 512,
    DV_RAWFLOPPY = 1024, DV_IGNORECLOSE = 2048, DV_REBLOCKS = 4096, DV_NOAUTOSCAN = 8192,
    DV_OPENRW = 16384, DV_LARGEFILE = 32768, DV_SCSI = 65536, DV_FILE = 131072,
};

// Kinds of a parameter row.
enum { PT_REGEX = 1, PT_FLAG = 2, PT_NUM = 3, PT_UNUM = 4, PT_LNUM = 5, PT_SIZE = 6,
       PT_TEXT = 7, PT_YESNO = 8 };

// One row of a parameter table: where the value goes, its kind and default.
struct qeltab_parm {
    const char *name;
    void *p_var;
    int32_t type;
    const char *default_str;
    int32_t default_val;
    int32_t scale_factor;  // 0 means 1
    bool read_env;
};

// How set_parm reads its text.
enum { PARM_DEFAULT = 0, PARM_ENTRY = 1, PARM_GLOBAL = 2 };

// The parameter tables and the errno names they understand.
extern qeltab_parm global_parms[];
extern const int global_parm_count;
extern qeltab_parm device_parms[];
extern const int device_parm_count;
struct errno_name {
    const char *name;
    int value;
};
extern const errno_name translations[];
extern const int translation_count;

extern ar_device newdev;
extern const char deftab[];
extern char *qeltabname;
extern int qeltablinno;

// Looks a device up (none: the table's first entry); the filled record, or
// none when the table has no such entry. Re-applies the global parameters.
ar_device *get_ardp(const char *name);

void InitNewDev();
int FindTable();
int FindEntry(const char *name, char *line, int size);
int NamedEntry(const char *name, char *line, int size);
int FirstEntry(char *line, int size);
int NextEntry(char *line, int size);
int NameMatch(const char *name, const char *entry);

// One logical line (a backslash before the line feed joins the next line).
char *fgetlr(char *buf, int size, FILE *fp);
char *sgetlr(char *buf, int size, const char **text);
char *sgets(char *buf, int size, const char **text);

void decode(const char *entry, qeltab_parm *table, int count);
void set_parm(const char *text, qeltab_parm *table, int count, int mode);
long dv_atol(const char *value, int32_t scale);
int symbolic(const char *name);

void show_parms();
void show_parm_table(qeltab_parm *table, int count);
void show_errno();

// MOUNTCMD and UNMOUNTCMD must be executable when set.
void global_parm_check();

// Raw devices (qelraw) and the list named with -r.
struct sRawDev {
    sRawDev *Next;
    char *Name;
    int64_t Size;
    int32_t BlkSize;
    int64_t Offset;
};
struct sSpecifiedRawDev {
    sSpecifiedRawDev *Next;
    sRawDev *pRawDev;
    ino_t Inode;
    dev_t Device;
    bool Accessed;
};
typedef sRawDev raw_device;
extern sRawDev *raw_devices;
extern sSpecifiedRawDev *specified_raw_devices;

void ReadQelRawFile();
sRawDev *GetRawDev(const char *path);
void AddRawDevice(sRawDev *rdp);
sSpecifiedRawDev *GetSpecifiedRawDevice(finfo *fip, int by_inode);
void FreeQelRawTable();

// A size given as text ("16k", "2m", "100b"...) in units of unit bytes;
// 'b' counts blocks of blksize bytes, or of the archive's block.
int64_t getsize(const char *text, int64_t unit);
int64_t getsize_with_blksize(const char *text, int64_t unit, int64_t blksize);
// n bytes rounded up to whole blocks of the archive.
unsigned round_up_2048(int64_t n);

// Back to a fresh state (tests look up many tables in one process).
void reset_params();
