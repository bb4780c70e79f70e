#!/usr/bin/env bash
# A tunnel as one runs it every day, from its configuration file: a file with errors names
# its lines and makes nothing; up, status and down leave the host as it was (interfaces,
# routes in every table, rules, resolv.conf byte for byte); names resolve through the
# tunnel from a resolver on the far side; after a kill -9 of the launcher nothing goes out
# in the clear, and the next up and down put resolv.conf back; a link down and up with the
# server off-link (a router between) keeps the tunnel; two clients with no addresses given
# both come up; resolvectl and resolvconf are used where the host has them (fakes on PATH).
# Each client host's resolv.conf is /etc/netns/NS/resolv.conf, which `ip netns exec` mounts
# over /etc/resolv.conf: the host's own is never touched.
# Usage: netns_daily_test.sh BUILD_DIR
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../scripts/netns-lib.sh"

build=${1:?usage: $0 BUILD_DIR}
server_bin=$build/cmd/vexlortcp-vpn-server/vexlortcp-vpn-server
client_bin=$build/cmd/vexlortcp-vpn-client/vexlortcp-vpn-client
launch_bin=$build/cmd/vexlortcp-vpn-launch/vexlortcp-vpn-launch
dns_bin=$build/tests/dns_responder
for b in "$server_bin" "$client_bin" "$launch_bin" "$dns_bin"; do
  [[ -x $b ]] || { echo "missing $b (build first)" >&2; exit 1; }
done
vx_require_root_netns
for t in tcpdump getent; do
  command -v "$t" >/dev/null || { vx_log "SKIP: $t is not installed"; exit 77; }
done
vx_init
etc_dirs=()
cleanup() {
  vx_cleanup
  local d
  for d in "${etc_dirs[@]}"; do rm -rf "$d"; done
}
trap cleanup EXIT

token=netns-daily-token
printf '%s\n' "$token" >"$VX_TMP/token"
chmod 600 "$VX_TMP/token"
tun=vexlortcp-c0

echo "== topology: c1 behind a router (the server off-link), c2 beside the server"
vx_topology 0
vx_ns_add r1
vx_ns_add c1
vx_link c1 eth0 r1 c1
vx_addr c1 eth0 198.19.1.2/24 2001:db8:c:1::2/64
vx_addr r1 c1 198.19.1.1/24 2001:db8:c:1::1/64
vx_link r1 wan srv r1
vx_addr r1 wan 198.19.101.2/24 2001:db8:c:101::2/64
vx_addr srv r1 198.19.101.1/24 2001:db8:c:101::1/64
vx_in r1 sysctl -qw net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1
vx_in srv ip route add 198.19.1.0/24 via 198.19.101.2
vx_in srv ip -6 route add 2001:db8:c:1::/64 via 2001:db8:c:101::2
c1_routes() {  # what a network manager puts back after the link returns
  vx_in c1 ip -6 addr replace 2001:db8:c:1::2/64 dev eth0 nodad
  vx_in c1 ip route replace default via 198.19.1.1
  vx_in c1 ip -6 route replace default via 2001:db8:c:1::1
}
c1_routes
vx_ns_add c2
vx_link c2 eth0 srv c2
vx_addr srv c2 198.19.2.1/24 2001:db8:c:2::1/64
vx_addr c2 eth0 198.19.2.2/24 2001:db8:c:2::2/64
vx_in c2 ip route add default via 198.19.2.1
vx_in c2 ip -6 route add default via 2001:db8:c:2::1
server1=198.19.101.1
server2=198.19.2.1
for role in c1 c2; do
  d=/etc/netns/$(vx_ns "$role")
  mkdir -p "$d"
  etc_dirs+=("$d")
done
resolv() { printf '/etc/netns/%s/resolv.conf' "$(vx_ns "$1")"; }
# A LAN resolver on the router: outside the tunnel, as at home.
printf '# from DHCP\nnameserver 198.19.1.1\nsearch lan\noptions edns0' >"$(resolv c1)"
resolv_c1_sha=$(vx_sha "$(resolv c1)")

vx_bg srv "$VX_TMP/server.log" "$server_bin" --token "$token" --debug --debug-stats-interval 0
vx_wait_line "$VX_TMP/server.log" "chunk_max=" 10 || fail_now "server did not start"
vx_bg inet "$VX_TMP/dns.log" "$dns_bin" 198.18.0.2 53 198.18.0.77 600
vx_wait_line "$VX_TMP/dns.log" LISTENING 5 || fail_now "the resolver did not start"
check "before the tunnel, c1 gets no answer from the far side" \
  bash -c "! ip netns exec $(vx_ns c1) ping -c 1 -W 1 -q $VX_INET4 >/dev/null 2>&1"

# What the host looks like when no tunnel is up: every interface, route, rule.
snapshot() {
  {
    vx_in "$1" ip -o link show | sed 's/^[0-9]*: //; s/ state .*//'
    vx_in "$1" ip route show table all
    vx_in "$1" ip -6 route show table all
    vx_in "$1" ip rule show
    vx_in "$1" ip -6 rule show
  } 2>&1 | sort
}
# The link-local addresses' duplicate address detection ends first: their routes come then.
for role in c1 c2; do
  for ((i = 0; i < 50; i++)); do
    [[ -z $(vx_in "$role" ip -6 addr show tentative) ]] && break
    sleep 0.1
  done
done
c1_before=$(snapshot c1)
c2_before=$(snapshot c2)
as_before() {
  local now
  now=$(snapshot "$1")
  [[ $now == "$2" ]] && return 0
  diff <(echo "$2") <(echo "$now") >&2
  return 1
}
# gone PID SECONDS: until a process that is not this shell's child has ended.
gone() {
  local i
  for ((i = 0; i < $2 * 10; i++)); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.1; done
  return 1
}

launch() { vx_in "$1" "$launch_bin" "${@:2}"; }
state1=$VX_TMP/state1
cat >"$VX_TMP/home.conf" <<EOF
# c1: everything through the tunnel, names from the far side
server-host   = $server1
token-file    = $VX_TMP/token     # the token alone, mode 0600
route-default = true
dns           = $VX_INET4
state-dir     = $state1
EOF

echo "== a file with errors names its lines and makes nothing"
cat >"$VX_TMP/bad.conf" <<EOF
server-host = $server1
route-default = maybe
token-file = $VX_TMP/token
tunnel = vx0
state-dir = $VX_TMP/bad-state
EOF
launch c1 up "$VX_TMP/bad.conf" >"$VX_TMP/bad.out" 2>&1
status=$?
check "it ends with status 2" test "$status" -eq 2
check "it names line 2" grep -qx "$VX_TMP/bad.conf:2: invalid boolean value \"maybe\" for -route-default: parse error" "$VX_TMP/bad.out"
check "and line 4" grep -q "^$VX_TMP/bad.conf:4: unknown key \"tunnel\"" "$VX_TMP/bad.out"
sed -i 's/^route-default = maybe/tls = true\ntls-pin = 0123/; s/^tunnel = vx0/dns = 198.18.0.2/' "$VX_TMP/bad.conf"
launch c1 up "$VX_TMP/bad.conf" >"$VX_TMP/bad2.out" 2>&1
status=$?
check "a pin typo: status 2, its line named" \
  bash -c "test $status -eq 2 && grep -q '^$VX_TMP/bad.conf:3: --tls-pin: ' '$VX_TMP/bad2.out'"
check "nothing was made: no interface, no route, no rule" as_before c1 "$c1_before"
check "and no state directory" test ! -e "$VX_TMP/bad-state"
check "and resolv.conf is untouched" test "$(vx_sha "$(resolv c1)")" = "$resolv_c1_sha"

echo "== up, status, names through the tunnel, down"
launch c1 up --daemon "$VX_TMP/home.conf" >"$VX_TMP/up1.out" 2>&1
status=$?
cat "$VX_TMP/up1.out"
check "up --daemon returns 0 once the tunnel is up" test "$status" -eq 0
daemon_log=$(ls "$state1"/*.log 2>/dev/null | head -n 1)
launcher_pid() { head -n 1 "$state1"/*.lock 2>/dev/null; }
check "the launcher runs in the background" kill -0 "$(launcher_pid)"
check "its lines are in the state directory" grep -q "VPN READY" "$daemon_log"
check "names resolve through the tunnel, from the resolver on the far side" \
  bash -c "ip netns exec $(vx_ns c1) getent ahostsv4 probe.vexlor.test | grep -q '^198.18.0.77 '"
check "the query came through the server's NAT, not from c1 itself" \
  grep -q "query probe.vexlor.test type 1 from $VX_SERVER_INET4" "$VX_TMP/dns.log"
check "resolv.conf names the tunnel's resolver and keeps the search line" \
  bash -c "head -n 1 '$(resolv c1)' | grep -q '^# vexlortcp-vpn-launch' && grep -qx 'nameserver $VX_INET4' '$(resolv c1)' && grep -qx 'search lan' '$(resolv c1)'"
check "ping through the tunnel" vx_in c1 ping -c 3 -i 0.2 -W 2 -q "$VX_INET4"
check "policy routing: the lanes' mark and the tunnel's table" \
  bash -c "ip -n $(vx_ns c1) rule show | grep -q 'not from all fwmark 0x766c lookup 30316'"
check "unmarked traffic to the server goes into the tunnel, marked traffic outside" \
  bash -c "ip -n $(vx_ns c1) -o route get $server1 | grep -q 'dev $tun' && ip -n $(vx_ns c1) -o route get $server1 mark 0x766c | grep -q 'dev eth0'"
sleep 5.5  # one STATS line
launch c1 status "$VX_TMP/home.conf" >"$VX_TMP/status1.out" 2>&1
status=$?
cat "$VX_TMP/status1.out"
check "status ends with 0 while the tunnel runs" test "$status" -eq 0
for want in "tunnel $tun: up" "server:     $server1:53 (no TLS)" "session:    " "up since " \
  "traffic:    up [1-9][0-9]* bytes" "last reply: " "(picked at random)" \
  "routes:     default (policy routing: mark 0x766c, table 30316)" "dns:        $VX_INET4 (resolv.conf)"; do
  check "status shows \"$want\"" grep -q -- "$want" "$VX_TMP/status1.out"
done
v4=$(sed -n 's/^  addresses:  \([0-9.]*\),.*/\1/p' "$VX_TMP/status1.out")
check "the picked address is the session's on the server" grep -q "SESSION OPEN .*ipv4=$v4 " "$VX_TMP/server.log"
launch c1 down "$VX_TMP/home.conf" >"$VX_TMP/down1.out" 2>&1
status=$?
cat "$VX_TMP/down1.out"
check "down ends with 0" test "$status" -eq 0
check "the launcher is gone" bash -c "$(declare -f gone); gone $(launcher_pid || echo 0) 1"
check "down left interfaces, routes and rules as before" as_before c1 "$c1_before"
check "resolv.conf is byte for byte the original" test "$(vx_sha "$(resolv c1)")" = "$resolv_c1_sha"
launch c1 status "$VX_TMP/home.conf" >"$VX_TMP/status2.out" 2>&1
status=$?
check "status says stopped, and ends with 3" \
  bash -c "test $status -eq 3 && grep -q '^tunnel $tun: stopped' '$VX_TMP/status2.out'"

echo "== the launcher killed with SIGKILL: nothing in the clear; the next up and down clear up"
launch c1 up --daemon "$VX_TMP/home.conf" >"$VX_TMP/up2.out" 2>&1 || fail_now "the second up failed"
victim=$(launcher_pid)
victim_client=$(pgrep -P "$victim" -f vexlortcp-vpn-c)
# Every packet for the far side or the LAN resolver that leaves on the plain interface.
vx_bg c1 "$VX_TMP/tcpdump1.log" tcpdump -i eth0 -n -l -q \
  "dst host $VX_INET4 or dst host $VX_INET6 or (dst host 198.19.1.1 and port 53)"
tcpdump_pid=$VX_LAST_PID
vx_wait_line "$VX_TMP/tcpdump1.log" "listening on eth0" 10
kill -KILL "$victim"
check "the killed launcher is gone, and its client with it" \
  bash -c "$(declare -f gone); gone $victim 5 && gone ${victim_client:-0} 10"
vx_in c1 ping -c 3 -i 0.2 -W 1 -q "$VX_INET4" >/dev/null 2>&1
vx_in c1 ping -6 -c 3 -i 0.2 -W 1 -q "$VX_INET6" >/dev/null 2>&1
vx_in c1 bash -c "echo x >/dev/udp/$VX_INET4/9" 2>/dev/null
check "no name resolves meanwhile (the resolver is behind the tunnel)" \
  bash -c "! timeout 3 ip netns exec $(vx_ns c1) getent ahostsv4 probe2.vexlor.test"
sleep 1
kill -INT "$tcpdump_pid"
vx_wait_exit "$tcpdump_pid" 5
leaks=$(grep -c ' IP6\? ' "$VX_TMP/tcpdump1.log")
echo "     packets on the plain interface after the kill: $leaks"
check "tcpdump counted 0 packets in the clear after the kill" test "$leaks" -eq 0
check "the interface stayed (persistent), with its routes" \
  bash -c "ip -n $(vx_ns c1) link show $tun >/dev/null && ip -n $(vx_ns c1) route show table 30316 | grep -q 'default dev $tun'"
check "resolv.conf still names the tunnel's resolver" grep -qx "nameserver $VX_INET4" "$(resolv c1)"
launch c1 status "$VX_TMP/home.conf" >"$VX_TMP/status3.out" 2>&1
check "status says its launcher ended without clearing up" \
  grep -q "tunnel $tun: stopped: its launcher (pid $victim) ended without clearing up" "$VX_TMP/status3.out"
launch c1 up --daemon "$VX_TMP/home.conf" >"$VX_TMP/up3.out" 2>&1
status=$?
check "the next up comes up" test "$status" -eq 0
check "it removed the interface the killed one left" \
  grep -q "launch: removed the interface $tun left by an earlier launcher" "$daemon_log"
check "and put resolv.conf back before setting it again" grep -q "launch: restored /etc/resolv.conf" "$daemon_log"
check "names resolve again" \
  bash -c "ip netns exec $(vx_ns c1) getent ahostsv4 probe3.vexlor.test | grep -q '^198.18.0.77 '"

echo "== a link down and up with the server off-link keeps the tunnel"
vx_bg c1 "$VX_TMP/tcpdump2.log" tcpdump -i eth0 -n -l -q "dst host $VX_INET4 or dst host $VX_INET6"
tcpdump_pid=$VX_LAST_PID
vx_wait_line "$VX_TMP/tcpdump2.log" "listening on eth0" 10
vx_in c1 ping -i 0.2 -c 60 -W 1 -q "$VX_INET4" >"$VX_TMP/flap-ping.log" 2>&1 &
flap_ping=$!
sleep 1
vx_in c1 ip link set eth0 down
sleep 3
vx_in c1 ip link set eth0 up
c1_routes
back=0
for ((i = 0; i < 300; i++)); do
  if vx_in c1 ping -c 1 -W 1 -q "$VX_INET4" >/dev/null 2>&1; then back=1; break; fi
  sleep 0.1
done
check "the tunnel carries traffic again after the link returns" test "$back" -eq 1
check "the same session went on: no client ended" bash -c "! grep -q 'client ended' '$daemon_log'"
check "no host route was needed: none of ours in the main table" \
  test -z "$(vx_in c1 ip route show proto 151 | grep -v "dev $tun")"
wait "$flap_ping"
kill -INT "$tcpdump_pid"
vx_wait_exit "$tcpdump_pid" 5
check "nothing went out in the clear meanwhile" test "$(grep -c ' IP6\? ' "$VX_TMP/tcpdump2.log")" -eq 0

echo "== two clients with no addresses given both come up"
cat >"$VX_TMP/c2.conf" <<EOF
server-host = $server2
token-file = $VX_TMP/token
route-default = true
state-dir = $VX_TMP/state2
EOF
printf 'nameserver 198.19.2.1\n' >"$(resolv c2)"
launch c2 up --daemon "$VX_TMP/c2.conf" >"$VX_TMP/c2up.out" 2>&1
check "c2 comes up beside c1" test $? -eq 0
check "c1 and c2 ping through the tunnel at once" \
  bash -c "ip netns exec $(vx_ns c1) ping -c 2 -W 2 -q $VX_INET4 >/dev/null && ip netns exec $(vx_ns c2) ping -c 2 -W 2 -q $VX_INET4 >/dev/null"
check "the server holds two sessions with different addresses" \
  test "$(grep 'SESSION OPEN' "$VX_TMP/server.log" | tail -n 2 | sed 's/.* ipv4=\([^ ]*\) .*/\1/' | sort -u | wc -l)" -eq 2
check "c2 is warned that its resolver stays outside the tunnel" \
  grep -q "the resolver 198.19.2.1 of /etc/resolv.conf stays outside the tunnel.*--allow-private on the server" \
  "$VX_TMP"/state2/*.log
launch c1 down "$VX_TMP/home.conf" >/dev/null 2>&1
launch c2 down "$VX_TMP/c2.conf" >/dev/null 2>&1
check "c1 is as before" as_before c1 "$c1_before"
check "c1's resolv.conf is byte for byte the original" test "$(vx_sha "$(resolv c1)")" = "$resolv_c1_sha"
check "c2 is as before" as_before c2 "$c2_before"

echo "== resolvectl where systemd-resolved runs, resolvconf where it does not (fakes on PATH)"
fakes=$VX_TMP/fakes
mkdir -p "$fakes/ctl" "$fakes/conf"
cat >"$fakes/ctl/resolvectl" <<EOF
#!/bin/sh
echo "resolvectl \$*" >>'$VX_TMP/fake.log'
EOF
cat >"$fakes/conf/resolvconf" <<EOF
#!/bin/sh
# As resolvconf does: the servers from standard input into resolv.conf, and back.
echo "resolvconf \$*" >>'$VX_TMP/fake.log'
case "\$1" in
  -a) cp /etc/resolv.conf '$VX_TMP/fake.saved'; cat >/etc/resolv.conf ;;
  -d) cat '$VX_TMP/fake.saved' >/etc/resolv.conf ;;
esac
EOF
chmod 755 "$fakes/ctl/resolvectl" "$fakes/conf/resolvconf"
dns_conf() {
  sed "s|^state-dir = .*|state-dir = $VX_TMP/state2|" "$VX_TMP/c2.conf" >"$VX_TMP/c2dns.conf"
  echo "dns = $VX_INET4" >>"$VX_TMP/c2dns.conf"
}
dns_conf
printf 'nameserver 127.0.0.53\noptions edns0\n' >"$(resolv c2)"
sha=$(vx_sha "$(resolv c2)")
: >"$VX_TMP/fake.log"
vx_in c2 env PATH="$fakes/ctl:$PATH" "$launch_bin" up --daemon "$VX_TMP/c2dns.conf" >/dev/null 2>&1
check "resolvectl: the tunnel's resolver for its interface, every domain" \
  bash -c "grep -qx 'resolvectl dns $tun $VX_INET4' '$VX_TMP/fake.log' && grep -qx 'resolvectl domain $tun ~.' '$VX_TMP/fake.log'"
check "resolvectl: status says so" bash -c "ip netns exec $(vx_ns c2) '$launch_bin' status '$VX_TMP/c2dns.conf' | grep -q '(resolvectl)'"
vx_in c2 env PATH="$fakes/ctl:$PATH" "$launch_bin" down "$VX_TMP/c2dns.conf" >/dev/null 2>&1
check "resolvectl: reverted at down" grep -qx "resolvectl revert $tun" "$VX_TMP/fake.log"
check "resolvectl: resolv.conf untouched" test "$(vx_sha "$(resolv c2)")" = "$sha"
printf 'nameserver 198.19.2.1\n' >"$(resolv c2)"
sha=$(vx_sha "$(resolv c2)")
: >"$VX_TMP/fake.log"
vx_in c2 env PATH="$fakes/conf:$PATH" "$launch_bin" up --daemon "$VX_TMP/c2dns.conf" >/dev/null 2>&1
check "resolvconf: the tunnel's resolvers, exclusive" grep -qx "resolvconf -a tun.$tun -m 0 -x" "$VX_TMP/fake.log"
check "resolvconf: they reached resolv.conf" grep -qx "nameserver $VX_INET4" "$(resolv c2)"
vx_in c2 env PATH="$fakes/conf:$PATH" "$launch_bin" down "$VX_TMP/c2dns.conf" >/dev/null 2>&1
check "resolvconf: removed at down" grep -qx "resolvconf -d tun.$tun -f" "$VX_TMP/fake.log"
check "resolvconf: resolv.conf as before" test "$(vx_sha "$(resolv c2)")" = "$sha"
check "c2 is as before after all of it" as_before c2 "$c2_before"

if ((failures)); then
  for f in "$state1"/*.log "$VX_TMP"/state2/*.log "$VX_TMP/server.log" "$VX_TMP/dns.log"; do
    echo "--- $f (tail)"; tail -n 30 "$f" 2>/dev/null
  done
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
