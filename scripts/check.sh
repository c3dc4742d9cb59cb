#!/usr/bin/env bash
# The checks beyond scripts/test.sh: installs what is missing, builds with AddressSanitizer
# and UndefinedBehaviorSanitizer into build-asan/ (or $QUILLET_BUILD_DIR-asan), runs every C++
# and Python test there, stopping a test at the first report, then runs each fuzz target
# briefly. Fails when any test fails, when a runner ran no test, or when a fuzzer finds
# something.
# QUILLET_SANITIZERS=0 skips the sanitizer pass; QUILLET_FUZZ_SECONDS (default 30) sets the
# fuzz time per target, 0 skips it. Prints the time of each phase and of the whole run.
set -uo pipefail
cd "$(dirname "$0")/.."
source scripts/test.sh
scripts/install-deps.sh || exit 1
build_dir="${QUILLET_BUILD_DIR:-build}"

if [ "${QUILLET_SANITIZERS:-1}" != 0 ]; then
  phase "AddressSanitizer + UndefinedBehaviorSanitizer build"
  # At -O1, as the sanitizers' authors advise: instrumented -O3 took twice as long to build
  # (13 CPU minutes, the longest phase) and ran the tests no faster.
  QUILLET_BUILD_DIR="$build_dir-asan" scripts/build.sh -DQUILLET_SANITIZE=address,undefined -DQUILLET_BENCHMARKS=OFF \
    "-DCMAKE_CXX_FLAGS_RELEASE=-O1 -DNDEBUG" || exit 1
  phase "AddressSanitizer + UndefinedBehaviorSanitizer tests"
  # Python is not built with ASan: its runtime (and libstdc++, for the interposed operator new)
  # is preloaded. CPython keeps memory until exit, so leak reports are off. ASan's allocator
  # aborts under an address-space limit rather than failing, so the MemoryError test stays with
  # the plain pass, as does the pip install, which builds without sanitizers, and the stub
  # check, which compares signatures and would find nothing new there.
  # pytest holds a test's output until the test ends, and a report ends the process (a worker,
  # which another replaces, or a command a test runs): Python's reports go to files, shown here.
  reports="$(cd "$build_dir-asan" && pwd)/sanitizer-reports"
  rm -rf "$reports"
  mkdir -p "$reports"
  export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
  py_env=("LD_PRELOAD=$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so) $(gcc -print-file-name=libstdc++.so)"
          "ASAN_OPTIONS=detect_leaks=0:log_path=$reports/asan"
          "UBSAN_OPTIONS=$UBSAN_OPTIONS:log_path=$reports/ubsan")
  run_suites "$build_dir-asan" \
    --deselect tests/python/test_arrays.py::test_exhausted_memory_raises_memory_error \
    --deselect tests/python/test_package.py::test_pip_installs_offline_into_a_virtualenv \
    --deselect tests/python/test_package.py::test_stubs_match_the_runtime
  for report in "$reports"/*; do
    grep -qE "ERROR: |runtime error: " "$report" 2>/dev/null || continue
    echo "-- $report"
    head -n 60 "$report"
    status=1
  done
fi
fuzz_seconds="${QUILLET_FUZZ_SECONDS:-30}"
if [ "$fuzz_seconds" != 0 ]; then
  phase "fuzz targets, ${fuzz_seconds}s each"
  scripts/fuzz.sh all "$fuzz_seconds" || status=1
fi
phase ""
echo "== $((SECONDS / 60)) min $((SECONDS % 60)) s in all"
exit $status
