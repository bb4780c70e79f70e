#!/usr/bin/env bash
# The programs with the privileges their systemd units give them, in network namespaces:
# the capability sets read from contrib/systemd (bounding and ambient, no new privileges,
# as setpriv sets them), /proc/sys read-only as ProtectKernelTunables= makes it, and the
# forwarding switched on beforehand as the unit's ExecStartPre= does. The server must still
# set up its TUN interface and NAT and listen on port 53, the launcher its tunnel, and the
# server must tell a notification socket READY=1. Usage: netns_unit_caps_test.sh BUILD_DIR
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../scripts/netns-lib.sh"

build=${1:?usage: $0 BUILD_DIR}
server_bin=$build/cmd/vexlortcp-vpn-server/vexlortcp-vpn-server
launch_bin=$build/cmd/vexlortcp-vpn-launch/vexlortcp-vpn-launch
for b in "$server_bin" "$launch_bin" "$build/cmd/vexlortcp-vpn-client/vexlortcp-vpn-client"; do
  [[ -x $b ]] || { echo "missing $b (build first)" >&2; exit 1; }
done
vx_require_root_netns
command -v setpriv >/dev/null || { echo "SKIP: setpriv is not installed" >&2; exit 77; }
vx_init
trap vx_cleanup EXIT
units=$here/../contrib/systemd
token=netns-unit-token

# unit_caps UNIT KEY: the unit's capability list in setpriv's form, "-all,+net_admin,...".
unit_caps() {
  local list
  list=$(sed -n "s/^$2=//p" "$1")
  [[ -n $list ]] || { echo "no $2 in $1" >&2; return 1; }
  local out=-all c
  for c in $list; do out+=",+$(tr 'A-Z' 'a-z' <<<"${c#CAP_}")"; done
  echo "$out"
}
# The capability mask of a list such as "-all,+net_admin", as /proc/PID/status shows it.
cap_mask() {
  local mask=0 c
  declare -A bit=([net_bind_service]=10 [net_raw]=13 [net_admin]=12)
  for c in ${1//,/ }; do
    [[ $c == +* ]] && mask=$((mask | (1 << ${bit[${c#+}]})))
  done
  printf '%016x' "$mask"
}
# as_unit CAPS command...: runs the command with exactly CAPS as bounding, inheritable and
# ambient set, no new privileges, in a mount namespace with /proc/sys read-only. Every step
# execs the next, so the caller's process becomes the program.
as_unit() {
  local caps=$1
  shift
  exec unshare -m bash -c 'mount --bind /proc/sys /proc/sys && mount -o remount,bind,ro /proc/sys &&
    exec setpriv --bounding-set="$0" --inh-caps="$0" --ambient-caps="$0" --no-new-privs "$@"' \
    "$caps" "$@"
}

server_caps=$(unit_caps "$units/vexlortcp-vpn-server.service" CapabilityBoundingSet) || exit 1
check "the server unit's ambient set is its bounding set" \
  test "$(unit_caps "$units/vexlortcp-vpn-server.service" AmbientCapabilities)" = "$server_caps"
client_caps=$(unit_caps "$units/vexlortcp-vpn-client@.service" CapabilityBoundingSet) || exit 1
check "the client unit's ambient set is its bounding set" \
  test "$(unit_caps "$units/vexlortcp-vpn-client@.service" AmbientCapabilities)" = "$client_caps"
echo "server: $server_caps  client: $client_caps"

vx_topology 1
srv_ns=$(vx_ns srv)
# What the unit's ExecStartPre= does, with full privileges.
vx_in srv sysctl -q -w net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1

echo "== a bounding set without CAP_NET_ADMIN fails the setup (the check can fail)"
vx_bg srv "$VX_TMP/nocap.log" bash -c "$(declare -f as_unit); as_unit -all,+net_bind_service \"\$@\"" \
  as "$server_bin" --token "$token"
vx_wait_exit "$VX_LAST_PID" 10
check "status 1" test "$VX_STATUS" -eq 1
check "the TUN step's error" grep -q "^VPN setup failed: " "$VX_TMP/nocap.log"

echo "== the server with the unit's capabilities, on port 53, under a notification socket"
notify=$VX_TMP/notify.sock
vx_bg srv "$VX_TMP/notify.log" socat -u "UNIX-RECV:$notify" STDOUT
for ((i = 0; i < 50; i++)); do [[ -S $notify ]] && break; sleep 0.1; done
vx_bg srv "$VX_TMP/server.log" env NOTIFY_SOCKET="$notify" bash -c \
  "$(declare -f as_unit); as_unit \"$server_caps\" \"\$@\"" as "$server_bin" --token "$token" --port 53
server_pid=$VX_LAST_PID
vx_wait_line "$VX_TMP/server.log" "chunk_max=" 10 || fail_now "the server did not start"
check "READY=1 reached the notification socket" vx_wait_line "$VX_TMP/notify.log" "READY=1" 5
check "the server is the started process itself" \
  test "$(readlink "/proc/$server_pid/exe")" = "$(readlink -f "$server_bin")"
want=$(cap_mask "$server_caps")
check "the server's effective set is the unit's ($want)" \
  grep -qx "CapEff:	$want" "/proc/$server_pid/status"
check "and so is its bounding set" grep -qx "CapBnd:	$want" "/proc/$server_pid/status"
check "the TUN interface is up" bash -c "ip -n $srv_ns link show vexlortcp0 | grep -q ',UP'"
check "IPv4 MASQUERADE" bash -c \
  "ip netns exec $srv_ns iptables -t nat -S POSTROUTING | grep -qx -- '-A POSTROUTING -s 10.123.0.0/16 -j MASQUERADE'"
check "IPv6 MASQUERADE" bash -c \
  "ip netns exec $srv_ns ip6tables -t nat -S POSTROUTING | grep -qx -- '-A POSTROUTING -s fd7a:5665:786c:6f72::/64 -j MASQUERADE'"

echo "== the launcher with the client unit's capabilities, through the tunnel"
c1_notify=$VX_TMP/c1-notify.sock
vx_bg c1 "$VX_TMP/c1-notify.log" socat -u "UNIX-RECV:$c1_notify" STDOUT
for ((i = 0; i < 50; i++)); do [[ -S $c1_notify ]] && break; sleep 0.1; done
vx_bg c1 "$VX_TMP/c1.log" env NOTIFY_SOCKET="$c1_notify" bash -c "$(declare -f as_unit); as_unit \"$client_caps\" \"\$@\"" \
  as "$launch_bin" --route 198.18.0.0/24 -- --server-host "$(vx_server_addr 1)" --server-port 53 \
  --token "$token"
c1_pid=$VX_LAST_PID
vx_wait_line "$VX_TMP/c1.log" "VPN READY" 15 || fail_now "the client did not start"
check "the launcher told READY=1 with the tunnel up" vx_wait_line "$VX_TMP/c1-notify.log" \
  "STATUS=tunnel up on vexlortcp-c0" 5
# socat writes the datagrams one after the other, without separators.
check "first the interface, then READY=1 once" bash -c \
  "[[ \$(head -c 90 '$VX_TMP/c1-notify.log') == 'STATUS=interface vexlortcp-c0 up, starting the clientREADY=1'* ]] &&
   [[ \$(grep -o 'READY=1' '$VX_TMP/c1-notify.log' | wc -l) -eq 1 ]]"
out=$(vx_in c1 ping -c 3 -i 0.2 -W 2 -q "$VX_INET4" 2>&1)
check "ping through the tunnel and the server's NAT" grep -q " 0% packet loss" <<<"$out"

echo "== a client that dies: the launcher says it reconnects, then that the tunnel is up again"
client_pid=$(pgrep -P "$c1_pid" | head -n 1)
check "the launcher's client runs" test -n "$client_pid"
[[ -n $client_pid ]] && kill -KILL "$client_pid"
check "STATUS= says it reconnects" vx_wait_line "$VX_TMP/c1-notify.log" "STATUS=reconnecting in " 5
check "and the tunnel is up again" bash -c \
  "for i in \$(seq 1 150); do
     [[ \$(grep -o 'STATUS=tunnel up on vexlortcp-c0' '$VX_TMP/c1-notify.log' | wc -l) -ge 2 ]] && exit 0
     sleep 0.1
   done; exit 1"

kill -TERM "$c1_pid"
vx_wait_exit "$c1_pid" 10
check "the launcher ends with status 0" test "$VX_STATUS" -eq 0
check "the launcher told STOPPING=1" vx_wait_line "$VX_TMP/c1-notify.log" "STOPPING=1" 5
kill -TERM "$server_pid"
vx_wait_exit "$server_pid" 10
check "the server ends with status 0" test "$VX_STATUS" -eq 0
check "STOPPING=1 reached the notification socket" vx_wait_line "$VX_TMP/notify.log" "STOPPING=1" 5

if ((failures)); then
  for f in "$VX_TMP"/*.log; do echo "--- $f"; tail -n 8 "$f"; done
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
