#!/usr/bin/env bash
# Installs what is missing, builds the Python modules, then finds the astronaut's face in her
# photograph turned 30 degrees; the match is drawn to out/demo.png.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
QUILLET_TARGETS="_quillet _quillet_io" scripts/build.sh
export PYTHONPATH="$PWD/${QUILLET_BUILD_DIR:-build}/python:$PWD"
exec /usr/bin/python3 scripts/demo.py out
