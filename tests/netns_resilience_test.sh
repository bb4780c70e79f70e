#!/usr/bin/env bash
# A tunnel that stays up, through the launcher with --route-default and otherwise default
# flags: stray packets that the server refuses, a server restart, a client killed with
# SIGKILL, the launcher killed with SIGKILL (its interface stays, persistent, and its routes
# lead nowhere: tcpdump counts no packet on the plain interface) and started again. The
# client host keeps a normal default route, and the internet host can answer it directly,
# so that a packet sent outside the tunnel while it is down would show (and is counted on
# arrival).
# Usage: netns_resilience_test.sh BUILD_DIR
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../scripts/netns-lib.sh"

build=${1:?usage: $0 BUILD_DIR}
server_bin=$build/cmd/vexlortcp-vpn-server/vexlortcp-vpn-server
client_bin=$build/cmd/vexlortcp-vpn-client/vexlortcp-vpn-client
launch_bin=$build/cmd/vexlortcp-vpn-launch/vexlortcp-vpn-launch
for b in "$server_bin" "$client_bin" "$launch_bin"; do
  [[ -x $b ]] || { echo "missing $b (build first)" >&2; exit 1; }
done
vx_require_root_netns
command -v tcpdump >/dev/null || { vx_log "SKIP: tcpdump is not installed"; exit 77; }
vx_init
trap vx_cleanup EXIT

token=netns-resilience-token
tun=vexlortcp-c0
state=$VX_TMP/state

vx_topology 1
# The internet host answers the client host's own address directly: a leak gets through.
vx_in inet ip route add 198.19.0.0/16 via "$VX_SERVER_INET4"
vx_in inet ip -6 route add 2001:db8:c::/48 via "$VX_SERVER_INET6"
# Counters of what reaches the internet host from the client host's own addresses. Through
# the tunnel it comes from the server's NAT address instead.
vx_in inet iptables -A INPUT -s 198.19.1.2
vx_in inet ip6tables -A INPUT -s 2001:db8:c:1::2
leaked() {
  local v4 v6
  v4=$(vx_in inet iptables -nvxL INPUT | awk '/ 198\.19\.1\.2 / { print $1 }')
  v6=$(vx_in inet ip6tables -nvxL INPUT | awk '/ 2001:db8:c:1::2 / { print $1 }')
  echo $((${v4:-0} + ${v6:-0}))
}

start_server() {
  vx_bg srv "$VX_TMP/server$1.log" "$server_bin" --token "$token" --debug --debug-stats-interval 0
  server_pid=$VX_LAST_PID
  vx_wait_line "$VX_TMP/server$1.log" "chunk_max=" 10 || fail_now "server did not start"
}
start_launcher() {
  vx_bg c1 "$VX_TMP/launch$1.log" "$launch_bin" --route-default --state-dir "$state" -- \
    --server-host "$VX_SERVER_INET4" --token "$token"
  launch_pid=$VX_LAST_PID
}
# The launcher's child that runs the client program (not an ip command it may be running).
client_pid() { ps -o pid=,comm= --ppid "$launch_pid" | awk '$2 ~ /^vexlortcp-vpn-c/ { print $1; exit }'; }
# wait_client: until a client runs and its session file is written; its PID in $victim.
wait_client() {
  local i
  for ((i = 0; i < 100; i++)); do
    victim=$(client_pid)
    [[ -n $victim ]] && ls "$state" | grep -q '\.session$' && return 0
    sleep 0.1
  done
  return 1
}
ready_count() { grep -c '^VPN READY$' "$1" 2>/dev/null || true; }
# wait_ready LOG N SECONDS: until LOG holds N "VPN READY" lines.
wait_ready() {
  local i
  for ((i = 0; i < $3 * 10; i++)); do
    (($(ready_count "$1") >= $2)) && return 0
    sleep 0.1
  done
  return 1
}
ping_ok() { vx_in c1 ping -c 3 -i 0.2 -W 2 -q "$1" 2>&1 | grep -q " 0% packet loss"; }
route_dev() { vx_in c1 ip -o route get "$1" | sed -n 's/.* dev \([^ ]*\).*/\1/p'; }

start_server 1  # it switches forwarding on
check "without the tunnel a ping to $VX_INET4 is answered directly (a leak would show)" \
  vx_in c1 ping -c 1 -W 2 -q "$VX_INET4"
check "the counters saw that ping" test "$(leaked)" -ge 1
vx_in inet iptables -Z INPUT
vx_in inet ip6tables -Z INPUT
start_launcher 1
vx_wait_line "$VX_TMP/launch1.log" "VPN READY" 15 || fail_now "the tunnel did not come up"
check "ping through the tunnel (IPv4)" ping_ok "$VX_INET4"
check "ping through the tunnel (IPv6)" ping_ok "$VX_INET6"

echo "== stray packets the server refuses"
vx_in c1 ping -c 2 -i 0.2 -W 1 -q 10.123.0.1 >/dev/null 2>&1
vx_in c1 bash -c 'echo x >/dev/udp/192.168.1.1/53; echo x >/dev/udp/10.9.8.7/53; echo x >/dev/udp/224.0.0.251/5353' 2>/dev/null
# The kernel's own IPv6 packets, as on a plain interface: a link-local address (its duplicate
# address detection from ::) and a packet from it.
vx_in c1 ip -6 addr add fe80::abcd/64 dev "$tun"
sleep 2
vx_in c1 ping -6 -c 1 -W 1 -q "fe80::1%$tun" >/dev/null 2>&1
check "refusals are reported (server's address)" \
  vx_wait_line "$VX_TMP/launch1.log" "VPN packet refused: destination 10.123.0.1 is blocked" 5
check "refusals are reported (private resolver)" \
  vx_wait_line "$VX_TMP/launch1.log" "VPN packet refused: destination 192.168.1.1 is blocked" 5
check "refusals are reported (link-local source)" \
  vx_wait_line "$VX_TMP/launch1.log" "VPN packet refused: source fe80::abcd does not match session address" 5
check "the tunnel still works after the strays (IPv4)" ping_ok "$VX_INET4"
check "the tunnel still works after the strays (IPv6)" ping_ok "$VX_INET6"
check "the client never stopped" bash -c "! grep -q 'VPN stopped' '$VX_TMP/launch1.log'"
check "the STATS line counts the refusals" \
  bash -c "sleep 5.5; grep '^STATS ' '$VX_TMP/launch1.log' | tail -n 1 | grep -Eq ' refused=[1-9]'"
vx_in c1 ip -6 addr del fe80::abcd/64 dev "$tun"

echo "== the server restarts"
kill -TERM "$server_pid"
vx_wait_exit "$server_pid" 10
# A steady ping across the outage: nothing may go out on the normal route meanwhile.
vx_in c1 ping -i 0.2 -c 60 -W 1 -q "$VX_INET4" >"$VX_TMP/outage-ping.log" 2>&1 &
outage_ping=$!
sleep 3
check "while the server is down the routes still lead into the tunnel" test "$(route_dev "$VX_INET4")" = "$tun"
start_server 2
t0=$(date +%s)
check "the tunnel works again within 20 s of the server's return" wait_ready "$VX_TMP/launch1.log" 2 20
echo "     back after $(($(date +%s) - t0)) s"
check "the launcher said why it restarted the client" \
  grep -q "launch: client ended (exit status 1: VPN stopped: unknown VPN session); restarting in 1s" "$VX_TMP/launch1.log"
check "ping after the restart (IPv4)" ping_ok "$VX_INET4"
check "ping after the restart (IPv6)" ping_ok "$VX_INET6"
wait "$outage_ping"
check "no packet reached the internet host outside the tunnel" test "$(leaked)" -eq 0

echo "== the client is killed with SIGKILL"
check "found the client's PID and its session file" wait_client
kill -KILL "$victim"
t0=$(date +%s)
check "working again within 20 s" wait_ready "$VX_TMP/launch1.log" 3 20
echo "     back after $(($(date +%s) - t0)) s"
check "the earlier session was closed first" grep -q "launch: closed the earlier session " "$VX_TMP/launch1.log"
check "the relaunch was not refused" bash -c "! grep -q 'address already in use' '$VX_TMP/launch1.log'"
check "ping after the relaunch" ping_ok "$VX_INET4"
check "the server freed the killed client's session by its CLOSE" \
  grep -q "SESSION CLOSE sid=" "$VX_TMP/server2.log"

echo "== the launcher and its client are killed with SIGKILL, then a launcher starts again"
check "found the client's PID and its session file" wait_client
# The client must die by SIGKILL, not by the SIGTERM its launcher's death sends it (that one
# is a clean stop, which closes the session and removes the file): the launcher is stopped,
# the client killed, and only then the launcher.
kill -STOP "$launch_pid"
kill -KILL "$victim"
# Its stopped parent does not reap it: a zombie counts as gone.
dead() { local st; st=$(ps -o stat= -p "$1" 2>/dev/null); [[ -z $st || $st == Z* ]]; }
for ((i = 0; i < 50; i++)); do dead "$victim" && break; sleep 0.1; done
check "the client is gone" dead "$victim"
# Every packet for the internet host that leaves on the plain interface from now on.
vx_bg c1 "$VX_TMP/tcpdump.log" tcpdump -i eth0 -n -l -q "dst host $VX_INET4 or dst host $VX_INET6"
tcpdump_pid=$VX_LAST_PID
vx_wait_line "$VX_TMP/tcpdump.log" "listening on eth0" 10
kill -KILL "$launch_pid"
vx_wait_exit "$launch_pid" 5
check "the killed launcher left its interface, persistent" vx_in c1 ip link show "$tun"
check "and its rules and the tunnel's default route" \
  bash -c "ip -n $(vx_ns c1) rule show | grep -q 'fwmark 0x766c' && ip -n $(vx_ns c1) route show table 30316 | grep -q 'default dev $tun'"
vx_in c1 ping -c 5 -i 0.2 -W 1 -q "$VX_INET4" >/dev/null 2>&1
vx_in c1 ping -6 -c 5 -i 0.2 -W 1 -q "$VX_INET6" >/dev/null 2>&1
vx_in c1 bash -c "echo x >/dev/udp/$VX_INET4/53" 2>/dev/null
sleep 1
kill -INT "$tcpdump_pid"
vx_wait_exit "$tcpdump_pid" 5
clear_count=$(grep -c ' IP6\? ' "$VX_TMP/tcpdump.log")
echo "     packets on the plain interface after kill -9 of the launcher: $clear_count"
check "after kill -9 of the launcher tcpdump counts 0 packets in the clear" test "$clear_count" -eq 0
check "the killed client left its session file" bash -c "ls '$state' | grep -q '\.session$'"
start_launcher 2
check "the new launcher comes up" vx_wait_line "$VX_TMP/launch2.log" "VPN READY" 20
check "it removed the old one's interface and rules" \
  bash -c "grep -q 'launch: removed the interface $tun left by an earlier launcher' '$VX_TMP/launch2.log' &&
           grep -q 'launch: removed rule not fwmark 30316 table 30316 left by an earlier launcher' '$VX_TMP/launch2.log'"
check "each rule named once, with its family" \
  test "$(grep -c 'launch: removed rule not fwmark 30316 table 30316 left' "$VX_TMP/launch2.log"):$(grep -c 'launch: removed rule -6 not fwmark 30316 table 30316 left' "$VX_TMP/launch2.log")" = 1:1
check "it closed the session the killed client left" \
  grep -q "launch: closed the earlier session " "$VX_TMP/launch2.log"
check "and was not refused" bash -c "! grep -q 'address already in use' '$VX_TMP/launch2.log'"
check "and made its own rules, once per family" \
  test "$(vx_in c1 ip rule show | grep -c 'fwmark 0x766c'):$(vx_in c1 ip -6 rule show | grep -c 'fwmark 0x766c')" = 1:1
check "ping through the new launcher" ping_ok "$VX_INET4"
kill -TERM "$launch_pid"
vx_wait_exit "$launch_pid" 10
check "SIGTERM ends the launcher with status 0" test "$VX_STATUS" -eq 0
check "no tagged route or rule is left" \
  test -z "$(vx_in c1 ip route show table all proto 151; vx_in c1 ip -6 route show table all proto 151; vx_in c1 ip rule show | grep 'proto 151'; vx_in c1 ip -6 rule show | grep 'proto 151')"
check "the interface is gone" bash -c "! ip -n $(vx_ns c1) link show $tun >/dev/null 2>&1"
check "no state is left but the lock and the status record" \
  bash -c "test -z \"\$(ls '$state' | grep -v '\.lock$' | grep -v '\.status$')\""
check "which says stopped" bash -c "grep -qx 'state stopped' '$state'/*.status"
check "nothing leaked in the whole run" test "$(leaked)" -eq 0

if ((failures)); then
  for f in server1 server2 launch1 launch2; do
    echo "--- $f (tail)"; tail -n 25 "$VX_TMP/$f.log" 2>/dev/null
  done
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
