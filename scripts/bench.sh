#!/usr/bin/env bash
# The benchmarks in one command, as root on a Debian machine: installs what is missing
# (iperf3, openvpn, ...), builds a release with the benchmarks, runs them all and prints one
# table of figures and ratios, every figure measured in this run.
#
#   sudo bash scripts/bench.sh           # everything, about 10 to 15 minutes
#   BENCH_PARTS="codec txn" bash scripts/bench.sh   # only some parts: codec txn tunnel many delay scale fleet
#   BENCH_JOBS=6 (compile jobs), BENCH_SECONDS=5 (length of one iperf3 run),
#   BENCH_BUILD=DIR (build directory, default build-bench)
#   BENCH_RPS=0, BENCH_TW_REUSE=0: the namespaces' links and TIME_WAIT reuse as the kernel
#     sets them (see "where the far ends receive" below)
#   BENCH_MTUS="1280 9000" (tunnel MTUs), BENCH_BESIDE="limit tls openvpn direct" (what the
#     tunnel part measures next to VexlorTCP; tls: the same tunnel with --tls and a pinned
#     certificate made here; empty for VexlorTCP alone, a quick A/B run)
#   BENCH_PROGRAMS=DIR: the server, client and launcher from another build directory (an
#     older commit, for a before/after comparison); the benchmark tools stay this build's
#   BENCH_CLIENT_FLAGS="...": more flags for every VexlorTCP client (an experiment, such as
#     --chunk-reconnect-every 0); BENCH_SERVER_FLAGS="..." likewise for the VexlorTCP server
#     (such as --debug --debug-stats-interval 2s); BENCH_KEEP_LOGS=DIR keeps the programs' logs
#   BENCH_SPLIT=1: the client hosts, the server host and the internet host each on a third
#     of the CPUs (see "separate CPUs" below)
#   The delay part (paths with a round trip, see "paths with a round trip" below):
#   BENCH_PATHS="0 40 40:0.5 40:1:50 100:1:20 200:0.1:10" (each RTT_MS[:LOSS_PCT[:MBIT[:QUEUE_KB]]]:
#     the round trip, random loss each way, a rate limit each way and its queue, by default
#     one round trip at the rate; 0 is the plain link; BENCH_RTTS, the older name, still
#     works), BENCH_DELAY_MTUS="1280", BENCH_DELAY_SYS="base bulk bulk-plain tls-bulk openvpn
#     direct" (bulk-plain: bulk mode on a client descriptor without offload, as Android gives
#     it; also tls-base, and openvpn-aes: OpenVPN with its default data cipher, AES-256-GCM;
#     bulk only when the client has --bulk, TLS only when the server has --tls-cert),
#     BENCH_MANY_RTTS="0 40" (eight clients at once on these of the paths)
#     For a quick look: BENCH_PARTS=delay BENCH_PATHS=40:0.5 BENCH_MANY_RTTS=
#   Side by side in the delay part: BENCH_BEFORE=DIR adds "bulk-before", bulk mode with the
#     server, client and launcher of another build (an older commit); BENCH_VARIANTS="NAME=FLAGS
#     ;NAME2=FLAGS2" adds "bulk-NAME", bulk mode with those client flags (comma-separated:
#     lanes4=--bulk-lanes=4,--lane-unsent-bytes=16384); BENCH_ROUNDS=N runs every system of a
#     path N times, alternating, and the table shows the median of each figure
#
# Parts: codec micro-benchmarks; transactions against the real server in mock-echo mode on
# loopback next to a raw ping-pong of the same frames and a minimal epoll server; the tunnel in network namespaces with
# real TUN devices (iperf3, ping, CPU seconds) next to the direct path, the protocol's serial
# limit and OpenVPN over TCP; eight clients at once; the same over paths with a round trip
# of 10 to 100 ms (a delay line of ours between the client hosts and the server host), with
# the ping under load; server memory and wake-up latency at scale. Traffic stays on loopback and inside the namespaces made here; everything made is
# removed at the end, also on failure. Nothing here fails on a slow figure: benchmarks are
# not tests.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
source "$root/scripts/netns-lib.sh"

parts=${BENCH_PARTS:-"codec txn tunnel many delay scale fleet"}
jobs=${BENCH_JOBS:-6}
secs=${BENCH_SECONDS:-5}
build=${BENCH_BUILD:-$root/build-bench}
mtus=${BENCH_MTUS:-"1280 9000"}
beside=${BENCH_BESIDE-"limit tls openvpn direct"}
have_beside() { [[ " $beside " == *" $1 "* ]]; }
token=bench-$RANDOM$RANDOM
have_part() { [[ " $parts " == *" $1 "* ]]; }
say() { printf '\n\033[1m== %s\033[0m\n' "$*" >&2; }

is_root=0
[[ $(id -u) -eq 0 ]] && is_root=1

# ---- what is missing ----
if ((is_root)); then
  need=()
  have_pkg() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
  for p in build-essential cmake ninja-build libasio-dev libbenchmark-dev iproute2 iptables \
           iperf3 socat iputils-ping procps python3 openvpn openssl tcpdump haproxy; do
    have_pkg "$p" || need+=("$p")
  done
  if ((${#need[@]})); then
    say "Installing ${need[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
  fi
else
  echo "not root: only the codec and transaction parts run (namespaces, TUN and apt need root)" >&2
  parts=$(tr ' ' '\n' <<<"$parts" | grep -xE 'codec|txn' | tr '\n' ' ')
fi

# ---- build ----
say "Building release with the benchmarks in $build"
gen=()
command -v ninja >/dev/null && gen=(-G Ninja)
cmake -S . -B "$build" "${gen[@]}" -DCMAKE_BUILD_TYPE=Release -DVEXLOR_BUILD_BENCH=ON \
  -DVEXLOR_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j"$jobs" --target vexlortcp-vpn-server vexlortcp-vpn-client \
  vexlortcp-vpn-launch vexlor_codec_bench vexlor_loadgen vexlor_scale vexlor_tunwrite \
  vexlor_delayline >/dev/null
programs=${BENCH_PROGRAMS:-$build}
server_bin=$programs/cmd/vexlortcp-vpn-server/vexlortcp-vpn-server
launch_bin=$programs/cmd/vexlortcp-vpn-launch/vexlortcp-vpn-launch
for b in "$server_bin" "$launch_bin" "$programs/cmd/vexlortcp-vpn-client/vexlortcp-vpn-client"; do
  [[ -x $b ]] || { echo "missing $b" >&2; exit 1; }
done
loadgen=$build/bench/vexlor_loadgen
scale=$build/bench/vexlor_scale
tunwrite=$build/bench/vexlor_tunwrite
delayline=$build/bench/vexlor_delayline

vx_init
host_pids=()
cleanup() {
  local p
  for p in "${host_pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${host_pids[@]}"; do wait "$p" 2>/dev/null || true; done
  host_pids=()
  # Keep the results when asked to, before vx_cleanup removes the scratch directory.
  [[ -n ${BENCH_KEEP:-} && -f ${results:-} ]] && cp "$results" "$BENCH_KEEP"
  [[ -n ${BENCH_KEEP_LOGS:-} && -d ${VX_TMP:-} ]] && mkdir -p "$BENCH_KEEP_LOGS" &&
    { cp "$VX_TMP"/*.log "$BENCH_KEEP_LOGS"/ 2>/dev/null || true; }
  vx_cleanup
}
trap cleanup EXIT
trap 'exit 130' INT TERM
results=$VX_TMP/results.txt
: >"$results"
rec() { echo "$*" >>"$results"; }  # rec NAME key=value ...
load() { cut -d' ' -f1-3 /proc/loadavg; }

rec "machine cores=$(nproc) load_start=$(load | tr ' ' ,) kernel=$(uname -r) commit=$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo none) programs=$programs"

# A free TCP port on loopback.
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# wait_port HOST PORT [NS]: until something listens there (5 s at most); an empty HOST
# matches any local address.
wait_port() {
  local i
  for ((i = 0; i < 50; i++)); do
    if [[ -n ${3:-} ]]; then
      vx_in "$3" ss -ltnH | grep -q "$1:$2 " && return 0
    else
      ss -ltnH | grep -q "$1:$2 " && return 0
    fi
    sleep 0.1
  done
  return 1
}

# ---- codec ----
if have_part codec; then
  say "Codec micro-benchmarks"
  "$build/bench/vexlor_codec_bench" --benchmark_min_time=0.2 --benchmark_format=json \
    >"$VX_TMP/codec.json" 2>/dev/null
  python3 - "$VX_TMP/codec.json" >>"$results" <<'EOF'
import json, sys
d = json.load(open(sys.argv[1]))
for b in d["benchmarks"]:
    ns = b["real_time"] if b["time_unit"] == "ns" else b["real_time"] * {"us": 1e3, "ms": 1e6}[b["time_unit"]]
    print("codec name=%s ns=%.2f gbps=%.3f" % (b["name"], ns, b.get("bytes_per_second", 0) * 8 / 1e9))
EOF
fi

# ---- transactions on loopback ----
if have_part txn; then
  say "Transactions: mock-echo server and raw ping-pong on loopback"
  port=$(free_port)
  "$server_bin" --mock-echo --token "$token" --host 127.0.0.1 --port "$port" --max-sessions-per-address 0 --max-sessions-per-prefix 0 >"$VX_TMP/txn-server.log" 2>&1 &
  srv=$!
  host_pids+=("$srv")
  wait_port 127.0.0.1 "$port" || { echo "mock-echo server did not start" >&2; exit 1; }
  rport=$(free_port)
  "$loadgen" raw-server --host 127.0.0.1 --port "$rport" --seconds 300 >"$VX_TMP/raw.log" 2>&1 &
  raw=$!
  host_pids+=("$raw")
  wait_port 127.0.0.1 "$rport" || { echo "raw server did not start" >&2; exit 1; }
  # The least an event-driven server does for the same answers: the floor under ours.
  eport=$(free_port)
  "$loadgen" epoll-server --host 127.0.0.1 --port "$eport" --seconds 300 >"$VX_TMP/epoll.log" 2>&1 &
  ep=$!
  host_pids+=("$ep")
  wait_port 127.0.0.1 "$eport" || { echo "epoll server did not start" >&2; exit 1; }
  for n in 1 16 256; do
    for size in 1280 9000; do
      l=$(load | cut -d' ' -f1)
      r=$("$loadgen" txn --port "$port" --token "$token" --sessions "$n" --size "$size" \
        --seconds 2 --server-pid "$srv")
      rec "$r load=$l"
      r=$("$loadgen" txn --raw --port "$rport" --sessions "$n" --size "$size" --seconds 2 \
        --server-pid "$raw")
      rec "$r load=$l"
      r=$("$loadgen" txn --raw --label epoll --port "$eport" --sessions "$n" --size "$size" \
        --seconds 2 --server-pid "$ep")
      rec "$r load=$l"
      echo "  sessions=$n size=$size done (load $l)" >&2
    done
  done
  kill -TERM "$srv" "$raw" "$ep" 2>/dev/null || true
  wait "$srv" "$raw" "$ep" 2>/dev/null || true
  host_pids=()
fi

# ---- separate CPUs (BENCH_SPLIT=1) ----
# The hosts share this machine's CPUs, and threads of two hosts that wake each other all the
# time (a client and the server thread that serves it) may be settled on one CPU by the
# scheduler, which separate machines never are. With BENCH_SPLIT=1 every program of a host
# runs on that host's third of the CPUs, and its links receive there too.
cpus_c="" cpus_s="" cpus_f=""
if [[ ${BENCH_SPLIT:-0} != 0 ]] && (( $(nproc) >= 6 )); then
  third=$(( $(nproc) / 3 ))
  cpus_c="0-$((third - 1))" cpus_s="$third-$((2 * third - 1))" cpus_f="$((2 * third))-$(($(nproc) - 1))"
fi
# on ROLE → "taskset -c LIST" for a command in that host, or nothing when the hosts share
# every CPU; used unquoted.
on() {
  local l
  case $1 in c*) l=$cpus_c ;; srv) l=$cpus_s ;; *) l=$cpus_f ;; esac
  [[ -n $l ]] && echo "taskset -c $l"
  return 0
}
# cpu_mask LIST → the kernel's mask format for an "a-b" list, or every CPU without one:
# 32-bit hexadecimal groups, most significant first.
cpu_mask() { python3 -c 'import os, sys
a, b = (sys.argv[1].split("-") + [None])[:2] if sys.argv[1] else (0, os.cpu_count() - 1)
a, b = int(a), int(b if b is not None else a)
m = ((1 << (b + 1)) - 1) ^ ((1 << a) - 1)
g = []
while True:
    g.append("%08x" % (m & 0xffffffff)); m >>= 32
    if not m: break
print(",".join(reversed(g)))' "$1"; }

# ---- the namespaces: c1..c8, srv, inet ----
if have_part tunnel || have_part many || have_part delay || have_part scale; then
  vx_require_root_netns
  say "Topology: 8 client hosts, the server host, the internet host"
  vx_topology 8
  # One-way test datagrams from networks it has no route to must still reach its sockets.
  vx_in inet sh -c 'echo 0 > /proc/sys/net/ipv4/conf/all/rp_filter; echo 0 > /proc/sys/net/ipv4/conf/eth0/rp_filter'
  vx_bg inet "$VX_TMP/iperf-s.log" $(on inet) iperf3 -s -p 5201
  sleep 0.5
fi

# iperf ROLE PORT STREAMS up|down [iperf3 options] → "bits_per_second" at the receiver
iperf() {
  local rev=()
  [[ $4 == down ]] && rev=(-R)
  local role=$1 port=$2 streams=$3
  shift 4
  vx_in "$role" $(on "$role") timeout $((secs + 20)) iperf3 -c "$VX_INET4" -p "$port" -t "$secs" -O 1 -P "$streams" "${rev[@]}" "$@" -J \
    >"$VX_TMP/iperf.json" 2>/dev/null || { echo 0; return; }
  python3 -c 'import json,sys; print(int(json.load(open(sys.argv[1]))["end"]["sum_received"]["bits_per_second"]))' \
    "$VX_TMP/iperf.json" 2>/dev/null || echo 0
}
# fresh_iperf ROLE STREAMS up|down → "bits_per_second", from an iperf3 server of its own that
# ends afterwards whatever happened: a run that timed out (a tunnel that carries next to
# nothing) leaves a server waiting on its connections for minutes, busy for every later run.
fresh_port=5600
fresh_iperf() {
  local pid bps
  fresh_port=$((fresh_port + 1))
  vx_bg inet "$VX_TMP/iperf-fresh.log" $(on inet) iperf3 -s -1 -p "$fresh_port"
  pid=$VX_LAST_PID
  wait_port "" "$fresh_port" inet || true
  bps=$(iperf "$1" "$fresh_port" "$2" "$3")
  stop_pids "$pid"
  echo "$bps"
}
# ping_stats ROLE → "avg_ms mdev_ms"
ping_stats() {
  vx_in "$1" $(on "$1") ping -c 100 -i 0.02 -W 2 -q "$VX_INET4" 2>/dev/null |
    sed -n 's|.*= [0-9.]*/\([0-9.]*\)/[0-9.]*/\([0-9.]*\) ms|\1 \2|p'
}
cpu_of() { python3 -c '
import os, sys
tot = 0.0
for p in sys.argv[1:]:
    try:
        f = open("/proc/%s/stat" % p).read().rsplit(")", 1)[1].split()
        tot += (int(f[11]) + int(f[12])) / os.sysconf("SC_CLK_TCK")
    except OSError:
        pass
print("%.2f" % tot)' "$@"; }
child_of() { cat /proc/"$1"/task/*/children 2>/dev/null | tr ' ' '\n' | grep -m1 . || true; }
delta() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }

# ping_stages CLIENT_TUN SERVER_TUN → a "pingstages" record: where the time of 200 more
# pings goes (bench/ping_stages.py), from captures at the two TUN interfaces, on the
# server's link to client 1 and at the internet host. Separate from the ping figure above:
# the captures themselves cost a little time.
ping_stages() {
  local caps=() pids=() one role dev file filter
  command -v tcpdump >/dev/null || { echo "pingstages n=0"; return; }
  for one in "c1 $1 ctun icmp" "srv c1 wire tcp" "srv $2 stun icmp" "inet eth0 far icmp"; do
    read -r role dev file filter <<<"$one"
    [[ $filter == tcp ]] && filter="tcp port 53"
    vx_bg "$role" "$VX_TMP/cap-$file.log" tcpdump -Z root -i "$dev" -nn -s 128 \
      --time-stamp-precision=nano -w "$VX_TMP/$file.pcap" $filter
    pids+=("$VX_LAST_PID")
    caps+=("$VX_TMP/$file.pcap")
    vx_wait_line "$VX_TMP/cap-$file.log" "listening on" 5 >/dev/null 2>&1 || true
  done
  vx_in c1 $(on c1) ping -c 200 -i 0.02 -W 2 -q "$VX_INET4" >/dev/null 2>&1 || true
  sleep 0.3
  stop_pids "${pids[@]}"  # tcpdump writes out its capture on TERM
  python3 "$root/bench/ping_stages.py" "${caps[0]}" "${caps[1]}" "${caps[2]}" "${caps[3]}" \
    2>/dev/null || echo "pingstages n=0"
  rm -f "${caps[@]}"
}

# measure NAME MTU "SERVERPIDS" "CLIENTPIDS" CLIENT_TUN SERVER_TUN: ping (and where its time
# goes), then iperf3 1 and 4 streams up and down.
measure() {
  local name=$1 mtu=$2 spids=$3 cpids=$4 st pi dir n bps s0 s1 c0 c1 l
  st=$(ping_stats c1)
  rec "tunnel sys=$name mtu=$mtu test=ping avg_ms=${st% *} mdev_ms=${st#* }"
  rec "$(ping_stages "$5" "$6") sys=$name mtu=$mtu"
  for dir in up down; do
    for n in 1 4; do
      l=$(load | cut -d' ' -f1)
      s0=$(cpu_of $spids); c0=$(cpu_of $cpids)
      bps=$(iperf c1 5201 "$n" "$dir")
      ((n == 1)) && tcp1=$bps
      s1=$(cpu_of $spids); c1=$(cpu_of $cpids)
      rec "tunnel sys=$name mtu=$mtu test=$dir streams=$n bps=$bps server_cpu_s=$(delta "$s0" "$s1") client_cpu_s=$(delta "$c0" "$c1") seconds=$((secs + 1)) load=$l"
      echo "  $name mtu=$mtu $dir x$n: $((bps / 1000000)) Mbit/s (load $l)" >&2
    done
    l=$(load | cut -d' ' -f1)
    bps=$(udp_iperf "$dir" "$mtu" "$tcp1")
    rec "tunnel sys=$name mtu=$mtu test=udp-$dir streams=1 bps=$bps load=$l"
    echo "  $name mtu=$mtu UDP $dir: $((bps / 1000000)) Mbit/s received (load $l)" >&2
  done
}

# udp_iperf up|down MTU TCP_BPS → bits per second received: UDP datagrams that fill the MTU,
# offered at three times what TCP reached through the same path, so the packet rate of the
# path shows without TCP's acknowledgements coming back. (A much larger flood measures the
# kernel's drops at the TUN queue more than the tunnel.) Every UDP run has an iperf3 server
# of its own, ended afterwards whatever happened: a flood can starve iperf3's own control
# connection inside the tunnel.
udp_port=5300
udp_iperf() {
  local rate pid bps
  rate=$(( ${3:-0} * 3 ))
  ((rate >= 50000000)) || rate=50000000
  udp_port=$((udp_port + 1))
  vx_bg inet "$VX_TMP/iperf-udp.log" $(on inet) iperf3 -s -1 -p "$udp_port"
  pid=$VX_LAST_PID
  wait_port "" "$udp_port" inet || true
  bps=$(iperf c1 "$udp_port" 1 "$1" -u -b "$rate" -l $(($2 - 28)))
  stop_pids "$pid"
  echo "$bps"
}

set_link_mtu() {  # the client 1 link and the internet link, both ends
  ip -n "$(vx_ns c1)" link set eth0 mtu "$1"
  ip -n "$(vx_ns srv)" link set c1 mtu "$1"
  ip -n "$(vx_ns srv)" link set inet mtu "$1"
  ip -n "$(vx_ns inet)" link set eth0 mtu "$1"
}

# ---- OpenVPN: a CA, a server and a client certificate (the control channel needs TLS in
# server mode; the data channel runs without cipher and digest, like our scrambling only) ----
ovpn_ok=0
if command -v openvpn >/dev/null && { have_part tunnel || have_part many || have_part delay; }; then
  ovpn_ok=1
  pki=$VX_TMP/pki
  mkdir -p "$pki"
  (
    cd "$pki"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key \
      -out ca.crt -days 2 -subj /CN=bench-ca
    for n in server client; do
      openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout $n.key \
        -out $n.csr -subj /CN=$n
      [[ $n == server ]] && ext=serverAuth || ext=clientAuth
      echo "extendedKeyUsage=$ext" >$n.ext
      openssl x509 -req -in $n.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out $n.crt -days 2 \
        -extfile $n.ext
    done
  ) >/dev/null 2>&1 || ovpn_ok=0
  rec "openvpn version=$(openvpn --version | head -n1 | cut -d' ' -f2) config=tls-server,data-ciphers=none,auth=none,proto=tcp,port=53,tcp-nodelay,no-dco aes_config=data-ciphers=AES-256-GCM"
fi
ovpn_common=(--dev-type tun --proto tcp-server --disable-dco --tcp-nodelay --reneg-bytes 0
  --reneg-sec 0 --verb 1)
# The data channel, set with ovpn_cipher none|aes: none (the OpenVPN rows, unencrypted like
# the scrambling here) or AES-256-GCM, OpenVPN's default data cipher (the rows beside TLS),
# named on both ends so that nothing else is negotiated.
ovpn_data=()
ovpn_cipher() {
  case $1 in
    aes) ovpn_data=(--data-ciphers AES-256-GCM) ;;
    *) ovpn_data=(--data-ciphers none --cipher none --auth none) ;;
  esac
}
ovpn_cipher none
# ovpn_server MTU: one OpenVPN server process in srv for every client.
ovpn_server() {
  vx_in srv sh -c 'echo 1 > /proc/sys/net/ipv4/ip_forward'
  vx_in srv iptables -t nat -A POSTROUTING -s 10.124.0.0/16 -j MASQUERADE
  vx_bg srv "$VX_TMP/ovpn-server.log" $(on srv) openvpn --dev vxovpn0 "${ovpn_common[@]}" \
    "${ovpn_data[@]}" --port 53 \
    --server 10.124.0.0 255.255.0.0 --topology subnet --duplicate-cn --tun-mtu "$1" \
    --ca "$pki/ca.crt" --cert "$pki/server.crt" --key "$pki/server.key" --dh none \
    --push "route 198.18.0.0 255.255.255.0"
  ovpn_srv_pid=$VX_LAST_PID
  wait_port "" 53 srv || { echo "  the OpenVPN server did not start:" >&2; tail -n 5 "$VX_TMP/ovpn-server.log" >&2; return 1; }
}
# ovpn_client K MTU
ovpn_client() {
  vx_bg "c$1" "$VX_TMP/ovpn-c$1.log" $(on c1) openvpn --client --dev vxovpn0 --dev-type tun \
    --proto tcp-client --remote "$(server_at "$1")" 53 --disable-dco "${ovpn_data[@]}" \
    --tun-mtu "$2" --verb 1 \
    --ca "$pki/ca.crt" --cert "$pki/client.crt" --key "$pki/client.key"
  VX_OVPN_CLIENT=$VX_LAST_PID
}
ovpn_stop() {  # ovpn_stop PIDS...
  local p
  for p in "$@"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "$@"; do vx_wait_exit "$p" 10 || true; done
  vx_in srv iptables -t nat -D POSTROUTING -s 10.124.0.0/16 -j MASQUERADE 2>/dev/null || true
}

# server_at K: the server's address as client host K reaches it, over the plain link or, with
# delay_on=1, over the delay line (see "paths with a round trip").
delay_on=0
server_at() { if ((delay_on)); then printf '198.19.%s.1' $((100 + $1)); else vx_server_addr "$1"; fi; }
# The VexlorTCP client's mode, set with vexlor_mode base|bulk: --bulk goes to whichever of the
# launcher and the client knows it (bulk_at); a client from before the bulk extension knows
# neither and runs base mode only. Base mode says --bulk=false outright, in case a launcher
# asks for bulk by default.
client_bin=$programs/cmd/vexlortcp-vpn-client/vexlortcp-vpn-client
bulk_at=""
if "$launch_bin" -h 2>&1 | grep -qE '^ *--?bulk( |$)'; then
  bulk_at=launcher
elif "$client_bin" -h 2>&1 | grep -qE '^ *--?bulk( |$)'; then
  bulk_at=client
fi
# TLS rows only for a server that has it (BENCH_PROGRAMS may be older).
tls_ok=0
"$server_bin" -h 2>&1 | grep -q -- '--tls-cert' && tls_ok=1
# A launcher that opens its interface with offload takes --tun-offload=false for the plain
# descriptor that Android gives (bulk-plain); an older one has only the plain descriptor.
tun_plain=()
"$launch_bin" -h 2>&1 | grep -q -- '--tun-offload' && tun_plain=(--tun-offload=false)
launch_tun=()
launch_mode=()
client_mode=()
vexlor_mode() {
  local f=--bulk=false
  [[ $1 == bulk ]] && f=--bulk
  launch_mode=()
  client_mode=()
  case $bulk_at in
    launcher) launch_mode=("$f") ;;
    client) client_mode=("$f") ;;
  esac
}
# TLS for the tunnel's TLS row: a certificate made here, the clients pin its key.
tls_client=()
tls_setup() {
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=bench \
    -keyout "$VX_TMP/tls-key.pem" -out "$VX_TMP/tls-cert.pem" >/dev/null 2>&1
  tls_pin=$(openssl x509 -in "$VX_TMP/tls-cert.pem" -pubkey -noout |
    openssl pkey -pubin -outform der | sha256sum | cut -d' ' -f1)
}
# Another build's programs for "bulk-before", and the client flags of each "bulk-NAME".
before=${BENCH_BEFORE:-}
if [[ -n $before ]]; then
  for b in cmd/vexlortcp-vpn-server/vexlortcp-vpn-server cmd/vexlortcp-vpn-launch/vexlortcp-vpn-launch; do
    [[ -x $before/$b ]] || { echo "BENCH_BEFORE: missing $before/$b" >&2; exit 1; }
  done
fi
declare -A variant_flags=()
variant_names=()
IFS=';' read -r -a _variants <<<"${BENCH_VARIANTS:-}"
for _v in "${_variants[@]}"; do
  [[ -n $_v ]] || continue
  [[ $_v == *=* ]] || { echo "BENCH_VARIANTS: \"$_v\" is not NAME=FLAGS" >&2; exit 2; }
  variant_flags[${_v%%=*}]=$(tr ',' ' ' <<<"${_v#*=}")
  variant_names+=("${_v%%=*}")
done
variant_client=()
# vexlor_server MTU [extra flags]
vexlor_server() {
  local mtu=$1
  shift
  vx_bg srv "$VX_TMP/server.log" $(on srv) "$server_bin" --token "$token" --mtu "$mtu" "$@" \
    ${BENCH_SERVER_FLAGS:-}
  vexlor_srv_pid=$VX_LAST_PID
  vx_wait_line "$VX_TMP/server.log" "chunk_max=" 10
}
# vexlor_client K MTU: a launcher in client host K; the client's PID in VX_CLIENT.
vexlor_client() {
  local k=$1 mtu=$2
  vx_bg "c$k" "$VX_TMP/client$k.log" $(on c1) "$launch_bin" --tun-name vexlortcp-c0 --vpn-mtu "$mtu" \
    --vpn-ipv4 "10.123.0.$((k + 1))" --vpn-ipv6 "fd7a:5665:786c:6f72::$((k + 1))" \
    --route 198.18.0.0/24 "${launch_mode[@]}" "${launch_tun[@]}" -- --server-host "$(server_at "$k")" --token "$token" \
    "${client_mode[@]}" "${tls_client[@]}" ${BENCH_CLIENT_FLAGS:-} "${variant_client[@]}"
  VX_LAUNCHER=$VX_LAST_PID
  vx_wait_line "$VX_TMP/client$k.log" "VPN READY" 15
  VX_CLIENT=$(child_of "$VX_LAUNCHER")
}
stop_pids() {
  local p
  for p in "$@"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "$@"; do vx_wait_exit "$p" 10 || true; done
}

# ---- where the far ends receive ----
# The client hosts and the internet host stand for other machines, but a veth link hands
# what it carries to its peer on the sending CPU: a packet that the server writes into its
# TUN is forwarded, received by the internet host's TCP (with its reader woken and its
# acknowledgement sent back) all inside that one write, which for the tunnels runs under the
# server's TUN write lock. That is most of the write's time (perf: about two thirds at eight
# clients), and none of it is the server's on a real network. So each far end receives on
# other CPUs (receive packet steering on its eth0), as another machine would, for every
# system measured here alike; BENCH_RPS=0 measures with the links as they are.
far_rps() {  # far_rps on|off: the receive steering of every far end's eth0
  local r m
  for r in inet c1 c2 c3 c4 c5 c6 c7 c8; do
    m=0
    if [[ $1 == on ]]; then
      if [[ $r == inet ]]; then m=$(cpu_mask "$cpus_f"); else m=$(cpu_mask "$cpus_c"); fi
    fi
    vx_in "$r" sh -c "echo $m > /sys/class/net/eth0/queues/rx-0/rps_cpus"
  done
  # With separate CPUs the server's links receive on the server's CPUs too.
  if [[ -n $cpus_s ]]; then
    m=0
    [[ $1 == on ]] && m=$(cpu_mask "$cpus_s")
    for r in inet c1 c2 c3 c4 c5 c6 c7 c8; do
      vx_in srv sh -c "echo $m > /sys/class/net/$r/queues/rx-0/rps_cpus"
    done
  fi
}
if have_part tunnel || have_part many || have_part delay; then
  rps_mask=0
  if [[ ${BENCH_RPS:-1} != 0 ]]; then
    rps_mask=$(cpu_mask "")
    far_rps on
  fi
  # A lane reconnects every 32 transactions by default, and the closing side (the client)
  # keeps each old connection in TIME_WAIT for a minute: at the thousand connects a second
  # of a fast path that is more than the ephemeral ports, and every connect then scans them
  # (perf: __inet_hash_connect took 41 % of the client's download thread). Fast Linux
  # clients should reuse TIME_WAIT ports for new connections, as here; BENCH_TW_REUSE=0
  # measures with the kernel's default.
  tw_reuse=${BENCH_TW_REUSE:-1}
  if [[ $tw_reuse != 0 ]]; then
    for k in 1 2 3 4 5 6 7 8; do vx_in "c$k" sh -c "echo $tw_reuse > /proc/sys/net/ipv4/tcp_tw_reuse"; done
  fi
  rec "paths rps=$rps_mask split=${cpus_c:+$cpus_c/$cpus_s/$cpus_f} tcp_cc=$(vx_in c1 cat /proc/sys/net/ipv4/tcp_congestion_control) tw_reuse=$(vx_in c1 cat /proc/sys/net/ipv4/tcp_tw_reuse)"
fi

# ---- the tunnel, one client ----
if have_part tunnel; then
  for mtu in $mtus; do
    # The tunnels run over links of 1500 bytes, or of the tunnel's MTU where that is larger:
    # the server forwards whole inner packets to the internet host.
    ((mtu > 1500)) && set_link_mtu "$mtu"
    if have_beside limit; then
    say "Tunnel at MTU $mtu: the protocol's serial limit (transaction round trip + TUN write)"
    rp=17054
    vx_bg srv "$VX_TMP/raw-srv.log" $(on srv) "$loadgen" raw-server --host "$(vx_server_addr 1)" --port $rp --seconds 60
    raw_pid=$VX_LAST_PID
    wait_port "$(vx_server_addr 1)" $rp srv
    # One lane carries one transaction after the other: PUSH after PUSH, PULL after PULL.
    rec "$(vx_in c1 $(on c1) "$loadgen" txn --raw --push-only --host "$(vx_server_addr 1)" --port $rp \
      --sessions 1 --size "$mtu" --seconds 3) path=c1-srv kind=push"
    rec "$(vx_in c1 $(on c1) "$loadgen" txn --raw --pull-only --host "$(vx_server_addr 1)" --port $rp \
      --sessions 1 --size "$mtu" --seconds 3) path=c1-srv kind=pull"
    stop_pids "$raw_pid"
    # Upload: the server's write, forwarded to the internet host. Download: the client's
    # write, delivered on the client host.
    vx_in srv ip tuntap add dev vxbw0 mode tun
    vx_in srv ip addr add 10.201.0.1/24 dev vxbw0
    vx_in srv ip link set vxbw0 mtu "$mtu" up
    vx_in srv sh -c 'echo 0 > /proc/sys/net/ipv4/conf/vxbw0/rp_filter; echo 0 > /proc/sys/net/ipv4/conf/all/rp_filter'
    # The internet host needs the way back to the writer's network for nothing: the
    # datagrams only go one way, to a socket of the tool's receiving thread there.
    rec "$(vx_in srv $(on srv) "$tunwrite" --dev vxbw0 --size "$mtu" --count 20000 --src 10.201.0.2 \
      --dst "$VX_INET4" --sink-netns "$(vx_ns inet)") side=server"
    vx_in srv ip tuntap del dev vxbw0 mode tun
    vx_in c1 ip tuntap add dev vxbw0 mode tun
    vx_in c1 ip addr add 10.201.0.1/24 dev vxbw0
    vx_in c1 ip link set vxbw0 mtu "$mtu" up
    vx_in c1 sh -c 'echo 0 > /proc/sys/net/ipv4/conf/vxbw0/rp_filter; echo 0 > /proc/sys/net/ipv4/conf/all/rp_filter'
    rec "$(vx_in c1 $(on c1) "$tunwrite" --dev vxbw0 --size "$mtu" --count 20000 --src "$VX_INET4" \
      --dst 10.201.0.1) side=client"
    vx_in c1 ip tuntap del dev vxbw0 mode tun
    fi

    say "Tunnel at MTU $mtu: VexlorTCP (base mode; bulk mode is in the delay part's plain path)"
    vexlor_mode base
    vexlor_server "$mtu"
    vexlor_client 1 "$mtu"
    measure vexlor "$mtu" "$vexlor_srv_pid" "$VX_CLIENT" vexlortcp-c0 vexlortcp0
    stop_pids "$VX_LAUNCHER" "$vexlor_srv_pid"

    if have_beside tls; then
      say "Tunnel at MTU $mtu: VexlorTCP over TLS"
      [[ -f $VX_TMP/tls-cert.pem ]] || tls_setup
      vexlor_server "$mtu" --tls-cert "$VX_TMP/tls-cert.pem" --tls-key "$VX_TMP/tls-key.pem"
      tls_client=(--tls --tls-pin "$tls_pin")  # in the mode of the plain run above
      vexlor_client 1 "$mtu"
      measure vexlor-tls "$mtu" "$vexlor_srv_pid" "$VX_CLIENT" vexlortcp-c0 vexlortcp0
      stop_pids "$VX_LAUNCHER" "$vexlor_srv_pid"
      tls_client=()
    fi

    if ((ovpn_ok)) && have_beside openvpn; then
      say "Tunnel at MTU $mtu: OpenVPN over TCP"
      if ovpn_server "$mtu"; then
        ovpn_client 1 "$mtu"
        if vx_wait_line "$VX_TMP/ovpn-c1.log" "Initialization Sequence Completed" 20; then
          sleep 0.5
          measure openvpn "$mtu" "$ovpn_srv_pid" "$VX_OVPN_CLIENT" vxovpn0 vxovpn0
        fi
        ovpn_stop "$VX_OVPN_CLIENT" "$ovpn_srv_pid"
      else
        ovpn_stop "$ovpn_srv_pid"
      fi
    fi

    # Last: its ten-gigabit runs leave the machine busy for a while.
    if have_beside direct; then
    say "Tunnel at MTU $mtu: direct path"
    vx_in srv sh -c 'echo 1 > /proc/sys/net/ipv4/ip_forward'
    vx_in srv iptables -t nat -A POSTROUTING -s 198.19.1.0/24 -o inet -j MASQUERADE
    set_link_mtu "$mtu"
    st=$(ping_stats c1)
    rec "tunnel sys=direct mtu=$mtu test=ping avg_ms=${st% *} mdev_ms=${st#* }"
    for dir in up down; do
      for n in 1 4; do
        rec "tunnel sys=direct mtu=$mtu test=$dir streams=$n bps=$(iperf c1 5201 "$n" "$dir") load=$(load | cut -d' ' -f1)"
      done
      # The direct path's TCP would offer more than one UDP sender can: a fixed 10 Gbit/s.
      rec "tunnel sys=direct mtu=$mtu test=udp-$dir streams=1 bps=$(udp_iperf "$dir" "$mtu" 3333333333) load=$(load | cut -d' ' -f1)"
    done
    vx_in srv iptables -t nat -D POSTROUTING -s 198.19.1.0/24 -o inet -j MASQUERADE
    fi

    set_link_mtu 1500
  done
fi

# iperf_sum_bps JSON...: the bits per second the receivers of these iperf3 runs got, summed.
iperf_sum_bps() { python3 -c '
import json, sys
t = 0
for f in sys.argv[1:]:
    try:
        t += json.load(open(f))["end"]["sum_received"]["bits_per_second"]
    except Exception:
        pass
print(int(t))' "$@"; }

# ---- eight clients at once, MTU 1280 ----
# many NAME "SERVERPIDS" "CLIENTPIDS" [RECORD [KEY=VALUE]]: iperf3 from the eight client hosts
# at once, one stream each, up then down; one record per direction (kind "many" by default).
many() {
  local name=$1 spids=$2 cpids=$3 kind=${4:-many} extra=${5:-} dir k s0 s1 c0 c1 l sum
  for dir in up down; do
    l=$(load | cut -d' ' -f1)
    s0=$(cpu_of $spids); c0=$(cpu_of $cpids)
    local rev=()
    [[ $dir == down ]] && rev=(-R)
    local ipids=() spids_=() base=$((fresh_port + 1))
    fresh_port=$((fresh_port + 8))
    # Servers of their own, ended afterwards (see fresh_iperf).
    for k in 1 2 3 4 5 6 7 8; do
      vx_bg inet "$VX_TMP/iperf-many$k.log" $(on inet) iperf3 -s -1 -p $((base + k - 1))
      spids_+=("$VX_LAST_PID")
    done
    for k in 1 2 3 4 5 6 7 8; do wait_port "" $((base + k - 1)) inet || true; done
    for k in 1 2 3 4 5 6 7 8; do
      vx_in "c$k" $(on c1) timeout $((secs + 20)) iperf3 -c "$VX_INET4" -p $((base + k - 1)) -t "$secs" -O 1 \
        "${rev[@]}" -J >"$VX_TMP/many$k.json" 2>/dev/null &
      ipids+=($!)
    done
    for k in "${ipids[@]}"; do wait "$k" 2>/dev/null || true; done
    stop_pids "${spids_[@]}"
    s1=$(cpu_of $spids); c1=$(cpu_of $cpids)
    sum=$(iperf_sum_bps "$VX_TMP"/many?.json)
    rec "$kind sys=$name clients=8 mtu=1280 $extra test=$dir bps=$sum server_cpu_s=$(delta "$s0" "$s1") client_cpu_s=$(delta "$c0" "$c1") seconds=$((secs + 1)) load=$l"
    echo "  $name 8 clients $extra $dir: $((sum / 1000000)) Mbit/s (load $l)" >&2
  done
}
if have_part many; then
  say "Eight clients at once: VexlorTCP (base mode; bulk mode is in the delay part)"
  vexlor_mode base
  vexlor_server 1280
  launchers=()
  clients=()
  for k in 1 2 3 4 5 6 7 8; do
    vexlor_client "$k" 1280
    launchers+=("$VX_LAUNCHER")
    clients+=("$VX_CLIENT")
  done
  many vexlor "$vexlor_srv_pid" "${clients[*]}"
  stop_pids "${launchers[@]}" "$vexlor_srv_pid"
  if ((ovpn_ok)); then
    say "Eight clients at once: OpenVPN over TCP, one server process"
    ovpn_server 1280 || true
    clients=()
    for k in 1 2 3 4 5 6 7 8; do
      ovpn_client "$k" 1280
      clients+=("$VX_OVPN_CLIENT")
    done
    okc=1
    for k in 1 2 3 4 5 6 7 8; do
      vx_wait_line "$VX_TMP/ovpn-c$k.log" "Initialization Sequence Completed" 20 || okc=0
    done
    if ((okc)); then
      sleep 0.5
      many openvpn "$ovpn_srv_pid" "${clients[*]}"
    fi
    ovpn_stop "${clients[@]}" "$ovpn_srv_pid"
  fi
fi

# ---- paths with a round trip ----
# This kernel has no netem, so a delay line of ours (bench/delayline.cpp) stands for the
# network between each client host and the server host: it joins a TUN device in client host
# k (dl0, 198.19.(100+k).2/24) with one in the server host (dk, .1) and holds every packet for
# half the round trip, each way, in order. Its queue holds 32 MiB each way, more than
# 1 Gbit/s over 100 ms; with segmentation offload on its devices it carries gigabits on one
# core, far more than any tunnel here needs. Every way from a client host to the server
# crosses it while delay_on=1: the tunnels (they connect to the server's address on that
# link) and the direct path (routed over dl0). Round trip 0 is the plain link, measured the
# same way beside the others. A path may also lose packets at random and limit the rate, each
# way, as a real one does: the line then drops each packet with the given probability
# (seeded) and serialises the packets at the rate through a queue of its own, a bottleneck's,
# of one round trip at the rate by default (the three rate-limited default paths have the
# same 250 kB), dropping at its tail.
if have_part delay; then
  dpaths=${BENCH_PATHS:-${BENCH_RTTS:-"0 40 40:0.5 40:1:50 100:1:20 200:0.1:10"}}
  for path in $dpaths; do
    [[ $path =~ ^[0-9]+(\.[0-9]+)?(:[0-9.]+){0,3}$ ]] ||
      { echo "BENCH_PATHS: \"$path\" is not RTT_MS[:LOSS_PCT[:MBIT[:QUEUE_KB]]]" >&2; exit 2; }
  done
  dmtus=${BENCH_DELAY_MTUS:-1280}
  dsys=${BENCH_DELAY_SYS:-"base bulk bulk-plain tls-bulk openvpn direct"}
  many_rtts=${BENCH_MANY_RTTS-"0 40"}
  have_dsys() { [[ " $dsys " == *" $1 "* ]]; }
  if [[ -z $bulk_at ]] && have_dsys bulk; then
    say "The client has no --bulk: bulk mode is left out of the paths with a round trip"
    dsys=$(sed -E 's/(^| )(tls-)?bulk(-plain)?( |$)/ /g' <<<"$dsys")
  fi
  if ((!tls_ok)) && [[ $dsys == *tls-* ]]; then
    say "The server has no --tls-cert: TLS is left out of the paths with a round trip"
    dsys=$(sed -E 's/(^| )tls-[a-z]+/ /g' <<<"$dsys")
  fi
  ((ovpn_ok)) || dsys=$(sed -E 's/(^| )openvpn(-aes)?/ /g' <<<"$dsys")
  rec "delayconf paths=$(xargs <<<"$dpaths" | tr ' ' ,) mtus=$(tr -s ' ' , <<<"$dmtus") sys=$(xargs <<<"$dsys" | tr ' ' ,) bulk_at=${bulk_at:-none}"

  dl_pids=()
  delay_rtt=0 delay_path=0
  # delay_start PATH: a delay line for every client host on that path (a round trip, random
  # loss and a rate limit each way, the rate's queue one round trip at the rate unless the
  # path says otherwise; each host's losses seeded by its number), then delay_on=1.
  delay_start() {
    local k half c s rtt loss rate qkb shape=()
    IFS=: read -r rtt loss rate qkb <<<"$1"
    half=$(awk -v r="$rtt" 'BEGIN { printf "%g", r / 2 }')
    if [[ -n $loss ]] && awk -v l="$loss" 'BEGIN { exit !(l > 0) }'; then shape+=(--loss "$loss"); fi
    if [[ -n $rate ]] && awk -v r="$rate" 'BEGIN { exit !(r > 0) }'; then
      [[ -n $qkb ]] || qkb=$(awk -v r="$rate" -v t="$rtt" 'BEGIN { printf "%d", r * t / 8 }')
      shape+=(--rate-mbit "$rate" --rate-queue-bytes "$((qkb * 1000))")
    fi
    dl_pids=()
    for k in 1 2 3 4 5 6 7 8; do
      c=$(vx_ns "c$k") s=$(vx_ns srv)
      vx_bg "c$k" "$VX_TMP/delayline$k.log" "$delayline" --a "$c:dl0" --b "$s:d$k" \
        --delay-ms "$half" --offload --seed "$k" "${shape[@]}"
      dl_pids+=("$VX_LAST_PID")
      vx_wait_line "$VX_TMP/delayline$k.log" ready 5
      ip -n "$c" addr add "198.19.$((100 + k)).2/24" dev dl0
      ip -n "$s" addr add "198.19.$((100 + k)).1/24" dev "d$k"
      # The kernel's queue in front of each device: what a burst of TCP leaves before the
      # line reads it (500 by default, which drops at 1 Gbit/s). No IPv6 on the line: the
      # tunnels run over IPv4, and its router solicitations would only meet a device that
      # is not up yet.
      vx_in "c$k" sh -c 'echo 1 > /proc/sys/net/ipv6/conf/dl0/disable_ipv6'
      vx_in srv sh -c "echo 1 > /proc/sys/net/ipv6/conf/d$k/disable_ipv6; echo 0 > /proc/sys/net/ipv4/conf/d$k/rp_filter"
      ip -n "$s" link set "d$k" txqueuelen 10000 up
      ip -n "$c" link set dl0 txqueuelen 10000 up
    done
    delay_on=1
    delay_rtt=$rtt delay_path=$1
    idle_gap=$(awk -v r="$rtt" 'BEGIN { g = 2 * r / 1000; if (g < 0.04) g = 0.04; printf "%g", g }')
  }
  # delay_stop: ends the delay lines and keeps what each one carried and dropped.
  delay_stop() {
    local k
    stop_pids "${dl_pids[@]}"
    for k in 1 2 3 4 5 6 7 8; do
      sed -n "s/^delayline /delayline rtt=$delay_rtt path=$delay_path host=c$k /p" "$VX_TMP/delayline$k.log" >>"$results"
    done
    dl_pids=()
    delay_on=0
    idle_gap=0.04
  }
  # delay_mtu MTU: the links' MTU, plain and delayed.
  delay_mtu() {
    local k
    set_link_mtu "$1"
    ((delay_on)) || return 0
    for k in 1 2 3 4 5 6 7 8; do
      ip -n "$(vx_ns "c$k")" link set dl0 mtu "$1"
      ip -n "$(vx_ns srv)" link set "d$k" mtu "$1"
    done
  }
  # ping_full ROLE COUNT INTERVAL [DEADLINE] → "min avg max mdev loss%" (ms), or "- - - - 100"
  # when nothing came back.
  ping_full() {
    local out w=()
    [[ -n ${4:-} ]] && w=(-w "$4")
    out=$(vx_in "$1" $(on "$1") ping -c "$2" -i "$3" -W 2 "${w[@]}" -q "$VX_INET4" 2>/dev/null || true)
    python3 -c 'import re, sys
t = sys.stdin.read()
r = re.search(r"= ([0-9.]+)/([0-9.]+)/([0-9.]+)/([0-9.]+) ms", t)
l = re.search(r"([0-9.]+)% packet loss", t)
print(" ".join(r.groups()) if r else "- - - -", l.group(1) if l else "100")' <<<"$out"
  }
  # dmeasure SYS MTU "SERVERPIDS" "CLIENTPIDS": ping when idle; iperf3 1 and 4 streams up
  # and down, with a ping running beside each single stream (the ping under load).
  # The idle ping sends one every two round trips at most (every 40 ms on short paths), so
  # that a tunnel that carries one packet per round trip does not queue the pings themselves.
  idle_gap=0.04
  # tun_drops: what the kernel dropped at the server's TUN queue so far (0 without one):
  # return packets that no reader took in time.
  tun_drops() { vx_in srv cat /sys/class/net/vexlortcp0/statistics/tx_dropped 2>/dev/null || echo 0; }
  dmeasure() {
    local sys=$1 mtu=$2 spids=$3 cpids=$4 st dir n bps s0 s1 c0 c1 l lp lw key
    key="sys=$sys rtt=$delay_rtt path=$delay_path mtu=$mtu"
    read -r -a st <<<"$(ping_full c1 25 "$idle_gap")"
    rec "delay $key test=ping min_ms=${st[0]} avg_ms=${st[1]} max_ms=${st[2]} mdev_ms=${st[3]} loss_pct=${st[4]}"
    echo "  $sys path=$delay_path mtu=$mtu ping: ${st[1]} ms (min ${st[0]})" >&2
    lw=$((secs > 2 ? secs - 1 : 1))
    for dir in up down; do
      for n in 1 4; do
        l=$(load | cut -d' ' -f1)
        s0=$(cpu_of $spids); c0=$(cpu_of $cpids)
        if ((n == 1)); then
          # From the second second on (iperf3 leaves the first out too), ten a second.
          (sleep 1.5; ping_full c1 $((lw * 10)) 0.1 "$lw") >"$VX_TMP/ping-load.txt" &
          lp=$!
        fi
        d0=$(tun_drops)
        bps=$(fresh_iperf c1 "$n" "$dir")
        s1=$(cpu_of $spids); c1=$(cpu_of $cpids)
        rec "delay $key test=$dir streams=$n bps=$bps server_cpu_s=$(delta "$s0" "$s1") client_cpu_s=$(delta "$c0" "$c1") seconds=$((secs + 1)) load=$l tun_dropped=$(( $(tun_drops) - d0 ))"
        if ((n == 1)); then
          wait "$lp" 2>/dev/null || true
          read -r -a st <"$VX_TMP/ping-load.txt" || st=(- - - - 100)
          rec "delay $key test=ping-$dir min_ms=${st[0]} avg_ms=${st[1]} max_ms=${st[2]} mdev_ms=${st[3]} loss_pct=${st[4]:-100}"
        fi
        echo "  $sys path=$delay_path mtu=$mtu $dir x$n: $((bps / 1000000)) Mbit/s${st[1]:+, ping under load ${st[1]} ms} (load $l)" >&2
        st=()
      done
    done
  }
  # dsystem SYS MTU: one system on the path as it is now.
  dsystem() {
    local sys=$1 mtu=$2 lm=$2 net saved_server=$server_bin saved_launch=$launch_bin
    ((lm < 1500)) && lm=1500
    case $sys in
      base | bulk | bulk-plain | tls-base | tls-bulk | bulk-*)
        delay_mtu "$lm"
        local mode=${sys#tls-}
        if [[ $sys == bulk-plain ]]; then
          mode=bulk
          launch_tun=("${tun_plain[@]}")
        elif [[ $sys == bulk-before ]]; then
          server_bin=$before/cmd/vexlortcp-vpn-server/vexlortcp-vpn-server
          launch_bin=$before/cmd/vexlortcp-vpn-launch/vexlortcp-vpn-launch
          mode=bulk
        elif [[ $sys == bulk-* ]]; then
          read -r -a variant_client <<<"${variant_flags[${sys#bulk-}]}"
          mode=bulk
        fi
        vexlor_mode "$mode"
        local tls_srv=()
        if [[ $sys == tls-* ]]; then
          # The server with a certificate made here, the client pins its key.
          [[ -f $VX_TMP/tls-cert.pem ]] || tls_setup
          tls_srv=(--tls-cert "$VX_TMP/tls-cert.pem" --tls-key "$VX_TMP/tls-key.pem")
          tls_client=(--tls --tls-pin "$tls_pin")
        fi
        vexlor_server "$mtu" "${tls_srv[@]}"
        vexlor_client 1 "$mtu"
        dmeasure "$sys" "$mtu" "$vexlor_srv_pid" "$VX_CLIENT"
        stop_pids "$VX_LAUNCHER" "$vexlor_srv_pid"
        launch_mode=() client_mode=() tls_client=() variant_client=() launch_tun=()
        server_bin=$saved_server launch_bin=$saved_launch
        ;;
      openvpn | openvpn-aes)
        delay_mtu "$lm"
        ovpn_cipher "${sys#openvpn-}"
        if ovpn_server "$mtu"; then
          ovpn_client 1 "$mtu"
          if vx_wait_line "$VX_TMP/ovpn-c1.log" "Initialization Sequence Completed" 20; then
            # The data ciphers the client offered, from the server's log; both ends allow
            # only that one and no fallback, so it is what the data channel runs.
            rec "delaycipher sys=$sys rtt=$delay_rtt path=$delay_path mtu=$mtu cipher=$(sed -n 's/.*IV_CIPHERS=\([^ ]*\).*/\1/p' "$VX_TMP/ovpn-server.log" | tail -n1)"
            sleep 0.5
            dmeasure "$sys" "$mtu" "$ovpn_srv_pid" "$VX_OVPN_CLIENT"
          fi
          ovpn_stop "$VX_OVPN_CLIENT" "$ovpn_srv_pid"
        else
          ovpn_stop "$ovpn_srv_pid"
        fi
        ovpn_cipher none
        ;;
      direct)
        # Packets of the tunnel's MTU, forwarded by the server host with NAT; over the delay
        # line through a route of its own.
        delay_mtu "$mtu"
        net=198.19.1.0/24
        if ((delay_on)); then
          net=198.19.101.0/24
          ip -n "$(vx_ns c1)" route add 198.18.0.0/24 dev dl0
        fi
        vx_in srv sh -c 'echo 1 > /proc/sys/net/ipv4/ip_forward'
        vx_in srv iptables -t nat -A POSTROUTING -s "$net" -o inet -j MASQUERADE
        if have_dsys direct; then
          dmeasure direct "$mtu" "" ""
        else
          # The check of the line alone: the round trip it gives.
          read -r -a st <<<"$(ping_full c1 25 "$idle_gap")"
          rec "delay sys=direct rtt=$delay_rtt path=$delay_path mtu=$mtu test=ping min_ms=${st[0]} avg_ms=${st[1]} max_ms=${st[2]} mdev_ms=${st[3]} loss_pct=${st[4]}"
        fi
        vx_in srv iptables -t nat -D POSTROUTING -s "$net" -o inet -j MASQUERADE
        if ((delay_on)); then ip -n "$(vx_ns c1)" route del 198.18.0.0/24 dev dl0; fi
        ;;
    esac
    delay_mtu 1500
  }
  # path_name PATH: how the path reads, as "40 ms, 1 % loss, 50 Mbit/s".
  path_name() {
    local rtt loss rate qkb
    IFS=: read -r rtt loss rate qkb <<<"$1"
    [[ $1 == 0 ]] && { echo "the plain link"; return; }
    printf '%s ms' "$rtt"
    [[ -n $loss && $loss != 0 ]] && printf ', %s %% loss' "$loss"
    [[ -n $rate && $rate != 0 ]] && printf ', %s Mbit/s' "$rate"
    [[ -n $qkb ]] && printf ' (queue %s kB)' "$qkb"
    echo
  }
  delay_t0=$SECONDS
  for path in $dpaths; do
    delay_rtt=0 delay_path=$path
    if [[ $path != 0 ]]; then
      say "Path $(path_name "$path"): starting the delay lines"
      delay_start "$path"
    fi
    for mtu in $dmtus; do
      say "$(path_name "$path"), MTU $mtu: $(xargs <<<"$dsys")"
      # The direct path first: the line's own round trip (it checks the line) and what the
      # path carries without a tunnel.
      dsystem direct "$mtu"
      for ((round = 1; round <= ${BENCH_ROUNDS:-1}; round++)); do
        for sys in base bulk-before bulk bulk-plain "${variant_names[@]/#/bulk-}" tls-base tls-bulk openvpn openvpn-aes; do
          case $sys in
            bulk-before) [[ -n $before ]] && dsystem "$sys" "$mtu" ;;
            bulk-plain) if have_dsys "$sys"; then dsystem "$sys" "$mtu"; fi ;;
            bulk-*) dsystem "$sys" "$mtu" ;;
            *) if have_dsys "$sys"; then dsystem "$sys" "$mtu"; fi ;;
          esac
        done
      done
    done
    if [[ " $many_rtts " == *" $path "* ]]; then
      for sys in base bulk openvpn; do
        have_dsys "$sys" || continue
        say "$(path_name "$path"): eight clients at once, $sys"
        if [[ $sys == openvpn ]]; then
          ovpn_server 1280 || true
          clients=()
          for k in 1 2 3 4 5 6 7 8; do
            ovpn_client "$k" 1280
            clients+=("$VX_OVPN_CLIENT")
          done
          okc=1
          for k in 1 2 3 4 5 6 7 8; do
            vx_wait_line "$VX_TMP/ovpn-c$k.log" "Initialization Sequence Completed" 20 || okc=0
          done
          if ((okc)); then
            sleep 0.5
            many openvpn "$ovpn_srv_pid" "${clients[*]}" delaymany "rtt=$delay_rtt path=$path"
          fi
          ovpn_stop "${clients[@]}" "$ovpn_srv_pid"
        else
          vexlor_mode "$sys"
          vexlor_server 1280
          launchers=()
          clients=()
          for k in 1 2 3 4 5 6 7 8; do
            vexlor_client "$k" 1280
            launchers+=("$VX_LAUNCHER")
            clients+=("$VX_CLIENT")
          done
          many "$sys" "$vexlor_srv_pid" "${clients[*]}" delaymany "rtt=$delay_rtt path=$path"
          stop_pids "${launchers[@]}" "$vexlor_srv_pid"
          launch_mode=() client_mode=()
        fi
      done
    fi
    if ((delay_on)); then delay_stop; fi
    rec "delaytime path=$path seconds=$((SECONDS - delay_t0))"
  done
fi

# ---- scale ----
if have_part scale; then
  # The scale part measures the server's own wake-up path with the links as they are.
  if have_part tunnel || have_part many || have_part delay; then far_rps off; fi
  say "Scale: 15,000 idle connections"
  sp=17055
  vx_bg srv "$VX_TMP/scale-idle.log" "$server_bin" --mock-echo --token "$token" --host 127.0.0.1 --port $sp
  idle_pid=$VX_LAST_PID
  wait_port 127.0.0.1 $sp srv
  sleep 0.3
  rec "$(vx_in srv "$scale" idle --port $sp --count 15000 --server-pid "$idle_pid" --hold 2)"
  stop_pids "$idle_pid"
  # The same count answered once each (a request and its error reply), plain and over TLS
  # (each a server of its own: the handshake done, the server's key pinned), so that the
  # two differ in TLS alone.
  for kind in answered tls; do
    ((tls_ok)) || [[ $kind != tls ]] || continue
    idle_tls=() idle_flags=(--answered)
    if [[ $kind == tls ]]; then
      [[ -f $VX_TMP/tls-cert.pem ]] || tls_setup
      idle_tls=(--tls-cert "$VX_TMP/tls-cert.pem" --tls-key "$VX_TMP/tls-key.pem")
      idle_flags=(--tls-pin "$tls_pin")
    fi
    say "Scale: 15,000 idle connections, each answered once ($kind)"
    vx_bg srv "$VX_TMP/scale-idle-$kind.log" "$server_bin" --mock-echo --token "$token" \
      --host 127.0.0.1 --port $sp "${idle_tls[@]}"
    idle_pid=$VX_LAST_PID
    wait_port 127.0.0.1 $sp srv
    sleep 0.3
    rec "$(vx_in srv "$scale" idle --port $sp --count 15000 --server-pid "$idle_pid" --hold 2 \
      "${idle_flags[@]}")"
    stop_pids "$idle_pid"
  done

  say "Scale: 1,000 sessions long-polling, wake-up latency through the server's TUN"
  vexlor_server 1280 --host 127.0.0.1 --port $sp --max-sessions-per-address 0 --max-sessions-per-prefix 0
  vx_in srv "$scale" poll --port $sp --token "$token" --sessions 1000 --wake 2000 \
    --server-pid "$vexlor_srv_pid" --hold 3 >>"$results"
  stop_pids "$vexlor_srv_pid"
fi

# ---- fleet: one server's figures, and two side by side ----
if have_part fleet; then
  source "$root/bench/fleet_part.sh"
fi

rec "machine load_end=$(load | tr ' ' ,)"
say "Results"
python3 "$root/bench/report.py" "$results"
