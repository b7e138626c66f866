#!/usr/bin/env bash
# Times the create side of the engine against tar on the same tree.
# Run by hand after a build:  bench/create_vs_tar.sh [TREE] [RUNS]
# Without TREE a tree of mixed files (many small ones, some of a few
# megabytes) is made in a scratch folder.  Both write to /dev/null through a
# pipe, as the clone does; the best wall-clock time of RUNS runs is shown.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
qel="${QEL:-$here/build/engine/qel}"
runs="${2:-3}"
[ -x "$qel" ] || { echo "no engine at $qel (build first or set QEL)"; exit 2; }

scratch=""
tree="${1:-}"
if [ -z "$tree" ]; then
  scratch="$(mktemp -d /tmp/qelbench.XXXXXX)"
  trap 'rm -rf "$scratch"' EXIT
  tree="$scratch/tree"
  mkdir -p "$tree"
  for d in $(seq 1 40); do
    mkdir -p "$tree/dir$d"
    for f in $(seq 1 100); do
      head -c $(( (f * 37) % 3000 )) /dev/urandom > "$tree/dir$d/small$f"
    done
  done
  for b in $(seq 1 20); do
    head -c $(( 4 * 1024 * 1024 + b )) /dev/urandom > "$tree/big$b"
  done
  sync
fi

best() {
  local name="$1"; shift
  local best_ms=""
  for _ in $(seq 1 "$runs"); do
    local t0 t1 ms
    t0=$(date +%s%N)
    ( cd "$tree" && "$@" ) | cat > /dev/null
    t1=$(date +%s%N)
    ms=$(( (t1 - t0) / 1000000 ))
    if [ -z "$best_ms" ] || [ "$ms" -lt "$best_ms" ]; then best_ms=$ms; fi
  done
  printf '%-28s %6d ms\n' "$name" "$best_ms"
}

export QELEXECLOG=/dev/null
echo "tree: $tree ($(du -sh "$tree" | cut -f1), $(find "$tree" | wc -l) entries)"
best "tar -cf - ." tar -cf - .
best "qel -c ." "$qel" -c .
best "qel -c -b 1024k ." "$qel" -c -b 1024k .
best "qel -cZ ." "$qel" -cZ .
