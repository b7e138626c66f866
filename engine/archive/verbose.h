// Per-file lines and per-file progress.
#pragma once
#include <cstdint>

struct finfo;

extern const uint64_t update_threshold;

void verbosity(finfo *fip);
void progress_setup(finfo *fip);
void progress_update(finfo *fip);
void progress_cleanup(finfo *fip);
