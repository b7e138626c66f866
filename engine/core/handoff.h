// A ring of equal buffers handed between the pass and one thread of its own:
// one side fills buffers and hands them over in order, the other takes them
// in the same order and gives them back. Neither side takes a lock while the
// other keeps up; a side that must wait spins a moment, then sleeps, and is
// woken only when it slept (wake-ups cost tens of microseconds here). A
// filler kept waiting on a full ring sleeps until half of it is free again,
// so that a slow taker does not wake it for every buffer.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

class handoff {
public:
    struct slot {
        char *data;
        size_t len;
        // What the filler has to say with the buffer (an error number, an
        // end, a file): the two sides agree on its meaning.
        int tag;
        int err;
        long long at;
    };

    handoff(int count, size_t capacity);
    ~handoff();
    handoff(const handoff &) = delete;
    handoff &operator=(const handoff &) = delete;

    size_t capacity() const { return capacity_; }

    // The filling side: the next free buffer (waiting for one), handed over
    // with filled().
    slot *to_fill();
    void filled();

    // The taking side: the next filled buffer (waiting for one), given back
    // with taken().
    slot *to_take();
    void taken();
    // Whether a filled buffer waits; wait_ready waits up to ms for one.
    bool ready() const;
    bool wait_ready(int ms);
    // Whether every buffer handed over has been given back; idle() waits
    // for that, idle_for(ms) at most ms milliseconds (false when it ran out).
    bool empty() const;
    void idle();
    bool idle_for(int ms);

private:
    void wait_until(std::atomic<bool> &sleeping, bool (handoff::*done)() const);
    bool has_free() const;
    bool has_half_free() const;
    void wake(std::atomic<bool> &sleeping);

    const int count_;
    const size_t capacity_;
    slot *slots_;
    char *memory_;
    std::atomic<uint64_t> fills_{0};
    std::atomic<uint64_t> takes_{0};
    std::atomic<bool> filler_sleeps_{false};
    std::atomic<bool> taker_sleeps_{false};
    std::mutex lock_;
    std::condition_variable changed_;
};
