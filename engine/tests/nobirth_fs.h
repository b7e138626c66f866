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
#include <sys/stat.h>

#include <iostream>
#include <string>

#include "loop_ext4.h"
#include "pipe_run.h"

class NoBirthFs {
  public:
    // The image is made at `image` (`size` long) and mounted at `at`, a
    // folder made for it.
    NoBirthFs(const std::string &image, const std::string &at, const std::string &size = "64M")
        : fs_(image, at, size, "-I 128 -N 16384")
    {
        struct statx sx;
        if (fs_.mounted() && (statx(AT_FDCWD, at.c_str(), 0, STATX_BTIME, &sx) != 0 || (sx.stx_mask & STATX_BTIME)))
            fs_.unmount("the file system made keeps birth times on this kernel");
    }

    bool mounted() const { return fs_.mounted(); }
    const std::string &why() const { return fs_.why(); }
    const std::string &path() const { return fs_.path(); }

  private:
    LoopExt4 fs_;
};

// Where a test's file system without birth times is (`base`), and the words
// put before the extract side's engine (`played`): the one mounted, and
// none; or where none could be mounted, the scratch's, and the test library
// that plays one by the engine's statx (a note says why).
struct NoBirthPlace {
    std::string base;
    std::string played;
};

inline NoBirthPlace nobirth_place(const PipeScratch &s, const NoBirthFs &fs)
{
    if (fs.mounted())
        return {fs.path(), ""};
    std::cout << "[ note     ] " << fs.why() << ": a file system without birth times is played by the engine's statx\n";
    return {s.path(), played_by(s.file("nobirth"), "nobirth\n")};
}
