#!/usr/bin/env bash
# Timed exploration, run by hand or on a schedule (CI replays instead, with
# fuzz/replay.sh): every built fuzz target for a bounded time on a copy of
# its seed corpus (fuzz/corpus/<name>/) and its regressions
# (fuzz/regressions/<name>/); the committed files are never changed.
#
# Usage: fuzz/run.sh BUILD_DIR [SECONDS_PER_TARGET] [NAME...]
#   BUILD_DIR  a build configured with -DLMR_FUZZ=ON (targets in BUILD_DIR/fuzz/)
#   NAME       only these targets (e.g. load icc); default: every built one
# FUZZ_JOBS sets how many targets run at once (default: the number of cores);
# FUZZ_SEED the random seed (default 1, repeatable; 0 for a new one each run).
# FUZZ_KEEP_GOING=1 runs each target in libFuzzer's fork mode and goes on
# after a find, so one known fault does not end a long run.
# A crashing, leaking, hanging or memory-hungry input is saved under
# fuzz/crashes/<name>/ and the script exits with status 1. Before its fix
# lands, a find becomes a regression: minimised (-minimize_crash=1) and
# copied into fuzz/regressions/<name>/ under a name that says what it is.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:?usage: fuzz/run.sh BUILD_DIR [SECONDS_PER_TARGET] [NAME...]}
seconds=${2:-15}
shift $(( $# >= 2 ? 2 : 1 ))
jobs=${FUZZ_JOBS:-$(nproc)}
# A fixed seed makes a run repeatable: a slower machine explores a prefix of
# the same inputs. FUZZ_SEED=0 lets libFuzzer pick one (new inputs each run).
seed=${FUZZ_SEED:-1}
keep_going=${FUZZ_KEEP_GOING:-0}

. "$here/targets.sh"
target_names "$build" "$@"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

run_one() {
  local name=$1 exe="$build/fuzz/fuzz_$1"
  local corpus="$work/corpus-$name" crashes="$here/crashes/$name" d
  local mode=()
  [ "$keep_going" = 1 ] && mode=(-fork=1 -ignore_crashes=1 -ignore_ooms=1 -ignore_timeouts=1)
  mkdir -p "$corpus" "$crashes"
  for d in $(input_dirs "$name"); do cp -r "$d/." "$corpus/"; done
  "$exe" "${mode[@]}" -max_total_time="$seconds" -seed="$seed" -rss_limit_mb=2048 -malloc_limit_mb=2048 \
    -timeout=60 -print_final_stats=1 -artifact_prefix="$crashes/" "$corpus" >"$work/$name.log" 2>&1
}

# Inputs executed, from the final statistics (or, in fork mode, the last
# progress line).
executed() {
  local n
  n=$(sed -n 's/^stat::number_of_executed_units: *//p' "$1" | tail -n 1)
  [ -n "$n" ] || n=$(sed -n 's/^#\([0-9]*\):.*/\1/p' "$1" | tail -n 1)
  echo "${n:-?}"
}

# The inputs kept under fuzz/crashes/NAME/ (not the slow-unit-* files
# libFuzzer also keeps there: inputs slower than 10 seconds are worth a look,
# but not a failure), one path a line.
kept_inputs() {
  find "$here/crashes/$1" -type f ! -name 'slow-unit-*' 2>/dev/null | sort
}

# Of the inputs kept since the run began (those not in file $2), the ones
# that fail when replayed alone under the run's limits: fork mode leaves
# other files behind (an empty input of a job that ended), which are named
# but not counted.
new_finds() {
  local name=$1 exe="$build/fuzz/fuzz_$1" f n=0
  while IFS= read -r f; do
    [ -n "$f" ] || continue
    if "$exe" -runs=1 -rss_limit_mb=2048 -malloc_limit_mb=2048 -timeout=60 "$f" >/dev/null 2>&1; then
      echo "fuzz_$name: $f does not fail when replayed; not counted" >&2
    else
      n=$((n + 1))
    fi
  done < <(kept_inputs "$name" | comm -13 "$2" -)
  echo "$n"
}

status=0
declare -A pids
for name in "${names[@]}"; do
  if [ ! -x "$build/fuzz/fuzz_$name" ]; then
    echo "fuzz: $build/fuzz/fuzz_$name is missing" >&2
    status=1
    continue
  fi
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  kept_inputs "$name" >"$work/$name.before"
  run_one "$name" &
  pids[$name]=$!
done

for name in $(printf '%s\n' "${!pids[@]}" | sort); do
  wait "${pids[$name]}"
  rc=$?
  finds=$(new_finds "$name" "$work/$name.before")
  # Going on after finds, the run's own status says nothing more than the
  # replayed finds do.
  [ "$keep_going" = 1 ] && rc=0
  if [ $rc -eq 0 ] && [ $finds -eq 0 ]; then
    echo "fuzz_$name: ok ($(executed "$work/$name.log") runs in ${seconds}s)"
  else
    status=1
    echo "fuzz_$name: FAILED, $finds new input(s) in $here/crashes/$name/ ($(executed "$work/$name.log") runs)" >&2
    # Fork mode's log is mostly progress: its error and summary lines say
    # what was found; otherwise the report of the one find.
    if [ "$keep_going" = 1 ]; then
      grep -E 'ERROR|SUMMARY|Test unit written' "$work/$name.log" | tail -n 60 >&2
    else
      grep -v '^#[0-9]' "$work/$name.log" | tail -n 60 >&2
    fi
  fi
done
exit $status
