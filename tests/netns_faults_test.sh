#!/usr/bin/env bash
# The VPN in network namespaces with the fault proxy on the path: the server host runs the
# real server (host setup, NAT) and in front of it the fault proxy, which resets, stalls and
# refuses the client's connections; the client host runs the launcher with a real TUN. A TCP
# transfer each way between the client host and the internet host must still arrive intact
# (sha256), and the client must never give up: in bulk mode (the launcher's default) and in
# the base protocol, whose sizers must shrink and grow back. Usage: netns_faults_test.sh BUILD_DIR
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../scripts/netns-lib.sh"

build=${1:?usage: $0 BUILD_DIR}
server_bin=$build/cmd/vexlortcp-vpn-server/vexlortcp-vpn-server
client_bin=$build/cmd/vexlortcp-vpn-client/vexlortcp-vpn-client
launch_bin=$build/cmd/vexlortcp-vpn-launch/vexlortcp-vpn-launch
proxy_bin=$build/tests/fault_proxy
for b in "$server_bin" "$client_bin" "$launch_bin" "$proxy_bin"; do
  [[ -x $b ]] || { echo "missing $b (build first)" >&2; exit 1; }
done
vx_require_root_netns
vx_init
trap vx_cleanup EXIT

token=netns-faults-token
size=$((4 * 1024 * 1024))
proxy_port=5353

vx_topology 1
head -c "$size" /dev/urandom >"$VX_TMP/data"
data_sha=$(vx_sha "$VX_TMP/data")

echo "== server with its real host setup, the fault proxy in front of it"
vx_bg srv "$VX_TMP/server.log" "$server_bin" --token "$token" --debug --debug-stats-interval 1s
server_pid=$VX_LAST_PID
vx_wait_line "$VX_TMP/server.log" "chunk_max=" 10 || fail_now "server did not start"
# Per request: about one in two hundred of each reset, rarer stalls (each costs the client a
# transaction deadline) and replies under a wrong request ID; per connection: one in fifty
# starts a 150 ms refusal.
vx_bg srv "$VX_TMP/proxy.log" "$proxy_bin" --listen-host "$(vx_server_addr 1)" \
  --listen-port "$proxy_port" --target-host 127.0.0.1 --target-port 53 --seed 6 \
  --reset-before-request 0.005 --reset-after-request 0.005 --reset-mid-reply 0.005 \
  --stall-reply 0.0005 --stall-for 1s --wrong-id 0.002 --refuse 0.02 --refuse-for 150ms
proxy_pid=$VX_LAST_PID
vx_wait_line "$VX_TMP/proxy.log" "fault_proxy listening on" 10 || fail_now "proxy did not start"

# start_client MODE [FLAGS...]: the launcher with a real TUN on the client host, the internet
# host's networks routed into it.
start_client() {
  local mode=$1
  shift
  echo "== client host ($mode): launcher with a real TUN, the internet host's networks routed into it"
  vx_bg c1 "$VX_TMP/c1-$mode.log" "$launch_bin" --route 198.18.0.0/24 --route 2001:db8:1::/64 -- \
    --server-host "$(vx_server_addr 1)" --server-port "$proxy_port" --token "$token" \
    --chunk-adapt-log --chunk-grow-after 4 --chunk-timeout 600ms "$@"
  c1_pid=$VX_LAST_PID
  vx_wait_line "$VX_TMP/c1-$mode.log" "VPN READY" 20 || fail_now "client ($mode) did not start"
}

# transfer FAMILY DEST: the data up and down at the same time between the client host and
# the internet host, each checked by sha256 on the receiving end.
transfer() {
  local fam=$1 dst=$2 port_up=$((6000 + 10 * $1)) port_down=$((6001 + 10 * $1))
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
  local start end
  start=$(date +%s%N)
  vx_in c1 timeout 120 socat -u "OPEN:$VX_TMP/data" "$connect:$port_up" &
  local up=$!
  vx_in c1 timeout 120 socat -u "$connect:$port_down" "CREATE:$VX_TMP/down.bin" &
  local down=$!
  local rc_up rc_down
  wait "$up"; rc_up=$?
  wait "$down"; rc_down=$?
  end=$(date +%s%N)
  vx_wait_exit "$sink" 20
  vx_wait_exit "$source" 5
  check "IPv$fam upload through the faulty path ends well" test "$rc_up" -eq 0
  check "IPv$fam download through the faulty path ends well" test "$rc_down" -eq 0
  check "IPv$fam upload arrives intact (sha256)" test "$(vx_sha "$VX_TMP/up.bin")" = "$data_sha"
  check "IPv$fam download arrives intact (sha256)" test "$(vx_sha "$VX_TMP/down.bin")" = "$data_sha"
  echo "     IPv$fam $((size / 1024 / 1024)) MB each way in $(((end - start) / 1000000)) ms"
}

for mode in bulk base; do
  flags=()
  [[ $mode == base ]] && flags=(--bulk=false)
  start_client "$mode" "${flags[@]}"
  log=$VX_TMP/c1-$mode.log
  if [[ $mode == bulk ]]; then
    check "the client speaks bulk mode" grep -q "bulk=on" "$log"
  fi
  echo "== $mode: $((size / 1024 / 1024)) MB each way with checksums while the proxy cuts connections"
  transfer 4 "$VX_INET4"
  transfer 6 "$VX_INET6"

  check "$mode: the client is still running" kill -0 "$c1_pid"
  check "$mode: the client never gave up" bash -c "! grep -q 'VPN stopped' '$log'"
  if [[ $mode == base ]]; then
    check "the upload sizer shrank after failures" grep -q "adaptive upload chunk: .* after transport failure" "$log"
    check "the download sizer shrank after failures" grep -q "adaptive download chunk: .* after transport failure" "$log"
    check "the sizers grew back after stable success" grep -q "chunk: .* after stable success" "$log"
  fi
  kill -TERM "$c1_pid"
  vx_wait_exit "$c1_pid" 15
  check "$mode: the launcher ends with the client's status 0" test "$VX_STATUS" -eq 0
done

echo "== the proxy's account"
kill -TERM "$proxy_pid"
vx_wait_exit "$proxy_pid" 10
check "the proxy ends with status 0" test "$VX_STATUS" -eq 0
faults=$(grep '^FAULTS ' "$VX_TMP/proxy.log")
echo "     $faults"
count() { sed -n "s/.* $1=\([0-9]*\).*/\1/p" <<<"$faults"; }
for kind in reset_before_request reset_after_request reset_mid_reply stall_reply wrong_id refusals; do
  check "the proxy injected faults of kind $kind" test "$(count "$kind")" -gt 0
done

kill -TERM "$server_pid"
vx_wait_exit "$server_pid" 10
check "the server ends with status 0" test "$VX_STATUS" -eq 0

if ((failures)); then
  echo "--- server log (tail)"; tail -n 20 "$VX_TMP/server.log"
  echo "--- proxy log (tail)"; tail -n 5 "$VX_TMP/proxy.log"
  for mode in bulk base; do
    echo "--- client log, $mode (tail)"; tail -n 20 "$VX_TMP/c1-$mode.log"
  done
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
