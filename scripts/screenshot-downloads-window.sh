#!/usr/bin/env bash
# Photographs the real rivoAgent's downloads window with items in their usual states (downloading,
# stopped, finished, failed) into docs/downloads-window.png, at twice the density so it stays sharp on
# dense screens.
#
#   scripts/screenshot-downloads-window.sh [BUILD_DIR]
#
# BUILD_DIR defaults to build; it must be configured already. The agent runs on an X server of its own
# (Xvfb), with a session bus of its own, in a temporary home, fed from a small server on loopback: it
# touches neither the desktop nor the settings of whoever runs it. Every process it starts it ends.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
build=${1:-build}
cmake --build "$build" --target rivoAgent rivo-send
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

home=$work/home
downloads=$home/Downloads
mkdir -p "$downloads" "$home/.config/rivo" "$home/.local/share/rivo" "$home/.local/share/applications" \
  "$work/run"
chmod 700 "$work/run"
export HOME=$home XDG_CONFIG_HOME=$home/.config XDG_DATA_HOME=$home/.local/share \
  XDG_CACHE_HOME=$home/.cache XDG_RUNTIME_DIR=$work/run
unset http_proxy https_proxy all_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY

# Which application opens what, so the size lines name one.
desktop_entry() { # ID NAME MIME...
  local id=$1 name=$2; shift 2
  printf '[Desktop Entry]\nType=Application\nName=%s\nExec=true %%U\nMimeType=%s;\n' "$name" \
    "$(IFS=';'; echo "$*")" >"$home/.local/share/applications/$id"
  for type in "$@"; do echo "$type=$id"; done >>"$home/.config/mimeapps.list.part"
}
desktop_entry music.desktop Music audio/mpeg audio/ogg
desktop_entry papers.desktop "Document Viewer" application/pdf
{ echo "[Default Applications]"; cat "$home/.config/mimeapps.list.part"; } >"$home/.config/mimeapps.list"

# A server on loopback: /slow/ sends a long file at a steady pace (for at most a minute), anything
# else is not there.
cat >"$work/server.py" <<'PY'
import http.server, sys, time
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if not self.path.startswith("/slow/"):
            self.send_error(404, "Not Found")
            return
        self.send_response(200)
        self.send_header("Content-Length", str(312000000))
        self.send_header("ETag", '"keynote"')
        self.end_headers()
        chunk = b"\0" * 131072
        try:
            for _ in range(600):  # about a minute, then the connection ends
                self.wfile.write(chunk)
                time.sleep(0.1)
        except OSError:
            pass
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
PY
/usr/bin/python3 "$work/server.py" >"$work/port" &
pids+=($!)
for _ in $(seq 50); do [ -s "$work/port" ] && break; sleep 0.1; done
site=http://127.0.0.1:$(head -1 "$work/port")

# The queue as a session left it: a download the user stopped, two finished files, two more waiting.
truncate -s 48600000 "$downloads/small-things-that-matter-ep42.mp3"
truncate -s 2340000 "$downloads/a-field-guide-to-feeds.pdf"
truncate -s 30100000 "$downloads/field-recordings-vol3.ogg.partial"
page=https://podcasts.example.org
cat >"$home/.local/share/rivo/enclosures" <<JSON
[
 {"itemID": "1", "fileURL": "$site/slow/conference-keynote-2026.mp4", "permalink": "$page/keynote",
  "fileLength": 312000000, "progress": 0},
 {"itemID": "2", "fileURL": "$site/slow/field-recordings-vol3.ogg", "permalink": "$page/field-recordings",
  "fileLength": 86000000, "progress": 35, "filePath": "$downloads/field-recordings-vol3.ogg.partial",
  "resumeData": {"URL": "$site/slow/field-recordings-vol3.ogg", "path": "$downloads/field-recordings-vol3.ogg.partial",
                 "bytesWritten": 30100000, "ETag": "\"recordings\""}},
 {"itemID": "3", "fileURL": "$site/small-things-that-matter-ep42.mp3", "permalink": "$page/ep42",
  "fileLength": 48600000, "filePath": "$downloads/small-things-that-matter-ep42.mp3"},
 {"itemID": "4", "fileURL": "$site/a-field-guide-to-feeds.pdf", "permalink": "$page/guide",
  "fileLength": 2340000, "filePath": "$downloads/a-field-guide-to-feeds.pdf"},
 {"itemID": "5", "fileURL": "$site/interview-raw-audio.wav", "permalink": "$page/interview",
  "fileLength": 120000000, "progress": 0}
]
JSON
printf '[General]\ndownloadFolder=%s\nautoDownload=false\n' "$downloads" >"$home/.config/rivo/rivoAgent.conf"

display=:$((90 + RANDOM % 400))
Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 50); do xdpyinfo -display "$display" >/dev/null 2>&1 && break; sleep 0.1; done

# Everything from here on runs on a session bus of its own.
DISPLAY=$display QT_QPA_PLATFORM=xcb QT_SCALE_FACTOR=2 ASAN_OPTIONS=detect_leaks=0 \
  dbus-run-session -- bash -s "$repo" "$build" "$site" <<'SESSION'
set -euo pipefail
repo=$1 build=$2 site=$3
"$build/agent/rivoAgent" >"$XDG_RUNTIME_DIR/agent.log" 2>&1 &
agent=$!
for _ in $(seq 100); do grep -q "Listening for the feed reader" "$XDG_RUNTIME_DIR/agent.log" && break; sleep 0.1; done
# The user asks for the waiting ones: one runs, one fails for good.
"$build/tools/rivo-send/rivo-send" enclosure "$site/slow/conference-keynote-2026.mp4" --item-id 1 --action
"$build/tools/rivo-send/rivo-send" enclosure "$site/interview-raw-audio.wav" --item-id 5 --action
sleep 4 # a few seconds of transfer give a rate and a time left
gst-launch-1.0 -q ximagesrc display-name="$DISPLAY" xname=Downloads num-buffers=1 use-damage=false show-pointer=false \
  ! videoconvert ! pngenc ! filesink location="$repo/docs/downloads-window.png"
kill -TERM "$agent"
wait "$agent" || true
SESSION
echo "wrote docs/downloads-window.png"
