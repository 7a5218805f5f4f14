#!/usr/bin/env bash
# Installs what is missing, checks the layering of the includes, builds the
# test configuration (ASan + UBSan) into build/test and runs every test, then
# replays every fuzz target (built there too) over its committed inputs.
# Ends with "total: N passed, M failed"; the exit status is non-zero on any
# failure.
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps test

# The layer check (scripts/checklayers.py): no folder includes a folder of a
# higher layer; it names each such include with its file and line and ends
# the run before the build. The system's interpreter starts fastest.
py=/usr/bin/python3
[ -x "$py" ] || py=python3
"$py" scripts/checklayers.py

export CCACHE_BASEDIR="$PWD"
export CCACHE_NOHASHDIR=1
jobs=$(nproc)

cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DLMR_SANITIZE=ON -DLMR_TESTS=ON >/dev/null
cmake --build build/test -j "$jobs"

export QT_QPA_PLATFORM=offscreen
export XDG_RUNTIME_DIR="${XDG_RUNTIME_DIR:-$(mktemp -d)}"
chmod 700 "$XDG_RUNTIME_DIR"
# intercept_tls_get_addr=0: this toolchain's leak checker takes a library's
# thread-local block that the C library allocated on the checked heap for an
# older C library's block with a header in front when its address happens to
# lie 16 bytes into a page, reads a size from the heap chunk's header and
# crashes scanning it ("Tracer caught signal 11" at exit, depending on how the
# heap lies). Without the interception the blocks are still reached through
# the thread's own table of them, which lies in the scanned static block.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}:intercept_tls_get_addr=0"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
# A failing test does not end the script: the fuzz replay still runs and the
# closing line counts both.
ctest --test-dir build/test --output-on-failure -j "$jobs" --timeout 600 | tee "$log" || true
tests_total=$(sed -n 's/.*tests failed out of \([0-9]*\).*/\1/p' "$log" | tail -n 1)
tests_failed=$(sed -n 's/.*, \([0-9]*\) tests failed out of .*/\1/p' "$log" | tail -n 1)
if [ -z "$tests_total" ]; then
  echo "ctest gave no summary" >&2
  tests_total=0 tests_failed=1
fi

# Fuzz targets: the test build links each with a replay main
# (fuzz/replaymain.cpp), and every target is replayed once over its seed
# corpus and its regressions (fuzz/replay.sh), as libFuzzer's -runs=0 does:
# no random exploration, so two runs on the same tree give the same answer.
# Timed exploration is the clang build's (fuzz/run.sh), run by hand.
fuzz/replay.sh build/test | tee "$log" || true
fuzz_passed=$(grep -c '^fuzz_[a-z0-9]*: ok (' "$log" || true)
fuzz_failed=$(grep -c '^fuzz_[a-z0-9]*: FAILED' "$log" || true)

# One closing line for the whole run; a replayed fuzz target counts as one.
failed=$(( tests_failed + fuzz_failed ))
echo "total: $(( tests_total - tests_failed + fuzz_passed )) passed, $failed failed"
[ "$failed" -eq 0 ]
