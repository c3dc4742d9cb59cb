#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need, plus any named as
# arguments (benchmark-only ones); does nothing when all are present.
set -euo pipefail
packages=(
  build-essential cmake pkg-config
  python3-dev python3-numpy python3-pytest python3-pytest-xdist python3-skimage python3-pil pybind11-dev
  python3-pip python3-venv python3-setuptools python3-mypy
  python3-distributed python3-tqdm
  python3-aiohttp chromium chromium-driver python3-selenium
  libtbb-dev libgtest-dev libgmock-dev libbenchmark-dev
  libspng-dev libjpeg62-turbo-dev zlib1g-dev
  "$@"
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}"
sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
