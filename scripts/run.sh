#!/usr/bin/env bash
# The main job: installs what is missing, builds every program and benchmark
# in release form, and says what was built.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh

build=${BUILD_DIR:-build/release}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DORVIK_TESTS=OFF -DORVIK_BENCH=ON >/dev/null
cmake --build "$build"

echo
echo "Built in $build:"
find "$build" -type f -perm -u+x ! -path '*/CMakeFiles/*' -printf '  %P\n' | sort
find "$build" -name '*.a' ! -path '*/CMakeFiles/*' -printf '  %P\n' | sort
