#!/usr/bin/env bash
# rivoAgent downloading 1 GiB from nginx on loopback, against `curl -o` of the same file in the same run.
# Prints wall time, CPU time and throughput of both, and the agent's throughput as a share of curl's
# (target: at least 90%).
#
# Usage: bench/agent-download.sh [BUILD_DIR] [RUNS]
#   BUILD_DIR  where rivoAgent is built (a Release build is configured there when none is; default: build-bench)
#   RUNS       alternating runs of each; the best of each is compared (default: 3)
# Needs nginx, dbus-daemon, curl, awk and python3. Everything it starts it ends by process id; it removes
# its temporary folder on exit.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$repo/build-bench}"
runs="${2:-3}"
size_mib=1024

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" --target rivoAgent rivo-send >/dev/null
agent_bin="$build/agent/rivoAgent"
send_bin="$build/tools/rivo-send/rivo-send"

work="$(mktemp -d /tmp/rivo-bench.XXXXXX)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
. "$repo/bench/agent-common.sh"

mkdir -p "$work/www" "$work/nginx" "$work/home/.config/rivo" "$work/runtime" "$work/out-agent" "$work/out-curl"
chmod 700 "$work/runtime"
# Real bytes, so neither side profits from a sparse source.
head -c $((size_mib * 1024 * 1024)) /dev/urandom > "$work/www/big.bin"
start_nginx
url="http://127.0.0.1:$port/big.bin"
# Warm the page cache so the first measured run does not pay for reading the source from disk.
curl -s -o /dev/null "$url"

start_session_bus
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share"
export XDG_CACHE_HOME="$work/home/.cache" XDG_RUNTIME_DIR="$work/runtime" QT_QPA_PLATFORM=offscreen
unset http_proxy https_proxy all_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY
printf '[General]\ndownloadFolder=%s\n' "$work/out-agent" > "$work/home/.config/rivo/rivoAgent.conf"

ticks="$(getconf CLK_TCK)"
cpu_of() { awk -v t="$ticks" '{ printf "%.2f", ($14 + $15) / t }' "/proc/$1/stat"; }
now() { date +%s.%N; }
calc() { awk "BEGIN { printf \"%.3f\", $1 }"; }
less() { awk "BEGIN { exit !($1 < $2) }"; }

run_curl() {
  rm -f "$work/out-curl/big.bin"
  local TIMEFORMAT="%R %U %S"
  { time curl -s -o "$work/out-curl/big.bin" "$url"; } 2> "$work/curl.time"
  read -r wall user sys < "$work/curl.time"
  cmp -s "$work/out-curl/big.bin" "$work/www/big.bin" || { echo "curl: file differs" >&2; exit 1; }
  echo "$wall $(calc "$user + $sys")"
}

run_agent() {
  rm -rf "$work/out-agent"/* "$work/home/.local/share/rivo" "$work/home/.cache/rivoAgent"
  "$agent_bin" 2> "$work/agent.log" &
  local pid=$!
  pids+=("$pid")
  for _ in $(seq 500); do grep -q "Listening" "$work/agent.log" && break; sleep 0.01; done
  local cpu0 start end cpu1
  cpu0="$(cpu_of "$pid")"
  start="$(now)"
  "$send_bin" enclosure "$url" --action
  for _ in $(seq 60000); do [ -f "$work/out-agent/big.bin" ] && break; sleep 0.005; done
  end="$(now)"
  cpu1="$(cpu_of "$pid")"
  "$send_bin" quit
  wait "$pid" || true
  cmp -s "$work/out-agent/big.bin" "$work/www/big.bin" || { echo "agent: file differs" >&2; exit 1; }
  echo "$(calc "$end - $start") $(calc "$cpu1 - $cpu0")"
}

best_curl=""; best_agent=""; curl_cpu=""; agent_cpu=""
for i in $(seq "$runs"); do
  read -r w c < <(run_curl)
  echo "run $i curl : ${w}s wall, ${c}s CPU"
  if [ -z "$best_curl" ] || less "$w" "$best_curl"; then best_curl="$w"; curl_cpu="$c"; fi
  read -r w c < <(run_agent)
  echo "run $i agent: ${w}s wall, ${c}s CPU"
  if [ -z "$best_agent" ] || less "$w" "$best_agent"; then best_agent="$w"; agent_cpu="$c"; fi
done

mib_s() { calc "$size_mib / $1"; }
echo "best curl : ${best_curl}s wall, ${curl_cpu}s CPU, $(mib_s "$best_curl") MiB/s"
echo "best agent: ${best_agent}s wall, ${agent_cpu}s CPU, $(mib_s "$best_agent") MiB/s"
echo "agent throughput = $(calc "100 * $best_curl / $best_agent")% of curl's (target >= 90%)"
