// What the clone tests look at once a tree is copied: the tree compared
// with its source, the run's private folders and temporary files left
// behind, and the access control lists a target's shared folders are given.
#pragma once
#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "pipe_run.h"

inline std::string compare_tool()
{
    return std::string(QEL_SOURCE_DIR) + "/engine/tests/tools/treecompare.py";
}

// The tree at `copy` compared with the one at `source`: status 0 where they
// are equal, else what differs in the output.
inline ShellRun compare_trees(const PipeScratch &s, const std::string &source, const std::string &copy)
{
    return s.sh("python3 " + shq(compare_tool()) + " " + shq(source) + " " + shq(copy));
}

// The names below folder that the run left behind: its private folders
// and temporary files ("DELETE." and six letters).
inline std::vector<std::string> left_behind(const std::string &folder)
{
    std::vector<std::string> found;
    DIR *d = opendir(folder.c_str());
    if (d == nullptr)
        return found;
    while (struct dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        std::string path = folder + "/" + e->d_name;
        if (strncmp(e->d_name, "DELETE.", 7) == 0)
            found.push_back(path);
        struct stat st;
        if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            std::vector<std::string> below = left_behind(path);
            found.insert(found.end(), below.begin(), below.end());
        }
    }
    closedir(d);
    return found;
}

// An access control list as the kernel keeps it in system.posix_acl_access
// or system.posix_acl_default: the owner, the user `uid` and the owning
// group may read, write and search; others read and search.
inline std::string acl_letting_write(uid_t uid)
{
    struct Entry {
        uint16_t tag, perm;
        uint32_t id;
    };
    const uint32_t none = UINT32_MAX;
    const Entry entries[] = {{0x01, 7, none}, {0x02, 7, uint32_t(uid)}, {0x04, 7, none}, {0x10, 7, none},
                             {0x20, 5, none}};
    std::string value(4, '\0');
    uint32_t version = 2;
    memcpy(value.data(), &version, 4);
    for (const Entry &e : entries)
        value.append(reinterpret_cast<const char *>(&e), sizeof e);
    return value;
}
