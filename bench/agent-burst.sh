#!/usr/bin/env bash
# rivoAgent under a burst of hand-overs: 10,000 enclosures handed over at once (as a feed reader gone
# wrong would), then a start with those 10,000 items in the queue. Prints how long the burst took until
# the queue file held all of it (target: under 10 s), the agent's CPU time and memory for it, how long a
# ShowWindow call took right after the burst, and how long after a start with the full queue the agent
# answered a ShowWindow call on the bus (target: within 1 s).
#
# Usage: bench/agent-burst.sh [BUILD_DIR] [COUNT]
#   BUILD_DIR  where rivoAgent is built (a Release build is configured there when none is; default: build-bench)
#   COUNT      hand-overs in the burst (default: 10000)
# Needs dbus-daemon, dbus-send and python3. Nothing is downloaded (automatic downloads stay off). Everything
# it starts it ends by process id; it removes its temporary folder on exit.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$repo/build-bench}"
count="${2:-10000}"

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" -j"${RIVO_BENCH_JOBS:-6}" --target rivoAgent rivo-send >/dev/null
agent_bin="$build/agent/rivoAgent"
send_bin="$build/tools/rivo-send/rivo-send"

work="$(mktemp -d /tmp/rivo-burst.XXXXXX)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
. "$repo/bench/agent-common.sh"

mkdir -p "$work/home/.config/rivo" "$work/runtime" "$work/out"
chmod 700 "$work/runtime"
start_session_bus
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share"
export XDG_CACHE_HOME="$work/home/.cache" XDG_RUNTIME_DIR="$work/runtime" QT_QPA_PLATFORM=offscreen
printf '[General]\ndownloadFolder=%s\nautoDownload=false\n' "$work/out" > "$work/home/.config/rivo/rivoAgent.conf"
queue="$work/home/.local/share/rivo/enclosures"

ticks="$(getconf CLK_TCK)"
cpu_of() { awk -v t="$ticks" '{ printf "%.2f", ($14 + $15) / t }' "/proc/$1/stat"; }
rss_of() { awk '/^VmHWM/ { printf "%.0f", $2 / 1024 }' "/proc/$1/status"; }
now() { date +%s.%N; }
calc() { awk "BEGIN { printf \"%.3f\", $1 }"; }
records() { python3 -c 'import json,sys
try: print(len(json.load(open(sys.argv[1]))))
except Exception: print(0)' "$queue"; }
show_window() {
  dbus-send --session --print-reply --reply-timeout=120000 --dest=org.rivo.rivoAgent /org/rivo/rivoAgent \
    org.rivo.rivoAgent.ShowWindow >/dev/null 2>&1
}

start_agent() {
  "$agent_bin" 2>> "$work/agent.log" &
  agent_pid=$!
  pids+=("$agent_pid")
}

# The burst.
start_agent
for _ in $(seq 500); do grep -q "Listening" "$work/agent.log" 2>/dev/null && break; sleep 0.01; done
cpu0="$(cpu_of "$agent_pid")"
start="$(now)"
"$send_bin" enclosure "http://127.0.0.1:9/episode.mp3" --repeat "$count"
saved=""
for _ in $(seq 6000); do
  if [ "$(records)" -ge "$count" ]; then saved="$(now)"; break; fi
  sleep 0.1
done
[ -n "$saved" ] || { echo "the queue did not reach $count records in 600 s" >&2; exit 1; }
cpu1="$(cpu_of "$agent_pid")"
t0="$(now)"; show_window; t1="$(now)"
echo "burst: $count hand-overs saved in $(calc "$saved - $start")s (target < 10 s), agent CPU $(calc "$cpu1 - $cpu0")s, peak RSS $(rss_of "$agent_pid") MiB"
echo "burst: ShowWindow answered in $(calc "$t1 - $t0")s after the burst"
kill -TERM "$agent_pid"
wait "$agent_pid" || true
[ "$(records)" -ge "$count" ] || { echo "the queue lost items at quit" >&2; exit 1; }

# A start with the whole queue.
start="$(now)"
start_agent
answered=""
for _ in $(seq 3000); do
  if show_window; then answered="$(now)"; break; fi
  sleep 0.01
done
[ -n "$answered" ] || { echo "the agent did not answer within 30 s of its start" >&2; exit 1; }
echo "start: with $count items the agent answered ShowWindow $(calc "$answered - $start")s after it was started (target < 1 s)"
sleep 1
echo "start: peak RSS $(rss_of "$agent_pid") MiB"
kill -TERM "$agent_pid"
wait "$agent_pid" || true
