#!/usr/bin/env bash
# NAT traversal against a real miniupnpd: a LAN namespace (this machine), a gateway namespace running
# miniupnpd with its own nftables ruleset, and a WAN namespace whose address is outside the reserved
# ranges (miniupnpd refuses to forward otherwise). The namespaces are joined only by veth pairs, have no
# link to the host, carry a per-run name, and are removed with everything in them at the end, whatever
# happened. Three rounds: IGD version 2 (miniupnpd's default) UPnP alone, IGD version 1
# (force_igd_desc_v1=yes) UPnP alone, and IGD version 2 with NAT-PMP beside it.
#
# usage: nat_gateway_test.sh RIVO-TORRENT NAT-GATEWAY-DRIVER   (exit 77: skipped)
set -u
tool=$1
driver=$2

skip() { echo "SKIPPED: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "creating network namespaces needs root"
command -v miniupnpd >/dev/null || skip "miniupnpd is not installed (scripts/deps.sh)"
command -v nft >/dev/null || skip "nft is not installed (scripts/deps.sh)"

id="$$$(od -An -N3 -tx1 /dev/urandom | tr -d ' \n')"
lan="rivo-lan-$id"
gw="rivo-gw-$id"
wan="rivo-wan-$id"
work=$(mktemp -d /tmp/rivo-nat-XXXXXX)
miniupnpd_pid=""
tool_pid=""

cleanup() {
  [ -n "$tool_pid" ] && kill "$tool_pid" 2>/dev/null && wait "$tool_pid" 2>/dev/null
  if [ -n "$miniupnpd_pid" ]; then
    kill "$miniupnpd_pid" 2>/dev/null
    for _ in $(seq 50); do kill -0 "$miniupnpd_pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$miniupnpd_pid" 2>/dev/null
  fi
  for ns in "$lan" "$gw" "$wan"; do ip netns del "$ns" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
trap "exit 1" INT TERM HUP

ip netns add "$lan" 2>/dev/null || skip "network namespaces cannot be created here"
ip netns add "$gw" && ip netns add "$wan" || exit 1
set -e
ip -n "$lan" link add lan0 type veth peer name gwlan netns "$gw"
ip -n "$gw" link add wan0 type veth peer name up0 netns "$wan"
ip -n "$lan" link set lo up
ip -n "$lan" addr add 192.168.77.2/24 dev lan0
ip -n "$lan" link set lan0 up
ip -n "$lan" route add default via 192.168.77.1
ip -n "$gw" link set lo up
ip -n "$gw" addr add 192.168.77.1/24 dev gwlan
ip -n "$gw" link set gwlan up
ip -n "$gw" addr add 45.77.0.1/24 dev wan0
ip -n "$gw" link set wan0 up
ip -n "$gw" route add default via 45.77.0.2
ip -n "$wan" addr add 45.77.0.2/24 dev up0
ip -n "$wan" link set up0 up
set +e

# miniupnpd's nftables backend adds its rules to these chains of the inet family.
cat > "$work/rules.nft" <<'RULES'
table inet filter {
  chain miniupnpd {
  }
  chain forward {
    type filter hook forward priority 0; policy accept;
    jump miniupnpd
  }
}
table inet nat {
  chain prerouting_miniupnpd {
  }
  chain postrouting_miniupnpd {
  }
  chain prerouting {
    type nat hook prerouting priority -100; policy accept;
    jump prerouting_miniupnpd
  }
  chain postrouting {
    type nat hook postrouting priority 100; policy accept;
    jump postrouting_miniupnpd
  }
}
RULES
ip netns exec "$gw" nft -f "$work/rules.nft" || { echo "FAILED: nft ruleset"; exit 1; }

failures=0
check() { # check WHAT CONDITION...
  local what=$1; shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}
forwarded() { ip netns exec "$gw" nft list ruleset | grep -q "dnat ip to 192.168.77.2:$1"; }
not_forwarded() { ! forwarded "$1"; }

start_gateway() { # start_gateway NAME EXTRA-CONFIG-LINES
  cat > "$work/$1.conf" <<CONF
ext_ifname=wan0
listening_ip=gwlan
http_port=5000
enable_upnp=yes
secure_mode=yes
system_uptime=no
uuid=3d3cec3a-8cf0-11e0-98ee-00$id
upnp_table_name=filter
upnp_nat_table_name=nat
upnp_forward_chain=miniupnpd
upnp_nat_chain=prerouting_miniupnpd
upnp_nat_postrouting_chain=postrouting_miniupnpd
lease_file=$work/$1.leases
$2
allow 1024-65535 192.168.77.0/24 1024-65535
deny 0-65535 0.0.0.0/0 0-65535
CONF
  ip netns exec "$gw" miniupnpd -f "$work/$1.conf" -d -P "$work/$1.pid" > "$work/$1.log" 2>&1 &
  miniupnpd_pid=$!
  for _ in $(seq 50); do grep -qs "HTTP listening" "$work/$1.log" && return 0; sleep 0.1; done
  echo "FAILED: miniupnpd did not start"; cat "$work/$1.log"; return 1
}

stop_gateway() {
  kill "$miniupnpd_pid" 2>/dev/null; wait "$miniupnpd_pid" 2>/dev/null; miniupnpd_pid=""
}

wait_line() { # wait_line FILE TEXT SECONDS
  for _ in $(seq $(($3 * 10))); do grep -qx "$2" "$1" && return 0; sleep 0.1; done
  return 1
}

round() { # round NAME CONFIG-LINES natpmp|upnp IGD-VERSION
  local name=$1 out="$work/$1.out"
  echo "== $name"
  start_gateway "$name" "$2" || { failures=$((failures + 1)); return; }
  ip netns exec "$lan" "$tool" nat --port 9090 --seconds 4 > "$out" 2> "$work/$name.err" &
  tool_pid=$!
  check "$name: rivo-torrent nat reports the mapping" wait_line "$out" "nat: mapped 9090" 15
  check "$name: the gateway forwards 9090" forwarded 9090
  sleep 1
  check "$name: the mapping is kept" forwarded 9090
  wait "$tool_pid"; local status=$?; tool_pid=""
  check "$name: rivo-torrent nat exits 0" test "$status" -eq 0
  check "$name: its last line is off" test "$(tail -n 1 "$out")" = "nat: off 9090"
  check "$name: the mapping is removed" not_forwarded 9090
  check "$name: the port moves with the listening port" ip netns exec "$lan" "$driver" "$gw" 9191 9292 "$3"
  if [ "$3" = upnp ]; then
    check "$name: UPnP itself added the mapping" grep -q "AddPortMapping: ext port 9090 to 192.168.77.2:9090" "$work/$name.log"
    check "$name: the service was addressed as version $4" grep -q "SOAPAction: urn:schemas-upnp-org:service:WANIPConnection:$4#AddPortMapping" "$work/$name.log"
  else
    check "$name: NAT-PMP mapped" grep -q "NAT-PMP port mapping request : 9090->192.168.77.2:9090" "$work/$name.log"
  fi
  stop_gateway
  if [ "$failures" -ne 0 ]; then
    echo "--- rivo-torrent nat"; cat "$out"; tail -n 40 "$work/$name.err"
    echo "--- miniupnpd"; tail -n 40 "$work/$name.log"
  fi
}

round igd2 "enable_natpmp=no" upnp 2
round igd1 "$(printf 'enable_natpmp=no\nforce_igd_desc_v1=yes')" upnp 1
round igd2-natpmp "enable_natpmp=yes" natpmp 2

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
echo "all checks passed"
