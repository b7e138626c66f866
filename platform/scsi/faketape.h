// File-backed fake tape drives for tests. A drive is a folder holding
//   settings  lines "blocklen=N" (0: variable-length blocks), "capacity=N"
//             (bytes of data the medium holds, 0: no end), "early_warning=N"
//             (bytes after which writes report the end of the medium, 0:
//             none) and "write_protect=1"
//   medium    the records in order, each a 32-bit little-endian length and
//             its bytes; the length 0xFFFFFFFF is a filemark
//   position  the record the head is at, kept while the drive is closed as
//             a real drive keeps its tape where it was left
//   commands  every command block received, in hexadecimal, one a line
// The drives are the subfolders of the folder named by QEL_FAKE_TAPES, in
// name order.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct fake_tape_settings {
    uint32_t blocklen = 0;
    uint64_t capacity = 0;
    uint64_t early_warning = 0;
    bool write_protect = false;
    int fail_opcode = -1;
};

struct fake_tape_record {
    bool filemark = false;
    std::string data;
};

// Makes the drive folder (a blank medium, positioned at its start); false
// when it cannot be written.
bool fake_tape_make(const std::string& drive_dir, const fake_tape_settings& s);
std::vector<fake_tape_record> fake_tape_records(const std::string& drive_dir);
long fake_tape_position(const std::string& drive_dir);
