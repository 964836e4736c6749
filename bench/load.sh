#!/usr/bin/env bash
# The control server's load test at its full figure: 200 make event streams open at
# once while 20,000 short requests run from 64 connections (the test suite runs the
# same test with 20 streams). Runs it with 0, 20, 50 and 200 streams and prints each
# run's "[load]" line: the time for the requests and for the whole run, the peak
# thread and descriptor counts and the resident memory before, at peak and after.
# bench/load.sh [build dir, default build] [stream counts, default "0 20 50 200"]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
counts="${2:-0 20 50 200}"
status=0
for streams in $counts; do
  if ! out=$(LOOMWISE_LOAD_STREAMS=$streams "$build/load_test" 2>&1); then
    status=1
    printf '%s\n' "$out" | grep -E 'Failure|Failed|answered|ended with|threads' | head -20
  fi
  printf '%s\n' "$out" | grep '^\[load\]' || echo "[load] $streams streams: no figures"
done
exit $status
