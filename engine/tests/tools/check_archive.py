#!/usr/bin/env python3
"""Compares an archive, as the independent decoder reads it, with the tree it
was made from.

Usage: check_archive.py ARCHIVE ROOT

Prints one line per entry, tab-separated:
  name  type  size  flags  link  content  meta
where type is one of reg, dir, lnk, fifo, chr, blk, sock; flags are the
entry's f_flags; content is "same" when the archived data (decompressed as
needed) equal the file under ROOT, "differs" when not, "-" for entries
without data; meta lists the entry's metadata items as TYPE:BYTES:BLOCKS,
comma-separated ("-" for none).  Then one line "estimate FILES BLOCKS" with the size that the
estimate pass should report for these entries (a resource fork a file of its own), and one "problem: ..." line
for each problem the decoder found.
"""

import gzip
import os
import stat
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qeldecode  # noqa: E402

TYPES = {stat.S_IFREG: "reg", stat.S_IFDIR: "dir", stat.S_IFLNK: "lnk", stat.S_IFIFO: "fifo",
         stat.S_IFCHR: "chr", stat.S_IFBLK: "blk", stat.S_IFSOCK: "sock"}
EXTERN, LONGNAME, LONGLINK, RAW = 8, 32, 64, 128


def estimate_blocks(e):
    """Blocks the estimate counts for one entry: its header, and for a
    regular file that is not a link its data from the whole size unless it
    fits into the header's free room."""
    kind = TYPES.get(stat.S_IFMT(e["mode"]))
    if kind != "reg" or e["link"]:
        return 1
    room = 1024
    if e["flags"] & LONGNAME:
        room -= len(e["name"].encode("latin-1")) + 1
    size = e["size"]
    if 1 <= size <= 1024 and size <= room:
        return 1
    return 1 + (size + 1791) // 1792


def main(argv):
    if len(argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    with open(argv[1], "rb") as f:
        result = qeldecode.decode(f.read())
    root = argv[2]
    blocks = 2
    files = len(result["entries"])
    for e in result["entries"]:
        kind = TYPES.get(stat.S_IFMT(e["mode"]), "?")
        content = "-"
        if kind == "reg" and not e["link"] or e["flags"] & RAW:
            data = e["_content"]
            if e["flags"] & EXTERN:
                data = gzip.decompress(data)
            try:
                with open(os.path.join(root, e["name"]), "rb") as f:
                    # a raw device has no end of its own: only its size counts
                    disk = f.read(e["size"] + (0 if e["flags"] & RAW else 1))
            except OSError:
                disk = None
            content = "same" if disk == data and len(data) == e["size"] else "differs"
        meta = ",".join("%d:%d:%d" % (m["type"], m["len"], m["blocks"]) for m in e["meta"]) or "-"
        print("%s\t%s\t%d\t%d\t%s\t%s\t%s" % (e["name"], kind, e["size"], e["flags"], e["link"],
                                              content, meta))
        blocks += estimate_blocks(e)
        # a resource fork counts as a file of its own, in its metadata blocks
        for m in e["meta"]:
            if m["type"] == 1:
                files += 1
                blocks += m["blocks"]
    print("estimate %d %d" % (files, blocks))
    for p in result["problems"]:
        print("problem: " + p)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
