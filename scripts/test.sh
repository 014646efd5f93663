#!/usr/bin/env bash
# Sets up, checks the layer order of the includes, builds and runs the whole
# test suite, then builds and runs it again with AddressSanitizer and
# UndefinedBehaviorSanitizer, then runs every fuzz target for a bounded time.
#
#   scripts/test.sh          the full run (what CI runs)
#   scripts/test.sh quick    the developer loop: the layer check, the build and
#                            the normal test pass only (build/test)
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-full}
case "$mode" in
  full | quick) ;;
  *)
    echo "usage: scripts/test.sh [quick]" >&2
    exit 2
    ;;
esac
./scripts/setup.sh
./scripts/check_layers.sh
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELKOR_BUILD_TESTS=ON
cmake --build build/test
ctest --test-dir build/test --output-on-failure -j2
if [[ $mode == quick ]]; then exit 0; fi

# The sanitized pass: the libraries, the zelkor binary the end-to-end tests
# start, and every test program. Debug keeps the assertions on; the sanitizer
# option adds -O1 so the build and the run stay quick.
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZELKOR_BUILD_TESTS=ON -DZELKOR_SANITIZE=ON
cmake --build build/asan -j2

# Reports go to files, one per process, so that a finding in a child process
# (zelkor started by an end-to-end test, maybe inside tmux) is not lost in a
# captured stream, and does not change the output a test compares.
san_logs="$PWD/build/asan/sanitizer-logs"
rm -rf "$san_logs"
mkdir -p "$san_logs"
export ASAN_OPTIONS="halt_on_error=1:abort_on_error=0:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:log_path=$san_logs/asan:log_exe_name=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$san_logs/ubsan:log_exe_name=1"
# Known leaks that are not ours, each with its reason, live in tests/sanitizer/.
export LSAN_OPTIONS="print_suppressions=0"
if [ -f tests/sanitizer/lsan.supp ]; then
  LSAN_OPTIONS+=":suppressions=$PWD/tests/sanitizer/lsan.supp"
fi

status=0
ctest --test-dir build/asan --output-on-failure -j2 || status=$?
shopt -s nullglob
reports=("$san_logs"/*)
if ((${#reports[@]})); then
  for r in "${reports[@]}"; do
    echo "=== sanitizer report: $r"
    cat "$r"
  done
  echo "sanitizers reported ${#reports[@]} finding(s)" >&2
  status=1
fi
# The fuzz pass runs every target for a short time here (each target's seed
# corpus holds the inputs of past findings); scripts/fuzz.sh on its own runs
# them for 30 seconds each, or as long as FUZZ_SECONDS says.
if ((status == 0)); then
  FUZZ_SECONDS=${FUZZ_SECONDS:-15} ./scripts/fuzz.sh || status=$?
fi
exit "$status"
