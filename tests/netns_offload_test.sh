#!/usr/bin/env bash
# Segmentation offload end to end, in network namespaces: TCP through the tunnel arrives
# intact both ways over IPv4 and IPv6 whichever TUN devices take offload: the server's with
# the offload header and several queues, or plain (--tun-offload=false); the client's from
# the launcher with offload, or plain as Android hands it over (the hand-off socket,
# --tun-offload=false); bulk mode with segmentation offload across the tunnel (the
# capability), a server that does not grant it (--bulk-offload=false), and the base
# protocol. The devices say what they took, and the server counts the packets of a large
# segment as the kernel does, one per segment.
# Usage: netns_offload_test.sh BUILD_DIR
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

token=netns-offload-token
size=$((20 * 1024 * 1024))
vx_topology 1
head -c "$size" /dev/urandom >"$VX_TMP/data"
data_sha=$(vx_sha "$VX_TMP/data")

# tun_flags NS DEV → the device's TUN flags as the kernel shows them (hexadecimal).
tun_flags() { vx_in "$1" cat "/sys/class/net/$2/tun_flags" 2>/dev/null || echo 0; }
has_flag() { (( ($(tun_flags "$1" "$2") & $3) != 0 )); }
lacks_flag() { (( ($(tun_flags "$1" "$2") & $3) == 0 )); }
readonly VNET_HDR=0x4000 MULTI_QUEUE=0x100

# transfer FAMILY DEST LABEL: $size bytes up and as many down at once between c1 and the
# internet host, each checked by sha256 where it arrives.
transfer() {
  local fam=$1 dst=$2 label=$3 connect="TCP4:$2" port_up=$((6000 + 10 * $1)) port_down=$((6001 + 10 * $1))
  [[ $fam == 6 ]] && connect="TCP6:[$dst]"
  rm -f "$VX_TMP/up.bin" "$VX_TMP/down.bin"
  vx_bg inet "$VX_TMP/sink.log" socat -u "TCP$fam-LISTEN:$port_up,reuseaddr" "CREATE:$VX_TMP/up.bin"
  local sink=$VX_LAST_PID
  vx_bg inet "$VX_TMP/source.log" socat -u "OPEN:$VX_TMP/data" "TCP$fam-LISTEN:$port_down,reuseaddr"
  local source=$VX_LAST_PID i
  for ((i = 0; i < 50; i++)); do
    vx_in inet ss -ltnH | grep -q ":$port_down " && vx_in inet ss -ltnH | grep -q ":$port_up " && break
    sleep 0.1
  done
  vx_in c1 timeout 120 socat -u "OPEN:$VX_TMP/data" "$connect:$port_up" &
  local up=$!
  vx_in c1 timeout 120 socat -u "$connect:$port_down" "CREATE:$VX_TMP/down.bin" &
  local down=$!
  wait "$up"
  local rc_up=$?
  wait "$down"
  local rc_down=$?
  vx_wait_exit "$sink" 20
  vx_wait_exit "$source" 5
  check "$label, IPv$fam: the upload ends well and arrives intact" \
    test "$rc_up" -eq 0 -a "$(vx_sha "$VX_TMP/up.bin")" = "$data_sha"
  check "$label, IPv$fam: the download ends well and arrives intact" \
    test "$rc_down" -eq 0 -a "$(vx_sha "$VX_TMP/down.bin")" = "$data_sha"
}

# run_case LABEL "SERVER FLAGS" "LAUNCHER FLAGS" "CLIENT FLAGS" CHECKS...: the server and client
# 1 with these flags, the device checks (functions of no argument), 20 MB each way over both
# families, then both stopped.
run_case() {
  local label=$1 sflags=$2 lflags=$3 cflags=$4 c
  shift 4
  # shellcheck disable=SC2086
  vx_bg srv "$VX_TMP/server.log" "$server_bin" --token "$token" --debug --debug-stats-interval 1s $sflags
  local server_pid=$VX_LAST_PID
  vx_wait_line "$VX_TMP/server.log" "chunk_max=" 10 || fail_now "$label: the server did not start"
  # shellcheck disable=SC2086
  vx_bg c1 "$VX_TMP/c1.log" "$launch_bin" --route 198.18.0.0/24 --route 2001:db8:1::/64 $lflags -- \
    --server-host "$(vx_server_addr 1)" --token "$token" $cflags
  local c1_pid=$VX_LAST_PID
  vx_wait_line "$VX_TMP/c1.log" "VPN READY" 15 || fail_now "$label: the client did not start"
  for c in "$@"; do check "$label: $c" "$c"; done
  transfer 4 "$VX_INET4" "$label"
  transfer 6 "$VX_INET6" "$label"
  # Two transfers of 20 MB each way: at least as many packets as 80 MB of 1228-byte
  # segments make, however large the packets the devices handed over.
  local want=$((4 * size / 1228 / 2))
  sleep 1.2
  local up
  up=$(grep STATS "$VX_TMP/server.log" | tail -n 1 | sed -n 's/.* up_packets=\([0-9]*\).*/\1/p')
  check "$label: the server counts a large segment as its packets (up_packets=${up:-?} >= $want)" \
    test "${up:-0}" -ge "$want"
  check "$label: no tunnel error" bash -c "! grep -q 'VPN stopped' '$VX_TMP/c1.log'"
  kill -TERM "$c1_pid"
  vx_wait_exit "$c1_pid" 10
  check "$label: the launcher ends with status 0" test "$VX_STATUS" -eq 0
  kill -TERM "$server_pid"
  vx_wait_exit "$server_pid" 10
  check "$label: the server ends with status 0" test "$VX_STATUS" -eq 0
}

server_offload() { has_flag srv vexlortcp0 "$VNET_HDR" && has_flag srv vexlortcp0 "$MULTI_QUEUE"; }
server_plain() { lacks_flag srv vexlortcp0 "$VNET_HDR" && lacks_flag srv vexlortcp0 "$MULTI_QUEUE"; }
client_offload() { has_flag c1 vexlortcp-c0 "$VNET_HDR" && grep -q "offload=tso" "$VX_TMP/c1.log"; }
client_plain() { lacks_flag c1 vexlortcp-c0 "$VNET_HDR"; }
server_says() { grep -q "TUN vexlortcp0: offload=tso.* queues=4" "$VX_TMP/server.log"; }
granted() { grep -q "bulk=on caps=0x4" "$VX_TMP/c1.log"; }
not_granted() { grep -q "bulk=on caps=0x0" "$VX_TMP/c1.log"; }

echo "== both devices with offload, the server's with four queues; bulk mode"
run_case "offload both ends" "--tun-queues 4" "" "" server_offload server_says client_offload granted
echo "== a server that does not grant offload across the tunnel"
run_case "capability not granted" "--tun-queues 4 --bulk-offload=false" "" "" server_offload \
  client_offload not_granted
echo "== a plain server device, the client's with offload"
run_case "plain server device" "--tun-offload=false --tun-queues 1" "" "" server_plain client_offload \
  granted
echo "== the client's descriptor plain over the hand-off socket, as Android gives it"
run_case "plain client descriptor" "--tun-queues 4" "--handoff --tun-offload=false" "" \
  server_offload client_plain granted
echo "== the base protocol on devices with offload"
run_case "base protocol" "--tun-queues 4" "" "--bulk=false" server_offload client_offload

if ((failures)); then
  echo "--- server log (tail)"; tail -n 20 "$VX_TMP/server.log"
  echo "--- client log (tail)"; tail -n 20 "$VX_TMP/c1.log"
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
