#!/usr/bin/env bash
# The whole-agent figures in one go: resident memory, threads and runs on
# time at 10,000 and 100,000 HTTP checks every 60 s, then CPU per run at 100
# checks every second over HTTP and HTTPS against a bare libcurl request and
# a check_http process, and the same comparison in instructions under
# callgrind (valgrind). Takes about twelve minutes and up to ~5 GB of memory;
# loopback only.
#
#   bench/agent_bench.sh [BUILD_DIR]      (default: build)
set -euo pipefail
build=${1:-build}
bench="$build/bench/agent_bench"
[[ -x $bench ]] || { echo "E: $bench is not built (cmake --build $build --target agent_bench)" >&2; exit 1; }
for n in 10000 100000; do
  echo "== $n checks every 60 s"
  "$bench" memory "$n" 60
done
echo "== CPU per run"
"$bench" cpu 100 5 5
echo "== instructions per run (callgrind)"
"$bench" instructions 10 20
