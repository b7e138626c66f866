#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
./tools/deps.sh
# Warnings fail the build, so it stays at none.
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
cmake --build build -j"$(nproc)"
export QT_QPA_PLATFORM=offscreen
ctest --test-dir build --output-on-failure -j"$(nproc)"
# The engine's threads and signals under ThreadSanitizer, in build-tsan/.
if [ -z "${QEL_SKIP_TSAN:-}" ]; then
  ./tools/tsan.sh
fi
