// The folders the run made lately, as it made them, and the tests that
// tell a folder just made at a name for the run's own, where another user
// may write in the folder above and could have swapped in one of theirs.
#include <algorithm>
#include <ctime>
#include <sys/stat.h>
#include <vector>

#include "extractfolders.h"
#include "syscalls.h"

std::vector<file_id> &made_lately = *new std::vector<file_id>;

namespace {

constexpr size_t MADE_LATELY_UNBORN_MAX = 256;

// Whether id is one of the folders the run made lately; those that can no
// longer pass for one made at `before` or later go.
bool made_lately_has(const file_id &id, const struct timespec &before)
{
    size_t unborn = 0;
    for (const file_id &m : made_lately)
        unborn += !m.born_known;
    std::erase_if(made_lately, [&](const file_id &m) {
        if (m.born_known)
            return !born_since(m, before);
        return unborn > MADE_LATELY_UNBORN_MAX && unborn-- > 0;
    });
    return std::any_of(made_lately.begin(), made_lately.end(), [&](const file_id &m) { return same_file(m, id); });
}

} // namespace

bool made_since(const struct stat &st, const file_id &id, const struct timespec &before)
{
    const struct timespec &m = st.st_mtim;
    bool fresh = id.born_known ? born_since(id, before)
                               : m.tv_sec > before.tv_sec ||
                                     (m.tv_sec == before.tv_sec && (m.tv_nsec == 0 || m.tv_nsec >= before.tv_nsec));
    return fresh && !made_lately_has(id, before);
}

bool own_new_folder(int fd, const struct timespec *before, file_id *id)
{
    struct stat st;
    if (s_identify(fd, "", &st, id) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != run_uid || st.st_nlink > 2)
        return false;
    if (before != nullptr && (!born_since(*id, *before) || made_lately_has(*id, *before)))
        return false;
    int empty = s_folder_empty(fd);
    if (!(empty == 1 || (empty < 0 && errno == EBADF)))
        return false;
    made_lately.push_back(*id);
    return true;
}
