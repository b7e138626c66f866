// Volume sets in a scratch folder: a small tree to archive, runs of the
// engine (or of the engine on the fault-injecting device) with the
// operator's replies from a file, and the blocks of a volume as written.
#pragma once
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include <utility>

#include "block.h"
#include "pipe_run.h"
#include "run_qel.h"

struct VolumeRun {
    int status = -1;
    std::string out, err;
    std::string queries;  // what the operator was asked
    std::string log;      // the run's execution log
    std::string sleeps;   // the sleeps of the fault device's engine, one a line
};

struct Engine {
    std::vector<std::string> args;
    std::string replies;     // the operator's answers, a line each; none: -B
    std::vector<std::string> env;
    std::string faults;      // a fault table: the engine runs on the fault device
    bool faulty = false;     // the fault device's engine even without faults
    std::string cwd;         // the scratch folder when empty

    // A constructor rather than an aggregate, so that a call names only the
    // leading fields it needs.
    Engine(std::vector<std::string> args = {}, std::string replies = {}, std::vector<std::string> env = {},
           std::string faults = {}, bool faulty = false, std::string cwd = {})
        : args(std::move(args)), replies(std::move(replies)), env(std::move(env)), faults(std::move(faults)),
          faulty(faulty), cwd(std::move(cwd))
    {
    }
};

inline std::string pattern_text(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    unsigned x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345u;
        s[i] = char(x >> 16);
    }
    return s;
}

class VolumeScratch : public ScratchDir {
  public:
    // A tree of about 130 blocks: three volumes of 100 KB.
    VolumeScratch()
    {
        mkdir(file("tree").c_str(), 0755);
        mkdir(file("tree/sub").c_str(), 0755);
        mkdir(file("out").c_str(), 0755);
        write_file(file("tree/a.bin"), pattern_text(120000, 1));
        write_file(file("tree/sub/b.bin"), pattern_text(70000, 2));
        std::string text;
        for (int i = 0; text.size() < 20000; i++)
            text += "line " + std::to_string(i) + "\n";
        write_file(file("tree/sub/c.txt"), text);
        write_file(file("tree/empty"), "");
        if (symlink("a.bin", file("tree/link").c_str()) != 0) {
        }
        write_file(file("shell.sh"), "#!/bin/sh\necho shell >>'" + file("shell-ran") + "'\n");
        chmod(file("shell.sh").c_str(), 0755);
    }

    VolumeRun qel(const Engine &e) const
    {
        QelCall call;
        if (!e.replies.empty()) {
            write_file(file("replies"), e.replies);
            write_file(file("queries"), "");
            call.args = {"-Ir," + file("replies"), "-Iq," + file("queries")};
        } else {
            call.args = {"-B"};
        }
        call.args.insert(call.args.end(), e.args.begin(), e.args.end());
        call.env_extra = {"SHELL=" + file("shell.sh")};
        call.env_extra.insert(call.env_extra.end(), e.env.begin(), e.env.end());
        if (e.faulty || !e.faults.empty()) {
            write_file(file("faults"), e.faults);
            write_file(file("sleeps"), "");
            call.env_extra.push_back("QEL_FAULTS=" + file("faults"));
            call.env_extra.push_back("QEL_SLEEPS=" + file("sleeps"));
            call.binary = QEL_FAULTY_BINARY;
        }
        call.cwd = e.cwd;
        unlink(file("execlog").c_str());
        QelRun r = run_engine(*this, call);
        VolumeRun v;
        v.status = r.status;
        v.out = r.out;
        v.err = r.err;
        if (!e.replies.empty())
            v.queries = read_file(file("queries"));
        v.log = read_file(file("execlog"));
        if (call.binary != QEL_BINARY)
            v.sleeps = read_file(file("sleeps"));
        return v;
    }

    // Compares the tree with its copy below out/; empty when they are equal.
    std::string tree_differences(const std::string &copy = "out/tree") const
    {
        std::string cmd = "python3 '" + std::string(QEL_SOURCE_DIR) + "/engine/tests/tools/treecompare.py' '" +
                          file("tree") + "' '" + file(copy) + "' 2>&1";
        std::string out;
        FILE *p = popen(cmd.c_str(), "r");
        char buf[4096];
        size_t n;
        while (p && (n = fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        int st = p ? pclose(p) : -1;
        return st == 0 ? "" : out.empty() ? "treecompare failed" : out;
    }
};

inline bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

// Block i of a volume file (zeros beyond its end).
inline blk block_at(const std::string &path, size_t i)
{
    blk b;
    memset(static_cast<void *>(&b), 0, sizeof b);
    std::string bytes = read_file(path);
    if ((i + 1) * BLKSIZE <= bytes.size())
        memcpy(static_cast<void *>(&b), bytes.data() + i * BLKSIZE, BLKSIZE);
    return b;
}

inline size_t blocks_in(const std::string &path) { return read_file(path).size() / BLKSIZE; }

// Gives every block of an archive file another archive time, as if it had
// been written at that time.
inline void restamp(const std::string &path, uint32_t when)
{
    std::string bytes = read_file(path);
    for (size_t off = 0; off + BLKSIZE <= bytes.size(); off += BLKSIZE) {
        blk b;
        memcpy(static_cast<void *>(&b), bytes.data() + off, BLKSIZE);
        if (b.hdr.h_magic[0] == '\0')
            continue;
        puthex(b.hdr.h_time, when);
        puthex(b.hdr.h_chk, chksum(&b));
        memcpy(bytes.data() + off, static_cast<const void *>(&b), BLKSIZE);
    }
    write_file(path, bytes);
}
