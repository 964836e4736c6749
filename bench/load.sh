#!/usr/bin/env bash
# The control server's load test at its full figure: 200 make event streams open at
# once while 20,000 short requests run from 64 connections (the test suite runs the
# same test with 20 streams). bench/load.sh [build dir, default build]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
time LOOMWISE_LOAD_STREAMS=200 "$build/load_test"
