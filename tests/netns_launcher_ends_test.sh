#!/usr/bin/env bash
# The launcher honest about the server, in network namespaces: a server down for 30 s is
# told in one line on the launcher's output and in its STATUS= (read from a notification
# socket of the test's own), and again when it answers; and each end that a restart cannot
# mend (a wrong pin, an untrusted CA, a wrong name, a plain client against a server that
# requires TLS, a wrong token, an address outside the VPN network, addresses another client
# holds) ends the launcher soon, with status 3, one line that says what to change, and the
# routes and the interface removed. Usage: netns_launcher_ends_test.sh BUILD_DIR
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
command -v openssl >/dev/null || { echo "SKIP: openssl is not installed" >&2; exit 77; }
vx_init
trap vx_cleanup EXIT

token=netns-ends-token
tun=vexlortcp-c0
srv=$(vx_server_addr 1)
vx_topology 2

# A CA and the server's certificate for the address the clients reach it at; another CA.
pki=$VX_TMP/pki
mkdir -p "$pki"
(
  cd "$pki" &&
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=test-ca \
      -keyout ca.key -out ca.pem &&
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=other-ca \
      -keyout other-ca.key -out other-ca.pem &&
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=vpn.test \
      -keyout key.pem -out cert.csr &&
    printf 'subjectAltName=IP:%s,DNS:vpn.test\n' "$srv" >san.ext &&
    openssl x509 -req -in cert.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
      -extfile san.ext -out cert.pem
) >"$VX_TMP/pki.log" 2>&1 || { cat "$VX_TMP/pki.log"; fail_now "could not make the certificates"; }
wrong_pin=$(printf '%064d' 0)

# The service manager's socket: every datagram of every launcher, one after the other.
notify=$VX_TMP/notify.sock
vx_bg c1 "$VX_TMP/notify.log" socat -u "UNIX-RECV:$notify" STDOUT
for ((i = 0; i < 50; i++)); do [[ -S $notify ]] && break; sleep 0.1; done
[[ -S $notify ]] || fail_now "no notification socket"

start_server() {  # the server, TLS for whoever asks, on port 53
  vx_bg srv "$VX_TMP/server$1.log" "$server_bin" --token "$token" \
    --tls-cert "$pki/cert.pem" --tls-key "$pki/key.pem"
  server_pid=$VX_LAST_PID
  vx_wait_line "$VX_TMP/server$1.log" "chunk_max=" 10 || fail_now "the server did not start"
}
# launch ROLE LOG [launcher flags] -- [client flags]: a launcher with the test's state
# directory and notification socket; the client's --server-host and --token come first.
launch() {
  local role=$1 log=$2
  shift 2
  local own=()
  while (($#)) && [[ $1 != -- ]]; do own+=("$1"); shift; done
  (($#)) && shift
  vx_bg "$role" "$log" env NOTIFY_SOCKET="$notify" "$launch_bin" --state-dir "$VX_TMP/state-$role" \
    --route 198.18.0.0/24 "${own[@]}" -- --server-host "$srv" --token "$token" "$@"
  launch_pid=$VX_LAST_PID
}
count() { grep -c -- "$2" "$1" 2>/dev/null || true; }
# record_says STATE TEXT: the launcher's status record (for its status verb) is in STATE with
# TEXT in its reason.
record_says() {
  local r
  r=$(cat "$VX_TMP"/state-c1/*.status 2>/dev/null)
  grep -qx "state $1" <<<"$r" && grep -q "^reason .*$2" <<<"$r"
}
nothing_left() {  # nothing of the launcher's is left in ROLE's namespace
  [[ -z $(vx_in "$1" ip route show table all proto 151; vx_in "$1" ip -6 route show table all proto 151) ]] &&
    ! { vx_in "$1" ip rule show; vx_in "$1" ip -6 rule show; } | grep -q 'lookup 30316\|suppress_prefixlength' &&
    ! vx_in "$1" ip link show "$tun" >/dev/null 2>&1
}

start_server 1
echo "== the server down for 30 s"
launch c1 "$VX_TMP/outage.log"
vx_wait_line "$VX_TMP/outage.log" "VPN READY" 15 || fail_now "the tunnel did not come up"
check "STATUS= says the tunnel is up" vx_wait_line "$VX_TMP/notify.log" "STATUS=tunnel up on $tun" 5
kill -TERM "$server_pid"
vx_wait_exit "$server_pid" 10
down_at=$(date +%s)
check "within 10 s the launcher says the server is unreachable" \
  vx_wait_line "$VX_TMP/outage.log" "launch: server unreachable since " 10
said_at=$(date +%s)
echo "     said after $((said_at - down_at)) s"
check "not before 4 s of silence" test $((said_at - down_at)) -ge 4
since=$(sed -n 's/^launch: server unreachable since \([0-9:]*\), retrying$/\1/p' "$VX_TMP/outage.log" | head -n 1)
check "the time it names is when the server went away ($since)" \
  bash -c "d=\$(( $(date -d "$since" +%s) - $down_at )); (( d >= -2 && d <= 1 ))"
check "STATUS= says so too" vx_wait_line "$VX_TMP/notify.log" "STATUS=server unreachable since $since, retrying" 3
check "and the status record" record_says reconnecting "server unreachable since $since, retrying"
sleep $((down_at + 30 - $(date +%s)))
start_server 2
check "the launcher says when the server answers again" \
  vx_wait_line "$VX_TMP/outage.log" "launch: server reachable again after " 15
away=$(sed -n 's/^launch: server reachable again after \([0-9]*\)s$/\1/p' "$VX_TMP/outage.log" | head -n 1)
check "after about 30 s (${away:-?} s)" bash -c "(( ${away:-0} >= 29 && ${away:-0} <= 35 ))"
check "the tunnel comes up again" bash -c \
  "for i in \$(seq 1 150); do (( \$(grep -c '^VPN READY\$' '$VX_TMP/outage.log') >= 2 )) && exit 0; sleep 0.1; done; exit 1"
# One state a line: socat writes the datagrams with nothing between them.
states() { sed 's/STATUS=/\nSTATUS=/g' "$VX_TMP/notify.log" | grep '^STATUS='; }
up_after_unreachable() { states | sed -n '/unreachable since/,$p' | grep -qx "STATUS=tunnel up on $tun"; }
check "and STATUS= says the tunnel is up after it said unreachable" up_after_unreachable
check "the status record says up again" record_says up ""
check "the unreachable line came once in 30 s" test "$(count "$VX_TMP/outage.log" "unreachable since")" -eq 1
check "and the client's own lines did not come beside it" \
  test "$(count "$VX_TMP/outage.log" "^server \(un\)\?reachable")" -eq 0
kill -TERM "$launch_pid"
vx_wait_exit "$launch_pid" 10
check "the launcher ends with status 0" test "$VX_STATUS" -eq 0

echo "== ends that a restart would meet again"
# A server that requires TLS, in echo mode beside the real one.
vx_bg srv "$VX_TMP/required.log" "$server_bin" --token "$token" --mock-echo --port 8443 \
  --tls-cert "$pki/cert.pem" --tls-key "$pki/key.pem" --tls-required
vx_wait_line "$VX_TMP/required.log" "chunk_max=" 10 || fail_now "the TLS-only server did not start"
# The same server off-link, reached by c1's default route: with the default route into the
# tunnel only a marked connection reaches it.
offlink=198.51.100.1
vx_in srv ip addr add "$offlink/32" dev lo
# Another client that holds the addresses the last case gives.
held="--vpn-ipv4 10.123.0.2 --vpn-ipv6 fd7a:5665:786c:6f72::2"
# shellcheck disable=SC2086
launch c2 "$VX_TMP/holder.log" $held
holder_pid=$launch_pid
vx_wait_line "$VX_TMP/holder.log" "VPN READY" 15 || fail_now "the holder did not come up"

# Addresses of its own for each case, so that only the last one meets the holder's.
own="--vpn-ipv4 10.123.0.9 --vpn-ipv6 fd7a:5665:786c:6f72::9"
# name|launcher flags|client flags|what its line says|what to change|restarts before it
cases=(
  "wrong pin|$own|--tls --tls-pin $wrong_pin|does not match the pinned key|--tls-pin|0"
  "untrusted CA|$own|--tls --tls-ca $pki/other-ca.pem|unable to get local issuer certificate|give --tls-ca|0"
  "wrong name|$own|--tls --tls-ca $pki/ca.pem --tls-server-name vpn.example|hostname mismatch|--tls-server-name|0"
  "plain client, server requires TLS|$own|--server-port 8443|the server requires TLS: add --tls|add --tls, with|0"
  "plain client, server requires TLS, off-link, default route|$own --route-default|--server-host $offlink --server-port 8443|the server requires TLS: add --tls|add --tls, with|0"
  "wrong token|$own|--token not-the-token|authentication failed|--token-file|0"
  "address outside the VPN network|--vpn-ipv4 10.124.0.2 --vpn-ipv6 fd7a:5665:786c:6f72::9||client IPv4 outside VexlorTCP subnet|give --vpn-ipv4 an address|0"
  "addresses another client holds|$held||client VPN address already in use), its OPEN refused 3 times in a row|its own --vpn-ipv4|2"
)
n=0
for c in "${cases[@]}"; do
  IFS='|' read -r name own flags says change restarts <<<"$c"
  n=$((n + 1))
  log=$VX_TMP/end$n.log
  # shellcheck disable=SC2086
  launch c1 "$log" $own -- $flags
  t0=$(date +%s)
  vx_wait_exit "$launch_pid" 20
  status=$VX_STATUS
  took=$(($(date +%s) - t0))
  echo "  -- $name: status $status after $took s"
  check "$name: the launcher ends with status 3 (no restart by systemd either)" test "$status" -eq 3
  check "$name: in one line that says what happened" \
    test "$(grep -c "^launch: client ended (.*$says.*; not restarting: a new one would end alike: " "$log")" -eq 1
  check "$name: and what to change" grep -qF -- "$change" "$log"
  # The client's words come once per line of the launcher's: the first end it restarted
  # (a later one the same is not told again) and the last.
  check "$name: the client's words once a line" \
    test "$(count "$log" "VPN stopped")" -eq $((restarts > 0 ? 2 : 1))
  check "$name: restarted only while a retry may mend it" test "$(count "$log" "restarting in")" -eq "$restarts"
  check "$name: soon" test "$took" -le 10
  check "$name: routes and interface removed" nothing_left c1
  check "$name: the status record says stopped, and what to change" record_says stopped "$change"
done
check "STATUS= said why the last one stopped" \
  vx_wait_line "$VX_TMP/notify.log" "STATUS=stopped: VPN stopped: client VPN address already in use" 3
check "the holder kept its tunnel" bash -c "! grep -q 'VPN stopped' '$VX_TMP/holder.log'"
kill -TERM "$holder_pid"
vx_wait_exit "$holder_pid" 10

if ((failures)); then
  for f in "$VX_TMP"/*.log; do echo "--- $f (tail)"; tail -n 12 "$f"; done
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
