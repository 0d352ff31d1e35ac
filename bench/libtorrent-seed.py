#!/usr/bin/python3
"""Seeds one torrent with python3-libtorrent from a folder that holds its complete data, as a counterpart
for the swarm benchmark. Only TCP, no encryption requirement (its default policy: an encrypted handshake
is offered and a plain one accepted), no DHT, LSD, UPnP or NAT-PMP; libtorrent's settings for a fast seed.

Usage: libtorrent-seed.py FILE.torrent FOLDER ADDRESS:PORT [--max-seconds N]
  ADDRESS:PORT   where it listens and what its outgoing connections (the tracker's announces) come from
  --max-seconds  it stops by itself after this long (default: 3600)
Prints "seeding" on standard output once the torrent is seeding. Ends on SIGTERM or SIGINT.
Run it with Debian's python (/usr/bin/python3), which has the libtorrent module.
"""
import argparse
import signal
import sys
import time

import libtorrent as lt

# How long to wait for the torrent to reach the seeding state before giving up.
START_SECONDS = 60


def main():
    parser = argparse.ArgumentParser(description="seed one torrent with libtorrent")
    parser.add_argument("torrent")
    parser.add_argument("folder")
    parser.add_argument("listen")
    parser.add_argument("--max-seconds", type=float, default=3600)
    options = parser.parse_args()
    host, _, port = options.listen.rpartition(":")

    settings = lt.high_performance_seed()
    settings.update({
        "listen_interfaces": f"{host}:{port}",
        "outgoing_interfaces": host,
        "enable_dht": False,
        "enable_lsd": False,
        "enable_upnp": False,
        "enable_natpmp": False,
        "enable_incoming_utp": False,
        "enable_outgoing_utp": False,
        "alert_mask": lt.alert.category_t.error_notification,
    })
    session = lt.session(settings)
    params = lt.add_torrent_params()
    params.ti = lt.torrent_info(options.torrent)
    params.save_path = options.folder
    # The data was written for this benchmark: no need to hash it before serving it.
    params.flags |= lt.torrent_flags.seed_mode
    handle = session.add_torrent(params)

    stopping = []
    for number in (signal.SIGTERM, signal.SIGINT):
        signal.signal(number, lambda *_: stopping.append(True))

    deadline = time.monotonic() + START_SECONDS
    while handle.status().state != lt.torrent_status.seeding:
        if stopping or time.monotonic() > deadline:
            print(f"libtorrent-seed: not seeding: {handle.status().state}", file=sys.stderr)
            return 1
        time.sleep(0.05)
    print("seeding", flush=True)

    deadline = time.monotonic() + options.max_seconds
    while not stopping and time.monotonic() < deadline:
        for alert in session.pop_alerts():
            print(f"libtorrent-seed: {alert.message()}", file=sys.stderr)
        time.sleep(0.2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
