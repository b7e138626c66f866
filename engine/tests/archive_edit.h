// Archives written by the engine and then changed the way a hostile or
// damaged archive would be: blocks given their checksums anew, entries
// renamed and their headers' link texts and modes rewritten, so that they
// read as whole archives, with or without -F.
#pragma once
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// The checksum a block of this format carries: four byte lanes summed
// apart, with the checksum field itself read as seven blanks and a zero.
inline void restamp(std::string &bytes, long block)
{
    char *b = &bytes[size_t(block * 2048)];
    memcpy(b + 128, "       0", 8);
    unsigned lane[4] = {0, 0, 0, 0};
    for (int i = 0; i < 2048; i++)
        lane[i % 4] += (unsigned char)b[i];
    unsigned sum = (lane[0] & 255) << 24 | (lane[1] & 255) << 16 | (lane[2] & 255) << 8 | (lane[3] & 255);
    char text[9];
    snprintf(text, sizeof text, "%8x", sum);
    memcpy(b + 128, text, 8);
}

// What becomes of one entry: its name, the link text and the mode (type
// and permissions) in its header; what is left empty or 0 is kept.
struct EntryEdit {
    std::string name;  // as archived
    std::string new_name;
    std::string link;
    unsigned mode = 0;
};

inline EntryEdit renamed(const std::string &name, const std::string &new_name)
{
    return {name, new_name, "", 0};
}

inline EntryEdit relinked(const std::string &name, const std::string &link)
{
    return {name, "", link, 0};
}

inline EntryEdit retyped(const std::string &name, unsigned mode)
{
    return {name, "", "", mode};
}

// Puts the edits into the blocks of the entry, which carry its name: its
// header and its data and metadata blocks (the archive's own blocks that
// carry it are left as they are). False when an entry is not in
// the archive or a new text does not fit its field.
inline bool edit_entries(std::string &bytes, const std::vector<EntryEdit> &edits)
{
    const size_t name_field = 128;
    for (const EntryEdit &e : edits) {
        if (e.new_name.size() >= name_field || e.link.size() >= name_field)
            return false;
        bool found = false;
        for (size_t off = 0; off + 2048 <= bytes.size(); off += 2048) {
            char *b = &bytes[off];
            bool of_entry = memcmp(b + 176, "2345", 4) == 0 || memcmp(b + 176, "3456", 4) == 0 ||
                            memcmp(b + 176, "6789", 4) == 0;
            if (!of_entry || strncmp(b, e.name.c_str(), name_field) != 0)
                continue;
            if (memcmp(b + 176, "2345", 4) == 0) {  // the file header
                found = true;
                char *area = b + 256;
                if (!e.link.empty()) {
                    memset(area, 0, name_field);
                    memcpy(area, e.link.data(), e.link.size());
                }
                if (e.mode != 0) {
                    char text[9];
                    snprintf(text, sizeof text, "%8x", e.mode);
                    memcpy(area + 128, text, 8);
                }
            }
            if (!e.new_name.empty()) {
                memset(b, 0, name_field);
                memcpy(b, e.new_name.data(), e.new_name.size());
            }
            restamp(bytes, long(off / 2048));
        }
        if (!found)
            return false;
    }
    return true;
}

// Where the file header of the entry (its name as archived) lies in the
// archive; npos where it is not there. An archive fed up to some bytes
// past it stops in the middle of that entry's data.
inline size_t header_offset(const std::string &bytes, const std::string &name)
{
    for (size_t off = 0; off + 2048 <= bytes.size(); off += 2048)
        if (memcmp(&bytes[off + 176], "2345", 4) == 0 && strncmp(&bytes[off], name.c_str(), 128) == 0)
            return off;
    return std::string::npos;
}
