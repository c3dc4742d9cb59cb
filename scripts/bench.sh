#!/usr/bin/env bash
# Runs one benchmark of bench/, after installing what it needs and building:
#   scripts/bench.sh accuracy [classic|small|turned|instances ...] [--per-scene N] [--per-size N] [--set KEY=VALUE] [--compile KEY=VALUE] [--only SCENE...]
#                    speed [--repeat N] [--no-memory]     against OpenCV on scikit-image's photographs
#                    batch [--images N] [--workers N] [--tiny]   match_many in this process and on a local Dask cluster
#                    soak [SECONDS]                       8 threads sharing matchers
#                    answers [--out FILE]                 every match of 512 fixed searches, and their digest
#                    kernel|match [Google Benchmark options]   the C++ benchmarks
# OpenCV is a benchmark-only dependency, installed for accuracy and speed only.
set -euo pipefail
cd "$(dirname "$0")/.."
usage() { sed -n '2,8s/^# \{0,1\}//p' "$0" >&2; exit 2; }
[ $# -ge 1 ] || usage
name="$1"
shift
build_dir="${QUILLET_BUILD_DIR:-build}"
case "$name" in
  accuracy | speed) scripts/install-deps.sh python3-opencv ;;
  batch | soak | answers | kernel | match) scripts/install-deps.sh ;;
  *) usage ;;
esac
case "$name" in
  kernel | match)
    QUILLET_TARGETS="${name}_bench" scripts/build.sh
    exec "$build_dir/${name}_bench" "$@" ;;
esac
QUILLET_TARGETS="_quillet _quillet_io" scripts/build.sh
PYTHONPATH="$PWD/$build_dir/python:$PWD" exec /usr/bin/python3 "bench/$name.py" "$@"
