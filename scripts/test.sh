#!/usr/bin/env bash
# Installs what is missing, builds the plain Release build, then runs every C++ test (ctest)
# and every Python test (pytest) in it. Fails when any test fails or when a runner ran no
# test. Prints the time of each phase and of the whole run. The sanitizer pass and the fuzz
# targets are a command of their own, scripts/check.sh.
#
# Sourced (as scripts/check.sh does), it only defines `phase` and `run_suites`.
set -uo pipefail

# phase NAME: ends the previous phase with its time and starts NAME; phase "" ends the last.
phase_start=$SECONDS
phase() {
  [ -n "${phase_name:-}" ] && echo "   ($phase_name: $((SECONDS - phase_start)) s)"
  phase_name="$1"
  phase_start=$SECONDS
  [ -n "$phase_name" ] && echo "== $phase_name"
  return 0
}

# run_suites BUILD_DIR [pytest arguments...]: ctest and pytest in BUILD_DIR side by side,
# then each runner's closing lines; sets status=1 when either fails. pytest spreads its tests
# over the cores when pytest-xdist is installed: one test builds the package with pip, and the
# rest run beside it. The array py_env sets pytest's environment.
py_env=()
status=0
run_suites() {
  local dir="$1"
  shift
  local ctest_log pytest_log ctest_pid ctest_status pytest_status
  ctest_log=$(mktemp)
  pytest_log=$(mktemp)
  (cd "$dir" && ctest --no-tests=error --output-on-failure -j "$(nproc)") >"$ctest_log" 2>&1 &
  ctest_pid=$!
  local workers=()
  /usr/bin/python3 -c "import xdist" 2>/dev/null && workers=(-n "$(nproc)")
  env "${py_env[@]}" PYTHONPATH="$PWD/$dir/python:$PWD" \
    /usr/bin/python3 -m pytest -q -p no:cacheprovider "${workers[@]}" tests/python "$@" >"$pytest_log" 2>&1
  pytest_status=$?
  wait "$ctest_pid"
  ctest_status=$?
  grep -E "tests (passed|failed)|^The following tests FAILED|Failed|\*\*\*|No tests were found|runtime error|Sanitizer" "$ctest_log" | head -40
  tail -n 25 "$pytest_log"
  rm -f "$ctest_log" "$pytest_log"
  # pytest exits 5 when it collected no test, which counts as a failure too.
  [ "$ctest_status" -ne 0 ] || [ "$pytest_status" -ne 0 ] && status=1
  return 0
}

[ "${BASH_SOURCE[0]}" != "$0" ] && return 0

cd "$(dirname "$0")/.."
phase "installing what is missing"
scripts/install-deps.sh || exit 1
build_dir="${QUILLET_BUILD_DIR:-build}"
phase "Release build"
scripts/build.sh || exit 1
phase "Release tests"
run_suites "$build_dir"
phase ""
echo "== $((SECONDS / 60)) min $((SECONDS % 60)) s in all"
exit $status
