// A file system that keeps no birth times, for one test: an ext4 image
// made with 128-byte inodes (no room for a birth time, as on older ext2,
// ext3 and ext4 file systems), loop-mounted at a folder of the test's
// scratch and unmounted again however the test ends. Such a file system
// hands a freed inode number to the next file made, at once, and tells a
// file made later under it apart only by the inode's generation.
//
// Mounting needs root and a loop device; where either is refused, or the
// file system made shows birth times after all, mounted() is false and
// why() says so. The test process moves into mount namespace of its own
// first, so that the mount (seen by the commands it starts) goes with the
// process however it ends, and nothing of it is left on the machine;
// "mount -n" and "umount -n" leave the system's record of mounts as it
// was.
#pragma once
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "own_mounts.h"
#include "pipe_run.h"

class NoBirthFs {
  public:
    // The image is made at `image` (`size` long) and mounted at `at`, a
    // folder made for it.
    NoBirthFs(const std::string &image, const std::string &at, const std::string &size = "64M") : at_(at)
    {
        if (geteuid() != 0) {
            why_ = "mounting a file system needs root";
            return;
        }
        mkdir(at.c_str(), 0755);
        own_namespace();
        std::string make = "truncate -s " + size + " " + shq(image) + " && mkfs.ext4 -q -F -I 128 -N 16384 " +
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
        // Its top folder as an ordinary one: no lost+found, root's, 0755.
        (void)!std::system(("rmdir " + shq(at + "/lost+found")).c_str());
        chmod(at.c_str(), 0755);
        struct statx sx;
        if (statx(AT_FDCWD, at.c_str(), 0, STATX_BTIME, &sx) != 0 || (sx.stx_mask & STATX_BTIME)) {
            why_ = "the file system made keeps birth times on this kernel";
            unmount();
        }
    }
    ~NoBirthFs() { unmount(); }
    NoBirthFs(const NoBirthFs &) = delete;
    NoBirthFs &operator=(const NoBirthFs &) = delete;

    bool mounted() const { return mounted_; }
    const std::string &why() const { return why_; }
    const std::string &path() const { return at_; }

  private:
    // The process's mounts from now on its own: no mount made later
    // reaches the machine's, nor outlives the process.
    static void own_namespace() { (void)own_mount_namespace(); }

    void unmount()
    {
        if (!mounted_)
            return;
        mounted_ = false;
        if (std::system(("umount -n " + shq(at_) + " 2>/dev/null").c_str()) != 0)
            (void)!std::system(("umount -n -l " + shq(at_)).c_str());
    }

    std::string at_;
    bool mounted_ = false;
    std::string why_;
};
