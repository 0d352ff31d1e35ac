#!/usr/bin/env bash
# `rivo-torrent download` against `aria2c` and a python3-libtorrent downloader
# (bench/libtorrent-download.py) fetching the same torrent from one seed on loopback, in the same run: a file of random bytes (1 GiB unless told otherwise) and its .torrent made by mktorrent, an
# opentracker with the info hash whitelisted, and a seed: first aria2, then python3-libtorrent
# (bench/libtorrent-seed.py); with --seeds four, four seeds at once (two of each kind), whom every
# downloader is told of. For each seed both downloaders take turns, RUNS times each, every run into
# a fresh empty folder, and the best run of each counts. Prints wall time, CPU time (user + system, from
# GNU time) and throughput of each, and rivo-torrent's throughput over aria2c's and over libtorrent's
# (target: at least 1.0 by wall time against libtorrent on loopback; at least 0.5 by data phase behind
# the relay).
# A run counts only when the downloaded file is byte-identical to the seed's.
#
# Wall time, CPU time and throughput are those of the whole process, as a user waits for it: start-up,
# tracker, transfer and the clean stop. Beside them stands the data phase: the rate at which the
# downloader's connections to the seed received the bytes from 5% to 95% of the file (bytes_received of
# `ss -ti`, sampled about every 10 ms), without start and stop. The target compares wall times, but
# aria2c spends about 4 s of every run in its one-second timers (announce, connect, handshake, last
# announce), so on loopback the data phase is what tells the transfers apart. Each run also shows what
# the downloader wrote through write calls (wchar in /proc/PID/io): the file's size, or more when its
# storage moves pieces about; the summary gives the most of the runs per byte of file (target for
# rivo-torrent: at most 1.05).
#
# Every peer has its own loopback address, because the engine keeps one peer per IPv4 address:
#   127.0.0.1  the trackers, and rivo-torrent (it has no option to bind its connections elsewhere)
#   127.0.0.2  the aria2 seed             127.0.0.4  the aria2c downloader
#   127.0.0.3  the libtorrent seed        127.0.0.5  the delaying relay (--rtt-ms)
#                                         127.0.0.6  the libtorrent downloader
#   127.0.0.8, .9  aria2 seeds and 127.0.0.10, .11  libtorrent seeds of --seeds four (127.0.0.8/30)
# Each seed gets a tracker of its own, so no downloader hears of a seed that is already gone.
#
# With --rtt-ms MS, bench/delay-relay.py sits between the downloaders and the seed and holds every chunk
# for MS/2 each way, so each request waits a round trip of MS. The downloaders must reach the seed only
# through it. They get a second torrent with the same info dictionary (hence the same info hash) whose
# announce URL is a second tracker; the only peer ever announced there is the relay, which listens on the
# seed's port at its own address and connects to the seed from that address. The seed announces itself
# only to the first tracker, which no downloader knows; rivo-torrent's `--peer` names the relay too.
# A relayed seed that tells its listening port (extended handshake, peer exchange) gives nothing away
# either: at the relay's address that port is the relay. The relay's log of bytes passed back is checked
# after every run.
#
# Until the engine has peers, this build's rivo-torrent has no `download` command: the script says so
# and measures aria2c alone.
#
# Usage: bench/engine-download.sh [BUILD_DIR] [RUNS] [--size-mib N] [--rtt-ms MS] [--seeds LIST] [--logs DIR]
#   BUILD_DIR   a Release build (configured there when there is none; default: build-release)
#   RUNS        alternating runs of each downloader per seed; the fastest of each counts (default: 3)
#   --size-mib  size of the test file (default: 1024, or 128 with --rtt-ms, where a run is slow)
#   --rtt-ms    put a delaying relay with this round trip between the downloaders and the seed
#   --seeds     which seeds, in order: aria2, libtorrent, four (default: aria2,libtorrent); four has no
#               relay
#   --logs DIR  keep the logs (downloaders' last runs, seeds, relay, trackers) in DIR
# Needs mktorrent, opentracker, aria2, python3-libtorrent (Debian's /usr/bin/python3), GNU time
# (/usr/bin/time), coreutils' timeout, iproute2's ss, cmp and awk. Everything it starts it ends by process id, and
# everything is also bounded by `timeout`; it removes its temporary folder on exit.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
python=/usr/bin/python3
build="$repo/build-release"
runs=3
size_mib=""
rtt_ms=0
seeds="aria2,libtorrent"
logs=""
positional=0
while [ $# -gt 0 ]; do
  case "$1" in
    --size-mib) size_mib="$2"; shift 2 ;;
    --rtt-ms) rtt_ms="$2"; shift 2 ;;
    --seeds) seeds="$2"; shift 2 ;;
    --logs) logs="$(realpath -m "$2")"; shift 2 ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    -*) echo "engine-download.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
    *)
      case "$positional" in
        0) build="$1" ;;
        1) runs="$1" ;;
        *) echo "engine-download.sh: too many arguments (see --help)" >&2; exit 2 ;;
      esac
      positional=$((positional + 1)); shift ;;
  esac
done
[ -n "$size_mib" ] || { [ "$rtt_ms" -gt 0 ] && size_mib=128 || size_mib=1024; }
for number in "$runs" "$size_mib" "$rtt_ms"; do
  [[ "$number" =~ ^[0-9]+$ ]] || { echo "engine-download.sh: not a number: $number" >&2; exit 2; }
done
[ "$runs" -ge 1 ] && [ "$size_mib" -ge 1 ] || { echo "engine-download.sh: RUNS and --size-mib must be at least 1" >&2; exit 2; }
IFS=, read -r -a seed_list <<< "$seeds"
for seed in "${seed_list[@]}"; do
  case "$seed" in aria2|libtorrent|four) ;; *) echo "engine-download.sh: unknown seed $seed" >&2; exit 2 ;; esac
  [ "$seed" = four ] && [ "$rtt_ms" -gt 0 ] && { echo "engine-download.sh: --seeds four has no relay" >&2; exit 2; }
done

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" -j"${RIVO_BENCH_JOBS:-4}" --target rivo-torrent >/dev/null
tool="$build/tools/rivo-torrent/rivo-torrent"
have_rivo=1
if ! "$tool" download --help >/dev/null 2>&1; then
  have_rivo=0
  echo "NOTE: $tool has no 'download' command (the engine's peers are not in this build):"
  echo "      measuring aria2c alone; there is no ratio to report."
fi

size_bytes=$((size_mib * 1024 * 1024))
tracker_host=127.0.0.1
declare -A seed_host=([aria2]=127.0.0.2 [libtorrent]=127.0.0.3 [four]=127.0.0.8/30)
four_aria2=(127.0.0.8 127.0.0.9)
four_libtorrent=(127.0.0.10 127.0.0.11)
aria2_host=127.0.0.4
relay_host=127.0.0.5
lt_host=127.0.0.6
# The slowest downloader the bounds allow for: 8 outstanding requests of 16 KiB per round trip.
cap_bytes_s=0
[ "$rtt_ms" -gt 0 ] && cap_bytes_s=$((8 * 16384 * 1000 / rtt_ms))
# Bounds: a downloader's run may take this long before it counts as failed, and every server stops by
# itself once the whole benchmark could have run.
if [ "$rtt_ms" -gt 0 ]; then
  run_limit=$((60 + 4 * size_bytes / cap_bytes_s))
else
  run_limit=$((60 + size_mib / 2))
fi
server_limit=$((600 + ${#seed_list[@]} * 3 * runs * (run_limit + 30)))

work="$(mktemp -d /tmp/rivo-bench-swarm.XXXXXX)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ -n "$logs" ]; then
    mkdir -p "$logs"
    (cd "$work" && for f in *.log */*.log; do [ -f "$f" ] && cp "$f" "$logs/${f//\//-}"; done) || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
# A process started in the background under `timeout`, which passes our TERM on to it.
started=""
start_bounded() {
  timeout -k 5 "$server_limit" "$@" &
  started=$!
  pids+=("$started")
}
stop() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
  forget "$1"
}
forget() {
  local kept=() pid
  for pid in "${pids[@]}"; do [ "$pid" = "$1" ] || kept+=("$pid"); done
  pids=("${kept[@]}")
}

# Free TCP ports, all held at once so that they differ, on every address (the relay reuses the seed's).
free_ports() {
  "$python" -c '
import socket, sys
held = [socket.socket() for _ in range(int(sys.argv[1]))]
for s in held:
    s.bind(("", 0))
print(" ".join(str(s.getsockname()[1]) for s in held))' "$1"
}

# Tracker requests and .torrent rewriting; the info dictionary is copied byte for byte.
tracker_tool() {
  "$python" - "$@" <<'PY'
import random, socket, sys, urllib.parse

def decode(data, at=0):
    """Returns (value, end) of the bencoded value at `at`."""
    kind = data[at:at + 1]
    if kind == b"i":
        end = data.index(b"e", at)
        return int(data[at + 1:end]), end + 1
    if kind in (b"l", b"d"):
        items, at = [], at + 1
        while data[at:at + 1] != b"e":
            item, at = decode(data, at)
            items.append(item)
        if kind == b"l":
            return items, at + 1
        return dict(zip(items[::2], items[1::2])), at + 1
    colon = data.index(b":", at)
    start = colon + 1
    return data[start:start + int(data[at:colon])], start + int(data[at:colon])

def request(url, source, query):
    """One HTTP GET from the address `source`; returns the decoded body, or None."""
    parts = urllib.parse.urlsplit(url)
    path = parts.path + "?" + query
    try:
        with socket.create_connection((parts.hostname, parts.port), 5, (source, 0)) as s:
            s.sendall(f"GET {path} HTTP/1.0\r\nHost: {parts.hostname}\r\n\r\n".encode())
            answer = b""
            while chunk := s.recv(65536):
                answer += chunk
    except OSError:
        return None
    body = answer.partition(b"\r\n\r\n")[2]
    try:
        return decode(body)[0]
    except (ValueError, IndexError):
        return None

def quoted_hash(hex_hash):
    return "".join("%" + hex_hash[i:i + 2] for i in range(0, 40, 2))

command = sys.argv[1]
if command == "retarget":  # retarget IN.torrent OUT.torrent ANNOUNCE_URL
    data = open(sys.argv[2], "rb").read()
    key = b"8:announce"
    assert data.startswith(b"d" + key)
    _, end = decode(data, 1 + len(key))
    url = sys.argv[4].encode()
    open(sys.argv[3], "wb").write(b"d" + key + str(len(url)).encode() + b":" + url + data[end:])
elif command == "ready":  # ready URL HASH: 0 once the tracker serves the hash
    # A stopped announce from a peer that was never there: refused until the whitelist is loaded, and it
    # leaves nothing behind.
    answer = request(sys.argv[2], "127.0.0.1", f"info_hash={quoted_hash(sys.argv[3])}"
                     "&peer_id=-probe-0000000000000&port=1&uploaded=0&downloaded=0&left=0"
                     "&event=stopped&compact=1")
    sys.exit(0 if isinstance(answer, dict) and b"failure reason" not in answer else 1)
elif command == "seeders":  # seeders URL HASH: prints the tracker's count of seeds
    answer = request(sys.argv[2].replace("/announce", "/scrape"), "127.0.0.1",
                     f"info_hash={quoted_hash(sys.argv[3])}")
    files = answer.get(b"files", {}) if isinstance(answer, dict) else {}
    print(next(iter(files.values()), {}).get(b"complete", 0))
elif command == "announce":  # announce URL HASH ADDRESS PORT: a seed at ADDRESS:PORT
    peer_id = "-RB0000-" + "".join(random.choice("0123456789") for _ in range(12))
    answer = request(sys.argv[2], sys.argv[4], f"info_hash={quoted_hash(sys.argv[3])}"
                     f"&peer_id={peer_id}&port={sys.argv[5]}&uploaded=0&downloaded=0&left=0"
                     "&event=started&compact=1")
    sys.exit(0 if isinstance(answer, dict) and b"failure reason" not in answer else 1)
PY
}

# Waits (bounded) until COMMAND... succeeds; WHAT names it in the error.
wait_until() {
  local what="$1" tries="$2"; shift 2
  for _ in $(seq "$tries"); do "$@" && return 0; sleep 0.1; done
  echo "engine-download.sh: $what" >&2
  exit 1
}
seeders_at_least() { [ "$(tracker_tool seeders "$1" "$hash")" -ge "$2" ]; }
log_says() { grep -q "$2" "$1" 2>/dev/null; }

# A tracker of its own in FOLDER, whitelisting the torrent; sets `tracker_url` and adds its process to
# `trackers`.
tracker_url=""
trackers=()
start_tracker() {
  local folder="$1" port
  read -r port < <(free_ports 1)
  mkdir -p "$folder"
  echo "$hash" > "$folder/whitelist.txt"
  # It changes root into the folder and drops to an unprivileged user, who must still read it.
  chmod 755 "$folder"
  chmod 644 "$folder/whitelist.txt"
  start_bounded opentracker -i "$tracker_host" -p "$port" -P "$port" -d "$folder" -w /whitelist.txt \
    > "$folder/opentracker.log" 2>&1
  trackers+=("$started")
  tracker_url="http://$tracker_host:$port/announce"
  wait_until "opentracker did not serve the hash: $(cat "$folder/opentracker.log")" 100 \
    tracker_tool ready "$tracker_url" "$hash"
}

aria2_common=(--no-conf=true --enable-dht=false --bt-enable-lpd=false --disable-ipv6=true
              --summary-interval=0 --console-log-level=warn)

mkdir -p "$work/data"
data="$work/data/data.bin"
# Real bytes, so that no side profits from a sparse source. About a thousand pieces: 1 MiB for 1 GiB.
head -c "$size_bytes" /dev/urandom > "$data"
piece_log=18
while [ "$piece_log" -lt 22 ] && [ $(((size_bytes + (1 << piece_log) - 1) >> piece_log)) -gt 1024 ]; do
  piece_log=$((piece_log + 1))
done
mktorrent -l "$piece_log" -a "http://$tracker_host:1/announce" -o "$work/base.torrent" "$data" >/dev/null
hash="$("$tool" info "$work/base.torrent" | awk '$1 == "hash:" { print $2 }')"
[[ "$hash" =~ ^[0-9a-f]{40}$ ]] || { echo "engine-download.sh: no info hash from rivo-torrent info" >&2; exit 1; }
echo "torrent: $size_mib MiB, $((1 << (piece_log - 10))) KiB pieces, info hash $hash"

calc() { awk "BEGIN { printf \"%.2f\", $1 }"; }
faster() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a < b) }'; }
mib_s() { calc "$size_mib / $1"; }

# The process that `timeout` runs through GNU time: the child of its child.
measured_pid() {
  local pid="$1" level child
  for level in 1 2; do
    child=""
    for _ in $(seq 200); do
      read -r child _ < "/proc/$pid/task/$pid/children" 2>/dev/null || true
      [ -n "$child" ] && break
      sleep 0.005
    done
    [ -n "$child" ] || return 1
    pid="$child"
  done
  echo "$pid"
}

# The data rate, apart from start-up and shutdown: samples, until PID ends, what its TCP connections to
# DESTINATION (ADDRESS:PORT) have received (bytes_received in `ss -ti`; a connection that closes keeps
# its share), and sets `rate` (MiB/s) from the time they took to receive from 5% to 95% of the file, or
# to "n/a". Sets `written` to the bytes the process wrote through write calls (wchar in /proc/PID/io)
# by its last sample: the file once, or more when the storage moves pieces about.
rate=""
written=0
sample_rate() {
  local pid="$1" destination="$2" low=$((size_bytes / 20)) high=$((size_bytes - size_bytes / 20))
  local line key value received=0 carried=0 last=0 start="" n
  rate="n/a"
  written=0
  for ((n = 0; n < run_limit * 100; n++)); do
    { while read -r key value; do
        [ "$key" = "wchar:" ] && { written="$value"; break; }
      done < "/proc/$pid/io"; } 2>/dev/null || break
    if [ "$rate" = "n/a" ]; then
      received=0
      while read -r line; do
        [[ "$line" =~ bytes_received:([0-9]+) ]] && received=$((received + BASH_REMATCH[1]))
      done < <(ss -tinH state established dst "$destination" 2>/dev/null)
      [ "$received" -lt "$last" ] && carried=$((carried + last - received))
      last="$received"
      received=$((received + carried))
      if [ -z "$start" ] && [ "$received" -ge "$low" ]; then start="$EPOCHREALTIME"; fi
      if [ "$received" -ge "$high" ] && [ -n "$start" ]; then
        rate="$(calc "($high - $low) / 1048576 / ($EPOCHREALTIME - $start + 0.005)")"
      fi
    fi
    sleep 0.01
  done
}

# Runs one download from DESTINATION under GNU time and a time limit; sets `wall` and `cpu` (user +
# system seconds) of the whole process, and `rate` and `written` as sample_rate does.
wall=""; cpu=""
timed() {
  local destination="$1" log="$2"; shift 2
  timeout -k 5 "$run_limit" /usr/bin/time -f '%e %U %S' -o "$work/time.txt" "$@" > "$log" 2>&1 &
  local pid=$! status=0 measured
  pids+=("$pid")
  rate="n/a"
  written=0
  if measured="$(measured_pid "$pid")"; then sample_rate "$measured" "$destination"; fi
  wait "$pid" || status=$?
  forget "$pid"
  if [ "$status" -ne 0 ]; then
    echo "engine-download.sh: $(basename "$1") failed (status $status$([ "$status" -eq 124 ] && echo ", over ${run_limit}s")):" >&2
    tail -n 20 "$log" >&2
    exit 1
  fi
  local user sys
  read -r wall user sys < <(tail -n 1 "$work/time.txt")
  cpu="$(calc "$user + $sys")"
}

# Bytes the relay passed back to downloaders so far; a run must add the whole file.
relay_down() { awk -F'down=' '{ total += $2 } END { printf "%d", total }' "$1" 2>/dev/null || echo 0; }
check_relayed() {
  local log="$1" before="$2" who="$3"
  wait_until "$who did not download through the relay ($(($(relay_down "$log") - before)) bytes passed)" 50 \
    eval '[ $(($(relay_down "$log") - before)) -ge "$size_bytes" ]'
}

verify() {
  cmp -s "$1" "$data" || { echo "engine-download.sh: $2 downloaded a file that differs from the seed's" >&2; exit 1; }
}

# Each downloader is given the torrent, the connections to measure (ss's destination: ADDRESS:PORT or
# PREFIX:PORT) and the seeds to connect to (aria2c has no way to be told of them: it asks the tracker).
run_aria2() {
  local torrent="$1" destination="$2" port out="$work/out-aria2"
  read -r port < <(free_ports 1)
  rm -rf "$out"; mkdir "$out"
  # falloc: the fastest allocation aria2 offers on this file system (its default writes the file twice).
  timed "$destination" "$work/aria2c.log" aria2c "${aria2_common[@]}" --interface="$aria2_host" --listen-port="$port" \
    --seed-time=0 --file-allocation=falloc --dir="$out" "$torrent"
  verify "$out/data.bin" aria2c
  rm -rf "$out"
}

run_libtorrent() {
  local torrent="$1" destination="$2" out="$work/out-libtorrent" peer peer_args=()
  shift 2
  for peer in "$@"; do peer_args+=(--peer "$peer"); done
  rm -rf "$out"; mkdir "$out"
  timed "$destination" "$work/libtorrent-download.log" "$python" "$repo/bench/libtorrent-download.py" "$torrent" "$out" \
    "$lt_host" "${peer_args[@]}" --max-seconds "$run_limit"
  verify "$out/data.bin" libtorrent
  rm -rf "$out"
}

run_rivo() {
  local torrent="$1" destination="$2" port out="$work/out-rivo" peer peer_args=()
  shift 2
  for peer in "$@"; do peer_args+=(--peer "$peer"); done
  read -r port < <(free_ports 1)
  rm -rf "$out" "$work/home"; mkdir "$out" "$work/home"
  timed "$destination" "$work/rivo-torrent.log" env HOME="$work/home" "$tool" download "$torrent" "$out" --port "$port" "${peer_args[@]}"
  tr '\r' '\n' < "$work/rivo-torrent.log" | grep -q '^have: \([0-9]*\)/\1 pieces$' ||
    { echo "engine-download.sh: rivo-torrent did not report every piece:" >&2; tail -n 5 "$work/rivo-torrent.log" >&2; exit 1; }
  verify "$out/data.bin" rivo-torrent
  rm -rf "$out"
}

summary=()
declare -A best_wall best_cpu best_rate most_written
bench_seed() {
  local seed="$1" host="${seed_host[$1]}" port seed_pid relay_pid="" torrent peer relay_log="" destination
  local seed_pids=() peers=() address
  read -r port < <(free_ports 1)
  start_tracker "$work/tracker-$seed"
  tracker_tool retarget "$work/base.torrent" "$work/seed-$seed.torrent" "$tracker_url"
  local seed_url="$tracker_url"
  cat "$data" > /dev/null # warm the page cache
  local aria2_seeds=() libtorrent_seeds=()
  case "$seed" in
    aria2) aria2_seeds=("$host") ;;
    libtorrent) libtorrent_seeds=("$host") ;;
    four) aria2_seeds=("${four_aria2[@]}"); libtorrent_seeds=("${four_libtorrent[@]}") ;;
  esac
  # Every seed of a run listens on the same port, each at its own address.
  for address in "${aria2_seeds[@]}"; do
    start_bounded aria2c "${aria2_common[@]}" --interface="$address" --listen-port="$port" --dir="$work/data" \
      --seed-ratio=0.0 --bt-seed-unverified=true --check-integrity=false --bt-max-peers=0 \
      "$work/seed-$seed.torrent" > "$work/seed-$seed-$address.log" 2>&1
    seed_pids+=("$started"); peers+=("$address:$port")
  done
  for address in "${libtorrent_seeds[@]}"; do
    start_bounded "$python" "$repo/bench/libtorrent-seed.py" "$work/seed-$seed.torrent" "$work/data" \
      "$address:$port" --max-seconds "$server_limit" > "$work/seed-$seed-$address.log" 2>&1
    seed_pids+=("$started"); peers+=("$address:$port")
    wait_until "libtorrent did not start seeding: $(cat "$work/seed-$seed-$address.log")" 600 \
      log_says "$work/seed-$seed-$address.log" '^seeding'
  done
  wait_until "the $seed seeds did not announce themselves: $(cat "$work/seed-$seed"-*.log)" 300 \
    seeders_at_least "$seed_url" "${#peers[@]}"

  if [ "$rtt_ms" -gt 0 ]; then
    relay_log="$work/relay-$seed.log"
    : > "$relay_log"
    start_bounded "$python" "$repo/bench/delay-relay.py" "$relay_host:$port" "$host:$port" \
      "$(calc "$rtt_ms / 2")" --bind "$relay_host" --log "$relay_log" --max-seconds "$server_limit" \
      > "$work/relay-$seed.out" 2>&1
    relay_pid="$started"
    wait_until "the relay did not start: $(cat "$work/relay-$seed.out")" 100 \
      log_says "$work/relay-$seed.out" '^listening'
    start_tracker "$work/tracker-relay-$seed"
    tracker_tool retarget "$work/base.torrent" "$work/relay-$seed.torrent" "$tracker_url"
    tracker_tool announce "$tracker_url" "$hash" "$relay_host" "$port"
    wait_until "the relay's tracker did not list it" 50 seeders_at_least "$tracker_url" 1
    torrent="$work/relay-$seed.torrent"
    peer="$relay_host:$port"
    destination="$peer"
    peers=("$peer")
    echo "== seed: $seed at $host:$port, behind the relay at $peer (${rtt_ms} ms round trip) =="
  else
    torrent="$work/seed-$seed.torrent"
    destination="$host:$port"
    echo "== seed: $seed at ${peers[*]} =="
  fi

  local clients=(aria2c libtorrent) client i before
  [ "$have_rivo" -eq 1 ] && clients+=(rivo-torrent)
  best_wall=(); best_cpu=(); best_rate=(); most_written=()
  for i in $(seq "$runs"); do
    for client in "${clients[@]}"; do
      before="$([ -n "$relay_log" ] && relay_down "$relay_log" || echo 0)"
      case "$client" in
        aria2c) run_aria2 "$torrent" "$destination" ;;
        libtorrent) run_libtorrent "$torrent" "$destination" "${peers[@]}" ;;
        rivo-torrent) run_rivo "$torrent" "$destination" "${peers[@]}" ;;
      esac
      [ -n "$relay_log" ] && check_relayed "$relay_log" "$before" "$client"
      printf 'run %d %-12s: %s s wall, %s s CPU, %s MiB/s; data phase %s MiB/s; wrote %s MiB\n' \
        "$i" "$client" "$wall" "$cpu" "$(mib_s "$wall")" "$rate" "$((written / 1048576))"
      if [ -z "${best_wall[$client]:-}" ] || faster "$wall" "${best_wall[$client]}"; then
        best_wall[$client]="$wall"; best_cpu[$client]="$cpu"
      fi
      [ "$written" -gt "${most_written[$client]:-0}" ] && most_written[$client]="$written"
      if [ "$rate" != "n/a" ] && { [ -z "${best_rate[$client]:-}" ] || faster "${best_rate[$client]}" "$rate"; }; then
        best_rate[$client]="$rate"
      fi
    done
  done

  local line="seed $seed$([ "$rtt_ms" -gt 0 ] && echo " behind ${rtt_ms} ms round trip"):"
  for client in "${clients[@]}"; do
    line+=$'\n'"$(printf '  %-12s: %s MiB/s (%s s wall, %s s CPU); data phase %s MiB/s' "$client" \
      "$(mib_s "${best_wall[$client]}")" "${best_wall[$client]}" "${best_cpu[$client]}" "${best_rate[$client]:-n/a}")"
  done
  if [ "$have_rivo" -eq 1 ]; then
    for client in aria2c libtorrent; do
      line+=$'\n'"  rivo-torrent / $client: $(calc "${best_wall[$client]} / ${best_wall[rivo-torrent]}") by wall time"
      [ "$client" = libtorrent ] && [ "$rtt_ms" -eq 0 ] && line+=" (target >= 1.0)"
      if [ -n "${best_rate[$client]:-}" ] && [ -n "${best_rate[rivo-torrent]:-}" ]; then
        line+=", $(calc "${best_rate[rivo-torrent]} / ${best_rate[$client]}") by data phase"
        [ "$client" = libtorrent ] && [ "$rtt_ms" -gt 0 ] && line+=" (target >= 0.5)"
      fi
    done
  else
    line+=$'\n'"  rivo-torrent: not measured (no download command in this build)"
  fi
  line+=$'\n'"  bytes written per byte of file (most of the runs):"
  for client in "${clients[@]}"; do
    line+=" $client $(calc "${most_written[$client]:-0} / $size_bytes")"
    [ "$client" = rivo-torrent ] && line+=" (target <= 1.05)"
    [ "$client" != "${clients[-1]}" ] && line+=","
  done
  summary+=("$line")
  [ -n "$relay_pid" ] && stop "$relay_pid"
  for seed_pid in "${seed_pids[@]}"; do stop "$seed_pid"; done
  for pid in "${trackers[@]}"; do stop "$pid"; done
  trackers=()
}

for seed in "${seed_list[@]}"; do bench_seed "$seed"; done

echo "== best of $runs, $size_mib MiB =="
for line in "${summary[@]}"; do echo "$line"; done
