// Fuzz target of the reading loop: the input is an archive that the
// listing pass or the inspection pass reads (inspection also takes every
// entry's data through the stream layer, zlib included).  The first byte
// chooses the pass and whether checksums count; the rest is the archive.
//
// A run of the engine ends in its exit routine; the target is linked with
// exit wrapped, so that the end of a run comes back here instead.
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "archinfo.h"
#include "blockio.h"
#include "driver.h"
#include "execlog.h"
#include "extract.h"
#include "fileinfo.h"
#include "messages.h"
#include "operator.h"
#include "params.h"
#include "patterns.h"
#include "startup.h"
#include "translate.h"
#include "walk.h"

static sigjmp_buf run_over;
static volatile bool in_run;
static char archive_path[4096];

extern "C" [[noreturn]] void __real_exit(int status);
extern "C" [[noreturn]] void __wrap_exit(int status)
{
    if (in_run)
        siglongjmp(run_over, 1);
    __real_exit(status);
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    const char *dir = getenv("TMPDIR");
    snprintf(archive_path, sizeof archive_path, "%s/qelfuzz.XXXXXX", dir && *dir ? dir : "/tmp");
    int fd = mkstemp(archive_path);
    if (fd >= 0)
        close(fd);
    atexit([] { unlink(archive_path); });
    setenv("QELEXECLOG", "/dev/null", 1);
    setenv("QELREMOVELOG", "/dev/null", 1);
    setenv("QELTMPDIR", "/tmp", 1);
    return 0;
}

static void fresh_engine()
{
    if (afile.fildes >= 0)
        close(afile.fildes);
    afile.fildes = -1;
    deallocate();  // the archive buffer of the run before
    reset_options();
    reset_messages();
    reset_execlog();
    reset_operator();
    reset_params();
    reset_fileinfo();
    reset_blockio();
    reset_archinfo();
    reset_extract();
    delete_tree();
    nextname_reset();
    free_tran_table();
    FreeSmartRestoreTable();
    memset(&einfo, 0, sizeof einfo);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    int fd = open(archive_path, O_WRONLY | O_TRUNC);
    if (fd < 0)
        return 0;
    if (write(fd, data + 1, size - 1) != ssize_t(size - 1)) {
        close(fd);
        return 0;
    }
    close(fd);

    const char *pass = (data[0] & 1) ? "-ivvvvvvvvv" : "-tvvvvvvvvv";
    const char *sums = (data[0] & 2) ? "-B" : "-BF";
    char *argv[] = {const_cast<char *>("qel"), const_cast<char *>(pass),
                    const_cast<char *>(sums), const_cast<char *>("-f"), archive_path, nullptr};
    fresh_engine();
    in_run = true;
    if (sigsetjmp(run_over, 1) == 0)
        qel_main(5, argv);
    in_run = false;
    return 0;
}
