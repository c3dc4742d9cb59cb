#!/usr/bin/env bash
# Accuracy benchmark on scikit-image's bundled photographs (a benchmark-only dependency).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh python3-skimage
scripts/build.sh
PYTHONPATH="$PWD/${QUILLET_BUILD_DIR:-build}/python" exec /usr/bin/python3 scripts/accuracy.py
