# Sourced by run.sh and replay.sh (with $here set to this folder): which
# targets to run and where their committed inputs are.

# Sets names to the given target names, or to every target built in
# BUILD/fuzz/; exits when there is none.
target_names() {
  local build=$1 exe
  shift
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
}

# The committed input folders of target NAME that exist: its seed corpus and
# its regressions (every input that ever failed).
input_dirs() {
  local d
  for d in "$here/corpus/$1" "$here/regressions/$1"; do
    [ -d "$d" ] && echo "$d"
  done
}

# The regression folders that name no target (no fuzz_NAME.cpp here): their
# inputs would never be replayed.
stray_regressions() {
  local d
  for d in "$here"/regressions/*/; do
    [ -d "$d" ] || continue
    [ -f "$here/fuzz_$(basename "$d").cpp" ] || echo "fuzz/regressions/$(basename "$d")"
  done
}
