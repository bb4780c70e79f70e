# Shared helpers for the demo and the network-namespace tests. Source it; it defines
# functions and variables prefixed vx_ / VX_ and changes nothing until they are called.
#
# Topology (every host a network namespace of its own, named uniquely per run):
#
#   client k  eth0 198.19.k.2/24  2001:db8:c:k::2/64 --- server  ck  198.19.k.1/24  2001:db8:c:k::1/64
#   server    inet 198.18.0.1/24  2001:db8:1::1/64   --- internet eth0 198.18.0.2/24  2001:db8:1::2/64
#
# The client hosts reach everything through the server (default routes), but the internet
# host knows only its own link: it has no route back to the client links nor to the VPN
# networks, so its answers reach a client only through the server's NAT and the tunnel.
# Only benchmarking and documentation ranges are used, and only inside these namespaces.

VX_INET4=198.18.0.2
VX_INET6=2001:db8:1::2
VX_SERVER_INET4=198.18.0.1
VX_SERVER_INET6=2001:db8:1::1
VX_NAMESPACES=()
VX_PIDS=()
VX_TMP=""

vx_log() { printf '%s\n' "$*" >&2; }

# Exits with 77 (skipped) unless this runs as root with the tools and the kernel features
# the topology needs.
vx_require_root_netns() {
  if [[ $(id -u) -ne 0 ]]; then
    vx_log "SKIP: needs root"
    exit 77
  fi
  local t
  for t in ip iptables ip6tables socat ping sha256sum timeout; do
    command -v "$t" >/dev/null || { vx_log "SKIP: $t is not installed"; exit 77; }
  done
  [[ -c /dev/net/tun ]] || { vx_log "SKIP: no /dev/net/tun"; exit 77; }
  local probe="vxprobe$$"
  if ! ip netns add "$probe" 2>/dev/null; then
    vx_log "SKIP: cannot create network namespaces"
    exit 77
  fi
  ip netns del "$probe"
}

# VX_ID (unique name prefix) and VX_TMP (scratch directory). Call once, then
# `trap vx_cleanup EXIT`.
vx_init() {
  VX_ID=$(printf 'vx%x%04x' "$$" "$RANDOM")
  VX_TMP=$(mktemp -d "${TMPDIR:-/tmp}/vexlortcp-netns.XXXXXX")
}

vx_ns() { printf '%s-%s' "$VX_ID" "$1"; }  # the namespace name of a role: srv, inet, c1, ...

vx_in() {  # vx_in ROLE command...: runs the command inside that host
  local ns
  ns=$(vx_ns "$1")
  shift
  ip netns exec "$ns" "$@"
}

vx_ns_add() {
  local ns
  ns=$(vx_ns "$1")
  ip netns add "$ns"
  VX_NAMESPACES+=("$ns")
  ip -n "$ns" link set lo up
}

# The veth pair is made inside the first namespace with its peer directly in the second,
# so the host's own namespace never holds either end.
vx_link() {  # vx_link ROLE1 IF1 ROLE2 IF2
  ip -n "$(vx_ns "$1")" link add "$2" type veth peer name "$4" netns "$(vx_ns "$3")"
}

vx_addr() {  # vx_addr ROLE IF ADDR4/LEN ADDR6/LEN
  local ns
  ns=$(vx_ns "$1")
  ip -n "$ns" addr add "$3" dev "$2"
  ip -n "$ns" -6 addr add "$4" dev "$2" nodad
  ip -n "$ns" link set "$2" up
}

# vx_topology N: the server, the internet host and N client hosts (c1..cN).
vx_topology() {
  local n=${1:-1} k
  vx_ns_add srv
  vx_ns_add inet
  vx_link srv inet inet eth0
  vx_addr srv inet "$VX_SERVER_INET4/24" "$VX_SERVER_INET6/64"
  vx_addr inet eth0 "$VX_INET4/24" "$VX_INET6/64"
  for ((k = 1; k <= n; k++)); do
    vx_ns_add "c$k"
    vx_link "c$k" eth0 srv "c$k"
    vx_addr srv "c$k" "198.19.$k.1/24" "2001:db8:c:$k::1/64"
    vx_addr "c$k" eth0 "198.19.$k.2/24" "2001:db8:c:$k::2/64"
    ip -n "$(vx_ns "c$k")" route add default via "198.19.$k.1"
    ip -n "$(vx_ns "c$k")" -6 route add default via "2001:db8:c:$k::1"
  done
}

vx_server_addr() { printf '198.19.%s.1' "$1"; }  # the server as client host k sees it

# vx_fleet_topology N: two servers behind a load balancer host, the internet host and N
# client hosts. The balancer (lb) routes, too, so that a client can also reach a server
# directly:
#
#   client k  eth0 198.19.k.2/24      2001:db8:c:k::2/64   --- lb   ck   198.19.k.1/24    2001:db8:c:k::1/64
#   lb        sN   198.19.20N.1/24    2001:db8:b:N::1/64   --- srvN eth0 198.19.20N.2/24  2001:db8:b:N::2/64
#   srvN      inet 198.18.0.N*2-1/24  2001:db8:1::N*2-1/64 --- internet br0 198.18.0.2/24 2001:db8:1::2/64
#
# (srv1 is 198.18.0.1 on the internet link, srv2 198.18.0.3.) As in vx_topology, the
# internet host has no route to the client links or the VPN networks.
VX_LB_SIDE=(x 198.19.201.1 198.19.202.1)      # the balancer as server N sees it
VX_FLEET_SERVER=(x 198.19.201.2 198.19.202.2)  # server N on the balancer's side
vx_fleet_topology() {
  local n=${1:-1} k s
  vx_ns_add lb
  vx_ns_add inet
  ip -n "$(vx_ns inet)" link add br0 type bridge
  vx_addr inet br0 "$VX_INET4/24" "$VX_INET6/64"
  for s in 1 2; do
    vx_ns_add "srv$s"
    vx_link lb "s$s" "srv$s" eth0
    vx_addr lb "s$s" "${VX_LB_SIDE[$s]}/24" "2001:db8:b:$s::1/64"
    vx_addr "srv$s" eth0 "${VX_FLEET_SERVER[$s]}/24" "2001:db8:b:$s::2/64"
    vx_link "srv$s" inet inet "p$s"
    ip -n "$(vx_ns inet)" link set "p$s" master br0 up
    vx_addr "srv$s" inet "198.18.0.$((s * 2 - 1))/24" "2001:db8:1::$((s * 2 - 1))/64"
    ip -n "$(vx_ns "srv$s")" route add 198.19.0.0/16 via "${VX_LB_SIDE[$s]}"
    ip -n "$(vx_ns "srv$s")" -6 route add 2001:db8:c::/48 via "2001:db8:b:$s::1"
  done
  for ((k = 1; k <= n; k++)); do
    vx_ns_add "c$k"
    vx_link "c$k" eth0 lb "c$k"
    vx_addr lb "c$k" "198.19.$k.1/24" "2001:db8:c:$k::1/64"
    vx_addr "c$k" eth0 "198.19.$k.2/24" "2001:db8:c:$k::2/64"
    ip -n "$(vx_ns "c$k")" route add default via "198.19.$k.1"
    ip -n "$(vx_ns "c$k")" -6 route add default via "2001:db8:c:$k::1"
  done
  vx_in lb sysctl -qw net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1
}

# vx_bg ROLE LOGFILE command...: starts the command in that host in the background with its
# output in LOGFILE; the PID (of the command itself: ip netns exec execs it) is in VX_LAST_PID.
vx_bg() {
  local ns log
  ns=$(vx_ns "$1")
  log=$2
  shift 2
  # Emptied here, not by the child's redirection: a waiter for a line of this log must not
  # find the line an earlier process wrote to it before the child gets to run.
  : >"$log"
  ip netns exec "$ns" "$@" >>"$log" 2>&1 </dev/null &
  VX_LAST_PID=$!
  VX_PIDS+=("$VX_LAST_PID")
}

# vx_wait_line FILE TEXT SECONDS: waits until FILE has a line containing TEXT.
vx_wait_line() {
  local file=$1 text=$2 secs=$3 i
  for ((i = 0; i < secs * 10; i++)); do
    grep -qF -- "$text" "$file" 2>/dev/null && return 0
    sleep 0.1
  done
  vx_log "timed out after ${secs}s waiting for \"$text\" in $file:"
  sed 's/^/    /' "$file" >&2 2>/dev/null || true
  return 1
}

# vx_wait_exit PID SECONDS: waits for a background child; its status in VX_STATUS.
# Returns 1 if it is still running after SECONDS (it is then killed).
# Whether it runs is asked of this shell's jobs (running or stopped), not of the PID: once
# the child has ended and been reaped its PID may belong to another program.
vx_wait_exit() {
  local pid=$1 secs=$2 i
  for ((i = 0; i < secs * 10; i++)); do
    if [[ " $(jobs -pr | tr '\n' ' ') $(jobs -ps | tr '\n' ' ') " != *" $pid "* ]]; then
      wait "$pid"
      VX_STATUS=$?
      return 0
    fi
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  VX_STATUS=137
  return 1
}

# Stops everything that was started (TERM, then KILL) and removes the namespaces and the
# scratch directory. Safe to call more than once.
# Only the processes that still run as this shell's jobs are signalled: the PID of one that
# has ended and been reaped may belong to another program by now (PIDs wrap quickly on a
# busy machine).
vx_running() {
  local running pid
  running=" $(jobs -pr | tr '\n' ' ') "
  for pid in "${VX_PIDS[@]}"; do [[ $running == *" $pid "* ]] && echo "$pid"; done
}
vx_cleanup() {
  local pid ns i
  for pid in $(vx_running); do kill -TERM "$pid" 2>/dev/null || true; done
  for ((i = 0; i < 30; i++)); do
    [[ -n $(vx_running) ]] || break
    sleep 0.1
  done
  for pid in $(vx_running); do kill -KILL "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  VX_PIDS=()
  for ns in "${VX_NAMESPACES[@]}"; do
    # Processes started in a namespace by other means still hold it; end them first.
    local pids
    pids=$(ip netns pids "$ns" 2>/dev/null || true)
    [[ -n $pids ]] && kill -KILL $pids 2>/dev/null
    ip netns del "$ns" 2>/dev/null || true
  done
  VX_NAMESPACES=()
  [[ -n $VX_TMP && -d $VX_TMP ]] && rm -rf "$VX_TMP"
  VX_TMP=""
}

# vx_sha FILE: the sha256 of a file.
vx_sha() { sha256sum "$1" | cut -d' ' -f1; }

# vx_mbps BYTES NANOSECONDS: megabits per second with one decimal.
vx_mbps() { awk -v b="$1" -v ns="$2" 'BEGIN { if (ns <= 0) ns = 1; printf "%.1f", b * 8 / (ns / 1e9) / 1e6 }'; }

# Test checks: check DESCRIPTION command... runs the command and counts a failure in
# $failures; fail_now ends the test at once.
failures=0
check() {
  local what=$1
  shift
  if "$@"; then
    echo "ok   $what"
  else
    echo "FAIL $what"
    failures=$((failures + 1))
  fi
}
fail_now() { echo "FAIL $*"; exit 1; }
