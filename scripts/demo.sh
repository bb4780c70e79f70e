#!/usr/bin/env bash
# Live demonstration, as root on a Debian machine: installs what is missing, builds a release,
# builds a client host, a server host and an "internet" host in network namespaces, runs the
# server (real TUN, forwarding, NAT) and a client through the launcher, and measures ping and
# transfers through the tunnel next to the same path without it. Everything it makes is
# removed at the end, also when it fails. The host's own network is not touched.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
source "$root/scripts/netns-lib.sh"

heading() { printf '\n\033[1m== %s\033[0m\n' "$*"; }

if [[ $(id -u) -ne 0 ]]; then
  echo "demo.sh needs root (network namespaces, TUN, iptables): sudo bash scripts/demo.sh" >&2
  exit 1
fi

heading "Installing what is missing"
bash scripts/deps.sh

heading "Building (release)"
build=$root/build-release
gen=()
command -v ninja >/dev/null && gen=(-G Ninja)
cmake -S . -B "$build" "${gen[@]}" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$(nproc)" --target vexlortcp-vpn-server vexlortcp-vpn-client vexlortcp-vpn-launch
server_bin=$build/cmd/vexlortcp-vpn-server/vexlortcp-vpn-server
launch_bin=$build/cmd/vexlortcp-vpn-launch/vexlortcp-vpn-launch

vx_require_root_netns
vx_init
trap vx_cleanup EXIT
token=demo-$RANDOM$RANDOM
size=$((50 * 1024 * 1024))

heading "Topology"
vx_topology 1
cat <<EOF
  client host  $(vx_ns c1)   eth0 198.19.1.2, 2001:db8:c:1::2   (default route via the server)
  server host  $(vx_ns srv)  c1 198.19.1.1   inet $VX_SERVER_INET4, $VX_SERVER_INET6
  internet     $(vx_ns inet) eth0 $VX_INET4, $VX_INET6   (no route back to anything but its own link)
EOF

# ping_avg ROLE DEST: average round trip in ms of 10 pings.
ping_avg() {
  vx_in "$1" ping -c 10 -i 0.2 -W 2 -q "$2" | sed -n 's|.*= [0-9.]*/\([0-9.]*\)/.*|\1|p'
}
# transfer ROLE FAMILY DEST up|down: 50 MB one way; prints Mbit/s, checks sha256.
port=6000
transfer() {
  local role=$1 fam=$2 dst=$3 dir=$4 connect out start end
  connect="TCP4:$dst"
  [[ $fam == 6 ]] && connect="TCP6:[$dst]"
  port=$((port + 1))
  out=$VX_TMP/received
  rm -f "$out"
  if [[ $dir == down ]]; then
    vx_bg inet "$VX_TMP/socat.log" socat -u "OPEN:$VX_TMP/data" "TCP$fam-LISTEN:$port,reuseaddr"
  else
    vx_bg inet "$VX_TMP/socat.log" socat -u "TCP$fam-LISTEN:$port,reuseaddr" "CREATE:$out"
  fi
  local listener=$VX_LAST_PID i
  for ((i = 0; i < 50; i++)); do
    vx_in inet ss -ltnH | grep -q ":$port " && break
    sleep 0.1
  done
  start=$(date +%s%N)
  if [[ $dir == down ]]; then
    vx_in "$role" timeout 120 socat -u "$connect:$port" "CREATE:$out"
  else
    vx_in "$role" timeout 120 socat -u "OPEN:$VX_TMP/data" "$connect:$port"
  fi
  vx_wait_exit "$listener" 20 || true
  end=$(date +%s%N)
  if [[ $(vx_sha "$out") != "$data_sha" ]]; then
    echo "checksum MISMATCH" >&2
    return 1
  fi
  vx_mbps "$size" $((end - start))
}

head -c "$size" /dev/urandom >"$VX_TMP/data"
data_sha=$(vx_sha "$VX_TMP/data")

heading "The same path without the tunnel (for comparison)"
echo "The server host routes and masquerades the client link for this measurement only."
vx_in srv sh -c 'echo 1 > /proc/sys/net/ipv4/ip_forward'
vx_in srv iptables -t nat -A POSTROUTING -s 198.19.1.0/24 -o inet -j MASQUERADE
direct_ping=$(ping_avg c1 "$VX_INET4")
direct_down=$(transfer c1 4 "$VX_INET4" down)
direct_up=$(transfer c1 4 "$VX_INET4" up)
vx_in srv iptables -t nat -D POSTROUTING -s 198.19.1.0/24 -o inet -j MASQUERADE
echo "ping ${direct_ping} ms, download ${direct_down} Mbit/s, upload ${direct_up} Mbit/s (50 MB each, sha256 checked)"
if vx_in c1 ping -c 1 -W 1 -q "$VX_INET4" >/dev/null 2>&1; then
  echo "unexpected: the internet host still answers without NAT" >&2
  exit 1
fi
echo "With that rule removed the internet host cannot answer the client host any more."

heading "Server: real host setup (TUN vexlortcp0, forwarding, MASQUERADE)"
vx_bg srv "$VX_TMP/server.log" "$server_bin" --token "$token" --debug --debug-stats-interval 2s
server_pid=$VX_LAST_PID
vx_wait_line "$VX_TMP/server.log" "chunk_max=" 10
sed 's/^/  server| /' "$VX_TMP/server.log"
echo "Firewall rules the server ensured:"
vx_in srv iptables -t nat -S POSTROUTING | grep MASQUERADE | sed 's/^/  iptables  /'
vx_in srv ip6tables -t nat -S POSTROUTING | grep MASQUERADE | sed 's/^/  ip6tables /'

heading "Client: the launcher makes vexlortcp-c0 and routes everything into it"
vx_bg c1 "$VX_TMP/client.log" "$launch_bin" --route-default -- \
  --server-host "$VX_SERVER_INET4" --token "$token"
client_pid=$VX_LAST_PID
vx_wait_line "$VX_TMP/client.log" "VPN READY" 15
sed 's/^/  client| /' "$VX_TMP/client.log"
echo "Client host routes (the default route into the tunnel stands in a table of its own):"
vx_in c1 ip route | sed 's/^/  /'
vx_in c1 ip -6 route | grep -v '^fe80' | sed 's/^/  /'
if vx_in c1 ip rule | grep -q 'fwmark 0x766c'; then
  vx_in c1 ip route show table 30316 | sed 's/^/  /'
  echo "Client host rules (the lanes' connections carry the mark 0x766c and go by the main table):"
  vx_in c1 ip rule | sed 's/^/  /'
fi

heading "Traffic through the tunnel"
tunnel_ping4=$(ping_avg c1 "$VX_INET4")
tunnel_ping6=$(ping_avg c1 "$VX_INET6")
echo "ping $VX_INET4: ${tunnel_ping4} ms average; ping $VX_INET6: ${tunnel_ping6} ms average"
tunnel_down=$(transfer c1 4 "$VX_INET4" down)
echo "download 50 MB over IPv4: ${tunnel_down} Mbit/s, sha256 matches"
tunnel_up=$(transfer c1 4 "$VX_INET4" up)
echo "upload 50 MB over IPv4:   ${tunnel_up} Mbit/s, sha256 matches"
tunnel_down6=$(transfer c1 6 "$VX_INET6" down)
echo "download 50 MB over IPv6: ${tunnel_down6} Mbit/s, sha256 matches"

heading "Server statistics (every 2 s)"
sleep 2.2
grep 'STATS' "$VX_TMP/server.log" | tail -n 6 | sed 's/^/  /'
echo "Client statistics:"
grep '^STATS' "$VX_TMP/client.log" | tail -n 2 | sed 's/^/  /'

heading "Summary (IPv4, one client, the same machine for both rows)"
printf '  %-22s %12s %16s %16s\n' "" "ping (avg)" "download" "upload"
printf '  %-22s %9s ms %11s Mbit/s %11s Mbit/s\n' "without the tunnel" "$direct_ping" "$direct_down" "$direct_up"
printf '  %-22s %9s ms %11s Mbit/s %11s Mbit/s\n' "through the tunnel" "$tunnel_ping4" "$tunnel_down" "$tunnel_up"
# The launcher asks for bulk mode; the client's OPEN line says whether the server granted it.
if grep -q 'bulk=on' "$VX_TMP/client.log"; then
  echo "  (TCP inside a TCP tunnel in bulk mode, the launcher's default: each request carries many"
  echo "   packets, uploads go out without waiting for replies up to 4 MiB unacknowledged, several"
  echo "   downloads wait on the server at once, connections are kept; docs/protocol.md."
else
  echo "  (TCP inside a TCP tunnel in the base protocol: one request in flight per lane, a"
  echo "   reconnect every 32 transactions."
fi
echo "   The direct path is plain kernel forwarding.)"

heading "Tear-down"
kill -TERM "$client_pid"
vx_wait_exit "$client_pid" 10 || true
echo "client stopped on SIGTERM, status $VX_STATUS; its routes are gone:"
vx_in c1 ip route | sed 's/^/  /'
kill -TERM "$server_pid"
vx_wait_exit "$server_pid" 10 || true
echo "server stopped on SIGTERM, status $VX_STATUS: $(grep -m1 Stopping "$VX_TMP/server.log")"
echo "the server leaves its rules in place (in its namespace, which goes away now):"
vx_in srv iptables -t nat -S POSTROUTING | grep MASQUERADE | sed 's/^/  /'
vx_cleanup
echo "namespaces removed. Done."
