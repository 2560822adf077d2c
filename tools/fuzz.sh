#!/usr/bin/env bash
# `make fuzz`: every fuzz target of fuzz/ built with clang-16, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer in its own folder, then run for FUZZ_SECONDS each, two at a time, from
# its seed corpus. Prints each target's inputs run, coverage and findings; a finding (a crash, a
# sanitizer report, a fault the target saw, a hang) fails the run and is copied into the target's
# corpus folder as a regression file, with the command that replays it.
#
#   tools/fuzz.sh [build-dir] [jobs]      FUZZ_SECONDS (60), FUZZ_TARGETS (all), FUZZ_PARALLEL (2)
set -euo pipefail
build=${1:-build-fuzz}; jobs=${2:-$(nproc)}
seconds=${FUZZ_SECONDS:-60}
parallel=${FUZZ_PARALLEL:-2}
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
all="level replay texture_cache light_probes pipeline_cache outside_json update_feed live_link net_session lobby"
targets=${FUZZ_TARGETS:-$all}

if [ ! -f "$build/build.ninja" ]; then
  CC=clang-16 CXX=clang++-16 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQS_FUZZ=ON \
    -DQS_BUILD_TESTS=OFF -DQS_BUILD_BENCHMARKS=OFF
fi
# shellcheck disable=SC2086
cmake --build "$build" -j "$jobs" --target $(for t in $targets; do echo "fuzz_$t"; done)

runs="$build/fuzz-runs"
rm -rf "$runs"; mkdir -p "$runs"
# The targets read and write files in a private folder each, under the build.
export TMPDIR="$here/$build/fuzz-tmp"
mkdir -p "$TMPDIR"
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:symbolize=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

# One target: a working corpus seeded from tests/fuzz-corpus (what it finds new stays in the build).
run_one() {
  local t=$1
  local work="$runs/$t"
  mkdir -p "$work/corpus" "$work/findings"
  cp -r "tests/fuzz-corpus/$t/." "$work/corpus/" 2>/dev/null || true
  "$build/fuzz_$t" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=3072 -close_fd_mask=2 -print_final_stats=1 \
    -artifact_prefix="$work/findings/" "$work/corpus" > "$work/log" 2>&1 || true
}
export -f run_one
export build runs seconds
start=$(date +%s)
# shellcheck disable=SC2086
# (the shells' "Aborted" lines say nothing the table doesn't)
printf '%s\n' $targets | xargs -P "$parallel" -I{} bash -c 'run_one {}' 2> /dev/null

status=0
printf '\n%-16s %12s %8s %8s %8s  %s\n' target inputs cov features corpus finding
for t in $targets; do
  log="$runs/$t/log"
  inputs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  line=$(grep -E '^#[0-9]+.*cov: ' "$log" | tail -1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<< "$line")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<< "$line")
  corpus=$(sed -n 's/.* corp: \([0-9]*\).*/\1/p' <<< "$line")
  finding="none"
  for f in "$runs/$t/findings"/*; do
    [ -e "$f" ] || continue
    status=1
    kept="tests/fuzz-corpus/$t/$(basename "$f")"
    cp "$f" "$kept"
    finding="$kept  (replay: $build/fuzz_$t $kept)"
  done
  if [ -z "$inputs" ] && [ "$finding" = "none" ]; then
    finding="the target did not run (see $log)"; status=1
  fi
  printf '%-16s %12s %8s %8s %8s  %s\n' "$t" "${inputs:-?}" "${cov:-?}" "${ft:-?}" "${corpus:-?}" "$finding"
done
for t in $targets; do
  if compgen -G "$runs/$t/findings/*" > /dev/null; then
    echo "== $t: the report ($runs/$t/log)"
    grep -E -A25 'ERROR: |runtime error|fuzz fault|deadly signal|timeout' "$runs/$t/log" | head -60 || true
  fi
done
echo "== fuzz: ${seconds} s a target, $(( $(date +%s) - start )) s in all, exit $status"
exit $status
