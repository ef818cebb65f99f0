#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test. This is what CI runs.
#
# Three builds: the normal one (build/) with every test; one with AddressSanitizer and
# UndefinedBehaviorSanitizer (build-asan/) that runs the unit and end-to-end tests again and the
# fuzz targets; one with ThreadSanitizer (build-tsan/) for the unit tests of the concurrent code
# (contexts, processes, the HTTP pool, lookups run at once, the kubeconfig lock). Arguments go to
# every ctest run (e.g. -R precheck).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
jobs="$(nproc)"
section() { printf '\n=== %s (%s) ===\n' "$*" "$(date +%H:%M:%S)"; }

section "normal build and tests"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs" "$@"

# A finding ends the process with an error status: the test fails and shows the report.
export ASAN_OPTIONS="abort_on_error=0:detect_leaks=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp"

section "AddressSanitizer and UndefinedBehaviorSanitizer build, tests and fuzzing"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQVEX_SANITIZE=address,undefined >/dev/null
cmake --build build-asan -j"$jobs"
ctest --test-dir build-asan --output-on-failure -j"$jobs" -E '^format$' "$@"

section "ThreadSanitizer build and tests of the concurrent code"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQVEX_SANITIZE=thread \
  >/dev/null
cmake --build build-tsan -j"$jobs" --target qvex_base_tests qvex_aws_tests qvex_k8s_tests
ctest --test-dir build-tsan --output-on-failure -j"$jobs" \
  -R '^(Context|Process|HTTP|ErrorCollector|RunLookups|CredentialsProviderTest|ChainTest|FakeAWSTest|ProtocolTest|MotoTest|KubeconfigWriter|Rest|WaitWithBackoff|StatusLine)[.]' \
  "$@"
section "done"
