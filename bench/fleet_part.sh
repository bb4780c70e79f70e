# The fleet part of scripts/bench.sh (sourced by it; uses its helpers): what one server
# carries and how two add up, on this machine, side by side in one run. Each server is
# confined to BENCH_FLEET_CORES CPUs of its own (default 2), so that "per core" means
# something on a machine shared with the load and with each other; the load generators
# and the other hosts run on the CPUs left.
#
#   transactions   vexlor_loadgen, 256 sessions of 1280-byte PUSH+PULL rounds, against one
#                  mock-echo server, then against two at once (a load generator each)
#   idle           15,000 idle connections on one server, then 15,000 on each of two
#   sessions       2,000 sessions long-polling on one server, then on each of two
#   tunnel         eight clients through the launcher, iperf3 one stream each, up then
#                  down: all on one server; four on each of two (a list-less client each,
#                  directly); through HAProxy (contrib/haproxy/haproxy.cfg) to the two
#
# Records: "fleet what=... servers=N ..." lines; bench/report.py prints the table.

fleet_cores=${BENCH_FLEET_CORES:-2}
fleet_ncpu=$(nproc)
if ((fleet_ncpu < 4 * fleet_cores)); then
  echo "  fleet: $fleet_ncpu CPUs is too few for two servers of $fleet_cores CPUs and their load" >&2
else
  # CPUs: server 1, server 2, then the rest halved for the two load generators.
  fc_s1="0-$((fleet_cores - 1))"
  fc_s2="$fleet_cores-$((2 * fleet_cores - 1))"
  fleet_rest=$((fleet_ncpu - 2 * fleet_cores))
  fc_l1="$((2 * fleet_cores))-$((2 * fleet_cores + fleet_rest / 2 - 1))"
  fc_l2="$((2 * fleet_cores + fleet_rest / 2))-$((fleet_ncpu - 1))"
  fc_rest="$((2 * fleet_cores))-$((fleet_ncpu - 1))"
  rec "fleet what=cpus per_server=$fleet_cores server1=$fc_s1 server2=$fc_s2 load1=$fc_l1 load2=$fc_l2"

  # fleet_mock N PORT → a mock-echo server on the CPUs of server N; its PID in fleet_pid.
  fleet_mock() {
    local cpus=$fc_s1
    [[ $1 == 2 ]] && cpus=$fc_s2
    taskset -c "$cpus" "$server_bin" --mock-echo --token "$token" --host 127.0.0.1 --port "$2" \
      --max-sessions-per-address 0 >"$VX_TMP/fleet-mock$1.log" 2>&1 &
    fleet_pid=$!
    host_pids+=("$fleet_pid")
    wait_port 127.0.0.1 "$2" || { echo "fleet: mock-echo server $1 did not start" >&2; return 1; }
  }

  say "Fleet: transactions on one server of $fleet_cores CPUs, then on two at once"
  p1=$(free_port) p2=$(free_port)
  fleet_mock 1 "$p1" && m1=$fleet_pid
  l=$(load | cut -d' ' -f1)
  r=$(taskset -c "$fc_l1" "$loadgen" txn --port "$p1" --token "$token" --sessions 256 --size 1280 \
    --seconds "$secs" --server-pid "$m1")
  rec "fleet what=txn servers=1 server=1 $r load=$l"
  fleet_mock 2 "$p2" && m2=$fleet_pid
  l=$(load | cut -d' ' -f1)
  taskset -c "$fc_l1" "$loadgen" txn --port "$p1" --token "$token" --sessions 256 --size 1280 \
    --seconds "$secs" --server-pid "$m1" >"$VX_TMP/fleet-txn1.out" &
  g1=$!
  taskset -c "$fc_l2" "$loadgen" txn --port "$p2" --token "$token" --sessions 256 --size 1280 \
    --seconds "$secs" --server-pid "$m2" >"$VX_TMP/fleet-txn2.out" &
  g2=$!
  wait "$g1" "$g2" || true
  rec "fleet what=txn servers=2 server=1 $(cat "$VX_TMP/fleet-txn1.out") load=$l"
  rec "fleet what=txn servers=2 server=2 $(cat "$VX_TMP/fleet-txn2.out") load=$l"
  stop_pids "$m1" "$m2"
  host_pids=()

  # fleet_one_then_two WHAT ARGS...: vexlor_scale ARGS against one server, then against
  # each of two at once; one record per server and run.
  fleet_one_then_two() {
    local what=$1
    shift
    fleet_mock 1 "$p1" && m1=$fleet_pid
    sleep 0.3
    rec "fleet what=$what servers=1 server=1 $(taskset -c "$fc_rest" "$scale" "$@" --port "$p1" \
      --server-pid "$m1" --hold 2)"
    stop_pids "$m1"
    fleet_mock 1 "$p1" && m1=$fleet_pid
    fleet_mock 2 "$p2" && m2=$fleet_pid
    sleep 0.3
    taskset -c "$fc_l1" "$scale" "$@" --port "$p1" --server-pid "$m1" --hold 2 >"$VX_TMP/fleet-$what-1.out" &
    g1=$!
    taskset -c "$fc_l2" "$scale" "$@" --port "$p2" --server-pid "$m2" --hold 2 >"$VX_TMP/fleet-$what-2.out" &
    g2=$!
    wait "$g1" "$g2" || true
    rec "fleet what=$what servers=2 server=1 $(cat "$VX_TMP/fleet-$what-1.out")"
    rec "fleet what=$what servers=2 server=2 $(cat "$VX_TMP/fleet-$what-2.out")"
    stop_pids "$m1" "$m2"
    host_pids=()
  }
  say "Fleet: 15,000 idle connections on one server, then on each of two"
  fleet_one_then_two idle idle --count 15000
  say "Fleet: 2,000 sessions long-polling on one server, then on each of two"
  fleet_one_then_two sessions poll --token "$token" --sessions 2000

  # ---- the tunnel: namespaces of their own, beside any the other parts made ----
  fleet_saved_id=$VX_ID
  VX_ID="${VX_ID}f"
  vx_fleet_topology 8
  declare -A fleet_srv_pid
  fleet_server() {  # fleet_server N: the real server N (TUN, NAT) on its CPUs
    local s=$1 cpus=$fc_s1
    [[ $s == 2 ]] && cpus=$fc_s2
    vx_bg "srv$s" "$VX_TMP/fleet-server$s.log" taskset -c "$cpus" "$server_bin" --token "$token" \
      --proxy-protocol --proxy-from "${VX_LB_SIDE[$s]}" \
      --metrics-listen "${VX_FLEET_SERVER[$s]}:9153" --max-sessions-per-address 0
    fleet_srv_pid[$s]=$VX_LAST_PID
    vx_wait_line "$VX_TMP/fleet-server$s.log" "chunk_max=" 10 || true
  }
  fleet_launchers=()
  fleet_clients() {  # fleet_clients HOST-OF-CLIENT-1..8 (8 words): a launcher on each
    local k=1 h
    fleet_launchers=()
    for h in "$@"; do
      vx_bg "c$k" "$VX_TMP/fleet-client$k.log" taskset -c "$fc_rest" "$launch_bin" \
        --tun-name vxf0 --route 198.18.0.2/32 --state-dir "$VX_TMP/fleet-state$k" \
        --vpn-ipv4 "10.123.0.$((10 + k))" --vpn-ipv6 "fd7a:5665:786c:6f72::$((10 + k))" -- \
        --server-host "$h" --token "$token"
      fleet_launchers+=("$VX_LAST_PID")
      k=$((k + 1))
    done
    for ((k = 1; k <= 8; k++)); do vx_wait_line "$VX_TMP/fleet-client$k.log" "VPN READY" 20 || true; done
  }
  # fleet_iperf CASE SPLIT: eight iperf3 streams at once, up then down; server CPU from both.
  fleet_port=6100
  fleet_iperf() {
    local dir k s0 s1 sum l ipids spids_
    for dir in up down; do
      l=$(load | cut -d' ' -f1)
      local rev=()
      [[ $dir == down ]] && rev=(-R)
      ipids=() spids_=()
      for k in 1 2 3 4 5 6 7 8; do
        vx_bg inet "$VX_TMP/fleet-iperf$k.log" taskset -c "$fc_rest" iperf3 -s -1 -p $((fleet_port + k))
        spids_+=("$VX_LAST_PID")
      done
      for k in 1 2 3 4 5 6 7 8; do wait_port "" $((fleet_port + k)) inet || true; done
      s0=$(cpu_of "${fleet_srv_pid[@]}")
      for k in 1 2 3 4 5 6 7 8; do
        vx_in "c$k" taskset -c "$fc_rest" timeout $((secs + 20)) iperf3 -c "$VX_INET4" \
          -p $((fleet_port + k)) -t "$secs" -O 1 "${rev[@]}" -J >"$VX_TMP/fleet-iperf$k.json" 2>/dev/null &
        ipids+=($!)
      done
      for k in "${ipids[@]}"; do wait "$k" 2>/dev/null || true; done
      s1=$(cpu_of "${fleet_srv_pid[@]}")
      stop_pids "${spids_[@]}"
      fleet_port=$((fleet_port + 10))
      sum=$(iperf_sum_bps "$VX_TMP"/fleet-iperf?.json)
      rec "fleet what=tunnel case=$1 split=$2 test=$dir bps=$sum server_cpu_s=$(delta "$s0" "$s1") seconds=$((secs + 1)) load=$l"
      echo "  fleet $1 $dir: $((sum / 1000000)) Mbit/s (load $l)" >&2
    done
  }
  # Which server holds each client, from the servers' debug-free view: sessions per server.
  fleet_split() {
    local s n out=""
    for s in 1 2; do
      [[ -n ${fleet_srv_pid[$s]:-} ]] || continue
      n=$(vx_in lb bash -c "exec 3<>/dev/tcp/${VX_FLEET_SERVER[$s]}/9153; printf 'GET /metrics HTTP/1.0\r\n\r\n' >&3; cat <&3" |
        awk '$1 == "vexlortcp_sessions" { print $2 }' || true)
      out+="${out:+/}${n:-?}"
    done
    echo "$out"
  }
  fleet_stop_clients() { stop_pids "${fleet_launchers[@]}"; fleet_launchers=(); }

  say "Fleet: eight clients' tunnels on one server of $fleet_cores CPUs"
  fleet_server 1
  s1=${VX_FLEET_SERVER[1]}
  fleet_clients "$s1" "$s1" "$s1" "$s1" "$s1" "$s1" "$s1" "$s1"
  fleet_iperf one "$(fleet_split)"
  fleet_stop_clients

  say "Fleet: four clients' tunnels on each of two servers"
  fleet_server 2
  s2=${VX_FLEET_SERVER[2]}
  fleet_clients "$s1" "$s1" "$s1" "$s1" "$s2" "$s2" "$s2" "$s2"
  fleet_iperf two "$(fleet_split)"
  fleet_stop_clients

  if command -v haproxy >/dev/null; then
    say "Fleet: eight clients through HAProxy to the two servers"
    vx_bg lb "$VX_TMP/fleet-haproxy.log" taskset -c "$fc_rest" env VEXLORTCP_LISTEN=:53 \
      VEXLORTCP_SERVER1="$s1" VEXLORTCP_SERVER2="$s2" haproxy -db -f "$root/contrib/haproxy/haproxy.cfg"
    fleet_lb=$VX_LAST_PID
    wait_port "" 53 lb || true
    sleep 1
    fleet_clients 198.19.1.1 198.19.2.1 198.19.3.1 198.19.4.1 198.19.5.1 198.19.6.1 198.19.7.1 198.19.8.1
    lb0=$(cpu_of "$fleet_lb")
    fleet_iperf balanced "$(fleet_split)"
    lb1=$(cpu_of "$fleet_lb")
    rec "fleet what=balancer cpu_s=$(delta "$lb0" "$lb1") seconds=$((2 * (secs + 1)))"
    fleet_stop_clients
    stop_pids "$fleet_lb"
  fi
  stop_pids "${fleet_srv_pid[@]}"
  VX_ID=$fleet_saved_id
fi
