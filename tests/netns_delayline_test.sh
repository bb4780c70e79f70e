#!/usr/bin/env bash
# The benchmark's delay line between two namespaces: every datagram arrives once, whole, in
# order and after the delay, both ways, with and without segmentation offload; a full queue
# drops what does not fit (and says so); SIGTERM ends it cleanly and takes its devices along;
# bad arguments are refused. Usage: netns_delayline_test.sh BUILD_DIR
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../scripts/netns-lib.sh"

build=${1:?usage: $0 BUILD_DIR}
delayline=$build/bench/vexlor_delayline
[[ -x $delayline ]] || { echo "missing $delayline (build first)" >&2; exit 1; }
vx_require_root_netns
command -v python3 >/dev/null || { echo "SKIP: python3 is not installed"; exit 77; }
vx_init
trap vx_cleanup EXIT
vx_ns_add a
vx_ns_add b
# Only the test's datagrams on the line: no IPv6 router solicitations or listener reports
# taking places in a queue that is counted exactly.
for r in a b; do vx_in "$r" sh -c 'echo 1 > /proc/sys/net/ipv6/conf/default/disable_ipv6'; done
addr_a=10.77.0.1 addr_b=10.77.0.2

# Sender and receiver of numbered datagrams. Each carries its number, its send time
# (CLOCK_MONOTONIC, the same clock in every namespace) and a filling made from its number;
# the receiver prints one line per datagram: number, one-way time in us, filling intact.
cat >"$VX_TMP/dgram.py" <<'EOF'
import socket, struct, sys, time

def filling(seq, n):
    return bytes((seq * 7 + i) & 0xFF for i in range(n))

if sys.argv[1] == "recv":
    port, count, idle = int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    s.bind(("0.0.0.0", port))
    s.settimeout(idle)
    print("listening", flush=True)
    got = 0
    while got < count:
        try:
            d = s.recv(65536)
        except socket.timeout:
            break
        now = time.monotonic_ns()
        seq, sent = struct.unpack("!IQ", d[:12])
        print(seq, (now - sent) // 1000, int(d[12:] == filling(seq, len(d) - 12)), flush=True)
        got += 1
else:
    dst, port, count, gap = sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5])
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    for seq in range(count):
        n = 16 + (seq * 97) % 1200  # sizes from 28 to 1228 bytes of IP
        s.sendto(struct.pack("!IQ", seq, time.monotonic_ns()) + filling(seq, n), (dst, port))
        if gap:
            time.sleep(gap)
EOF

# start_line DELAY_MS [flags...]: the line between a and b, both devices configured.
start_line() {
  local delay=$1
  shift
  vx_bg a "$VX_TMP/line.log" "$delayline" --a "$(vx_ns a):dl0" --b "$(vx_ns b):dl0" \
    --delay-ms "$delay" "$@"
  line_pid=$VX_LAST_PID
  vx_wait_line "$VX_TMP/line.log" ready 5 || fail_now "the delay line did not start"
  ip -n "$(vx_ns a)" addr add "$addr_a/24" dev dl0
  ip -n "$(vx_ns b)" addr add "$addr_b/24" dev dl0
  ip -n "$(vx_ns a)" link set dl0 up
  ip -n "$(vx_ns b)" link set dl0 up
}
stop_line() {
  kill -TERM "$line_pid"
  vx_wait_exit "$line_pid" 5
}

# transfer FROM TO PORT COUNT GAP → the receiver's lines in $VX_TMP/recv.txt
transfer() {
  local from=$1 to=$2 port=$3 count=$4 gap=$5 dst=$addr_b
  [[ $to == a ]] && dst=$addr_a
  vx_bg "$to" "$VX_TMP/recv.txt" python3 "$VX_TMP/dgram.py" recv "$port" "$count" 2
  local rpid=$VX_LAST_PID
  vx_wait_line "$VX_TMP/recv.txt" listening 5 || return 1
  vx_in "$from" python3 "$VX_TMP/dgram.py" send "$dst" "$port" "$count" "$gap"
  vx_wait_exit "$rpid" 20
}

# in_order_and_delayed COUNT DELAY_MS: whole, in order, none lost, none early, not held too
# long, from the receiver's lines of the last transfer.
in_order_and_delayed() {
  python3 - "$VX_TMP/recv.txt" "$1" "$2" <<'EOF'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1]) if l[0].isdigit()]
count, delay_us = int(sys.argv[2]), float(sys.argv[3]) * 1000
seqs = [int(r[0]) for r in rows]
lat = [int(r[1]) for r in rows]
bad = [s for s, r in zip(seqs, rows) if r[2] != "1"]
ok = True
def fail(what):
    global ok
    ok = False
    print("   ", what)
if seqs != list(range(count)):
    fail("got %d of %d, out of order or repeated: %s" % (len(seqs), count, seqs[:20]))
if bad:
    fail("filling changed in %s" % bad[:10])
if lat:
    med = statistics.median(lat)
    print("    one-way: min %.2f ms, median %.2f ms, max %.2f ms" % (min(lat) / 1e3, med / 1e3, max(lat) / 1e3))
    if min(lat) < delay_us:
        fail("a datagram came early: %.2f ms" % (min(lat) / 1e3))
    # A loaded machine delays wake-ups by some milliseconds (more on a busy CI host), so the
    # bound is loose; a line that added its own delay, or doubled the configured one, still
    # fails it.
    if med > delay_us + max(20000, delay_us / 2):
        fail("median %.2f ms against a delay of %.2f ms" % (med / 1e3, delay_us / 1e3))
sys.exit(0 if ok else 1)
EOF
}

for offload in "" --offload; do
  start_line 40 $offload
  check "${offload:-plain}: a to b, 400 datagrams of mixed sizes, 40 ms" \
    transfer a b 7001 400 0.00025
  check "${offload:-plain}: a to b whole, in order, on time" in_order_and_delayed 400 40
  check "${offload:-plain}: b to a, 400 datagrams of mixed sizes, 40 ms" \
    transfer b a 7002 400 0.00025
  check "${offload:-plain}: b to a whole, in order, on time" in_order_and_delayed 400 40
  stop_line
  check "${offload:-plain}: SIGTERM ends the line with status 0" test "$VX_STATUS" -eq 0
done

# A queue of 10 packets held for 1 s: of a burst of 100, the first 10 pass and the rest are
# dropped, and counted. The hold is far longer than the burst takes to send even on a loaded
# machine, so no packet leaves the queue before the burst is all in.
start_line 1000 --queue-packets 10
check "bounded queue: a burst of 100 sent" transfer a b 7003 100 0
check "bounded queue: exactly the first 10 arrive" in_order_and_delayed 10 1000
stop_line
check "bounded queue: the line counts 90 drops" grep -q "dir=a-b .*dropped=90 " "$VX_TMP/line.log"
check "the devices go with the line" \
  sh -c "! ip -n $(vx_ns a) link show dl0 >/dev/null 2>&1 && ! ip -n $(vx_ns b) link show dl0 >/dev/null 2>&1"

# Bad arguments: refused with status 2 and a reason, nothing made.
refused() {
  local out
  out=$("$delayline" "$@" 2>&1)
  [[ $? -eq 2 && $out == *vexlor_delayline:* ]]
}
check "refused: no delay" refused --a "$(vx_ns a):x0" --b "$(vx_ns b):x0"
check "refused: a namespace name that leaves /run/netns" refused --a "../etc:x0" --b "$(vx_ns b):x0" --delay-ms 1
check "refused: a negative delay" refused --a "$(vx_ns a):x0" --b "$(vx_ns b):x0" --delay-ms -1
check "refused: a device name too long" refused --a "$(vx_ns a):abcdefghijklmnopq" --b "$(vx_ns b):x0" --delay-ms 1
check "refused: a namespace that does not exist" refused --a "no-such-ns-$$:x0" --b "$(vx_ns b):x0" --delay-ms 1
check "refused: nothing was made" sh -c "! ip -n $(vx_ns b) link show x0 >/dev/null 2>&1"

((failures == 0)) || { echo "$failures check(s) failed"; exit 1; }
echo "all checks passed"
