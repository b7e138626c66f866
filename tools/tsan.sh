#!/usr/bin/env bash
# Builds the engine with ThreadSanitizer in its own folder and runs it where
# its threads and child processes meet: the clone pipe, a multi-volume set,
# double buffering, remote archives, an archive cut short in a pipe, and the
# engine tests that stop the pipe with signals. Any report of any engine
# process fails the script.
#
#   tools/tsan.sh [BUILD_DIR]      (default build-tsan)
#
# TSAN_JOBS sets the build's parallel jobs (default: the processors).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$(realpath -m "${1:-build-tsan}")
jobs=${TSAN_JOBS:-$(nproc)}

# The engine tests that run under the sanitizer, a gtest filter each: those
# of the reader and writer threads (not the one that measures the memory a
# run takes, which the sanitizer's own memory swells).
gtest_filters=(
  'PipeThreads.*:ReaderThreads.*:WriterThreads.*:-PipeThreads.TheReadingSideStaysWithinItsMemory*'
  # The tests that stop engines with signals: at any moment of the clone
  # pipe, with stalled data, at a prompt, during extraction.
  'Signals*:SignalsOfTheEngine*:CloneSignals.*:ExtractInterrupt*'
)

./tools/deps.sh
san="-fsanitize=thread"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_COMPILE_WARNING_AS_ERROR=ON \
  -DCMAKE_C_FLAGS="$san" -DCMAKE_CXX_FLAGS="$san" \
  -DCMAKE_EXE_LINKER_FLAGS="$san" -DCMAKE_SHARED_LINKER_FLAGS="$san" >/dev/null
cmake --build "$build" -j"$jobs" --target qel engine_tests
qel=$build/engine/qel

work=$(mktemp -d /tmp/qel-tsan.XXXXXX)
trap 'rm -rf "$work"' EXIT
reports=$work/reports
mkdir "$reports"
# Every engine process, children included, writes its reports to a file of
# its own there and ends with status 66 at the first one.
export TSAN_OPTIONS="halt_on_error=1 exitcode=66 log_path=$reports/tsan second_deadlock_stack=1"
export QELEXECLOG=$work/execlog

started=$SECONDS
failed=0
fail() { echo "tsan: FAILED: $*" >&2; failed=1; }
# Ends the script when a step left a report behind.
check_reports() {
  if compgen -G "$reports/tsan*" >/dev/null; then
    cat "$reports"/tsan* >&2
    fail "ThreadSanitizer reports after: $1"
    exit 1
  fi
}
step() { echo "tsan: $1 ($((SECONDS - started)) s)"; }
# Runs one engine, bounded in time, and checks its status against the
# allowed ones (a list like "0" or "1 2").
run_qel() {
  local allowed=$1 what=$2; shift 2
  local rc=0
  timeout -k 10 600 "$@" </dev/null || rc=$?
  check_reports "$what"
  [[ " $allowed " == *" $rc "* ]] || fail "$what: exit status $rc (expected $allowed)"
}
same_trees() {
  python3 engine/tests/tools/treecompare.py "$1" "$2" >"$work/compare" ||
    { cat "$work/compare" >&2; fail "$3: the copy differs from its source"; }
}

# Thousands of small files in folders and a few of several MiB, so that the
# create side's readers and both sides' pipe threads all run.
make_tree() {
  python3 - "$1" "$2" "$3" <<'EOF'
import os, random, sys
top, small, big = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rnd = random.Random(26)
for i in range(small):
    d = os.path.join(top, "d%02d" % (i % 40))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "f%05d" % i), "wb") as f:
        f.write(rnd.randbytes(rnd.randrange(0, 6000)))
for i in range(big):
    with open(os.path.join(top, "big%d" % i), "wb") as f:
        f.write(rnd.randbytes((3 + 2 * i) << 20))
EOF
}

step "making the trees"
src=$work/src small=$work/small
mkdir "$src" "$small"
make_tree "$src" 4000 3
make_tree "$small" 300 0

step "the clone pipe"
dst=$work/clone
mkdir "$dst"
rc=0
timeout -k 10 600 bash -c 'set -o pipefail
  (cd "$1" && "$3" -camF -b 16k . </dev/null) | (cd "$2" && "$3" -xjvvvvvvvvvF -b 64k -ua >/dev/null)' \
  _ "$src" "$dst" "$qel" || rc=$?
check_reports "the clone pipe"
[ "$rc" -eq 0 ] || fail "the clone pipe: exit status $rc"
same_trees "$src" "$dst" "the clone pipe"

step "an archive cut short in a pipe"
run_qel 0 "a create into a pipe" \
  bash -c 'cd "$1" && "$2" -cF -b 16k . >"$3"' _ "$src" "$qel" "$work/whole"
head -c 5000000 "$work/whole" >"$work/cut"
mkdir "$work/cut-x"
run_qel "1 2" "an archive cut short in a pipe" \
  bash -c 'cd "$1" && "$2" -xF -b 64k -ua <"$3" >/dev/null 2>&1' _ "$work/cut-x" "$qel" "$work/cut"

step "a multi-volume set"
vols=()
for i in $(seq -w 1 30); do vols+=(-f "$work/vol$i"); done
run_qel 0 "a multi-volume create" \
  bash -c 'cd "$1" && shift && "$@" >/dev/null' _ "$small" "$qel" -cF -s 100k "${vols[@]}" .
[ -e "$work/vol02" ] || fail "a multi-volume create: one volume only"
mkdir "$work/multi"
run_qel 0 "a multi-volume extract" \
  bash -c 'cd "$1" && shift && "$@" >/dev/null' _ "$work/multi" "$qel" -xF -ua "${vols[@]}"
same_trees "$small" "$work/multi" "a multi-volume set"

step "double buffering"
run_qel 0 "a double-buffered create" \
  bash -c 'cd "$1" && "$2" -cD -b 64k -f "$3" . >/dev/null' _ "$src" "$qel" "$work/dbl"
mkdir "$work/dbl-x"
run_qel 0 "a double-buffered extract" \
  bash -c 'cd "$1" && "$2" -xD -b 64k -ua -f "$3" >/dev/null' _ "$work/dbl-x" "$qel" "$work/dbl"
same_trees "$src" "$work/dbl-x" "double buffering"

step "a remote archive"
remote="localhost:$work/remote"
export QELTAB="$remote rmtsh=$root/tools/localrsh rmtsvr=/usr/sbin/rmt"
run_qel 0 "a remote create" \
  bash -c 'cd "$1" && "$2" -c -b 32k -f "$3" . >/dev/null' _ "$small" "$qel" "$remote"
mkdir "$work/remote-x"
run_qel 0 "a remote extract" \
  bash -c 'cd "$1" && "$2" -x -b 32k -ua -f "$3" >/dev/null' _ "$work/remote-x" "$qel" "$remote"
unset QELTAB
same_trees "$small" "$work/remote-x" "a remote archive"

# The tests run the sanitized engine too (the build names it to them).
for filter in "${gtest_filters[@]}"; do
  step "engine tests $filter"
  rc=0
  timeout -k 10 900 "$build/engine/engine_tests" --gtest_filter="$filter" --gtest_brief=1 </dev/null || rc=$?
  check_reports "engine tests $filter"
  [ "$rc" -eq 0 ] || fail "engine tests $filter: exit status $rc"
done

step "done"
[ "$failed" -eq 0 ] || exit 1
echo "tsan: no reports"
