#!/usr/bin/env bash
# bench/run.sh [build dir]: builds in release mode, then loads qvk-panel, nginx (one worker,
# no keep-alive) and the thread-per-connection floor with wrk and prints the figures.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${1:-$root/build-release}

readonly wrk_args=(-t4 -c64 -d10s -H "Connection: close" --latency)
readonly history_snapshots=300
readonly idle_seconds=60
readonly burst_args=(-t4 -c64 -d15s -H "Connection: close" -s "$root/tests/load/route_mix.lua")
readonly burst_seconds=15
readonly start_runs=20

# Tools: installed here, not by the project's setup, since only the benchmark needs them.
missing=()
for tool in wrk:wrk nginx:nginx-light hyperfine:hyperfine cmake:cmake ninja:ninja-build curl:curl; do
  command -v "${tool%%:*}" >/dev/null || [ -x "/usr/sbin/${tool%%:*}" ] || missing+=("${tool#*:}")
done
if ((${#missing[@]})); then
  echo "bench: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q >/dev/null
  apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null
fi
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

build_log=$(mktemp)
if ! { cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQVK_BUILD_DESKTOP=OFF \
         -DQVK_BUILD_TESTS=OFF -DQVK_BUILD_BENCH=ON &&
       cmake --build "$build" --target qvk-panel qvk-bench-panel qvk-bench-floor qvk-bench-start; } >"$build_log" 2>&1; then
  cat "$build_log"
  echo "bench: the release build failed" >&2
  exit 1
fi
rm -f "$build_log"

work=$(mktemp -d /tmp/qvk-bench.XXXXXX)
chmod 755 "$work"  # nginx's worker may run as another user
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

export PATH="$root/tests/fixtures/bin:$PATH"
export FAKE_NVIDIA_SMI_FILE="$root/tests/fixtures/two-gpus.csv"
unset QVK_BIND QVK_HOST QVK_NO_AUTH

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

wait_for_port() {  # port, seconds
  for _ in $(seq $(($2 * 10))); do
    curl -s -o /dev/null "http://127.0.0.1:$1/" && return 0
    sleep 0.1
  done
  echo "bench: nothing listens on port $1" >&2
  exit 1
}

load_before=$(cut -d' ' -f1-3 /proc/loadavg)

# --- servers -------------------------------------------------------------------------------
panel_port=$(free_port)
echo "bench: filling the history with $history_snapshots sampler cycles..."
FAKE_NVIDIA_SMI_ARGS="$work/nvidia-smi-args" \
  "$build/bench/qvk-bench-panel" "127.0.0.1:$panel_port" "$work/www" 2>"$work/bench-panel.log" &
pids+=($!)
wait_for_port "$panel_port" 120

mkdir -p "$work/nginx/logs"
nginx_port=$(free_port)
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
$( [ "$(id -u)" = 0 ] && echo "user root;" )
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_timeout 0;
  sendfile on;
  types { application/javascript js; }
  default_type "application/json";
  charset utf-8;
  charset_types application/javascript application/json;
  client_body_temp_path $work/nginx/body;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
  }
}
CONF
"$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" &
pids+=($!)
wait_for_port "$nginx_port" 10

floor_health_port=$(free_port)
"$build/bench/qvk-bench-floor" "$floor_health_port" "$work/www/api/health.reply" 2>/dev/null &
pids+=($!)
floor_chart_port=$(free_port)
"$build/bench/qvk-bench-floor" "$floor_chart_port" "$work/www/chart.js.reply" 2>/dev/null &
pids+=($!)
wait_for_port "$floor_health_port" 10
wait_for_port "$floor_chart_port" 10

# --- wrk -----------------------------------------------------------------------------------
to_ms() {  # wrk's "812.00us", "1.20ms", "2.01s" in milliseconds
  awk -v t="$1" 'BEGIN {
    v = t + 0
    if (t ~ /us$/) v /= 1000; else if (t ~ /ms$/) v += 0; else if (t ~ /m$/) v *= 60000; else if (t ~ /s$/) v *= 1000
    printf "%.3f", v }'
}

# Runs wrk against a URL; sets rps, p50, p99 (ms) and faults (socket errors + non-2xx).
load() {
  local out
  out=$(wrk "${@:2}" "$1")
  echo "$out" >>"$work/wrk.log"
  rps=$(awk '/^Requests\/sec:/ {printf "%.0f", $2}' <<<"$out")
  p50=$(to_ms "$(awk '$1 == "50%" {print $2}' <<<"$out")")
  p99=$(to_ms "$(awk '$1 == "99%" {print $2}' <<<"$out")")
  faults=$(awk '/Socket errors:/ {gsub(",", ""); n += $4 + $6 + $8 + $10} /Non-2xx/ {n += $NF} END {print n + 0}' <<<"$out")
}

declare -A RPS P50 P99 FAULTS
measure() {  # key, url, wrk args...
  echo "bench: wrk $2"
  load "$2" "${@:3}"
  RPS[$1]=$rps P50[$1]=$p50 P99[$1]=$p99 FAULTS[$1]=$faults
}

panel="http://127.0.0.1:$panel_port"
nginx="http://127.0.0.1:$nginx_port"
measure health.panel "$panel/api/health" "${wrk_args[@]}"
measure health.floor "http://127.0.0.1:$floor_health_port/api/health" "${wrk_args[@]}"
measure health.nginx "$nginx/api/health" "${wrk_args[@]}"
measure chart.panel "$panel/chart.js" "${wrk_args[@]}"
measure chart.floor "http://127.0.0.1:$floor_chart_port/chart.js" "${wrk_args[@]}"
measure chart.nginx "$nginx/chart.js" "${wrk_args[@]}"
measure history.panel "$panel/api/history" "${wrk_args[@]}"
measure history.nginx "$nginx/api/history" "${wrk_args[@]}"
measure state.panel "$panel/api/state" "${wrk_args[@]}"
# One request at a time: the latency of an answer that runs nvidia-smi, without queueing.
measure state.single "$panel/api/state" -t1 -c1 -d10s -H "Connection: close" --latency

mapfile -t smi_args <"$work/nvidia-smi-args"
fixture_ms=$(hyperfine -N --warmup 20 --runs 300 --style none --export-json "$work/smi.json" \
               -- "$(printf '%q ' "$root/tests/fixtures/bin/nvidia-smi" "${smi_args[@]}")" >/dev/null 2>&1 &&
             python3 -c 'import json, statistics, sys
times = json.load(open(sys.argv[1]))["results"][0]["times"]
print("%.3f" % (statistics.median(times) * 1000))' "$work/smi.json")

for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
wait 2>/dev/null || true
pids=()

# --- qvk-panel itself: start to listening, idle memory ----------------------------------------
mkdir -p "$work/data"
read -r start_median start_min < <(cd "$work/data" && QVK_PORT=$(free_port) "$build/bench/qvk-bench-start" "$start_runs" "$build/qvk-panel")

# Two panels started together: one stays quiet; the other takes a burst of the route mix and
# then idles as long. Both data folders already hold the accounts.
echo "bench: qvk-panel idle for $idle_seconds s, and another $idle_seconds s after a burst..."
cp -r "$work/data" "$work/data-burst"
idle_port=$(free_port)
(cd "$work/data" && QVK_PORT=$idle_port exec "$build/qvk-panel" 2>"$work/idle-panel.log") &
idle_pid=$!
pids+=("$idle_pid")
burst_port=$(free_port)
(cd "$work/data-burst" && QVK_PORT=$burst_port exec "$build/qvk-panel" 2>"$work/burst-panel.log") &
burst_pid=$!
pids+=("$burst_pid")
wait_for_port "$idle_port" 10
wait_for_port "$burst_port" 10
burst_rps=$(wrk "${burst_args[@]}" "http://127.0.0.1:$burst_port/" | awk '/^Requests\/sec:/ {printf "%.0f", $2}')
sleep $((idle_seconds - burst_seconds))
read -r rss_kib anon_kib < <(awk '/^VmRSS:/ {r = $2} /^RssAnon:/ {a = $2} END {print r, a}' "/proc/$idle_pid/status")
sleep "$burst_seconds"
read -r burst_rss_kib burst_anon_kib < <(awk '/^VmRSS:/ {r = $2} /^RssAnon:/ {a = $2} END {print r, a}' "/proc/$burst_pid/status")

# --- the table -----------------------------------------------------------------------------
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
row() {  # label, key
  printf '%-32s %10s %9s %9s %7s\n' "$1" "${RPS[$2]}" "${P50[$2]}" "${P99[$2]}" "${FAULTS[$2]}"
}
echo
echo "Machine: $(nproc) CPUs, $(awk -F': ' '/model name/ {print $2; exit}' /proc/cpuinfo), $(date -u '+%Y-%m-%d %H:%M UTC')"
echo "Load average before the run: $load_before"
echo "wrk ${wrk_args[*]}"
echo
printf '%-32s %10s %9s %9s %7s\n' "answer / server" "req/s" "p50 ms" "p99 ms" "errors"
row "/api/health  qvk-panel" health.panel
row "/api/health  floor" health.floor
row "/api/health  nginx (1 worker)" health.nginx
row "/chart.js    qvk-panel" chart.panel
row "/chart.js    floor" chart.floor
row "/chart.js    nginx (1 worker)" chart.nginx
row "/api/history qvk-panel (300)" history.panel
row "/api/history nginx (1 worker)" history.nginx
row "/api/state   qvk-panel" state.panel
row "/api/state   qvk-panel, 1 conn" state.single
echo
printf '%-44s %8s %6s\n' "goal" "ratio" "target"
goal() {  # text, value, target, "min"|"max"
  local verdict
  verdict=$(awk -v v="$2" -v t="$3" -v k="$4" 'BEGIN { ok = (k == "min") ? v >= t : v <= t; print ok ? "met" : "MISSED" }')
  printf '%-44s %8s %6s  %s\n' "$1" "$2" "$3" "$verdict"
}
goal "/api/health vs floor" "$(ratio "${RPS[health.panel]}" "${RPS[health.floor]}")" 0.9 min
goal "/api/health vs nginx" "$(ratio "${RPS[health.panel]}" "${RPS[health.nginx]}")" 0.7 min
goal "/chart.js vs floor" "$(ratio "${RPS[chart.panel]}" "${RPS[chart.floor]}")" 0.9 min
goal "/api/history vs nginx" "$(ratio "${RPS[history.panel]}" "${RPS[history.nginx]}")" 0.5 min
state_gap=$(awk -v a="${P50[state.single]}" -v b="$fixture_ms" 'BEGIN { printf "%.3f", a - b }')
goal "/api/state p50 - fixture alone ($fixture_ms ms), ms" "$state_gap" 1 max
mib() { awk -v k="$1" 'BEGIN { printf "%.2f", k / 1024 }'; }
goal "idle RSS after $idle_seconds s, MiB" "$(mib "$rss_kib")" 8 max
goal "idle RSS $idle_seconds s after a burst ($burst_rps req/s), MiB" "$(mib "$burst_rss_kib")" \
  "$(mib $((rss_kib + 1024)))" max
echo "  (anonymous memory: $(mib "$anon_kib") MiB after a quiet start, $(mib "$burst_anon_kib") MiB after the burst;" \
  "the rest is mapped files)"
goal "start to listening (median of $start_runs, min $start_min), ms" "$start_median" 20 max
total_faults=0
for key in "${!FAULTS[@]}"; do total_faults=$((total_faults + FAULTS[$key])); done
if ((total_faults)); then
  echo
  echo "bench: $total_faults socket errors or non-2xx answers; the figures above are not valid (wrk output: kept below)"
  grep -E 'Socket errors|Non-2xx|^Running|http' "$work/wrk.log" || true
fi
