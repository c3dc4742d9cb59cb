#!/usr/bin/env bash
# Accuracy benchmark on scikit-image's photographs and textures, beside OpenCV (benchmark-only dependencies).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh python3-skimage python3-opencv
scripts/build.sh
PYTHONPATH="$PWD/${QUILLET_BUILD_DIR:-build}/python" exec /usr/bin/python3 scripts/accuracy.py
