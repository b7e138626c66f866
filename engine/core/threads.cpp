// Starting the threads of the engine's pools.
#include "threads.h"

#include <csignal>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <thread>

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
    std::thread(std::move(fn)).detach();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}
