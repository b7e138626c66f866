// An ext4 image made for one test with the options it needs, loop-mounted
// at a folder of the test's scratch and unmounted again however the test
// ends. Mounting needs root and a loop device; where either is refused,
// mounted() is false and why() says so. The test process moves into a
// mount namespace of its own first (own_mounts.h), so that the mount (seen
// by the commands it starts) goes with the process however it ends;
// "mount -n" and "umount -n" leave the system's record of mounts as it
// was.
#pragma once
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "own_mounts.h"
#include "pipe_run.h"

// Unmounts what is mounted at `at`, lazily where it is still busy.
inline void umount_test_mount(const std::string &at)
{
    if (std::system(("umount -n " + shq(at) + " 2>/dev/null").c_str()) != 0)
        (void)!std::system(("umount -n -l " + shq(at)).c_str());
}

class LoopExt4 {
  public:
    // The image is made at `image` (`size` long, mkfs.ext4 given `options`)
    // and mounted at `at`, a folder made for it, whose top folder is then an
    // ordinary one: no lost+found, root's, 0755.
    LoopExt4(const std::string &image, const std::string &at, const std::string &size, const std::string &options)
        : at_(at)
    {
        if (geteuid() != 0) {
            why_ = "mounting a file system needs root";
            return;
        }
        if (!own_mount_namespace()) {
            why_ = "a mount namespace of the test's own is refused here";
            return;
        }
        mkdir(at.c_str(), 0755);
        std::string make = "truncate -s " + size + " " + shq(image) + " && mkfs.ext4 -q -F " + options + " " +
                           shq(image) + " >/dev/null 2>&1";
        if (std::system(make.c_str()) != 0) {
            why_ = "mkfs.ext4 could not make an image";
            return;
        }
        if (std::system(("mount -n -o loop " + shq(image) + " " + shq(at) + " >/dev/null 2>&1").c_str()) != 0) {
            why_ = "mounting a loop device is refused here";
            return;
        }
        mounted_ = true;
        (void)!std::system(("rmdir " + shq(at + "/lost+found")).c_str());
        chmod(at.c_str(), 0755);
    }
    ~LoopExt4() { unmount(); }
    LoopExt4(const LoopExt4 &) = delete;
    LoopExt4 &operator=(const LoopExt4 &) = delete;

    bool mounted() const { return mounted_; }
    const std::string &why() const { return why_; }
    const std::string &path() const { return at_; }

    // Gives up the mount, for the reason given (none: as the test ends).
    void unmount(const std::string &why = {})
    {
        if (!why.empty())
            why_ = why;
        if (mounted_)
            umount_test_mount(at_);
        mounted_ = false;
    }

  private:
    std::string at_;
    bool mounted_ = false;
    std::string why_;
};
