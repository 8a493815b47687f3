#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test on a
# virtual display of its own: once as built for players, once under
# AddressSanitizer and UndefinedBehaviorSanitizer; then replays the start.xml
# reader's fuzzing corpus and fuzzes it for a minute.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
bash scripts/check-layers.sh

# run_suite BUILD_DIR [ctest options]: builds BUILD_DIR and runs its tests;
# xvfb-run starts a display for the run and stops it afterwards.
run_suite() {
  local dir=$1
  shift
  cmake --build "$dir" -j"$(nproc)"
  xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" \
    ctest --test-dir "$dir" --output-on-failure -j2 "$@"
}

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# The Windows layer's check (scripts/check-windows.sh) is the ctest test
# windows_layer of this suite.
run_suite build "$@"

# The sanitizers' options reach every process the tests start, the
# launcher included: its own leaks fail the run that shows them.
cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLAUNCHER_SANITIZE=ON >/dev/null
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1
export LSAN_OPTIONS=suppressions=$PWD/tests/sanitizers/lsan.supp:print_suppressions=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
run_suite build-sanitize "$@"
unset ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS

bash scripts/fuzz.sh replay
bash scripts/fuzz.sh 60
