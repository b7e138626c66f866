// The ring of buffers between the pass and one thread.
#include "handoff.h"

#include <chrono>
#include <cstdlib>
#include <new>

#include "signals.h"

namespace {

// How long a side looks again before it sleeps: about as long as a buffer
// takes to fill or drain, far less than a sleep and a wake-up.
constexpr auto SPIN = std::chrono::microseconds(30);

inline void relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

} // namespace

handoff::handoff(int count, size_t capacity) : count_(count), capacity_(capacity)
{
    slots_ = new slot[size_t(count)];
    memory_ = static_cast<char *>(std::aligned_alloc(4096, capacity * size_t(count)));
    if (memory_ == nullptr)
        throw std::bad_alloc();
    for (int i = 0; i < count; i++)
        slots_[i] = {memory_ + capacity * size_t(i), 0, 0, 0, 0};
}

handoff::~handoff()
{
    std::free(memory_);
    delete[] slots_;
}

bool handoff::has_free() const
{
    return fills_.load() - takes_.load() < uint64_t(count_);
}

bool handoff::has_half_free() const
{
    return fills_.load() - takes_.load() <= uint64_t(count_ / 2);
}

bool handoff::ready() const
{
    return fills_.load() != takes_.load();
}

bool handoff::empty() const
{
    return !ready();
}

// Spins while `done` is false, then sleeps with `sleeping` set until the
// other side wakes it and `done` holds. The pass looks for signals while it
// sleeps: one may end the run meanwhile.
void handoff::wait_until(std::atomic<bool> &sleeping, bool (handoff::*done)() const)
{
    auto until = std::chrono::steady_clock::now() + SPIN;
    while (!(this->*done)()) {
        for (int i = 0; i < 64; i++)
            relax();
        if (std::chrono::steady_clock::now() < until)
            continue;
        bool pass = sig_on_pass();
        if (pass)
            sig_poll();
        std::unique_lock<std::mutex> hold(lock_);
        sleeping.store(true);
        while (!(this->*done)()) {
            if (!pass) {
                changed_.wait(hold);
                continue;
            }
            changed_.wait_for(hold, std::chrono::milliseconds(SIG_LOOK_MS));
            if (sig_recorded()) {
                hold.unlock();
                sig_poll();
                hold.lock();
            }
        }
        sleeping.store(false);
        return;
    }
}

void handoff::wake(std::atomic<bool> &sleeping)
{
    if (!sleeping.load())
        return;
    std::lock_guard<std::mutex> hold(lock_);
    changed_.notify_all();
}

handoff::slot *handoff::to_fill()
{
    if (!has_free())
        wait_until(filler_sleeps_, &handoff::has_half_free);
    return &slots_[fills_.load() % uint64_t(count_)];
}

void handoff::filled()
{
    fills_.fetch_add(1);
    wake(taker_sleeps_);
}

handoff::slot *handoff::to_take()
{
    if (!ready())
        wait_until(taker_sleeps_, &handoff::ready);
    return &slots_[takes_.load() % uint64_t(count_)];
}

void handoff::taken()
{
    takes_.fetch_add(1);
    if (has_half_free())
        wake(filler_sleeps_);
}

bool handoff::wait_ready(int ms)
{
    if (ready())
        return true;
    std::unique_lock<std::mutex> hold(lock_);
    taker_sleeps_.store(true);
    bool got = changed_.wait_for(hold, std::chrono::milliseconds(ms), [this] { return ready(); });
    taker_sleeps_.store(false);
    return got;
}

void handoff::idle()
{
    if (!empty())
        wait_until(filler_sleeps_, &handoff::empty);
}

bool handoff::idle_for(int ms)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::unique_lock<std::mutex> hold(lock_);
    filler_sleeps_.store(true);
    bool got = changed_.wait_until(hold, until, [this] { return empty(); });
    filler_sleeps_.store(false);
    return got;
}
