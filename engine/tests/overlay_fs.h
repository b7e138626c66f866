// A file system on which no identity tells a reused inode, for one test:
// an overlay whose upper layer lies on an ext4 image made with 128-byte
// inodes. Its files show no birth time (the upper layer keeps none) and it
// gives no file handles (an overlay gives them only when told to export
// them), so neither a birth nor a generation tells a file made later under
// a freed inode number from the one that had it. The image is
// loop-mounted in a folder of the test's scratch, the overlay (over an
// empty lower folder) at another, both unmounted again however the test
// ends.
//
// Mounting needs root, a loop device and overlays; where any is refused,
// or the overlay made shows birth times or gives handles after all,
// mounted() is false and why() says so. The test process moves into a
// mount namespace of its own first, so that the mounts (seen by the
// commands it starts) go with the process however it ends, and nothing of
// them is left on the machine.
#pragma once
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "own_mounts.h"
#include "pipe_run.h"

class OverlayNoIdentityFs {
  public:
    // The image and the layers' folders are made in `parts` (a folder made
    // for them), the overlay mounted at `at`, a folder made for it.
    OverlayNoIdentityFs(const std::string &parts, const std::string &at, const std::string &size = "128M")
        : at_(at), upper_(parts + "/upper-fs")
    {
        if (geteuid() != 0) {
            why_ = "mounting a file system needs root";
            return;
        }
        if (!own_mount_namespace()) {
            why_ = "a mount namespace of the test's own is refused here";
            return;
        }
        const std::string image = parts + "/upper.img", lower = parts + "/lower";
        for (const std::string &d : {parts, at, lower, upper_})
            mkdir(d.c_str(), 0755);
        std::string make = "truncate -s " + size + " " + shq(image) + " && mkfs.ext4 -q -F -I 128 -N 16384 " +
                           shq(image) + " >/dev/null 2>&1";
        if (std::system(make.c_str()) != 0) {
            why_ = "mkfs.ext4 could not make an image";
            return;
        }
        if (std::system(("mount -n -o loop " + shq(image) + " " + shq(upper_) + " >/dev/null 2>&1").c_str()) != 0) {
            why_ = "mounting a loop device is refused here";
            return;
        }
        upper_mounted_ = true;
        const std::string upper = upper_ + "/upper", work = upper_ + "/work";
        mkdir(upper.c_str(), 0755);
        mkdir(work.c_str(), 0755);
        std::string options = "lowerdir=" + lower + ",upperdir=" + upper + ",workdir=" + work;
        if (std::system(("mount -n -t overlay overlay -o " + shq(options) + " " + shq(at) + " >/dev/null 2>&1")
                            .c_str()) != 0) {
            why_ = "an overlay file system cannot be mounted here";
            unmount();
            return;
        }
        mounted_ = true;
        chmod(at.c_str(), 0755);
        // What the test stands for: no birth time and no handle.
        const std::string probe = at + "/.probe";
        write_file(probe, "");
        struct statx sx;
        struct {
            struct file_handle h;
            unsigned char room[128];
        } handle;
        handle.h.handle_bytes = sizeof handle.room;
        int mount_id;
        if (statx(AT_FDCWD, probe.c_str(), 0, STATX_BTIME, &sx) != 0 || (sx.stx_mask & STATX_BTIME))
            why_ = "the overlay made keeps birth times on this kernel";
        else if (name_to_handle_at(AT_FDCWD, probe.c_str(), &handle.h, &mount_id, 0) == 0)
            why_ = "the overlay made gives file handles on this kernel";
        unlink(probe.c_str());
        if (!why_.empty())
            unmount();
    }
    ~OverlayNoIdentityFs() { unmount(); }
    OverlayNoIdentityFs(const OverlayNoIdentityFs &) = delete;
    OverlayNoIdentityFs &operator=(const OverlayNoIdentityFs &) = delete;

    bool mounted() const { return mounted_; }
    const std::string &why() const { return why_; }
    const std::string &path() const { return at_; }

  private:
    static void umount_at(const std::string &at)
    {
        if (std::system(("umount -n " + shq(at) + " 2>/dev/null").c_str()) != 0)
            (void)!std::system(("umount -n -l " + shq(at)).c_str());
    }

    void unmount()
    {
        if (mounted_)
            umount_at(at_);
        if (upper_mounted_)
            umount_at(upper_);
        mounted_ = upper_mounted_ = false;
    }

    std::string at_, upper_;
    bool mounted_ = false, upper_mounted_ = false;
    std::string why_;
};
