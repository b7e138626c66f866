// The engine's run order, the header-information pass and the summary.
#pragma once
#include "run.h"

struct blk;

// Runs the engine on a command line and never returns.
[[noreturn]] void qel_main(int argc, char **argv);
void summary();
void info_only();
void TryExtractingArchCat(blk *bp, finfo *fip);
int mode_okay();
