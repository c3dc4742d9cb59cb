#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/) with clang, AddressSanitizer and UndefinedBehaviorSanitizer
# into build-fuzz/, makes their seed corpora, and runs TARGET for SECONDS each:
#   scripts/fuzz.sh [decode_fuzz|match_fuzz|unpickle_fuzz|all] [SECONDS]
# New inputs go to build-fuzz/corpus/TARGET.work; a crash is written to build-fuzz/ and fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
target="${1:-all}"
seconds="${2:-60}"
dir="${QUILLET_FUZZ_DIR:-build-fuzz}"
scripts/install-deps.sh clang-19 libclang-rt-19-dev
CC=clang-19 CXX=clang++-19 QUILLET_BUILD_DIR="$dir" QUILLET_TARGETS="decode_fuzz match_fuzz unpickle_fuzz" \
  scripts/build.sh -DQUILLET_FUZZ=ON -DQUILLET_TESTS=OFF -DQUILLET_SANITIZE=fuzzer-no-link,address,undefined
/usr/bin/python3 fuzz/seeds.py "$dir/corpus"
targets=(decode_fuzz match_fuzz unpickle_fuzz)
[ "$target" != all ] && targets=("$target")
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
for t in "${targets[@]}"; do
  mkdir -p "$dir/corpus/$t.work"
  echo "== $t for ${seconds}s"
  # Where the interpreter runs, leaks are not checked (it keeps objects until exit), and a
  # pickle declaring a huge string may make it try the allocation (then MemoryError), so only
  # the RSS limit applies.
  extra=()
  [ "$t" = unpickle_fuzz ] && extra=(-detect_leaks=0 -malloc_limit_mb=1000000000)
  # Inputs found and fixed before run first, with the seeds.
  regressions=()
  [ -d "fuzz/regressions/$t" ] && regressions=("$PWD/fuzz/regressions/$t")
  (cd "$dir" && "./$t" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2560 -print_final_stats=1 "${extra[@]}" \
      "corpus/$t.work" "corpus/$t" "${regressions[@]}" 2>&1 | grep -E "stat::number_of_executed_units|stat::peak_rss|ERROR|SUMMARY|Done|crash-|timeout-" || true)
  # libFuzzer exits non-zero and leaves crash-*, timeout-* or oom-* files on a finding.
  if ls "$dir"/crash-* "$dir"/timeout-* "$dir"/oom-* >/dev/null 2>&1; then echo "$t: finding kept in $dir/"; exit 1; fi
done
