// What the engine's small thread pools share: whether a run gains anything
// from them, and how their threads are started.
#pragma once

#include <atomic>
#include <functional>
#include <new>
#include <pthread.h>

// Whether the run may use more than one processor (a run kept to one, by
// taskset for instance, stays on one thread).
bool several_processors();
// Starts n detached threads running fn(0) .. fn(n - 1). They take no signals
// (the handlers run in the pass), and memory freed by one thread after
// another made it stays with the process.
void start_threads(int n, void (*fn)(int));
// Starts one such thread running fn.
void start_thread(std::function<void()> fn);

// A wait of the pass for a thread to change a value from `old`, which the
// thread announces with wake_all: the pass looks for signals meanwhile.
void wait_change(std::atomic<int> &value, int old);
void wake_all(std::atomic<int> &value);

// The state of a thread that is kept for the life of the process, made on
// first use; null when its memory cannot be had. A process forked from the
// pass has none of the threads: `forget` runs in the child and drops it.
template <class T, class... Args> T *kept_state(T *&state, void (*forget)(), Args... args)
{
    if (state == nullptr) {
        try {
            state = new T(args...);
        } catch (const std::bad_alloc &) {
            return nullptr;
        }
        pthread_atfork(nullptr, nullptr, forget);
    }
    return state;
}
