#!/usr/bin/env bash
# scripts/build.sh <dir> [cmake options...]: configures (once) and builds into <dir>.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$1; shift
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja "$@"
fi
cmake --build "$dir" --parallel "$(nproc)"
