#!/usr/bin/env bash
# Runs the C++ tests, the matching tests of the Python package and the soak (8 threads sharing
# matchers) under ThreadSanitizer, against a oneTBB built with ThreadSanitizer too.
# Debian's libtbb is not instrumented, so TSan cannot see how its scheduler hands work between
# threads and reports races in every parallel loop (hundreds in search_test alone).
#
# Once, into build-tsan-tbb/: fetches Debian's onetbb source with apt-get source, through a
# private source list, list folder and cache (the system's apt configuration and lists are
# untouched), builds it with -DTBB_SANITIZE=thread and installs it into build-tsan-tbb/prefix.
# Every run: builds the C++ tests and the extension modules into build-tsan/ with
# -DQUILLET_SANITIZE=thread against that oneTBB; runs every C++ test, then, with the TSan runtime
# preloaded into Debian's Python, tests/python/test_matching.py (less its exact-score tests) and
# bench/soak.py for $QUILLET_TSAN_SOAK_SECONDS (default 60). TSan stops a process at its
# first report, which fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh dpkg-dev
tbb_root="$PWD/build-tsan-tbb"
prefix="$tbb_root/prefix"
tbb_config="$prefix/lib/cmake/TBB/TBBConfig.cmake"

if [ ! -f "$tbb_config" ]; then
  codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
  # The mirror the system already uses for the release's main component.
  mirror=$(apt-get indextargets --format '$(REPO_URI)' "Release: $codename" "Identifier: Packages" "Component: main" | head -n 1)
  [ -n "$mirror" ] || { echo "no apt source for $codename main"; exit 1; }
  apt_dir="$tbb_root/apt"
  mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
  cat >"$apt_dir/sources.list.d/src.sources" <<EOF
Types: deb-src
URIs: $mirror
Suites: $codename
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  apt_opts=(-q -o Dir::Etc::sourcelist=/dev/null -o Dir::Etc::sourceparts="$apt_dir/sources.list.d"
            -o Dir::State::Lists="$apt_dir/lists" -o Dir::Cache="$apt_dir/cache")
  echo "fetching the onetbb source into $tbb_root/src ..."
  apt-get "${apt_opts[@]}" update >/dev/null
  # dpkg-source refuses to unpack over a half-finished earlier attempt.
  rm -rf "$tbb_root/src" "$tbb_root/build"
  mkdir -p "$tbb_root/src"
  (cd "$tbb_root/src" && apt-get "${apt_opts[@]}" source onetbb >/dev/null)
  source_dir=$(find "$tbb_root/src" -mindepth 1 -maxdepth 1 -type d -name 'onetbb-*')
  echo "building $(basename "$source_dir") with ThreadSanitizer into $prefix (log: $tbb_root/build.log) ..."
  # TBB_STRICT off: GCC warns that TSan does not model atomic_thread_fence, and strict mode
  # makes warnings errors. tbbmalloc and the hwloc binding are not used by quillet.
  if ! { cmake -S "$source_dir" -B "$tbb_root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
           -DCMAKE_INSTALL_PREFIX="$prefix" -DTBB_SANITIZE=thread -DTBB_TEST=OFF -DTBB_STRICT=OFF \
           -DTBBMALLOC_BUILD=OFF -DTBB_DISABLE_HWLOC_AUTOMATIC_SEARCH=ON &&
         cmake --build "$tbb_root/build" -j "$(nproc)" &&
         cmake --install "$tbb_root/build"; } >"$tbb_root/build.log" 2>&1; then
    tail -n 40 "$tbb_root/build.log"
    echo "oneTBB build failed (full log: $tbb_root/build.log)"
    exit 1
  fi
fi

tests=()
for source in tests/cpp/*_test.cpp; do tests+=("$(basename "$source" .cpp)"); done
QUILLET_BUILD_DIR=build-tsan QUILLET_TARGETS="${tests[*]} _quillet _quillet_io" \
  scripts/build.sh -DQUILLET_SANITIZE=thread -DTBB_DIR="$(dirname "$tbb_config")"
# The test binaries must load the instrumented libtbb, not the system's.
if ! ldd "build-tsan/${tests[0]}" | grep -q "$prefix/lib"; then
  echo "build-tsan/${tests[0]} does not load libtbb from $prefix/lib"
  exit 1
fi
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 history_size=4"
echo "== C++ tests"
(cd build-tsan && ctest --no-tests=error --output-on-failure -j "$(nproc)")

# Python itself is not instrumented; TSan still sees the interpreter lock, a pthread mutex and
# condition variable, and everything the extension does with it released.
echo "== Python tests and soak"
export TSAN_OPTIONS="$TSAN_OPTIONS suppressions=$PWD/scripts/tsan-python.supp"
py_env=(LD_PRELOAD="$(gcc -print-file-name=libtsan.so)" PYTHONPATH="$PWD/build-tsan/python:$PWD")
# The exact-score tests take about 4 minutes under TSan and add scenes, not threading paths.
env "${py_env[@]}" /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/python/test_matching.py -k "not exact_copy"
env "${py_env[@]}" /usr/bin/python3 bench/soak.py "${QUILLET_TSAN_SOAK_SECONDS:-60}"
