// Making folders on extraction: those on the way to the entry in hand and
// those an entry makes, each held open and, where another user may write in
// the folder above, known to be the run's new one; the folder of a hard
// link's target, with the folders held open for links; and who may write in
// a folder.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "extractfolders.h"
#include "extractint.h"
#include "macattr.h"
#include "messages.h"
#include "options.h"
#include "syscalls.h"

std::map<std::string, link_folder, std::less<>> &link_folders = *new std::map<std::string, link_folder, std::less<>>;
std::deque<std::string> link_folders_order;

bool forget_link_folders_at(const std::string &key)
{
    if (link_folders.empty())
        return false;
    bool any = link_folders.erase(key) > 0;
    // The names below key sort together, after key + '/'; names such as
    // "key.old" may sort between key and them.
    std::string below = key + '/';
    auto at = link_folders.lower_bound(below);
    while (at != link_folders.end() && at->first.compare(0, below.size(), below) == 0) {
        at = link_folders.erase(at);
        any = true;
    }
    return any;
}

namespace {

int make_own_folder_at(int dir, const char *leaf, mode_t mode, bool guarded, int births, bool *made,
                       file_id *id, size_t keep)
{
    *made = false;
    if (guarded && births < 0) {
        struct stat st;
        bool born = false;
        births = s_stat_births(dir, "", &st, &born) == 0 && born;
    }
    if (guarded && !births)
        return make_folder_aside(dir, leaf, mode, made, id, keep);
    struct timespec before;
    s_stamp_clock(&before);
    if (s_mkdirat(dir, leaf, mode) != 0)
        return -1;
    *made = true;
    int fd = open_giving_way([&] { return open_made_folder(dir, leaf); }, keep, true);
    if (fd < 0 || !guarded)
        return fd;
    if (!own_new_folder(fd, &before, id)) {
        close_made(fd);
        errno = EEXIST;  // another folder stands at the name now
        return -1;
    }
    return fd;
}

// The archive's spelling of the first `levels` folders of a name's key.
std::string spelled_folders(const char *name, size_t levels)
{
    const char *p = name;
    if (name[0] == '/') {
        // An absolute name lies in the current folder: its names start
        // after the current folder's own.
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd) != nullptr && strcmp(cwd, "/") != 0)
            p += strlen(cwd);
    }
    size_t seen = 0;
    while (*p && seen < levels) {
        while (*p == '/')
            p++;
        const char *end = p;
        while (*end && *end != '/')
            end++;
        if (end - p > 0 && !(end - p == 1 && *p == '.'))
            seen++;
        p = end;
    }
    return std::string(name, size_t(p - name));
}

} // namespace

bool make_entry_folders(const char *name, held_folder *folder)
{
    size_t top = chain.size() - 1;
    if (open_down_to(top)) {
        *folder = chain.back().dir;
        return true;
    }
    while (missing && opened <= top) {
        // The folder above is held open; this one is made in it, from the
        // top down, with the run's owner and the current time, and held
        // open before it is given its owner: where another user may write
        // in the folder above, it must be the run's new folder.
        size_t level = opened;
        const open_folder &up = chain[level - 1];
        held_folder above = up.dir;
        std::string leaf = level_name(level);
        std::string key = chain_path.substr(0, chain[level].end);
        note_dir_change(key.c_str());
        bool guarded = !(up.ready && up.own);
        int births = up.ready ? up.births : -1;
        make_room(level - 1);
        bool made = false;
        file_id id;
        int fd = make_own_folder_at(above.fd(), leaf.c_str(), 0777, guarded, births, &made, &id, level - 1);
        // A folder that could not be made, or is not the run's, is named
        // once: the entries below it are refused (message 40).
        bool refuse = fd < 0 && (made || errno != EEXIST);
        if (fd < 0 && !made && errno == EEXIST)
            fd = open_giving_way([&] { return s_open_folder(above.fd(), leaf.c_str()); }, level - 1, true);
        if (fd < 0) {
            if (refuse) {
                refused_keys.insert(key);
                for (size_t k = level; k < chain.size(); k++)
                    chain[k].refused = true;
            }
            break;
        }
        if (made && s_lchownat(fd, "", uid_t(info.qel_uid), gid_t(info.qel_gid)) != 0)
            qel_message(42, spelled_folders(name, level).c_str());
        hold_level(level, fd);
        if (made && guarded) {
            chain[level].id = id;
            chain[level].id_known = true;
            chain[level].id_holds = identity_holds_in(above.fd(), id);
        }
        opened++;
        if (made)
            note_fresh_dir(key.c_str());
    }
    if (opened > top) {
        missing = false;
        *folder = chain.back().dir;
        return true;
    }
    int e = errno;
    qel_message(71, spelled_folders(name, opened).c_str());
    errno = e;
    *folder = held_folder();
    return false;
}

int link_target_folder(const char *name, held_folder *folder, std::string *leaf, bool *only_run)
{
    *folder = held_folder();
    *only_run = false;
    std::string key;
    if (!name_key(name, key))
        return -1;
    *leaf = key_leaf(key);
    std::string parent = key.substr(0, parent_end(key));
    long i = chain_index(parent);
    if (i >= 0) {
        if (open_down_to(size_t(i))) {
            const open_folder &f = chain[size_t(i)];
            *folder = f.dir;
            *only_run = record_only_run(f);
            return 1;
        }
        // On the chain, below a folder not there yet, or refused.
        return errno == ENOENT ? 0 : -1;
    }
    auto at = link_folders.find(parent);
    if (at != link_folders.end()) {
        *folder = at->second.dir;
        *only_run = at->second.only_run;
        return 1;
    }
    held_folder found = folder_off_chain(parent);
    if (!found)
        return errno == ENOENT ? 0 : -1;
    *only_run = only_run_writes(found.fd());
    if (link_max == 0) {
        *folder = std::move(found);
        return 1;
    }
    if (link_folders.size() >= link_max) {
        link_folders.erase(link_folders_order.front());
        link_folders_order.pop_front();
    }
    link_folders.emplace(parent, link_folder{found, *only_run});
    link_folders_order.push_back(parent);
    *folder = std::move(found);
    return 1;
}

bool folder_without_default_acl(const held_folder &folder)
{
    return folder_lacks_acl(folder.fd(), "system.posix_acl_default");
}

bool folder_lacks_acl(int fd, const char *acl)
{
    if (attr_system_backend.get(fd, "", acl, nullptr, 0, 0) >= 0)
        return false;
    return errno == ENODATA || errno == ENOTSUP;
}

bool only_run_writes(const struct stat &st)
{
    return S_ISDIR(st.st_mode) && st.st_uid == run_uid && !(st.st_mode & (S_IWGRP | S_IWOTH));
}

bool only_run_writes(int dir)
{
    struct stat st;
    return s_fstatat(dir, "", &st) == 0 && only_run_writes(st);
}

bool identity_holds_in(int dir, const file_id &id)
{
    return tells_reuse(id) || only_run_writes(dir);
}

int open_made_folder(int dir, const char *leaf)
{
    int fd = openat(dir, leaf, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == EACCES)
        fd = openat(dir, leaf, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ELOOP)
        errno = ENOTDIR;
    return fd;
}

int make_own_folder(int dir, const char *leaf, mode_t mode, bool guarded, int births, bool *made, file_id *id)
{
    // The entry's folder, on top of the chain, stays held.
    return make_own_folder_at(dir, leaf, mode, guarded, births, made, id, chain.size() - 1);
}
