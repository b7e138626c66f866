// Puts the engine back to a fresh start for in-process tests of the block
// layer: options, messages and block I/O reset, no execution log, room for
// many warnings and errors, and the current archive format.
#pragma once
#include "blockio.h"
#include "driver.h"
#include "execlog.h"
#include "messages.h"
#include "startup.h"

inline void reset_block_state()
{
    reset_options();
    reset_messages();
    reset_blockio();
    nolog = 1;
    info.max_warnings = 1000;
    info.max_errors = 500;
    release = 17;
    level = 1;
    variant = 0;
}
