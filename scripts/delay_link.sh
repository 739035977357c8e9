#!/usr/bin/env bash
# A delayed link between two network namespaces of this machine (the kernel
# has no netem): each namespace holds a tap device, a vde hub carries one and
# wirefilter, delaying every frame both ways, plugs in the other.
#   sudo ./scripts/delay_link.sh up [DELAY_MS]   # namespaces ha_dla (10.77.0.1) and ha_dlb (10.77.0.2)
#   sudo ./scripts/delay_link.sh down
#   sudo ./scripts/delay_link.sh run CMD...     # CMD in ha_dla, then down, whatever it returned
# Programs enter a namespace with `nsenter --net=/run/netns/ha_dlb CMD`.
# Needs Debian's vde-switch and vde-wirefilter.
set -euo pipefail
a=ha_dla
b=ha_dlb
dir=/run/ha_delay_link

down() {
  for f in "$dir"/wirefilter.pid "$dir"/switch.pid; do
    [ -f "$f" ] && kill "$(cat "$f")" 2>/dev/null || true
  done
  # wirefilter runs under a "sleep infinity" feeding its standard input.
  [ -f "$dir"/sleep.pid ] && kill "$(cat "$dir"/sleep.pid)" 2>/dev/null || true
  ip netns del "$a" 2>/dev/null || true
  ip netns del "$b" 2>/dev/null || true
  rm -rf "$dir"
}

up() {
  local delay=${1:-20}
  command -v vde_switch >/dev/null && command -v wirefilter >/dev/null ||
    { echo "delay_link: install vde-switch and vde-wirefilter" >&2; exit 2; }
  down
  mkdir -p "$dir"
  ip netns add "$a"
  ip netns add "$b"
  local ns n
  for n in 1 2; do
    ns=$([ $n = 1 ] && echo "$a" || echo "$b")
    ip -n "$ns" link set lo up
    ip -n "$ns" tuntap add dev tap$n mode tap
    ip -n "$ns" addr add 10.77.0.$n/24 dev tap$n
    ip -n "$ns" link set tap$n up
  done
  ip netns exec "$a" vde_switch --daemon --hub --tap tap1 --sock "$dir/sw" --pidfile "$dir/switch.pid" \
    </dev/null >"$dir/switch.log" 2>&1
  for _ in $(seq 50); do [ -S "$dir/sw/ctl" ] && break; sleep 0.1; done
  ip netns exec "$b" setsid -f sh -c \
    "echo \$\$ >'$dir/sh.pid'; sleep infinity | wirefilter -v '$dir/sw:tap://tap2' -d $delay --pidfile '$dir/wirefilter.pid'" \
    </dev/null >"$dir/wirefilter.log" 2>&1
  for _ in $(seq 50); do [ -s "$dir/wirefilter.pid" ] && break; sleep 0.1; done
  pgrep -P "$(cat "$dir/sh.pid")" -x sleep >"$dir/sleep.pid" || true
  # A TCP round trip across the link (the first frames also teach the hub where each side is).
  ip netns exec "$b" timeout 30 python3 -c "$echo_server" &
  local server=$!
  if ! ip netns exec "$a" timeout 30 python3 -c "$round_trip"; then
    kill $server 2>/dev/null || true
    cat "$dir"/*.log >&2
    down
    exit 1
  fi
  wait $server || true
}

echo_server='
import socket
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("10.77.0.2", 7977)); s.listen(1)
c, _ = s.accept()
while (d := c.recv(64)): c.sendall(d)'

round_trip='
import socket, time
for _ in range(100):
    try: c = socket.create_connection(("10.77.0.2", 7977), timeout=5); break
    except OSError: time.sleep(0.1)
else: raise SystemExit("delay_link: no connection across the link")
t = []
for _ in range(5):
    t0 = time.monotonic(); c.sendall(b"x"); c.recv(64); t.append(time.monotonic() - t0)
print("delay_link: round trip %.1f ms (median of 5)" % (sorted(t)[2] * 1000))'


case "${1:-}" in
  up) shift; up "$@" ;;
  down) down ;;
  run)
    shift
    up "${DELAY_MS:-20}"
    status=0
    ip netns exec "$a" "$@" || status=$?
    down
    exit $status
    ;;
  *) echo "usage: $0 up [DELAY_MS] | down | run CMD..." >&2; exit 2 ;;
esac
