#!/usr/bin/env bash
# Puts each descriptor seed behind its kind byte (0 NRG, 1 CCD, 2 MDS) and a field byte.
set -euo pipefail
from=$1 to=$2
mkdir -p "$to"
for kind in nrg:0 ccd:1 mds:2; do
  name=${kind%%:*} byte=${kind##*:}
  for f in "$from/$name"/*; do
    [ -f "$f" ] || continue
    { printf "\\x0$byte\\xF8"; cat "$f"; } > "$to/$name-$(basename "$f")"
  done
done
