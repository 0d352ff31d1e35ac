#!/usr/bin/env bash
# rivoAgent downloading 50 MiB from nginx on loopback under a download limit of 5 MiB/s (the
# `downloadLimit` setting, 5120 KiB/s). Prints the wall time and the rate it came to (target: about
# 10 s, within 10% of the limit).
#
# Usage: bench/agent-rate-limit.sh [BUILD_DIR] [LIMIT_KIB]
#   BUILD_DIR  where rivoAgent is built (a Release build is configured there when none is; default: build-bench)
#   LIMIT_KIB  the limit in KiB/s (default: 5120)
# Needs nginx, dbus-daemon, curl, awk and python3. Everything it starts it ends by process id; it removes
# its temporary folder on exit.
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

port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
mkdir -p "$work/www" "$work/nginx" "$work/home/.config/rivo" "$work/runtime" "$work/out-agent" "$work/out-curl"
chmod 700 "$work/runtime"
# Real bytes, so neither side profits from a sparse source.
head -c $((size_mib * 1024 * 1024)) /dev/urandom > "$work/www/big.bin"
user_line=""
[ "$(id -u)" -eq 0 ] && user_line="user root;"
cat > "$work/nginx/nginx.conf" <<CONF
$user_line
worker_processes 1;
error_log $work/nginx/error.log;
pid $work/nginx/nginx.pid;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body; proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi; uwsgi_temp_path $work/nginx/uwsgi; scgi_temp_path $work/nginx/scgi;
  default_type application/octet-stream;
  sendfile on;
  server { listen 127.0.0.1:$port; root $work/www; }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" -g 'daemon off;' &
pids+=($!)
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.05; done
url="http://127.0.0.1:$port/big.bin"
# Warm the page cache so the first measured run does not pay for reading the source from disk.
curl -s -o /dev/null "$url"

dbus-daemon --session --nofork --print-address=1 --address="unix:path=$work/bus" > "$work/bus.address" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/bus.address" ] && break; sleep 0.05; done
export DBUS_SESSION_BUS_ADDRESS="$(head -n1 "$work/bus.address")"
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share"
export XDG_CACHE_HOME="$work/home/.cache" XDG_RUNTIME_DIR="$work/runtime" QT_QPA_PLATFORM=offscreen
unset http_proxy https_proxy all_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY
printf '[General]\ndownloadFolder=%s\ndownloadLimit=%s\n' "$work/out-agent" "$limit_kib" \
  > "$work/home/.config/rivo/rivoAgent.conf"

now() { date +%s.%N; }
calc() { awk "BEGIN { printf \"%.3f\", $1 }"; }

"$agent_bin" 2> "$work/agent.log" &
pid=$!
pids+=("$pid")
for _ in $(seq 500); do grep -q "Listening" "$work/agent.log" && break; sleep 0.01; done
start="$(now)"
"$send_bin" enclosure "$url" --action
for _ in $(seq 24000); do [ -f "$work/out-agent/big.bin" ] && break; sleep 0.005; done
end="$(now)"
"$send_bin" quit
wait "$pid" || true
cmp -s "$work/out-agent/big.bin" "$work/www/big.bin" || { echo "agent: file differs" >&2; exit 1; }
wall="$(calc "$end - $start")"
expected="$(calc "$size_mib * 1024 / $limit_kib")"
echo "limit ${limit_kib} KiB/s: ${size_mib} MiB in ${wall}s ($(calc "$size_mib * 1024 / $wall") KiB/s; expected about ${expected}s)"
