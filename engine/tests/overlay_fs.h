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
#include <optional>
#include <string>

#include "loop_ext4.h"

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
        const std::string lower = parts + "/lower";
        for (const std::string &d : {parts, at, lower})
            mkdir(d.c_str(), 0755);
        upper_fs_.emplace(parts + "/upper.img", upper_, size, "-I 128 -N 16384");
        if (!upper_fs_->mounted()) {
            why_ = upper_fs_->why();
            return;
        }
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
    void unmount()
    {
        if (mounted_)
            umount_test_mount(at_);
        mounted_ = false;
        upper_fs_.reset();
    }

    std::string at_, upper_;
    bool mounted_ = false;
    std::optional<LoopExt4> upper_fs_;
    std::string why_;
};
