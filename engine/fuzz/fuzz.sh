#!/usr/bin/env bash
# Builds the reading loop's fuzz target with clang and runs it for a
# bounded time from a few seed archives made by the engine.
# Usage: fuzz.sh BUILD_DIR QEL_BINARY SECONDS
# Exit status 77 (skipped) when this machine cannot build libFuzzer targets.
set -euo pipefail
build="$1"; qel="$(realpath "$2")"; seconds="${3:-20}"
here="$(cd "$(dirname "$0")" && pwd)"

if ! command -v clang++ >/dev/null; then
    echo "clang++ is not installed: fuzzing skipped"; exit 77
fi
probe="$(mktemp -d)"
trap 'rm -rf "$probe"' EXIT
echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long){return 0;}' >"$probe/p.cpp"
if ! clang++ -fsanitize=fuzzer "$probe/p.cpp" -o "$probe/p" 2>/dev/null; then
    echo "clang++ cannot link libFuzzer targets: fuzzing skipped"; exit 77
fi

CC=clang CXX=clang++ cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null

# Seeds: small archives of a few kinds of entry, plain and compressed, with
# and without checksums; the first byte picks the pass.
seeds="$build/seeds"; corpus="$build/corpus"
rm -rf "$seeds" "$corpus"; mkdir -p "$seeds" "$corpus" "$probe/tree/d"
printf 'hello' >"$probe/tree/a"; head -c 5000 /dev/zero | tr '\0' z >"$probe/tree/d/b"
ln -s a "$probe/tree/l"; ln "$probe/tree/a" "$probe/tree/h"
n=0
for opts in "-cF" "-c" "-cFZ" "-cZ"; do
    (cd "$probe/tree" && QELEXECLOG=/dev/null "$qel" $opts -f "$probe/arch" . >/dev/null 2>&1) || true
    for first in '\000' '\001' '\002' '\003'; do
        n=$((n + 1)); { printf "$first"; cat "$probe/arch"; } >"$seeds/seed$n"
    done
done

cd "$build"
rm -rf work; mkdir work   # the target's scratch archive lives here
TMPDIR="$build/work" ASAN_OPTIONS=detect_leaks=0 ./scan_fuzz -max_total_time="$seconds" -close_fd_mask=3 \
    -max_len=65536 -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 "$corpus" "$seeds"
