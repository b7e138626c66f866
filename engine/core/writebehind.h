// Writes done behind the pass by a thread of its own: the pass fills pieces
// and hands them over in order; the thread writes each to its descriptor.
// After a failure the thread writes nothing more until the pass has heard
// of it and cleared it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "handoff.h"

class write_behind {
public:
    // `whole`: a short write is written on until it fails; otherwise a
    // short write is a failure itself, as one write of the pass's own.
    write_behind(int pieces, size_t size, bool whole);

    size_t size() const { return ring_.capacity(); }
    // The room for the next piece, waiting until there is one; the same
    // room until it is sent.
    char *room() { return ring_.to_fill()->data; }
    // Hands over the room's first len bytes for fd; `at` is the caller's
    // mark for the piece.
    void send(int fd, size_t len, long long at);
    // Waits until everything handed over is written (or dropped); at most
    // ms milliseconds (false when it ran out).
    void wait() { ring_.idle(); }
    bool wait_for(int ms) { return ring_.idle_for(ms); }

    struct failure {
        long long at;  // the failed piece's mark
        size_t done;   // bytes of it written
        int err;
    };
    // The first failure since the last clear, if any.
    bool failed(failure *f) const;
    void clear();
    // The bytes written since the last clear.
    uint64_t written() const { return written_.load(); }

private:
    void run();
    void write_piece(handoff::slot *sl);

    handoff ring_;
    const bool whole_;
    std::atomic<bool> failed_{false};
    failure failure_{};
    std::atomic<uint64_t> written_{0};
};
