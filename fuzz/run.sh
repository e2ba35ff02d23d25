#!/usr/bin/env bash
# fuzz/run.sh [seconds] [build dir]: builds the libFuzzer targets with clang and runs them
# all at once for that long (default 600 s each), then prints runs and crashes per target.
# Inputs found go to <build dir>/fuzz-work/<target>/corpus, crashes to .../artifacts.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${1:-600}
build=${2:-$root/build-fuzz}

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQVK_BUILD_FUZZERS=ON -DQVK_BUILD_DESKTOP=OFF -DQVK_BUILD_TESTS=OFF >/dev/null
mapfile -t targets < <(sed -n '/set(QVK_FUZZ_TARGETS/,/)/{/[()]/d;s/ //gp}' fuzz/targets.cmake)
cmake --build "$build" --target "${targets[@]/#/fuzz_}" >/dev/null

for target in "${targets[@]}"; do
  work="$build/fuzz-work/$target"
  mkdir -p "$work/corpus" "$work/artifacts"
  # Paths are absolute: the route target moves into a temp directory of its own.
  ( "$build/fuzz/fuzz_$target" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=25 \
      -artifact_prefix="$work/artifacts/" "$work/corpus" "$root/fuzz/corpus/$target" >"$work/log" 2>&1
    echo $? >"$work/rc" ) &
done
wait

printf '%-22s %6s %12s %8s %s\n' target exit runs corpus crashes
for target in "${targets[@]}"; do
  work="$build/fuzz-work/$target"
  runs=$(grep -oE '^Done [0-9]+ runs' "$work/log" | awk '{print $2}' || true)
  printf '%-22s %6s %12s %8s %s\n' "$target" "$(cat "$work/rc")" "${runs:--}" \
    "$(ls "$work/corpus" | wc -l)" "$(ls "$work/artifacts" | tr '\n' ' ')"
done
