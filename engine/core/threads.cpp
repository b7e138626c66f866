// Starting the threads of the engine's pools.
#include "threads.h"

#include <climits>
#include <csignal>
#include <ctime>
#include <linux/futex.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "signals.h"

bool several_processors()
{
    cpu_set_t cpus;
    return sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) > 1;
}

void start_threads(int n, void (*fn)(int))
{
    for (int i = 0; i < n; i++)
        start_thread([fn, i] { fn(i); });
}

void start_thread(std::function<void()> fn)
{
    // Buffers are made in one thread and freed in another: memory given back
    // to the system at every turn would cost every processor of the process
    // a flush of its address translations.
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    std::thread([fn = std::move(fn)] {
        sig_helper_thread();
        fn();
    }).detach();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// On the value's own word, so that the wait has a time limit (the standard
// library's wait has none).
static_assert(sizeof(std::atomic<int>) == sizeof(int));

void wait_change(std::atomic<int> &value, int old)
{
    timespec look = {0, SIG_LOOK_MS * 1000000L};
    while (value.load() == old) {
        sig_poll();
        syscall(SYS_futex, reinterpret_cast<int *>(&value), FUTEX_WAIT_PRIVATE, old, &look,
                nullptr, 0);
    }
}

void wake_all(std::atomic<int> &value)
{
    syscall(SYS_futex, reinterpret_cast<int *>(&value), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr,
            nullptr, 0);
}
