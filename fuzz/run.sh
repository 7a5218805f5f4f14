#!/usr/bin/env bash
# Runs every built fuzz target for a bounded time on a copy of its seed
# corpus (fuzz/corpus/<name>/; the committed seeds are never changed).
#
# Usage: fuzz/run.sh BUILD_DIR [SECONDS_PER_TARGET] [NAME...]
#   BUILD_DIR  a build configured with -DLMR_FUZZ=ON (targets in BUILD_DIR/fuzz/)
#   NAME       only these targets (e.g. load icc); default: every built one
# FUZZ_JOBS sets how many targets run at once (default: the number of cores);
# FUZZ_SEED the random seed (default 1, repeatable; 0 for a new one each run).
# A crashing, leaking, hanging or memory-hungry input is saved under
# fuzz/crashes/<name>/ and the script exits with status 1.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:?usage: fuzz/run.sh BUILD_DIR [SECONDS_PER_TARGET] [NAME...]}
seconds=${2:-15}
shift $(( $# >= 2 ? 2 : 1 ))
jobs=${FUZZ_JOBS:-$(nproc)}
# A fixed seed makes a run repeatable: a slower machine explores a prefix of
# the same inputs. FUZZ_SEED=0 lets libFuzzer pick one (new inputs each run).
seed=${FUZZ_SEED:-1}

names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for exe in "$build"/fuzz/fuzz_*; do
    [ -x "$exe" ] && [ -f "$exe" ] && names+=("$(basename "$exe" | sed 's/^fuzz_//')")
  done
fi
if [ ${#names[@]} -eq 0 ]; then
  echo "fuzz: no targets in $build/fuzz" >&2
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

run_one() {
  local name=$1 exe="$build/fuzz/fuzz_$1"
  local corpus="$work/corpus-$name" crashes="$here/crashes/$name"
  mkdir -p "$corpus" "$crashes"
  [ -d "$here/corpus/$name" ] && cp -r "$here/corpus/$name/." "$corpus/"
  "$exe" -max_total_time="$seconds" -seed="$seed" -rss_limit_mb=2048 -timeout=60 -print_final_stats=1 \
    -artifact_prefix="$crashes/" "$corpus" >"$work/$name.log" 2>&1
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
  run_one "$name" &
  pids[$name]=$!
done

for name in "${!pids[@]}"; do
  if wait "${pids[$name]}"; then
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$name.log")
    echo "fuzz_$name: ok (${execs:-?} runs in ${seconds}s)"
  else
    status=1
    echo "fuzz_$name: FAILED, reproducer in $here/crashes/$name/" >&2
    grep -v '^#[0-9]' "$work/$name.log" | tail -n 60 >&2
  fi
done
exit $status
