#!/usr/bin/env bash
# Speed benchmark against OpenCV on scikit-image's photographs (benchmark-only dependencies).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh python3-opencv python3-skimage
scripts/build.sh
PYTHONPATH="$PWD/${QUILLET_BUILD_DIR:-build}/python" exec /usr/bin/python3 scripts/speed.py "$@"
