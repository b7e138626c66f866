// The test process's mounts its own from now on: a mount namespace of its
// own, with private propagation, so that no mount made later reaches the
// machine's nor outlives the process. Commands the process starts see its
// mounts. Taken once for the whole process; false where it is refused.
#pragma once
#include <sched.h>
#include <sys/mount.h>

inline bool own_mount_namespace()
{
    static const bool own =
        unshare(CLONE_NEWNS) == 0 && mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    return own;
}
