#!/usr/bin/env python3
"""Self-test of the independent archive decoder on hand-built streams."""

import os
import sys
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qeldecode as q  # noqa: E402


def field(value, width):
    return ("%x" % value).rjust(width).encode()


def put(block, off, raw):
    block[off:off + len(raw)] = raw


def make_block(magic, alba, name=b"", flba=0, fseq=0, used=0, time=0x5f000000, data=b""):
    b = bytearray(q.BLOCK)
    put(b, 0, name)
    put(b, 136, field(alba, 8))
    put(b, 144, field(flba, 8))
    put(b, 152, field(time, 8))
    put(b, 160, field(20480, 8))
    put(b, 176, magic)
    put(b, 180, field(0, 4))
    put(b, 184, field(17, 4))
    put(b, 188, field(1, 4))
    put(b, 192, field(0, 4))
    put(b, 196, field(fseq, 8))
    put(b, 216, field(0x1234, 4))
    put(b, 220, field(used, 4))
    put(b, 256, data)
    new, _, _ = q.sums(b)
    put(b, 128, field(new, 8))
    return b


def file_header(alba, name, fseq, size, flags=0, inline=b"", link=b""):
    area = bytearray(q.DATA)
    put(area, 0, link)
    put(area, 128, field(0o100644, 8))
    put(area, 184, field(size & 0xFFFFFFFF, 8))
    if flags & q.F_ZLIB:
        put(area, 184, field(0, 8))
        put(area, 348, field(size, 8))
    put(area, 216, field(flags, 8))
    pos = 768
    if flags & q.F_LONGNAME:
        put(area, pos, name + b"\0")
        pos += len(name) + 1
        short = name[-127:]
    else:
        short = name
    put(area, pos, inline)
    return make_block(b"2345", alba, short, 0, fseq, len(inline), data=bytes(area))


class Fields(unittest.TestCase):
    def test_number_fields(self):
        cases = [(b"       0", 0), (b"    1234", 0x1234), (b"ffffffff", 0xFFFFFFFF),
                 (b"  1A", 26), (b"    ", 0), (b"\0\0\0\0", 0), (b"  7f\0xyz", 0x7F)]
        for raw, value in cases:
            self.assertEqual(q.hexfield(raw), value, raw)

    def test_all_zero_block_sums(self):
        new, signed, unsigned = q.sums(bytes(q.BLOCK))
        self.assertEqual((new, signed, unsigned), (0x40404050, 0x110, 0x110))
        self.assertFalse(q.checksum_ok(bytes(q.BLOCK)))

    def test_signed_sum_of_high_bytes(self):
        b = bytearray(q.BLOCK)
        b[300] = 0xFF  # counts as -1
        _, signed, unsigned = q.sums(b)
        self.assertEqual(signed, 0x110 - 1)
        self.assertEqual(unsigned, 0x110 + 0xFF)


class Streams(unittest.TestCase):
    def archive(self):
        payload = bytes(range(256)) * 10  # 2560 bytes
        inline_room = 1024
        blocks = [make_block(b"1234", 0, b"-"),
                  file_header(1, b"small", 1, 5, q.F_INHEADER, b"hello"),
                  file_header(2, b"big", 2, len(payload), q.F_INHEADER, payload[:inline_room])]
        rest = payload[inline_room:]
        flba = 1
        while True:
            chunk = rest[:q.DATA]
            rest = rest[q.DATA:]
            blocks.append(make_block(b"3456", len(blocks), b"big", flba, 2, len(chunk), data=chunk))
            flba += 1
            if len(chunk) < q.DATA:
                break
        blocks.append(make_block(b"7890", len(blocks), b"-"))
        return b"".join(blocks), payload

    def test_entries_and_data(self):
        stream, payload = self.archive()
        r = q.decode(stream)
        self.assertEqual(r["problems"], [])
        names = [(e["name"], e["size"], e["_content"]) for e in r["entries"]]
        self.assertEqual(names, [("small", 5, b"hello"), ("big", len(payload), payload)])
        self.assertEqual(r["archive"]["archive_id"], "5f0000001234")

    def test_corruption_and_stale_tail_are_reported(self):
        stream, _ = self.archive()
        bad = bytearray(stream)
        bad[3 * q.BLOCK + 700] ^= 0x01
        self.assertIn("block 3: checksum error", q.decode(bytes(bad))["problems"])
        stale = stream + stream[q.BLOCK:2 * q.BLOCK]
        self.assertTrue(any("after the end block" in p for p in q.decode(stale)["problems"]))
        self.assertIn("no end block", q.decode(stream[:-q.BLOCK])["problems"])
        # The archive header and the end block carry h_used 0 as a number.
        for index in (0, 4):
            blank = bytearray(stream)
            blank[index * q.BLOCK + 220:index * q.BLOCK + 224] = bytes(4)
            put(blank, index * q.BLOCK + 128, field(q.sums(blank[index * q.BLOCK:(index + 1) * q.BLOCK])[0], 8))
            self.assertEqual(q.decode(bytes(blank))["problems"], ["block %d: h_used not written" % index])

    def test_garbage_never_stops_the_decoder(self):
        stream, _ = self.archive()
        junk = bytearray(stream)
        hdr = 2 * q.BLOCK  # the header of "big"
        junk[hdr + 256 + 216:hdr + 256 + 224] = b"ffffffff"  # every flag set
        junk[hdr + 256 + 768:hdr + q.BLOCK] = b"\xff" * (q.BLOCK - 256 - 768)  # no NUL anywhere
        r = q.decode(bytes(junk))
        self.assertIn("block 2: checksum error", r["problems"])
        self.assertEqual(len(r["entries"]), 2)

    def test_long_name_and_zlib(self):
        name = b"d/" * 80 + b"file"
        content = b"abc" * 1000
        z = zlib.compress(content)
        blocks = [make_block(b"1234", 0, b"-"),
                  file_header(1, name, 1, len(content), q.F_LONGNAME | q.F_ZLIB)]
        blocks.append(make_block(b"3456", 2, name[-127:], 1, 1, len(z), data=z))
        blocks.append(make_block(b"7890", 3, b"-"))
        r = q.decode(b"".join(blocks))
        self.assertEqual(r["problems"], [])
        e = r["entries"][0]
        self.assertEqual((e["name"], e["_content"]), (name.decode(), content))


class EngineFixture(unittest.TestCase):
    """The checked-in archive that the engine's block layer wrote in test mode."""

    def test_fixture_decodes(self):
        path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data",
                            "blocks-sample.qel")
        with open(path, "rb") as f:
            r = q.decode(f.read())
        self.assertEqual(r["problems"], [])
        self.assertEqual(r["archive"]["archive_id"], "000000000000")
        self.assertEqual(r["archive"]["h_bufsize"], 4096)
        long_name = "deep/" + "n" * 140 + "/leaf"
        got = [(e["name"], e["size"], e["flags"]) for e in r["entries"]]
        self.assertEqual(got, [("empty", 0, 0), ("small", 5000, 0), (long_name, 300, q.F_LONGNAME)])
        for e in r["entries"]:
            n = e["name"]
            want = bytes((i * 31 + len(n) * 7 + i // 1792) & 0xFF for i in range(e["size"]))
            self.assertEqual(e["_content"], want, n)
        self.assertEqual(r["end_block"], 9)
        self.assertEqual(r["blocks"], 10)


if __name__ == "__main__":
    unittest.main()
