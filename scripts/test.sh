#!/usr/bin/env bash
# Installs what is missing, builds and runs the tests.
#
#   scripts/test.sh [--full] [ctest arguments...]
#
# The quick tier (the default): the normal build (build/) and every unit and end-to-end test.
# --full adds two builds, which is what CI runs: AddressSanitizer and UndefinedBehaviorSanitizer
# (build-asan/: every test again, the end-to-end ones against that binary, and the fuzz targets),
# and ThreadSanitizer (build-tsan/: every test labelled "concurrent", the ones that start threads).
# Every compile goes through ccache (see CMakeLists.txt), so a commit this machine already built
# compiles nothing again, whichever folder it is checked out in. Other arguments go to every
# ctest run (e.g. -R precheck).
set -euo pipefail
cd "$(dirname "$0")/.."
full=0
if [ "${1:-}" = "--full" ]; then
  full=1
  shift
fi
./scripts/install-deps.sh
jobs="$(nproc)"
section() { printf '\n=== %s (%s) ===\n' "$*" "$(date +%H:%M:%S)"; }
configure() { cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${@:2}" >/dev/null; }

section "normal build and tests"
configure build
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs" "$@"

if [ "$full" -eq 0 ]; then
  section "done (quick tier; scripts/test.sh --full adds the sanitizer builds and fuzzing)"
  exit 0
fi

# A finding ends the process with an error status: the test fails and shows the report.
export ASAN_OPTIONS="abort_on_error=0:detect_leaks=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp"

section "AddressSanitizer and UndefinedBehaviorSanitizer build, tests and fuzzing"
configure build-asan -DQVEX_SANITIZE=address,undefined
cmake --build build-asan -j"$jobs"
ctest --test-dir build-asan --output-on-failure -j"$jobs" -E '^format$' "$@"

section "ThreadSanitizer build and the tests of the concurrent code"
configure build-tsan -DQVEX_SANITIZE=thread
cmake --build build-tsan -j"$jobs" --target qvex_tests
ctest --test-dir build-tsan --output-on-failure -j"$jobs" -L '^concurrent$' "$@"
section "done"
