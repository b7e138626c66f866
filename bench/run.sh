#!/usr/bin/env bash
# Clone benchmark: installs what is missing, builds the engine, makes the
# source trees on a real disk and times the engine pipe against tar, rsync,
# cp and cpio.  Run by hand, as root (the copies keep owners):
#     bench/run.sh
# Settings come from the environment; see bench/README.md.
# A quick smoke run:
#     BENCH_SMALL_FILES=2000 BENCH_BIG_FILES=1 BENCH_BIG_MB=20 \
#     BENCH_MIXED_SOURCE=/usr/share/doc BENCH_RUNS=1 bench/run.sh
# The trees of particular shapes (link farms, a sparse image, large and
# deep folders, many folders) against tar, with copies over the last copy:
#     BENCH_TREES=shapes BENCH_TOOLS=qel,tar BENCH_CLONE_TOOL=0 \
#     BENCH_OVER_COPY=1 bench/run.sh
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
./tools/deps.sh
if [ -z "${QEL:-}" ]; then
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build -j"$(nproc)" --target qel qelCLONE >/dev/null
fi
exec python3 "$root/bench/clonebench.py" "$@"
