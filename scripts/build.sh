#!/usr/bin/env bash
# scripts/build.sh <dir> [cmake options...]: configures <dir> with exactly these options (again
# whenever they differ from the last configure's) and builds into it.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$1; shift
stamp="$dir/.qvk-configure-options"
options=$(printf '%s\n' "$@")
if [ ! -f "$dir/build.ninja" ] || [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$options" ]; then
  # A fresh cache, so that an option left out falls back to its default.
  rm -f "$dir/CMakeCache.txt"
  cmake -S . -B "$dir" -G Ninja "$@"
  printf '%s' "$options" > "$stamp"
fi
cmake --build "$dir" --parallel "$(nproc)"
