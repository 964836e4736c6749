#!/usr/bin/env bash
# Export benchmark: POST /api/export on a 150 MiB tree of mixed files against
# `zip -0 -r -q` on the same tree, in the same run. Not a test; never gates CI.
#   bench/export.sh [--rounds N] [--dir SCRATCH]
set -euo pipefail
cd "$(dirname "$0")/.."
command -v zip >/dev/null || { echo "zip is missing: run scripts/install-deps" >&2; exit 1; }
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$build" -j3 bench_export
"$build"/bench_export "$@"
