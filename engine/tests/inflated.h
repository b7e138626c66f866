// What a test's zlib or raw deflate bytes inflate to, or "<corrupt>" when
// they are not one whole stream.
#pragma once
#include <string>
#include <zlib.h>

inline std::string inflate_all(const std::string &data, int window_bits = 15)
{
    z_stream zs{};
    inflateInit2(&zs, window_bits);
    std::string out;
    static char buf[1 << 16];
    zs.next_in = (Bytef *)data.data();
    zs.avail_in = (uInt)data.size();
    int rc;
    do {
        zs.next_out = (Bytef *)buf;
        zs.avail_out = sizeof buf;
        rc = inflate(&zs, Z_NO_FLUSH);
        out.append(buf, sizeof buf - zs.avail_out);
    } while (rc == Z_OK);
    inflateEnd(&zs);
    return rc == Z_STREAM_END ? out : "<corrupt>";
}
