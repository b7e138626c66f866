// Calls into modules that are not in the tree yet, with minimal stand-ins in
// pending.cpp. Each section names the module that will provide it. When that
// module lands it deletes its section here and its stand-ins in pending.cpp,
// and adds an #include of its own header at the end of this file, so that
// every caller keeps compiling unchanged.
#pragma once
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "fileinfo.h"

// Headers of modules that have replaced their stand-ins:
#include "params.h"
#include "signals.h"
#include "operator.h"
#include "syscalls.h"
#include "fileinfo.h"
#include "dates.h"
#include "commands.h"
#include "argsplit.h"
#include "namecache.h"
#include "walk.h"
#include "select.h"
#include "patterns.h"
#include "translate.h"
#include "block.h"
#include "blockio.h"
#include "doublebuffer.h"
#include "readback.h"
#include "volumes.h"
#include "create.h"
#include "estimate.h"
#include "crypt.h"
#include "scan.h"
#include "archinfo.h"
#include "list.h"
#include "compare.h"
#include "inspect.h"
#include "extract.h"
#include "devices.h"
