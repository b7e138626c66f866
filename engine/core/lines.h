// The per-file lines ("VL:", "P:" and listings) of creation and extraction
// are gathered and written together instead of one flushed write each. They
// go out when the pass is about to wait (for archive input, a child, the
// operator), before any message, when their buffer fills, at least every
// 100 ms, and at the end; their text and order stay as they were. Outside
// a gathering pass every line is written and flushed at once.
#pragma once
#include <cstddef>
#include <cstdint>

// Pieces of a line on logfp.
void lines_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
void lines_puts(const char *text);
void lines_write(const char *text, size_t n);
void lines_putc(char c);
// After a line (or a progress mark) is complete: written out when due.
void lines_written();

// A pass turns gathering on for its run and off at its end (which writes
// out what is gathered).
void lines_gather(bool on);
// Writes the gathered lines out now.
void lines_flush();
// The pass is about to read fd and may wait for it: the lines go out first
// unless input is ready.
void lines_before_read(int fd);
// The same where the input is waited for by `ready` (true when input came
// within ms milliseconds).
void lines_before_input(bool (*ready)(int ms));
// Before a message is issued: work handed to other threads is settled (its
// messages take their place first) and the lines before the message go out.
void lines_before_message();

// Work that runs beside the pass (the writer threads of extraction) and
// whose messages belong after a given line. `settle` issues the messages of
// the work finished so far, each after writing the lines out up to the
// work's mark (lines_flush_to); with `wait` it first lets all the work
// finish. It returns the mark of the first work still running (lines past it
// must wait), or UINT64_MAX.
void lines_set_settle(uint64_t (*settle)(bool wait));
// What the pass hands on before it waits for input that is not there yet
// (the files in hand go to the writer threads, which use the wait).
void lines_set_idle(void (*idle)());
// The position after everything gathered so far.
uint64_t lines_mark();
void lines_flush_to(uint64_t mark);
// Writes out what may go without waiting for running work.
void lines_flush_ready();
