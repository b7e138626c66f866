#!/usr/bin/env python3
"""Independent reader of qel archive streams, for checking what the engine writes.

It knows the block layout from the format's own description, not from the
engine's code, so a fault shared by the engine's writer and reader still
shows here.  Standard library only.

Usage:
  qeldecode.py [--json] [--blocks] [--data NAME] [--allow-ff] ARCHIVE|-

Without options it prints a short listing.  --json prints the whole decode
as one JSON object; --blocks adds one record per block; --data NAME writes
the (decompressed) data of the entry NAME to standard output.  The exit
status is 0 when the stream decoded without a problem, 1 when problems were
found (they are listed under "problems"), 2 on a usage error.

As a module: decode(data) returns the same dictionary as --json.
"""

import hashlib
import json
import sys
import zlib

BLOCK = 2048
HEADER = 256
DATA = BLOCK - HEADER
PAYLOAD_OFFSET = 384
PAYLOAD = BLOCK - PAYLOAD_OFFSET

# (name, offset, width) of the text fields; offsets from the block start.
BLOCK_HEADER = [
    ("h_name", 0, 128), ("h_chk", 128, 8), ("h_alba", 136, 8), ("h_flba", 144, 8),
    ("h_time", 152, 8), ("h_bufsize", 160, 8), ("h_msize", 168, 8),
    ("h_magic", 176, 4), ("h_vol", 180, 4), ("h_release", 184, 4),
    ("h_level", 188, 4), ("h_variant", 192, 4), ("h_fseq", 196, 8),
    ("h_msize_blks", 204, 8), ("h_write_count", 212, 4), ("h_pid", 216, 4),
    ("h_used", 220, 4),
]
ARCHIVE_HEADER = [  # offsets from the data area
    ("a_uid", 0, 8, "hex"), ("a_gid", 8, 8, "hex"), ("a_name", 16, 128, "text"),
    ("a_id", 144, 64, "text"), ("a_label", 208, 64, "text"),
    ("a_sysname", 272, 9, "text"), ("a_nodename", 281, 9, "text"),
    ("a_release", 290, 9, "text"), ("a_version", 299, 9, "text"),
    ("a_machine", 308, 9, "text"), ("a_est_info", 317, 100, "text"),
    ("a_cmdline", 417, 100, "text"), ("a_zextern", 534, 128, "text"),
]
FILE_HEADER = [  # offsets from the data area
    ("f_lname", 0, 128, "text"), ("f_mode", 128, 8, "hex"), ("f_ino", 136, 8, "hex"),
    ("f_dev", 144, 8, "hex"), ("f_rdev", 152, 8, "hex"), ("f_nlink", 160, 8, "hex"),
    ("f_uid", 168, 8, "hex"), ("f_gid", 176, 8, "hex"),
    ("f_size_lo32", 184, 8, "hex"), ("f_atime", 192, 8, "hex"),
    ("f_mtime", 200, 8, "hex"), ("f_ctime", 208, 8, "hex"),
    ("f_flags", 216, 8, "hex"), ("f_label", 284, 64, "text"),
    ("f_xsize_lo32", 348, 8, "hex"), ("f_rawoffset", 360, 8, "hex"),
    ("f_rawblksize", 368, 8, "hex"), ("f_size_hi32", 376, 8, "hex"),
    ("f_xsize_hi32", 384, 8, "hex"), ("f_mflags", 392, 8, "hex"),
    ("f_stflags", 440, 4, "hex"), ("f_fctime", 444, 8, "hex"),
    ("f_fbtime", 452, 8, "hex"),
]
FINDER = (404, 32)
XNAME = (768, 1024)

KINDS = {b"1234": "archive", b"2345": "file", b"3456": "data",
         b"6789": "meta", b"7890": "end", b"3141": "encrypted"}

F_CHKERR, F_SEQERR, F_EXTERN, F_WANTZ = 1, 2, 8, 16
F_LONGNAME, F_LONGLINK, F_RAW, F_ZLIB, F_INHEADER, F_CATALOGUE = 32, 64, 128, 256, 512, 1024


def hexfield(raw):
    """Value of a number field: blanks skipped, then hex digits up to a non-digit."""
    i = 0
    while i < len(raw) and raw[i] == 0x20:
        i += 1
    value = 0
    for c in raw[i:]:
        ch = chr(c)
        if ch not in "0123456789abcdefABCDEF":
            break
        value = value * 16 + int(ch, 16)
    return value & 0xFFFFFFFF


def hexfield_present(raw):
    return len(raw) > 0 and raw[0] != 0


def textfield(raw):
    end = raw.find(b"\0")
    if end >= 0:
        raw = raw[:end]
    return raw.decode("latin-1")


def sums(block):
    """(new lane sum, old signed sum, unsigned sum) with h_chk as seven blanks and "0"."""
    b = bytearray(block)
    b[128:136] = b"       0"
    lanes = [sum(b[k::4]) & 0xFF for k in range(4)]
    new = (lanes[0] << 24) | (lanes[1] << 16) | (lanes[2] << 8) | lanes[3]
    unsigned = sum(b) & 0xFFFFFFFF
    signed = sum(x - 256 if x > 127 else x for x in b) & 0xFFFFFFFF
    return new, signed, unsigned


def version_of(block):
    return hexfield(block[184:188]) * 1000 + hexfield(block[188:192])


def checksum_ok(block, allow_ff=False):
    stored = hexfield(block[128:136])
    if allow_ff and stored == 0:
        return True
    new, signed, unsigned = sums(block)
    expected = new if version_of(block) >= 16000 else signed
    return stored in (expected, unsigned)


def block_record(block, index):
    rec = {"index": index}
    for name, off, width in BLOCK_HEADER:
        raw = block[off:off + width]
        rec[name] = textfield(raw) if name == "h_name" else hexfield(raw)
    magic = bytes(block[176:180])
    rec["h_magic"] = magic.decode("latin-1")
    rec["kind"] = KINDS.get(magic, "zero" if not any(block) else "unknown")
    rec["version"] = version_of(block)
    return rec


def decode_fields(area, table):
    out = {}
    for name, off, width, how in table:
        raw = area[off:off + width]
        out[name] = hexfield(raw) if how == "hex" else textfield(raw)
    return out


def wide(area, lo_name, hi_off, lo):
    hi_raw = area[hi_off:hi_off + 8]
    hi = hexfield(hi_raw) if hexfield_present(hi_raw) else 0
    return (hi << 32) | lo


def xname_text(xname, pos):
    """A NUL-terminated text of the long-name area and the place behind it."""
    end = xname.find(b"\0", pos)
    if end < 0:
        end = len(xname)
    return xname[pos:end].decode("latin-1"), end + 1


def decode_file_header(block):
    area = block[HEADER:]
    f = decode_fields(area, FILE_HEADER)
    flags = f["f_flags"]
    xname = area[XNAME[0]:XNAME[0] + XNAME[1]]
    pos = 0
    name = textfield(block[0:128])
    link = f["f_lname"]
    if flags & F_LONGNAME:
        name, pos = xname_text(xname, pos)
    if flags & F_LONGLINK:
        link, pos = xname_text(xname, pos)
    stored = wide(area, "f_size_lo32", 376, f["f_size_lo32"])
    entry = {
        "name": name, "link": link, "short_name": textfield(block[0:128]),
        "mode": f["f_mode"], "ino": f["f_ino"], "dev": f["f_dev"], "rdev": f["f_rdev"],
        "nlink": f["f_nlink"], "uid": f["f_uid"], "gid": f["f_gid"],
        "atime": f["f_atime"], "mtime": f["f_mtime"], "ctime": f["f_ctime"],
        "flags": flags, "mflags": f["f_mflags"], "stflags": f["f_stflags"],
        "fctime": f["f_fctime"], "btime": f["f_fbtime"],
        "finder": bytes(area[FINDER[0]:FINDER[0] + FINDER[1]]).hex(),
        "fseq": hexfield(block[196:204]), "alba": hexfield(block[136:144]),
        "rawoffset": f["f_rawoffset"], "rawblksize": f["f_rawblksize"],
        "label": f["f_label"],
    }
    if flags & (F_EXTERN | F_ZLIB):
        entry["stored_size"] = stored
        entry["size"] = wide(area, "f_xsize_lo32", 384, f["f_xsize_lo32"])
    else:
        entry["size"] = stored
    entry["_inline"] = b""
    if flags & F_INHEADER:
        used = hexfield(block[220:224])
        entry["_inline"] = bytes(xname[pos:pos + used])
        entry["data_offset_in_xname"] = pos
    return entry


def finish_entry(entry, problems):
    stored = entry.pop("_inline") + b"".join(entry.pop("_chunks", []))
    content = stored
    if entry["flags"] & F_ZLIB:
        try:
            d = zlib.decompressobj()
            content = d.decompress(stored) + d.flush()
        except zlib.error as e:
            problems.append("%s: zlib data do not decompress (%s)" % (entry["name"], e))
    entry["stored_bytes"] = len(stored)
    entry["data_len"] = len(content)
    entry["data_sha256"] = hashlib.sha256(content).hexdigest()
    entry["_content"] = content
    for item in entry.get("meta", []):
        payload = item.pop("_payload")
        item["len"] = len(payload)
        item["sha256"] = hashlib.sha256(payload).hexdigest()
        item["_payload"] = payload


def decode(data, allow_ff=False, with_blocks=False):
    """Decode a whole archive stream (bytes) into a dictionary."""
    problems = []
    out = {"blocks": len(data) // BLOCK, "archive": None, "entries": [],
           "end_block": None, "problems": problems}
    if len(data) % BLOCK:
        problems.append("stream length %d is not a whole number of blocks" % len(data))
    block_list = []
    artime = None
    entry = None
    expect_flba = 0
    meta_item = None
    ended = False
    for i in range(len(data) // BLOCK):
        block = data[i * BLOCK:(i + 1) * BLOCK]
        rec = block_record(block, i)
        if with_blocks:
            block_list.append(rec)
        kind = rec["kind"]
        if ended:
            # The writer stamps volume and checksum into every block of its
            # last buffer; anything else there would be a stale block.
            rest = bytearray(block)
            rest[128:136] = bytes(8)
            rest[180:184] = bytes(4)
            if any(rest):
                problems.append("block %d after the end block is not empty" % i)
            continue
        if kind == "zero" and i == 0:
            continue
        if not checksum_ok(block, allow_ff):
            problems.append("block %d: checksum error" % i)
        if rec["h_alba"] != i:
            problems.append("block %d: h_alba %d" % (i, rec["h_alba"]))
        if artime is None:
            artime = rec["h_time"]
        elif rec["h_time"] != artime:
            problems.append("block %d: h_time %x differs from %x" % (i, rec["h_time"], artime))
        if kind in ("archive", "end") and not hexfield_present(block[220:224]):
            problems.append("block %d: h_used not written" % i)
        if kind == "archive":
            if i != 0:
                problems.append("block %d: archive header not at the start" % i)
            hdr = decode_fields(block[HEADER:], ARCHIVE_HEADER)
            hdr.update({"h_name": rec["h_name"], "h_time": rec["h_time"],
                        "h_pid": rec["h_pid"], "h_bufsize": rec["h_bufsize"],
                        "h_release": rec["h_release"], "h_level": rec["h_level"],
                        "h_variant": rec["h_variant"], "h_vol": rec["h_vol"],
                        "h_msize": rec["h_msize"], "h_msize_blks": rec["h_msize_blks"],
                        "h_write_count": rec["h_write_count"],
                        "archive_id": block[152:160].decode("latin-1").replace(" ", "0")
                        + (block[216:220].decode("latin-1").replace(" ", "0")
                           if block[216] else "0000")})
            out["archive"] = hdr
        elif kind == "file":
            if entry is not None:
                finish_entry(entry, problems)
            entry = decode_file_header(block)
            entry["meta"] = []
            meta_item = None
            out["entries"].append(entry)
            if rec["h_flba"] != 0:
                problems.append("block %d: file header with h_flba %d" % (i, rec["h_flba"]))
            expect_flba = 1
        elif kind in ("data", "meta"):
            if entry is None:
                problems.append("block %d: %s block before any file header" % (i, kind))
                continue
            if rec["h_fseq"] != entry["fseq"]:
                problems.append("block %d: h_fseq %d in entry %d" % (i, rec["h_fseq"], entry["fseq"]))
            used = rec["h_used"]
            if kind == "data":
                if meta_item is not None:
                    problems.append("block %d: data block after metadata" % i)
                if rec["h_flba"] != expect_flba:
                    problems.append("block %d: h_flba %d, expected %d" % (i, rec["h_flba"], expect_flba))
                expect_flba = rec["h_flba"] + 1
                if used > DATA:
                    problems.append("block %d: h_used %d" % (i, used))
                chunk = block[HEADER:HEADER + used]
                if any(block[HEADER + used:]):
                    problems.append("block %d: bytes behind h_used are not zero" % i)
                entry.setdefault("_chunks", []).append(chunk)
                entry.setdefault("data_blocks", 0)
                entry["data_blocks"] += 1
            else:
                mtype = hexfield(block[HEADER:HEADER + 8])
                mlast = hexfield(block[HEADER + 8:HEADER + 12])
                if meta_item is None or meta_item["closed"] or meta_item["type"] != mtype:
                    meta_item = {"type": mtype, "blocks": 0, "closed": False, "_payload": b""}
                    entry["meta"].append(meta_item)
                    if rec["h_flba"] != 0:
                        problems.append("block %d: first metadata block with h_flba %d" % (i, rec["h_flba"]))
                elif rec["h_flba"] != meta_item["blocks"]:
                    problems.append("block %d: metadata h_flba %d" % (i, rec["h_flba"]))
                if used > PAYLOAD:
                    problems.append("block %d: metadata h_used %d" % (i, used))
                meta_item["_payload"] += block[PAYLOAD_OFFSET:PAYLOAD_OFFSET + used]
                meta_item["blocks"] += 1
                meta_item["closed"] = mlast != 0
        elif kind == "end":
            if entry is not None:
                finish_entry(entry, problems)
                entry = None
            out["end_block"] = i
            ended = True
        elif kind == "encrypted":
            problems.append("block %d: encrypted, not decoded here" % i)
        else:
            problems.append("block %d: unknown kind %r" % (i, rec["h_magic"]))
    if entry is not None:
        finish_entry(entry, problems)
    if not ended:
        problems.append("no end block")
    if with_blocks:
        out["block_list"] = block_list
    return out


def public(result):
    """The decode without the raw byte members, fit for JSON."""
    clean = dict(result)
    clean["entries"] = []
    for e in result["entries"]:
        e = {k: v for k, v in e.items() if not k.startswith("_")}
        e["meta"] = [{k: v for k, v in m.items() if not k.startswith("_")} for m in e.get("meta", [])]
        clean["entries"].append(e)
    return clean


def main(argv):
    args = argv[1:]
    opts = {"--json": False, "--blocks": False, "--allow-ff": False}
    data_name = None
    path = None
    while args:
        a = args.pop(0)
        if a in opts:
            opts[a] = True
        elif a == "--data" and args:
            data_name = args.pop(0)
        elif path is None and (a == "-" or not a.startswith("--")):
            path = a
        else:
            sys.stderr.write(__doc__)
            return 2
    if path is None:
        sys.stderr.write(__doc__)
        return 2
    if path == "-":
        data = sys.stdin.buffer.read()
    else:
        with open(path, "rb") as f:
            data = f.read()
    result = decode(data, allow_ff=opts["--allow-ff"], with_blocks=opts["--blocks"])
    if data_name is not None:
        for e in result["entries"]:
            if e["name"] == data_name:
                sys.stdout.buffer.write(e["_content"])
                return 1 if result["problems"] else 0
        sys.stderr.write("no entry %s\n" % data_name)
        return 1
    if opts["--json"]:
        json.dump(public(result), sys.stdout, indent=1, sort_keys=True)
        sys.stdout.write("\n")
    else:
        for e in result["entries"]:
            print("%06o %10d %s%s" % (e["mode"], e["size"], e["name"],
                                     " -> " + e["link"] if e["link"] else ""))
        for p in result["problems"]:
            print("problem: " + p)
    return 1 if result["problems"] else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
