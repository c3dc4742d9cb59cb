#!/usr/bin/env bash
# Installs what is missing, builds the Python modules, then finds a rotated template in a
# photograph with the quillet command line; the matches are drawn to out/demo.png.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
QUILLET_TARGETS="_quillet _quillet_io" scripts/build.sh
build_dir="${QUILLET_BUILD_DIR:-build}"
export PYTHONPATH="$PWD/$build_dir/python:$PWD"
/usr/bin/python3 scripts/demo.py out
/usr/bin/python3 -m quillet match out/scene.png out/template.png --rotation --draw out/demo.png
echo "wrote out/demo.png"
