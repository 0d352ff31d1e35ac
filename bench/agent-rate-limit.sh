#!/usr/bin/env bash
# rivoAgent downloading 50 MiB under a download limit of 5 MiB/s (the `downloadLimit` setting,
# 5120 KiB/s), twice: over HTTP from nginx on loopback, then as a torrent (its .torrent served by the
# same nginx) from an aria2 seed through opentracker on loopback. Prints, for each, the wall time from
# the hand-over until the file is complete and the rate it came to (target: about 10 s, within 10% of
# the limit; the torrent's time includes fetching the .torrent, the announce and the handshakes).
#
# Usage: bench/agent-rate-limit.sh [BUILD_DIR] [LIMIT_KIB]
#   BUILD_DIR  where rivoAgent is built (a Release build is configured there when none is; default: build-bench)
#   LIMIT_KIB  the limit in KiB/s (default: 5120)
# Needs nginx, dbus-daemon, curl, awk, python3, mktorrent, opentracker and aria2. Everything it starts
# it ends by process id; it removes its temporary folder on exit.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$repo/build-bench}"
limit_kib="${2:-5120}"
size_mib=50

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

mkdir -p "$work/www" "$work/nginx" "$work/runtime"
chmod 700 "$work/runtime"
# Real bytes, so neither side profits from a sparse source.
head -c $((size_mib * 1024 * 1024)) /dev/urandom > "$work/www/big.bin"
start_nginx
url="http://127.0.0.1:$port/big.bin"
# Warm the page cache so the first measured run does not pay for reading the source from disk.
curl -s -o /dev/null "$url"

start_session_bus
export XDG_RUNTIME_DIR="$work/runtime" QT_QPA_PLATFORM=offscreen
unset http_proxy https_proxy all_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY

now() { date +%s.%N; }
calc() { awk "BEGIN { printf \"%.3f\", $1 }"; }
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
expected="$(calc "$size_mib * 1024 / $limit_kib")"

# One agent in a home of its own (CASE) is handed URL and measured until its download folder holds
# big.bin whole; prints a line of figures.
measure() {
  local case="$1" url="$2" home="$work/home-$1" out="$work/out-$1" pid start end wall
  mkdir -p "$home/.config/rivo" "$out"
  printf '[General]\ndownloadFolder=%s\ndownloadLimit=%s\ntorrentPort=%s\n' "$out" "$limit_kib" "$(free_port)" \
    > "$home/.config/rivo/rivoAgent.conf"
  (
    export HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share"
    export XDG_CACHE_HOME="$home/.cache"
    exec "$agent_bin"
  ) 2> "$work/agent-$case.log" &
  pid=$!
  pids+=("$pid")
  for _ in $(seq 500); do grep -q "Listening" "$work/agent-$case.log" && break; sleep 0.01; done
  start="$(now)"
  "$send_bin" enclosure "$url" --action
  # A torrent's file is there from the start: it is done when it holds the source's bytes.
  for _ in $(seq 6000); do
    if [ "$(stat -c %s "$out/big.bin" 2>/dev/null || echo 0)" -eq $((size_mib * 1024 * 1024)) ] &&
      cmp -s "$out/big.bin" "$work/www/big.bin"; then
      break
    fi
    sleep 0.02
  done
  end="$(now)"
  # A seeding torrent keeps the agent from quitting when asked; then it is ended by its id.
  "$send_bin" quit >/dev/null 2>&1 || kill "$pid" 2>/dev/null || true
  wait "$pid" || true
  cmp -s "$out/big.bin" "$work/www/big.bin" || { echo "agent ($case): file differs" >&2; exit 1; }
  wall="$(calc "$end - $start")"
  printf '%-8s limit %s KiB/s: %s MiB in %ss (%s KiB/s; expected about %ss)\n' "$case" "$limit_kib" \
    "$size_mib" "$wall" "$(calc "$size_mib * 1024 / $wall")" "$expected"
}

measure http "$url"

# The torrent: 256 KiB pieces, a tracker that serves only its hash, and aria2 seeding the same file.
tracker_port="$(free_port)"
mkdir -p "$work/tracker"
mktorrent -l 18 -a "http://127.0.0.1:$tracker_port/announce" -o "$work/www/big.torrent" "$work/www/big.bin" \
  >/dev/null
# mktorrent writes the info dictionary last: its bytes run from after "4:info" to the final "e".
python3 - "$work/www/big.torrent" > "$work/tracker/whitelist.txt" <<'PY'
import hashlib, sys
data = open(sys.argv[1], "rb").read()
print(hashlib.sha1(data[data.index(b"4:info") + 6:-1]).hexdigest())
PY
# It changes root into the folder and drops to an unprivileged user, who must still read it.
chmod 755 "$work/tracker"
chmod 644 "$work/tracker/whitelist.txt"
opentracker -i 127.0.0.1 -p "$tracker_port" -P "$tracker_port" -d "$work/tracker" -w /whitelist.txt \
  > "$work/opentracker.log" 2>&1 &
pids+=($!)
aria2c --no-conf=true --enable-dht=false --bt-enable-lpd=false --disable-ipv6=true --summary-interval=0 \
  --console-log-level=warn --interface=127.0.0.2 --listen-port="$(free_port)" --seed-ratio=0.0 \
  --check-integrity=true --bt-tracker-interval=2 --dir="$work/www" "$work/www/big.torrent" \
  > "$work/aria2.log" 2>&1 &
pids+=($!)
# The seed is ready once it has checked its copy and announced it: the tracker's scrape counts it.
quoted_hash="$(sed 's/../%&/g' "$work/tracker/whitelist.txt")"
for _ in $(seq 600); do
  curl -s "http://127.0.0.1:$tracker_port/scrape?info_hash=$quoted_hash" 2>/dev/null | grep -aq 'completei[1-9]' &&
    break
  sleep 0.05
done
measure torrent "http://127.0.0.1:$port/big.torrent"
