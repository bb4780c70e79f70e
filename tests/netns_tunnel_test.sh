#!/usr/bin/env bash
# The whole VPN in network namespaces: a real server doing its host setup (TUN, forwarding,
# MASQUERADE), two client hosts with the launcher (one passing the descriptor by number with
# default routes, one through the hand-off socket with network routes), and an internet host
# that can answer only through the server's NAT. Client 1 runs in bulk mode (the launcher's
# default), client 2 in the base protocol (--bulk=false). Then the server once more, with a
# certificate made here and TLS required, and client 1 with --tls and the certificate's pin
# written first (boolean --tls before the flags with values, the token from a file), with
# its default routes, in bulk mode and in the base protocol. Usage: netns_tunnel_test.sh
# BUILD_DIR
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
vx_init
trap vx_cleanup EXIT

token=netns-tunnel-token
size=$((50 * 1024 * 1024))

vx_topology 2
head -c "$size" /dev/urandom >"$VX_TMP/data"
data_sha=$(vx_sha "$VX_TMP/data")

echo "== before the tunnel, the internet host cannot answer the client hosts"
check "c1 gets no answer from $VX_INET4 without the tunnel" \
  bash -c "! ip netns exec $(vx_ns c1) ping -c 1 -W 1 -q $VX_INET4 >/dev/null 2>&1"

echo "== server with its real host setup"
vx_bg srv "$VX_TMP/server.log" "$server_bin" --token "$token" --debug --debug-stats-interval 1s
server_pid=$VX_LAST_PID
vx_wait_line "$VX_TMP/server.log" "chunk_max=" 10 || fail_now "server did not start"

echo "== client 1: descriptor by number, all traffic routed into the tunnel"
# The server is named by its far address, reached through the client host's default route,
# so the launcher must keep a host route to it outside the tunnel.
vx_bg c1 "$VX_TMP/c1.log" "$launch_bin" --route-default -- \
  --server-host "$VX_SERVER_INET4" --token "$token"
c1_pid=$VX_LAST_PID
vx_wait_line "$VX_TMP/c1.log" "VPN READY" 15 || fail_now "client 1 did not start"

echo "== client 2: hand-off socket as the Android app does it, other VPN addresses"
vx_bg c2 "$VX_TMP/c2.log" "$launch_bin" --handoff --tun-name vexlortcp-c1 \
  --vpn-ipv4 10.123.0.3 --vpn-ipv6 fd7a:5665:786c:6f72::3 \
  --route 198.18.0.0/24 --route 2001:db8:1::/64 -- \
  --server-host "$(vx_server_addr 2)" --token "$token" --bulk=false
c2_pid=$VX_LAST_PID
vx_wait_line "$VX_TMP/c2.log" "VPN READY" 15 || fail_now "client 2 did not start"
handoff_path=$(sed -n 's/^TUNFD READY //p' "$VX_TMP/c2.log" | head -n 1)
check "client 2 announced its hand-off socket" test -n "$handoff_path"
check "the hand-off socket is gone once the descriptor arrived" test ! -e "$handoff_path"

route_dev() { vx_in "$1" ip -o route get $2 | sed -n 's/.* dev \([^ ]*\).*/\1/p'; }
check "client 1 speaks bulk mode (the launcher's default)" grep -q "server_chunk_max=.* bulk=on" "$VX_TMP/c1.log"
check "client 2 speaks the base protocol" bash -c "grep 'VPN SESSION OPEN' '$VX_TMP/c2.log' | grep -qv bulk="
check "c1 routes the internet host into the tunnel" test "$(route_dev c1 $VX_INET4)" = vexlortcp-c0
# Policy routing: the lanes' connections carry the mark and go by the main table.
check "c1 reaches the server outside the tunnel (by the lanes' mark)" \
  test "$(route_dev c1 "$VX_SERVER_INET4 mark 0x766c")" = eth0
check "c1 routes IPv6 into the tunnel" test "$(route_dev c1 $VX_INET6)" = vexlortcp-c0
check "c2 routes only the given networks into the tunnel" \
  test "$(route_dev c2 $VX_INET4)" = vexlortcp-c1 -a "$(route_dev c2 203.0.113.9)" = eth0
check "the server holds two sessions at once" vx_wait_line "$VX_TMP/server.log" "sessions=2" 5

echo "== ping through the tunnel, both clients, both families"
for role in c1 c2; do
  for dst in "$VX_INET4" "$VX_INET6"; do
    out=$(vx_in "$role" ping -c 5 -i 0.2 -W 2 -q "$dst" 2>&1)
    check "$role ping $dst" grep -q " 0% packet loss" <<<"$out"
    echo "     $(grep rtt <<<"$out")"
  done
done

# transfer ROLE FAMILY DEST: $size bytes of $VX_TMP/data up and as many down at the same time between the client host
# and the internet host, each checked by sha256 on the receiving end.
transfer() {
  local role=$1 fam=$2 dst=$3 port_up=$((5000 + 10 * $2)) port_down=$((5001 + 10 * $2))
  local connect="TCP4:$dst"
  [[ $fam == 6 ]] && connect="TCP6:[$dst]"
  rm -f "$VX_TMP/up.bin" "$VX_TMP/down.bin"
  vx_bg inet "$VX_TMP/sink.log" socat -u "TCP$fam-LISTEN:$port_up,reuseaddr" "CREATE:$VX_TMP/up.bin"
  local sink=$VX_LAST_PID
  vx_bg inet "$VX_TMP/source.log" socat -u "OPEN:$VX_TMP/data" "TCP$fam-LISTEN:$port_down,reuseaddr"
  local source=$VX_LAST_PID
  local i
  for ((i = 0; i < 50; i++)); do
    vx_in inet ss -ltnH | grep -q ":$port_down " && vx_in inet ss -ltnH | grep -q ":$port_up " && break
    sleep 0.1
  done
  local start end_up end_down
  start=$(date +%s%N)
  vx_in "$role" timeout 240 socat -u "OPEN:$VX_TMP/data" "$connect:$port_up" &
  local up=$!
  vx_in "$role" timeout 240 socat -u "$connect:$port_down" "CREATE:$VX_TMP/down.bin" &
  local down=$!
  local rc_up rc_down
  while kill -0 "$up" 2>/dev/null || kill -0 "$down" 2>/dev/null; do
    if [[ -z ${end_up:-} ]] && ! kill -0 "$up" 2>/dev/null; then end_up=$(date +%s%N); fi
    if [[ -z ${end_down:-} ]] && ! kill -0 "$down" 2>/dev/null; then end_down=$(date +%s%N); fi
    sleep 0.05
  done
  [[ -n ${end_up:-} ]] || end_up=$(date +%s%N)
  [[ -n ${end_down:-} ]] || end_down=$(date +%s%N)
  wait "$up"; rc_up=$?
  wait "$down"; rc_down=$?
  vx_wait_exit "$sink" 20
  vx_wait_exit "$source" 5
  local mb=$((size / 1024 / 1024))
  check "$role IPv$fam upload of $mb MB ends well" test "$rc_up" -eq 0
  check "$role IPv$fam download of $mb MB ends well" test "$rc_down" -eq 0
  check "$role IPv$fam upload arrives intact (sha256)" test "$(vx_sha "$VX_TMP/up.bin")" = "$data_sha"
  check "$role IPv$fam download arrives intact (sha256)" test "$(vx_sha "$VX_TMP/down.bin")" = "$data_sha"
  echo "     IPv$fam up $(vx_mbps "$size" $((end_up - start))) Mbit/s," \
    "down $(vx_mbps "$size" $((end_down - start))) Mbit/s (both at once)"
}

echo "== 50 MB each way with checksums: bulk mode both families, the base protocol over IPv6"
transfer c1 4 "$VX_INET4"
transfer c1 6 "$VX_INET6"
transfer c2 6 "$VX_INET6"

echo "== SIGTERM of the clients"
kill -TERM "$c2_pid"
vx_wait_exit "$c2_pid" 10
check "launcher with hand-off ends with the client's status 0" test "$VX_STATUS" -eq 0
check "c2's TUN interface is gone" bash -c "! ip -n $(vx_ns c2) link show vexlortcp-c1 >/dev/null 2>&1"
kill -TERM "$c1_pid"
vx_wait_exit "$c1_pid" 10
check "launcher by descriptor number ends with status 0" test "$VX_STATUS" -eq 0
check "c1's host route to the server is removed" \
  test -z "$(ip -n "$(vx_ns c1)" route show "$VX_SERVER_INET4/32")"
check "c1's default routes are gone" test -z "$(ip -n "$(vx_ns c1)" route show 0.0.0.0/1)"
check "neither client stopped with an error" bash -c "! grep -q 'VPN stopped' '$VX_TMP/c1.log' '$VX_TMP/c2.log'"

echo "== SIGTERM of the server"
kill -TERM "$server_pid"
vx_wait_exit "$server_pid" 10
check "server ends with status 0" test "$VX_STATUS" -eq 0
check "server says it stops" grep -qx "Stopping VexlorTCP VPN server..." "$VX_TMP/server.log"
check "the MASQUERADE rules stay after the server ended" \
  bash -c "ip netns exec $(vx_ns srv) iptables -t nat -S POSTROUTING | grep -qx -- '-A POSTROUTING -s 10.123.0.0/16 -j MASQUERADE' &&
           ip netns exec $(vx_ns srv) ip6tables -t nat -S POSTROUTING | grep -qx -- '-A POSTROUTING -s fd7a:5665:786c:6f72::/64 -j MASQUERADE'"
check "forwarding stays on" test "$(vx_in srv cat /proc/sys/net/ipv4/ip_forward)" = 1

echo "== TLS: the server with a certificate made here, TLS required; client 1 with its pin"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -subj /CN=vexlortcp-netns-test -keyout "$VX_TMP/tls-key.pem" -out "$VX_TMP/tls-cert.pem" \
  >/dev/null 2>&1 || fail_now "openssl could not make a certificate"
pin=$(openssl x509 -in "$VX_TMP/tls-cert.pem" -pubkey -noout | openssl pkey -pubin -outform der |
  sha256sum | cut -d' ' -f1)
size=$((8 * 1024 * 1024))
head -c "$size" /dev/urandom >"$VX_TMP/data"
data_sha=$(vx_sha "$VX_TMP/data")
vx_bg srv "$VX_TMP/server-tls.log" "$server_bin" --token "$token" --debug --debug-stats-interval 1s \
  --tls-cert "$VX_TMP/tls-cert.pem" --tls-key "$VX_TMP/tls-key.pem" --tls-required
server_pid=$VX_LAST_PID
vx_wait_line "$VX_TMP/server-tls.log" "chunk_max=" 10 || fail_now "the TLS server did not start"
printf '%s\n' "$token" >"$VX_TMP/token"
chmod 600 "$VX_TMP/token"
for mode in bulk base; do
  flags=()
  [[ $mode == base ]] && flags=(--bulk=false)
  log=$VX_TMP/c1-tls-$mode.log
  # --tls takes no value: the launcher must still find --server-host behind it for the
  # host route that keeps the server outside the default routes (the way without policy
  # routing, --fwmark=0).
  vx_bg c1 "$log" "$launch_bin" --route-default --fwmark=0 -- \
    --tls --tls-pin "$pin" --server-host "$VX_SERVER_INET4" --token-file "$VX_TMP/token" "${flags[@]}"
  c1_pid=$VX_LAST_PID
  vx_wait_line "$log" "VPN READY" 15 || fail_now "client 1 with --tls ($mode) did not start"
  if [[ $mode == bulk ]]; then
    check "client 1 with --tls speaks bulk mode" grep -q "bulk=on" "$log"
  fi
  check "with --tls ($mode): a host route keeps the server outside the tunnel" \
    grep -q "launch: route $VX_SERVER_INET4/32 .*(server, outside the tunnel)" "$log"
  check "with --tls ($mode): c1 reaches the server outside the tunnel" \
    test "$(route_dev c1 $VX_SERVER_INET4)" = eth0
  check "with --tls ($mode): c1 routes the internet host into the tunnel" \
    test "$(route_dev c1 $VX_INET4)" = vexlortcp-c0 -a "$(route_dev c1 $VX_INET6)" = vexlortcp-c0
  transfer c1 4 "$VX_INET4"
  kill -TERM "$c1_pid"
  vx_wait_exit "$c1_pid" 10
  check "client 1 with --tls ($mode) ends with status 0" test "$VX_STATUS" -eq 0
  check "with --tls ($mode): the routes are gone" \
    test -z "$(ip -n "$(vx_ns c1)" route show "$VX_SERVER_INET4/32")$(ip -n "$(vx_ns c1)" route show 0.0.0.0/1)"
done
# With --tls-required a lane in the clear would have been closed and counted: none was.
check "the TLS server refused no connection in the clear" \
  bash -c "grep 'STATS' '$VX_TMP/server-tls.log' | tail -n 1 | grep -q ' tls_plain_refused=0'"
kill -TERM "$server_pid"
vx_wait_exit "$server_pid" 10
check "the TLS server ends with status 0" test "$VX_STATUS" -eq 0

if ((failures)); then
  echo "--- server log (tail)"; tail -n 20 "$VX_TMP/server.log"
  [[ -f $VX_TMP/server-tls.log ]] && { echo "--- TLS server log (tail)"; tail -n 20 "$VX_TMP/server-tls.log"; }
  echo "--- client 1 log (tail)"; tail -n 20 "$VX_TMP/c1.log"
  echo "--- client 2 log (tail)"; tail -n 20 "$VX_TMP/c2.log"
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
