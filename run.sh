#!/usr/bin/env bash
# Installs what is missing, builds the Release configuration into build/release,
# lays out the program folder in build/release/bin and starts MorvaLMR.
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps build

export CCACHE_BASEDIR="$PWD"
export CCACHE_NOHASHDIR=1
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j "$(nproc)"

exe=build/release/bin/MorvaLMR
if [ ! -x "$exe" ]; then
  echo "The program folder is laid out in build/release/bin; the MorvaLMR executable is not built yet."
  exit 0
fi
exec "$exe" "$@"
