#!/usr/bin/env bash
# Builds the release tree and runs every benchmark, each printing its figures
# beside a reference measured in the same run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/run.sh >/dev/null
build=${BUILD_DIR:-build/release}
for b in $(find "$build/bench" -type f -perm -u+x -name 'bench_*' | sort); do
  echo "== $(basename "$b")"
  "$b"
done
