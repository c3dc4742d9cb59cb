#!/usr/bin/env bash
# Batch speed: match_many in this process against a local Dask cluster of worker processes.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
QUILLET_TARGETS="_quillet _quillet_io" scripts/build.sh
PYTHONPATH="$PWD/${QUILLET_BUILD_DIR:-build}/python:$PWD" exec /usr/bin/python3 scripts/batch_speed.py "$@"
