#!/usr/bin/env bash
# The server's host setup as a real program inside a network namespace: missing programs,
# auto-NAT off, repeated starts, a read-only /proc/sys as in a container, a refused token,
# and the end on SIGTERM. Usage: netns_setup_test.sh BUILD_DIR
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
vx_init
trap vx_cleanup EXIT

token=netns-setup-token

vx_topology 1
srv_ns=$(vx_ns srv)

# A search path holding only links to the named programs.
only_path() {
  local dir=$VX_TMP/path-$(IFS=-; echo "$*")
  mkdir -p "$dir"
  local p
  for p in "$@"; do ln -sf "$(command -v "$p")" "$dir/$p"; done
  echo "$dir"
}

# start_server LOG [env/flags...]: the server in the server host until "chunk_max=" or its end.
start_server() {
  local log=$1
  shift
  vx_bg srv "$log" env "$@"
  server_pid=$VX_LAST_PID
  local i
  for ((i = 0; i < 100; i++)); do
    grep -q "chunk_max=" "$log" 2>/dev/null && return 0
    kill -0 "$server_pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}
stop_server() {
  kill -TERM "$server_pid"
  vx_wait_exit "$server_pid" 10
}
# count_rule PROGRAM TABLE RULE: how often the rule is listed.
count_rule() { ip netns exec "$srv_ns" "$1" -t "$2" -S | grep -cxF -- "$3"; }
no_interface() { ! ip -n "$srv_ns" link show vexlortcp0 >/dev/null 2>&1; }
set_forwarding() {
  echo "$1" | ip netns exec "$srv_ns" tee /proc/sys/net/ipv4/ip_forward /proc/sys/net/ipv6/conf/all/forwarding >/dev/null
}

rules=(
  "iptables nat -A POSTROUTING -s 10.123.0.0/16 -j MASQUERADE"
  "iptables filter -A FORWARD -i vexlortcp0 -j ACCEPT"
  "iptables filter -A FORWARD -o vexlortcp0 -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT"
  "ip6tables nat -A POSTROUTING -s fd7a:5665:786c:6f72::/64 -j MASQUERADE"
  "ip6tables filter -A FORWARD -i vexlortcp0 -j ACCEPT"
  "ip6tables filter -A FORWARD -o vexlortcp0 -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT"
)
check_rules_each() {  # check_rules_each N WHEN
  local r prog table rule
  for r in "${rules[@]}"; do
    read -r prog table rule <<<"$r"
    check "$2: $prog $rule listed $1 time(s)" test "$(count_rule "$prog" "$table" "$rule")" -eq "$1"
  done
}

echo "== no ip on the search path"
vx_bg srv "$VX_TMP/noip.log" env PATH="$(only_path iptables ip6tables)" "$server_bin" --token "$token"
vx_wait_exit "$VX_LAST_PID" 10
check "status 1" test "$VX_STATUS" -eq 1
check "the ip step's text, with an empty output part" grep -qxF \
  'VPN setup failed: ip link set dev vexlortcp0 mtu 1280: exec: "ip": executable file not found in $PATH: ' \
  "$VX_TMP/noip.log"
check "the TUN interface went with the failed setup" no_interface

echo "== auto-NAT off"
set_forwarding 0
start_server "$VX_TMP/nonat.log" "$server_bin" --token "$token" --auto-nat=false
check "starts" test $? -eq 0
check "banner says auto_nat=false" grep -q "auto_nat=false" "$VX_TMP/nonat.log"
check "forwarding switched on all the same" \
  test "$(vx_in srv cat /proc/sys/net/ipv4/ip_forward)$(vx_in srv cat /proc/sys/net/ipv6/conf/all/forwarding)" = 11
stop_server
check_rules_each 0 "auto-NAT off"

echo "== no iptables on the search path"
vx_bg srv "$VX_TMP/noipt.log" env PATH="$(only_path ip)" "$server_bin" --token "$token"
vx_wait_exit "$VX_LAST_PID" 10
check "status 1" test "$VX_STATUS" -eq 1
check "the iptables error" grep -qxF \
  "VPN setup failed: iptables not found; install iptables or start with --auto-nat=false and configure NAT yourself" \
  "$VX_TMP/noipt.log"
check "the TUN interface went with the failed setup" no_interface

echo "== no ip6tables: a warning with --debug, IPv4 NAT only"
start_server "$VX_TMP/noip6t.log" PATH="$(only_path ip iptables)" "$server_bin" --token "$token" --debug
check "starts" test $? -eq 0
check "warns" grep -qxF "[DEBUG] WARNING: ip6tables not found; IPv6 Internet access needs manual routing/NAT" \
  "$VX_TMP/noip6t.log"
stop_server
check "IPv4 MASQUERADE is there" test "$(count_rule iptables nat "-A POSTROUTING -s 10.123.0.0/16 -j MASQUERADE")" -eq 1
check "no IPv6 MASQUERADE" test "$(count_rule ip6tables nat "-A POSTROUTING -s fd7a:5665:786c:6f72::/64 -j MASQUERADE")" -eq 0

echo "== two full starts leave every rule once"
for round in 1 2; do
  start_server "$VX_TMP/full$round.log" "$server_bin" --token "$token"
  check "start $round" test $? -eq 0
  if ((round == 2)); then
    echo "== a client with a wrong token is refused"
    vx_bg c1 "$VX_TMP/badtoken.log" "$launch_bin" --route 198.18.0.0/24 -- \
      --server-host "$(vx_server_addr 1)" --token "not-$token"
    vx_wait_exit "$VX_LAST_PID" 15
    check "the launcher gives up with status 3" test "$VX_STATUS" -eq 3
    check "VPN stopped: authentication failed, in the launcher's last line" \
      grep -qF "(exit status 3: VPN stopped: authentication failed); not restarting" "$VX_TMP/badtoken.log"
    check "no VPN READY" bash -c "! grep -q 'VPN READY' '$VX_TMP/badtoken.log'"
    check "the launcher removed its route" test -z "$(ip -n "$(vx_ns c1)" route show 198.18.0.0/24)"
  fi
  stop_server
  check "SIGTERM ends start $round with status 0" test "$VX_STATUS" -eq 0
  check "stopping line" grep -qx "Stopping VexlorTCP VPN server..." "$VX_TMP/full$round.log"
  check_rules_each 1 "after start $round"
done

echo "== container: read-only /proc/sys"
# The same server in a private mount namespace where /proc/sys is a read-only bind mount.
ro_server() {
  vx_bg srv "$1" unshare -m bash -c \
    'mount --bind /proc/sys /proc/sys && mount -o remount,bind,ro /proc/sys && exec "$@"' \
    ro "$server_bin" --token "$token"
  server_pid=$VX_LAST_PID
}
set_forwarding 1
ro_server "$VX_TMP/ro-on.log"
check "starts when forwarding is on already" vx_wait_line "$VX_TMP/ro-on.log" "chunk_max=" 10
stop_server
check "and stops with status 0" test "$VX_STATUS" -eq 0
set_forwarding 0
ro_server "$VX_TMP/ro-off.log"
vx_wait_exit "$server_pid" 10
check "fails when forwarding is off: status 1" test "$VX_STATUS" -eq 1
check "with the forwarding error" grep -qxF \
  "VPN setup failed: enable IPv4 forwarding: open /proc/sys/net/ipv4/ip_forward: Read-only file system" \
  "$VX_TMP/ro-off.log"
check "the TUN interface went with the failed setup" no_interface

if ((failures)); then
  for f in "$VX_TMP"/*.log; do echo "--- $f"; tail -n 8 "$f"; done
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
