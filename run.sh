#!/usr/bin/env bash
# Installs what is missing, builds the Release configuration into build/release,
# lays out the program folder in build/release/bin and starts MorvaLMR with the
# given arguments (a file to open).
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps build

export CCACHE_BASEDIR="$PWD"
export CCACHE_NOHASHDIR=1
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j "$(nproc)"

exec build/release/bin/MorvaLMR "$@"
