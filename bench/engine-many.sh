#!/usr/bin/env bash
# Many small torrents seeding in one process: for each COUNT, (a) rivo-engine-many, a small program on
# the engine's public header that opens COUNT torrents in one session and looks at them every 0.7 s, and
# (b) rivoAgent itself with COUNT seeding items in its queue. For each: the time until every torrent
# seeds, then over 10 s of idle seeding the threads, CPU (% of one core), context switches per second of
# the whole process (every thread's voluntary and involuntary switches from /proc/PID/task/*/status,
# sampled five times a second so that a thread that ends in the window keeps what it had),
# resident size, and the time from SIGTERM until the process has stopped and exited.
# Targets at 300: the engine program at most 8 threads, under 1% of a core, under 100 switches/s and
# under 40 MiB; the agent under 2% of a core.
#
# With --paused the agent's items are instead complete torrents the user paused (as pausing seeding on
# battery leaves them): the time reported is until the agent has loaded them and gone quiet ("ready":
# two 1 s windows in a row under 5% of a core), and the idle figures are those of a queue doing nothing.
#
# Usage: bench/engine-many.sh [BUILD_DIR] [--counts "10 100 300"] [--idle-seconds S] [--engine-only] [--agent-only] [--paused]
#   BUILD_DIR     a Release build (configured there when there is none; default: build-release)
#   --counts      the torrent counts, in order (default: "10 100 300"; add 1000 for the large case)
#   --idle-seconds  how long the idle figures are taken over (default: 10; longer for a profiler)
#   --engine-only / --agent-only   only one of the two programs
#   --paused      the agent's items paused rather than seeding (the engine program is unchanged)
# Each torrent is one 64 KiB file of its own bytes in 16 KiB pieces, announcing to an opentracker of the
# script's own on loopback that knows every torrent, so a stop's announce is answered at once. Needs
# python3 and opentracker. The agent gets a session bus of its own (bench/agent-common.sh) and the
# offscreen platform. Everything it starts it ends by process id and bounds in time; it removes
# its temporary folder on exit.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$repo/build-release"
counts="10 100 300"
idle_seconds=10
engine=1
agent=1
paused=0
while [ $# -gt 0 ]; do
  case "$1" in
    --counts) counts="$2"; shift 2 ;;
    --idle-seconds) idle_seconds="$2"; shift 2 ;;
    --engine-only) agent=0; shift ;;
    --agent-only) engine=0; shift ;;
    --paused) paused=1; shift ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    -*) echo "engine-many.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
    *) build="$1"; shift ;;
  esac
done
[[ "$idle_seconds" =~ ^[1-9][0-9]*$ ]] && [ "$idle_seconds" -le 3600 ] ||
  { echo "engine-many.sh: not a number of seconds from 1 to 3600: $idle_seconds" >&2; exit 2; }
for count in $counts; do
  [[ "$count" =~ ^[1-9][0-9]*$ ]] && [ "$count" -le 5000 ] ||
    { echo "engine-many.sh: not a count from 1 to 5000: $count" >&2; exit 2; }
done

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
targets=()
[ "$engine" = 1 ] && targets+=(rivo-engine-many)
[ "$agent" = 1 ] && targets+=(rivoAgent)
cmake --build "$build" -j"${RIVO_BENCH_JOBS:-4}" --target "${targets[@]}" >/dev/null
many_bin="$build/tools/engine-many/rivo-engine-many"
agent_bin="$build/agent/rivoAgent"
# Each seeding torrent keeps its file open; the agent also needs its own descriptors.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

work="$(mktemp -d /tmp/rivo-bench-many.XXXXXX)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
. "$repo/bench/agent-common.sh"

ticks="$(getconf CLK_TCK)"
now() { date +%s.%N; }
calc() { awk "BEGIN { printf \"%.2f\", $1 }"; }
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
# Every thread's switches so far, "TID COUNT" a line; a thread that ends while it is read is left out.
thread_switches() {
  local task key value total
  for task in /proc/"$1"/task/*; do
    total=0
    { while read -r key value; do
        case "$key" in voluntary_ctxt_switches:|nonvoluntary_ctxt_switches:) total=$((total + value)) ;; esac
      done < "$task/status"; } 2>/dev/null || continue
    echo "${task##*/} $total"
  done
}
threads_of() { awk '/^Threads/ { print $2 }' "/proc/$1/status"; }
rss_of() { awk '/^VmRSS/ { printf "%.1f", $2 / 1024 }' "/proc/$1/status"; }

# COUNT torrents and their content in FOLDER: t<i>.torrent and t<i>.bin, announcing to the tracker. With
# FOLDER "-" only the info hashes, one a line, for the tracker's whitelist.
make_torrents() {
  python3 - "$1" "$2" "${tracker_port:-1}" <<'PY'
import hashlib, os, random, sys
folder, count, port = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
if folder != "-":
    os.makedirs(folder, exist_ok=True)
def bencode(value):
    if isinstance(value, int):
        return b"i%de" % value
    if isinstance(value, bytes):
        return b"%d:%s" % (len(value), value)
    if isinstance(value, str):
        return bencode(value.encode())
    if isinstance(value, dict):
        return b"d" + b"".join(bencode(k) + bencode(v) for k, v in sorted(value.items())) + b"e"
    raise TypeError(value)
piece = 16384
for i in range(count):
    data = random.Random(i).randbytes(65536)
    name = "t%d.bin" % i
    pieces = b"".join(hashlib.sha1(data[k:k + piece]).digest() for k in range(0, len(data), piece))
    info = {"length": len(data), "name": name, "piece length": piece, "pieces": pieces}
    if folder == "-":
        print(hashlib.sha1(bencode(info)).hexdigest())
        continue
    with open(os.path.join(folder, name), "wb") as out:
        out.write(data)
    with open(os.path.join(folder, "t%d.torrent" % i), "wb") as out:
        out.write(bencode({"announce": "http://127.0.0.1:%d/announce" % port, "info": info}))
PY
}

# One line of figures for the process PID, idle for $idle_seconds from now.
measure() {
  local pid="$1" label="$2" seeded="$3" ready_word="${4:-seeded}"
  local threads rss cpu0 cpu1 sw0 sw1 t0 t1
  threads="$(threads_of "$pid")"
  # A thread's count vanishes with the thread, so the window's sum is taken per thread: from its count at
  # the start (none for a thread born in the window) to the last one seen.
  local -A first=() last=()
  local tid n i
  while read -r tid n; do first[$tid]=$n; last[$tid]=$n; done < <(thread_switches "$pid")
  cpu0="$(cpu_ticks "$pid")"; t0="$(now)"
  for ((i = 0; i < idle_seconds * 5; i++)); do
    sleep 0.2
    while read -r tid n; do
      [ -n "${first[$tid]+set}" ] || first[$tid]=0
      last[$tid]=$n
    done < <(thread_switches "$pid")
  done
  cpu1="$(cpu_ticks "$pid")"; t1="$(now)"
  sw0=0; sw1=0
  for tid in "${!last[@]}"; do sw0=$((sw0 + first[$tid])); sw1=$((sw1 + last[$tid])); done
  threads="$(threads_of "$pid")"
  rss="$(rss_of "$pid")"
  local elapsed cpu rate
  elapsed="$(calc "$t1 - $t0")"
  cpu="$(calc "100 * ($cpu1 - $cpu0) / $ticks / $elapsed")"
  rate="$(calc "($sw1 - $sw0) / $elapsed")"
  printf '%-7s %6s  %6s %7ss  threads %4s  idle CPU %6s%%  switches/s %8s  RSS %7s MiB' \
    "$label" "$count" "$ready_word" "$seeded" "$threads" "$cpu" "$rate" "$rss"
}

# Waits, bounded, for PID to exit after SIGTERM; prints the seconds it took.
stop_and_time() {
  local pid="$1" start
  start="$(now)"
  kill -TERM "$pid"
  for _ in $(seq 1200); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
  if kill -0 "$pid" 2>/dev/null; then
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    echo "did not stop in 60 s"
    return
  fi
  wait "$pid" 2>/dev/null || true
  echo "$(calc "$(now) - $start")s"
}

run_engine() {
  local count="$1" folder="$work/engine-$1" start line seeded=""
  make_torrents "$folder" "$count"
  export HOME="$work/home-engine-$count"
  mkdir -p "$HOME"
  start="$(now)"
  "$many_bin" "$folder" "$count" > "$work/engine-$count.out" 2> "$work/engine-$count.log" &
  local pid=$!
  pids+=("$pid")
  for _ in $(seq 6000); do
    if grep -q '^seeding:' "$work/engine-$count.out" 2>/dev/null; then seeded="$(calc "$(now) - $start")"; break; fi
    if grep -q '^failed:' "$work/engine-$count.out" 2>/dev/null || ! kill -0 "$pid" 2>/dev/null; then break; fi
    sleep 0.1
  done
  if [ -z "$seeded" ]; then
    echo "engine  $count: not all seeding within 600 s: $(cat "$work/engine-$count.out")" >&2
    kill -TERM "$pid" 2>/dev/null || true
    return 1
  fi
  line="$(measure "$pid" engine "$seeded")"
  echo "$line  stop $(stop_and_time "$pid")"
  rm -rf "$folder" "$HOME"
}

agent_ready=0
run_agent() {
  local count="$1" home="$work/home-agent-$1" start line seeded=""
  local out="$home/Downloads" torrents="$work/agent-torrents-$1"
  mkdir -p "$home/.config/rivo" "$home/.local/share/rivo" "$work/runtime" "$out"
  chmod 700 "$work/runtime"
  make_torrents "$torrents" "$count"
  mv "$torrents"/*.bin "$out"/
  if [ "$agent_ready" = 0 ]; then
    start_session_bus
    agent_ready=1
  fi
  export HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share"
  export XDG_CACHE_HOME="$home/.cache" XDG_RUNTIME_DIR="$work/runtime" QT_QPA_PLATFORM=offscreen
  printf '[General]\ndownloadFolder=%s\nautoDownload=false\n' "$out" > "$home/.config/rivo/rivoAgent.conf"
  local queue="$home/.local/share/rivo/enclosures"
  # Items whose torrent is complete on disk but not yet announced as downloaded: each gets its file
  # path once it seeds, and the agent saves the queue with it.
    # Paused ones are complete already (their file path saved) and wait for the user.
  python3 - "$queue" "$torrents" "$out" "$count" "$paused" <<'PY'
import json, sys
queue, torrents, out, count, paused = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5] == "1"
records = []
for i in range(count):
    path = "%s/t%d.torrent" % (torrents, i)
    record = {"itemID": "many-%d" % i, "fileURL": "http://127.0.0.1:1/t%d.torrent" % i,
              "torrentPath": path,
              "torrentInfo": {"TorrentPath": path, "DownloadFolder": out, "Paused": "YES" if paused else "NO"}}
    if paused:
        record["filePath"] = "%s/t%d.bin" % (out, i)
    records.append(record)
json.dump(records, open(queue, "w"))
PY
  seeding() { python3 -c 'import json,sys
try: print(sum(1 for r in json.load(open(sys.argv[1])) if "filePath" in r))
except Exception: print(0)' "$queue"; }
  start="$(now)"
  "$agent_bin" 2> "$work/agent-$count.log" &
  local pid=$!
  pids+=("$pid")
  local word=seeded quiet=0 ticks0 ticks1
  if [ "$paused" = 1 ]; then
    word=ready
    ticks0="$(cpu_ticks "$pid" 2>/dev/null || echo 0)"
    for _ in $(seq 600); do
      sleep 1
      kill -0 "$pid" 2>/dev/null || break
      ticks1="$(cpu_ticks "$pid")"
      if awk "BEGIN { exit !(100 * ($ticks1 - $ticks0) / $ticks < 5) }"; then quiet=$((quiet + 1)); else quiet=0; fi
      ticks0="$ticks1"
      if [ "$quiet" -ge 2 ]; then seeded="$(calc "$(now) - $start")"; break; fi
    done
  else
    for _ in $(seq 3000); do
      if [ "$(seeding)" -ge "$count" ]; then seeded="$(calc "$(now) - $start")"; break; fi
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.2
    done
  fi
  if [ -z "$seeded" ]; then
    echo "agent   $count: not all $word within 600 s (see the agent's log)" >&2
    tail -5 "$work/agent-$count.log" >&2
    kill -TERM "$pid" 2>/dev/null || true
    return 1
  fi
  line="$(measure "$pid" agent "$seeded" "$word")"
  echo "$line  stop $(stop_and_time "$pid")"
  rm -rf "$home" "$torrents"
}

# One tracker for every run, knowing every torrent of the largest count.
largest=0
for count in $counts; do [ "$count" -gt "$largest" ] && largest="$count"; done
mkdir -p "$work/tracker"
make_torrents - "$largest" > "$work/tracker/whitelist.txt"
chmod 755 "$work/tracker"
chmod 644 "$work/tracker/whitelist.txt"
tracker_port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
opentracker -i 127.0.0.1 -p "$tracker_port" -P "$tracker_port" -d "$work/tracker" -w /whitelist.txt \
  > "$work/opentracker.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$tracker_port/stats" && break; sleep 0.05; done
# It reads its whitelist a moment after it answers.
sleep 1

failed=0
for count in $counts; do
  if [ "$engine" = 1 ]; then run_engine "$count" || failed=1; fi
  if [ "$agent" = 1 ]; then run_agent "$count" || failed=1; fi
done
exit "$failed"
