// What the engine's small thread pools share: whether a run gains anything
// from them, and how their threads are started.
#pragma once

#include <functional>

// Whether the run may use more than one processor (a run kept to one, by
// taskset for instance, stays on one thread).
bool several_processors();
// Starts n detached threads running fn(0) .. fn(n - 1). They take no signals
// (the handlers run in the pass), and memory freed by one thread after
// another made it stays with the process.
void start_threads(int n, void (*fn)(int));
// Starts one such thread running fn.
void start_thread(std::function<void()> fn);
