#!/usr/bin/env bash
# `make sanitize`: the project built with AddressSanitizer and UndefinedBehaviorSanitizer in its own
# folder, the whole test suite run there (player runs included), then the two mutated corpora at their
# larger size and every fuzz corpus file. Every report, in a test or in a player it started, stops
# that process and fails the run.
#
#   tools/sanitize.sh [build-dir] [jobs]
#   QS_CORPUS_FILES (5000) files per corpus; QS_CORPUS_SEED (20240611) replays a run's corpora;
#   SANITIZE_TESTS, a ctest regex, runs only those tests (the corpora still run).
set -euo pipefail
build=${1:-build-sanitize}; jobs=${2:-$(nproc)}
here=$(cd "$(dirname "$0")/.." && pwd)
corpusFiles=${QS_CORPUS_FILES:-5000}
corpusSeed=${QS_CORPUS_SEED:-20240611}

# Reports go to files as well as failing their process, so one in a child whose failure a test
# expects is still seen. Leak detection is off: the GL and Vulkan drivers keep their allocations
# to process exit, and those reports are not ours.
reports="$here/$build/sanitizer-reports"
rm -rf "$reports"; mkdir -p "$reports"
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=0:log_path=$reports/asan:log_exe_name=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan:log_exe_name=1"

start=$(date +%s)
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQS_SANITIZE=ON -DQS_BUILD_BENCHMARKS=OFF
fi
cmake --build "$build" -j "$jobs"
built=$(date +%s)

status=0
# As tools/run_tests.sh runs them, with the optional filter.
if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
  XDG_RUNTIME_DIR=$(mktemp -d); export XDG_RUNTIME_DIR
fi
filter=()
if [ -n "${SANITIZE_TESTS:-}" ]; then filter=(-R "$SANITIZE_TESTS"); fi
testLog="$here/$build/sanitize-tests.log"
set +e  # the statuses are collected, not fatal
xvfb-run -a -s "-screen 0 1920x1080x24" \
  ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 600 "${filter[@]}" 2>&1 | tee "$testLog"
status=${PIPESTATUS[0]}
# Player runs that must finish their work within their --timeout can miss it when sanitized code
# shares a loaded machine; the tests that failed get up to three more tries, one at a time. A sanitizer
# report can't pass that way: it is in the report files or in the first run's output, both checked.
if [ "$status" -ne 0 ]; then
  echo "== again, one at a time (up to three tries): the tests that failed"
  xvfb-run -a -s "-screen 0 1920x1080x24" \
    ctest --test-dir "$build" -j 1 --output-on-failure --timeout 600 --rerun-failed --repeat until-pass:3 2>&1 | tee -a "$testLog"
  status=${PIPESTATUS[0]}
fi
set -e
if grep -q -E ': runtime error: |ERROR: AddressSanitizer' "$testLog"; then
  echo "== sanitizer reports in the test output:"
  grep -E ': runtime error: |ERROR: AddressSanitizer' "$testLog"
  status=1
fi
tested=$(date +%s)

# The corpora at full size, the levels' and the texture caches' each in a process of its own, seeded
# so a failure can be replayed.
export QS_CORPUS_FILES=$corpusFiles QS_CORPUS_SEED=$corpusSeed
echo "== corpora: $corpusFiles files each, seed $corpusSeed"
"$build/test_scene" --gtest_filter='HostileTest.MutatedCorpusNeverCrashes' || status=1
"$build/test_scene" --gtest_filter='*MutatedCorpus*:-HostileTest.MutatedCorpusNeverCrashes' || status=1
# Every fuzz corpus and regression file once, whatever SANITIZE_TESTS chose.
"$build/test_fuzz" || status=1
done=$(date +%s)

if compgen -G "$reports/*" > /dev/null; then
  echo "== sanitizer reports:"
  for f in "$reports"/*; do echo "-- $f"; cat "$f"; done
  status=1
fi
echo "== sanitize: build $((built - start)) s, tests $((tested - built)) s, corpora $((done - tested)) s, exit $status"
exit $status
