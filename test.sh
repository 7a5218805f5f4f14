#!/usr/bin/env bash
# Installs what is missing, builds the test configuration (ASan + UBSan) into
# build/test and runs every test. Exit status non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps test

export CCACHE_BASEDIR="$PWD"
export CCACHE_NOHASHDIR=1
jobs=$(nproc)

cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DLMR_SANITIZE=ON -DLMR_TESTS=ON >/dev/null
cmake --build build/test -j "$jobs"

export QT_QPA_PLATFORM=offscreen
export XDG_RUNTIME_DIR="${XDG_RUNTIME_DIR:-$(mktemp -d)}"
chmod 700 "$XDG_RUNTIME_DIR"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
ctest_log=$(mktemp)
trap 'rm -f "$ctest_log"' EXIT
ctest --test-dir build/test --output-on-failure -j "$jobs" --timeout 600 | tee "$ctest_log"
tests_total=$(sed -n 's/.*tests failed out of \([0-9]*\).*/\1/p' "$ctest_log" | tail -n 1)

# Fuzz targets: a clang build of the libraries with libFuzzer, ASan and UBSan
# in build/fuzz, then every target for a bounded time on a copy of its seed
# corpus. Any crash, leak, hang or runaway allocation fails the run.
fuzz_seconds=${LMR_FUZZ_SECONDS:-15}
cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DLMR_FUZZ=ON >/dev/null
cmake --build build/fuzz --target fuzzers -j "$jobs"
fuzz/run.sh build/fuzz "$fuzz_seconds" | tee "$ctest_log"
fuzz_total=$(grep -c ': ok (' "$ctest_log" || true)

# One closing line for the whole run (the tests and the fuzz targets).
echo "total: $(( ${tests_total:-0} + ${fuzz_total:-0} )) passed, 0 failed"
