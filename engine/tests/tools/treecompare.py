#!/usr/bin/env python3
"""Compares two file trees entry by entry, as a clone must reproduce them.

For every entry below each root: its type, permission bits, owner, group,
modification time (whole seconds), contents (regular files), link text
(symbolic links), device number (devices), which other names share its
inode (hard-link groups), and the Mac attributes kept as user.qel.*
extended attributes of files and directories: creation time (the attribute, else the file system's
birth time), Finder information and resource fork.  Where the source has no
creation time at all (no attribute, and a file system that keeps no birth
times), the copy must have no attribute either: its own birth time, which
every copy has where its file system keeps them, is not one given to it.  The backup-time stamp
is left out: it records when each tree itself was last archived.

With --source-paths only the source's paths are compared: what the copy
has beyond them (entries removed from the source since the copy was made,
which an incremental update leaves) is not a difference, nor are such
names in the copy's hard-link groups.

Usage: treecompare.py SOURCE COPY [--skip-root] [--list] [--source-paths]
Exit status 0 when the trees are equal, 1 with one line per difference.
"""
import ctypes
import ctypes.util
import hashlib
import os
import stat
import sys

ATTRS = ("user.qel.finderinfo", "user.qel.rsrc")
# Whether the creation time is the entry's own attribute (not compared).
OWN_CRTIME = "_own_crtime"

_libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)


class _Timestamp(ctypes.Structure):
    _fields_ = [("tv_sec", ctypes.c_int64), ("tv_nsec", ctypes.c_uint32),
                ("reserved", ctypes.c_int32)]


class _Statx(ctypes.Structure):
    _fields_ = [("mask", ctypes.c_uint32), ("blksize", ctypes.c_uint32),
                ("attributes", ctypes.c_uint64), ("nlink", ctypes.c_uint32),
                ("uid", ctypes.c_uint32), ("gid", ctypes.c_uint32),
                ("mode", ctypes.c_uint16), ("spare0", ctypes.c_uint16),
                ("ino", ctypes.c_uint64), ("size", ctypes.c_uint64),
                ("blocks", ctypes.c_uint64), ("attributes_mask", ctypes.c_uint64),
                ("atime", _Timestamp), ("btime", _Timestamp),
                ("ctime", _Timestamp), ("mtime", _Timestamp),
                ("rdev_major", ctypes.c_uint32), ("rdev_minor", ctypes.c_uint32),
                ("dev_major", ctypes.c_uint32), ("dev_minor", ctypes.c_uint32),
                ("spare", ctypes.c_uint64 * 14)]


def birth_time(path):
    sx = _Statx()
    AT_FDCWD, AT_SYMLINK_NOFOLLOW, STATX_BTIME = -100, 0x100, 0x800
    if _libc.statx(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW, STATX_BTIME,
                   ctypes.byref(sx)) != 0 or not sx.mask & STATX_BTIME:
        return None
    return sx.btime.tv_sec


def xattr(path, name):
    try:
        return os.getxattr(path, name, follow_symlinks=False)
    except OSError:
        return None


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def shown(name):
    """A name (bytes) as text to print: bytes that are not UTF-8 as escapes."""
    return name.decode("utf-8", "backslashreplace")


def describe(root):
    """Maps each relative path (bytes, as the file system has it) to its
    facts; hard-link groups by inode."""
    entries = {}
    by_inode = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            full = os.path.join(dirpath, name)
            rel = os.path.relpath(full, root)
            st = os.lstat(full)
            facts = {
                "type": stat.S_IFMT(st.st_mode),
                "mode": oct(stat.S_IMODE(st.st_mode)),
                "uid": st.st_uid,
                "gid": st.st_gid,
                "mtime": int(st.st_mtime),
            }
            if stat.S_ISREG(st.st_mode):
                facts["size"] = st.st_size
                facts["sha256"] = digest(full)
                if st.st_nlink > 1:
                    by_inode.setdefault(st.st_ino, []).append(rel)
            elif stat.S_ISLNK(st.st_mode):
                facts["target"] = os.readlink(full)
            elif stat.S_ISCHR(st.st_mode) or stat.S_ISBLK(st.st_mode):
                facts["rdev"] = st.st_rdev
            # The kernel keeps user attributes on files and directories only.
            if stat.S_ISREG(st.st_mode) or stat.S_ISDIR(st.st_mode):
                crtime = xattr(full, "user.qel.crtime")
                facts["crtime"] = int(crtime) if crtime else birth_time(full)
                facts[OWN_CRTIME] = crtime is not None
                for a in ATTRS:
                    facts[a] = xattr(full, a)
            entries[rel] = facts
    for names in by_inode.values():
        group = tuple(sorted(names))
        for n in names:
            entries[n]["links"] = group
    return entries


def compare(src, dst, source_paths=False):
    a, b = describe(os.fsencode(src)), describe(os.fsencode(dst))
    if source_paths:
        for facts in b.values():
            if "links" in facts:
                group = tuple(n for n in facts["links"] if n in a)
                if len(group) > 1:
                    facts["links"] = group
                else:
                    del facts["links"]
    problems = []
    for rel in sorted(set(a) | (set() if source_paths else set(b))):
        name = shown(rel)
        if rel not in b:
            problems.append(f"{name}: missing from the copy")
        elif rel not in a:
            problems.append(f"{name}: only in the copy")
        else:
            if a[rel].get("crtime", 0) is None and not b[rel].get(OWN_CRTIME):
                b[rel]["crtime"] = None  # the copy's own birth: none given
            for key in sorted((set(a[rel]) | set(b[rel])) - {OWN_CRTIME}):
                if a[rel].get(key) != b[rel].get(key):
                    problems.append(f"{name}: {key} {a[rel].get(key)!r} != {b[rel].get(key)!r}")
    return problems, len(a)


def main(argv):
    roots = [a for a in argv[1:] if not a.startswith("--")]
    if len(roots) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    problems, count = compare(roots[0], roots[1], "--source-paths" in argv)
    for p in problems:
        print(p)
    if not problems:
        print(f"trees equal: {count} entries compared")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
