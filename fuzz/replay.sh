#!/usr/bin/env bash
# Replays every built fuzz target once over its seed corpus
# (fuzz/corpus/<name>/) and its regressions (fuzz/regressions/<name>/, every
# input that ever failed) with -runs=0: no mutation, so the answer is the
# same on every run. The committed files are read, never changed.
#
# Usage: fuzz/replay.sh BUILD_DIR [NAME...]
#   BUILD_DIR  the test build (build/test: the targets linked with
#              replaymain.cpp) or a fuzz build (-DLMR_FUZZ=ON: libFuzzer's);
#              the targets are in BUILD_DIR/fuzz/
#   NAME       only these targets (e.g. load icc); default: every built one
# FUZZ_JOBS sets how many targets run at once (default: the number of cores).
# Prints one line per target, "fuzz_<name>: ok (N inputs)" or
# "fuzz_<name>: FAILED ..." with the input that failed and the report; exits
# with status 1 when any target failed. A crash, a leak, an input slower than
# the timeout or one that allocates past the memory limit is a failure.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${1:?usage: fuzz/replay.sh BUILD_DIR [NAME...]}
shift
jobs=${FUZZ_JOBS:-$(nproc)}
# Per input, under the sanitizers: the slowest committed input takes a few
# seconds; a hang or a runaway allocation ends the replay of its target.
timeout_s=30
limit_mb=2048

. "$here/targets.sh"
target_names "$build" "$@"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The committed input (in the folders DIR...) whose bytes have the SHA-1
# SUM: libFuzzer names what it saves after it, so the report can name the
# file to look at.
input_with_sum() {
  local sum=$1
  shift
  [ $# -gt 0 ] || return 0
  find "$@" -type f -exec sha1sum {} + | awk -v s="$sum" '$1 == s { print $2; exit }' | sed "s|^$root/||"
}

# One libFuzzer run over the folders DIR...; its log and the input it saved
# on a failure go to OUT.
replay_dirs() {
  local name=$1 out=$2 largest
  shift 2
  mkdir -p "$out/new" "$out/artifacts"
  # -max_len: libFuzzer would cut inputs above 1 MB; replay each whole.
  largest=0
  [ $# -gt 0 ] && largest=$(find "$@" -type f -printf '%s\n' | sort -n | tail -n 1)
  # The first folder receives what libFuzzer would add to the corpus: a
  # scratch one, so the committed folders stay as they are.
  "$build/fuzz/fuzz_$name" -runs=0 -timeout="$timeout_s" -rss_limit_mb="$limit_mb" \
    -malloc_limit_mb="$limit_mb" -max_len="$(( ${largest:-0} > 4096 ? largest : 4096 ))" \
    -artifact_prefix="$out/artifacts/" "$out/new" "$@" >"$out/log" 2>&1
}

# Replays target NAME. libFuzzer stops at the first failing input, so after a
# failure the replay goes on over the inputs not yet known to fail, until a
# round passes: every failing input of the target is reported, not only the
# smallest. Leaves the failing inputs in $work/NAME/failed and their reports
# in $work/NAME/report.
replay_one() {
  local name=$1 out="$work/$1" committed dirs round artifact sum input status=0
  mapfile -t committed < <(input_dirs "$name")
  dirs=("${committed[@]}")
  mkdir -p "$out"
  : >"$out/failed"
  : >"$out/report"
  : >"$out/failed-sums"
  for round in $(seq 1 20); do
    replay_dirs "$name" "$out/$round" "${dirs[@]}" && break
    status=1
    artifact=$(find "$out/$round/artifacts" -type f | head -n 1)
    sum=$(basename "${artifact:-none}" | sed 's/^[a-z-]*-//')
    input=$(input_with_sum "$sum" "${committed[@]}")
    echo "${input:-an input not among the committed ones (see the report)}" >>"$out/failed"
    grep -v '^#[0-9]' "$out/$round/log" | tail -n 60 >>"$out/report"
    [ -n "$input" ] || break
    echo "$sum" >>"$out/failed-sums"
    # The rest: a copy of the committed folders without the inputs whose
    # bytes are known to fail (a few processes, not a few per input).
    mkdir -p "$out/rest$round"
    for d in "${committed[@]}"; do cp -r "$d" "$out/rest$round/$(basename "$(dirname "$d")")"; done
    find "$out/rest$round" -type f -exec sha1sum {} + | grep -F -f "$out/failed-sums" | cut -c 43- |
      xargs -r -d '\n' rm -f
    dirs=("$out/rest$round")
  done
  return $status
}

status=0
# A folder named otherwise than its target (fuzz/regressions/fuzz_load for
# load) is never replayed: the replay fails until it is renamed.
for stray in $(stray_regressions); do
  echo "fuzz_regressions: FAILED, $stray names no target (fuzz/fuzz_<name>.cpp), so its inputs are never replayed"
  status=1
done
declare -A pids
for name in "${names[@]}"; do
  if [ ! -x "$build/fuzz/fuzz_$name" ]; then
    echo "fuzz_$name: FAILED, $build/fuzz/fuzz_$name is missing"
    status=1
    continue
  fi
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  replay_one "$name" &
  pids[$name]=$!
done

for name in $(printf '%s\n' "${!pids[@]}" | sort); do
  if wait "${pids[$name]}"; then
    mapfile -t dirs < <(input_dirs "$name")
    count=0
    [ ${#dirs[@]} -gt 0 ] && count=$(find "${dirs[@]}" -type f | wc -l)
    echo "fuzz_$name: ok ($count inputs)"
  else
    status=1
    echo "fuzz_$name: FAILED on $(paste -sd, "$work/$name/failed" | sed 's/,/, /g')"
    cat "$work/$name/report"
  fi
done
exit $status
