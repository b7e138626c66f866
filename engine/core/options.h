// Command-line options and run settings: the records every pass reads.
#pragma once
#include <cstdint>
#include <cstdio>
#include <ctime>

// One field per option letter; counts say how often their letter was given.
struct cmd_flags {
    int32_t aflag, Aflag, bflag, Bflag, cflag, Cflag, dflag, Dflag, eflag, Eflag;
    int32_t fflag, Fflag, gflag, Gflag, hflag, Hflag, iflag, Iflag, Iqflag, Irflag;
    int32_t jflag, lflag, Lflag, mflag, nflag, Nflag, oflag, Oflag, pflag, Pflag;
    int32_t PAflag, PEflag, PFflag, PPflag;
    int32_t Qflag, QBflag, QDflag, QFflag, QHflag, QLflag, QRflag, QSflag, QTflag, QVflag,
        QCflag, QXflag;
    int32_t Rflag, sflag, Sflag, tflag, Tflag, uflag, Uflag;
    int32_t uaflag, ubflag, ucflag, udflag, ulflag, upflag, uqflag, urflag;
    int32_t vflag, Vflag, wflag, xflag, Xflag, Yflag;
    int32_t Zflag;   // bit 1 from -S, bit 2 from -Z
    int32_t crypto;  // 0 none, 2 ask for the key, other: key already set

    // Arguments of the option letters, as given.
    char *b_arg, *n_arg, *o_arg, *P_arg, *Q_arg, *S_arg, *s_arg, *T_arg, *u_arg, *U_arg;
};

// Run-wide settings, identities and paths.
struct qel_info {
    char *qel_modes;
    char *qel_options;
    time_t qel_time;
    int32_t qel_uid;
    char *qel_username;
    int32_t qel_gid;
    int32_t qel_pid;
    int32_t execute_pid;
    int32_t rsh_pid;
    int32_t child_pid;
    int32_t background_mode;
    int32_t child_flag;
    int32_t sanity_check;
    int32_t max_warnings;
    int32_t max_errors;
    char archive_id[13];
    char *qel_cmdline;
    char *qel_name;
    char *qel_ttyout;
    char *qel_ttyin;
    char *qel_tmpdir;
    char *qel_qeltab;
    char *qel_qelraw;
    char *qel_SmartRestoreFile;
    char *qel_xpat;
    char *qel_help;
    char *qel_execlog;
    char *qel_removelog;
    char *qel_trantable;
    char *qel_rmtsh;
    char *qel_rmtsvr;
    char *qel_mountcmd;
    char *qel_unmountcmd;
    char *qel_extz;
    char *qel_extunz;
    int32_t qel_automount;
    int32_t sfthreshold;
    int32_t qeltab_only;
    int32_t overwrite_protect;
    int32_t devname_check;
    int32_t root_only_restore;
    int32_t dir_date_select;
    int32_t qel_countonly;
    int32_t use_old_messages;
    int32_t removelog_count;
    int32_t readcheck_level;
    int32_t max_write_count;
    int32_t recycle_days;
    int32_t max_filename_len;
    int32_t devices;
    int32_t stdin_pathlist;
    int32_t match_level;
    int32_t max_dir_depth;
    char *label_arg;
    char *pArchCatFileName;
    int32_t ignore_btime;
};

// Date selection of -n.
struct time_select {
    time_t ntime;
    // Its nanoseconds: a reference file's own; a date given as text stands
    // for its whole second (999999999), as whole seconds were compared.
    int32_t ntime_ns;
    int32_t select_older;
    int32_t use_access_time;
    int32_t use_mod_time;
    int32_t use_create_time;
    int32_t use_backup_time;
    // When the run that the reference file marks completed, as the file
    // itself records it (nanoseconds; 0 where it records none): a backup
    // stamp written later is a run's that never completed, and vouches for
    // nothing.
    int64_t completed_ns;
};

struct ar_device;

extern cmd_flags flags;
extern qel_info info;
extern time_select ts;
extern ar_device *ardp;  // device-table entry of the archive, or none
extern int32_t uid;      // owner selected with -o

extern FILE *logfp;  // where reports and listings go
extern FILE *errfp;  // where errors and warnings go

constexpr int BLKSIZE = 2048;   // the archive's block
extern unsigned bufsize;        // archive I/O buffer in bytes, a multiple of 2048
extern unsigned long msize_blks;  // media size in 2048-byte blocks
extern int known_msize;         // msize_blks is not 0

extern int release, level, variant;
extern const char *revision;
extern int stiqel_flag;  // started as "stiqel": new device names are taken unasked
extern char **cmd_pathname;  // path list kept as an array (-PF)
extern int cmd_pathcount;

extern int qel_argc;  // the command line, for the passes that look at paths
extern char **qel_argv;
extern int first_path;  // index of the first path argument
extern int options_parsed;  // the mode letters are known
