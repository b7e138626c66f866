#!/usr/bin/env bash
# Times the create side with and without encryption on the same tree.
# Run by hand after a build:  bench/encrypted_create.sh [TREE] [RUNS]
# Without TREE a tree of a few large files is made in a scratch folder.
# Both write 1 MB buffers through a pipe to /dev/null, as the clone does;
# the best wall-clock time of RUNS runs is shown. The recipient's key is
# made fresh with openssl for the run and thrown away with the scratch
# folder.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
qel="${QEL:-$here/build/engine/qel}"
runs="${2:-3}"
[ -x "$qel" ] || { echo "no engine at $qel (build first or set QEL)"; exit 2; }

scratch="$(mktemp -d /tmp/qelbench.XXXXXX)"
trap 'rm -rf "$scratch"' EXIT
tree="${1:-}"
if [ -z "$tree" ]; then
  tree="$scratch/tree"
  mkdir -p "$tree"
  for b in $(seq 1 16); do
    head -c $(( 16 * 1024 * 1024 + b )) /dev/urandom > "$tree/big$b"
  done
  sync
fi

# The public key text of a fresh P-256 key: 2x + (y mod 2) in base 64.
openssl ecparam -name prime256v1 -genkey -noout -out "$scratch/key.pem" 2>/dev/null
point="$(openssl ec -in "$scratch/key.pem" -pubout -conv_form uncompressed -outform DER 2>/dev/null |
         tail -c 64 | od -An -tx1 | tr -d ' \n')"
pub="$(python3 -c '
import sys
p = bytes.fromhex(sys.argv[1]); x = int.from_bytes(p[:32], "big"); y = int.from_bytes(p[32:], "big")
v = 2 * x + (y & 1); d = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+-"; t = ""
while True:
    t = d[v % 64] + t; v //= 64
    if v == 0: break
print(t)' "$point")"

export QELEXECLOG="$scratch/execlog"
best() {
  local best_ms=""
  for _ in $(seq 1 "$runs"); do
    local t0 t1 ms
    t0=$(date +%s%N)
    (cd "$(dirname "$tree")" && "$qel" -c -b 1024k "$@" "$(basename "$tree")" | cat > /dev/null)
    t1=$(date +%s%N)
    ms=$(( (t1 - t0) / 1000000 ))
    if [ -z "$best_ms" ] || [ "$ms" -lt "$best_ms" ]; then best_ms=$ms; fi
  done
  echo "$best_ms"
}
size_mb=$(( $(du -sk "$tree" | cut -f1) / 1024 ))
plain=$(best)
enc=$(best "--key=$pub")
echo "tree: $size_mb MB"
echo "plain:     ${plain} ms"
echo "encrypted: ${enc} ms"
