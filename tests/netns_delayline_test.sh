#!/usr/bin/env bash
# The benchmark's delay line between two namespaces: every datagram arrives once, whole, in
# order and after the delay, both ways, with and without segmentation offload; a full queue
# drops what does not fit (and says so); random loss keeps its rate, its direction and its
# seed; a rate limit paces packets at the rate and drops what overflows its queue, in bytes
# and in packets; TCP through a lossy, rate-limited line with offload arrives intact (the
# large segments the line cuts carry valid checksums), over IPv4 and IPv6; SIGTERM ends it
# cleanly and takes its devices along; bad arguments are refused.
# Usage: netns_delayline_test.sh BUILD_DIR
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
# the receiver prints one line per datagram: number, one-way time in us, filling intact,
# arrival time in ns, IP bytes. And a TCP sender and receiver of a seeded random stream:
# the receiver prints its byte count, SHA-256 and the seconds from connect to end of stream.
cat >"$VX_TMP/dgram.py" <<'EOF'
import hashlib, random, socket, struct, sys, time

if sys.argv[1] == "tcprecv":
    port, v6 = int(sys.argv[2]), sys.argv[3] == "6"
    s = socket.socket(socket.AF_INET6 if v6 else socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("::" if v6 else "0.0.0.0", port))
    s.listen(1)
    s.settimeout(20)
    print("listening", flush=True)
    c, _ = s.accept()
    c.settimeout(30)
    t0, h, n = time.monotonic(), hashlib.sha256(), 0
    while True:
        d = c.recv(1 << 16)
        if not d:
            break
        h.update(d)
        n += len(d)
    print("bytes", n, "sha", h.hexdigest(), "seconds", "%.3f" % (time.monotonic() - t0), flush=True)
    sys.exit(0)
if sys.argv[1] == "tcpsend":
    dst, port, count = sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    data = random.Random(count).randbytes(count)
    c = socket.create_connection((dst, port), timeout=30)
    c.sendall(data)
    c.shutdown(socket.SHUT_WR)
    c.recv(1)
    print("sha", hashlib.sha256(data).hexdigest())
    sys.exit(0)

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
        print(seq, (now - sent) // 1000, int(d[12:] == filling(seq, len(d) - 12)), now,
              len(d) + 28, flush=True)
        got += 1
else:
    dst, port, count, gap = sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5])
    size = int(sys.argv[6]) if len(sys.argv) > 6 else 0
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4 << 20)
    for seq in range(count):
        # sizes from 28 to 1228 bytes of IP, or all of one size
        n = size - 40 if size else 16 + (seq * 97) % 1200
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
# stop_line: SIGTERM; a line that ends otherwise than with status 0 is a failure (one that
# crashed, or a sanitizer's report, shows in its log).
stop_line() {
  kill -TERM "$line_pid"
  vx_wait_exit "$line_pid" 5
  if ((VX_STATUS != 0)); then
    echo "FAIL the line ended with status $VX_STATUS:"
    tail -n 20 "$VX_TMP/line.log"
    failures=$((failures + 1))
  fi
}

# transfer FROM TO PORT COUNT GAP [IDLE_S [SIZE]] → the receiver's lines in $VX_TMP/recv.txt;
# the receiver ends after COUNT datagrams or IDLE_S seconds (default 2) without one.
transfer() {
  local from=$1 to=$2 port=$3 count=$4 gap=$5 idle=${6:-2} dst=$addr_b
  [[ $to == a ]] && dst=$addr_a
  vx_bg "$to" "$VX_TMP/recv.txt" python3 "$VX_TMP/dgram.py" recv "$port" "$count" "$idle"
  local rpid=$VX_LAST_PID
  vx_wait_line "$VX_TMP/recv.txt" listening 5 || return 1
  vx_in "$from" python3 "$VX_TMP/dgram.py" send "$dst" "$port" "$count" "$gap" ${7:+"$7"}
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

# line_count DIR KEY: a counter of one direction from the line's last report.
line_count() { sed -n "s/.*dir=$1 .* $2=\([0-9]*\).*/\1/p" "$VX_TMP/line.log" | tail -n1; }

# lossy SENT PCT OUT: of the last transfer, what arrived is whole and in order, and the
# number missing is within five standard deviations of PCT of SENT; the missing numbers go
# to OUT, one line.
lossy() {
  python3 - "$VX_TMP/recv.txt" "$1" "$2" "$3" <<'EOF'
import math, sys
rows = [l.split() for l in open(sys.argv[1]) if l[0].isdigit()]
sent, p, out = int(sys.argv[2]), float(sys.argv[3]) / 100, sys.argv[4]
seqs = [int(r[0]) for r in rows]
ok = seqs == sorted(set(seqs)) and all(r[2] == "1" for r in rows) and all(0 <= q < sent for q in seqs)
missing = sorted(set(range(sent)) - set(seqs))
mean, sd = sent * p, math.sqrt(sent * p * (1 - p))
print("    lost %d of %d (%.2f %%), expected %.0f +- %.0f" % (
    len(missing), sent, 100 * len(missing) / sent, mean, 5 * sd))
if not ok:
    print("    out of order, repeated or changed")
open(out, "w").write(" ".join(map(str, missing)) + "\n")
sys.exit(0 if ok and abs(len(missing) - mean) <= 5 * sd else 1)
EOF
}
# lost_counted DIR N: the line counted N packets lost that way, and no other drop.
lost_counted() { [[ $(line_count "$1" lost) == "$2" && $(line_count "$1" dropped) == 0 ]]; }
missing_count() { wc -w <"$1" | tr -d ' '; }

# Random loss, one direction, seeded: 2000 datagrams a to b at 10 % lose 200 +- 67, each
# counted by the line as lost; b to a, without loss, loses none.
start_line 5 --loss-ab 10 --seed 7
check "loss a-b 10 %: 2000 datagrams" transfer a b 7011 2000 0.0001 1
check "loss a-b 10 %: the rate holds, the rest whole and in order" lossy 2000 10 "$VX_TMP/lost7"
check "loss a-b 10 %: b to a loses nothing" transfer b a 7012 400 0.0001 1
check "loss a-b 10 %: b to a whole, in order" in_order_and_delayed 400 5
stop_line
check "loss a-b 10 %: the line counts each lost datagram" \
  lost_counted a-b "$(missing_count "$VX_TMP/lost7")"
check "loss a-b 10 %: and none the other way" lost_counted b-a 0
# The same seed loses the same datagrams; loss both ways with another seed, other ones.
start_line 5 --loss-ab 10 --seed 7
check "seed 7 again: 2000 datagrams" transfer a b 7013 2000 0.0001 1
check "seed 7 again: the rate holds" lossy 2000 10 "$VX_TMP/lost7b"
check "seed 7 again: the same datagrams are lost" cmp -s "$VX_TMP/lost7" "$VX_TMP/lost7b"
stop_line
start_line 5 --loss 10 --seed 8
check "loss both ways, seed 8: a to b" transfer a b 7014 2000 0.0001 1
check "loss both ways, seed 8: the rate holds a to b" lossy 2000 10 "$VX_TMP/lost8"
check "loss both ways, seed 8: other datagrams than seed 7's" \
  sh -c "! cmp -s '$VX_TMP/lost7' '$VX_TMP/lost8'"
check "loss both ways, seed 8: b to a" transfer b a 7015 2000 0.0001 1
check "loss both ways, seed 8: the rate holds b to a" lossy 2000 10 "$VX_TMP/lost8b"
stop_line
check "loss both ways, seed 8: the line counts them" \
  lost_counted b-a "$(missing_count "$VX_TMP/lost8b")"

# paced MBIT QUEUE_BYTES DELAY_MS: the last transfer (datagrams of one size) arrived whole
# and in order, paced at MBIT (the median gap between arrivals, within 10 %: a receiver
# that stalls now and then reads a few at once, which moves the median little) and never
# faster on average (over all of them: a stall only slows that down); and the longest
# one-way time shows the queue of QUEUE_BYTES filled (at least 80 % of its time at the
# rate) and no more (plus the delay and 300 ms of slack for a loaded machine); QUEUE_BYTES
# 0: no check of the queue.
paced() {
  python3 - "$VX_TMP/recv.txt" "$1" "$2" "$3" <<'EOF'
import sys
rows = [l.split() for l in open(sys.argv[1]) if l[0].isdigit()]
mbit, qbytes, delay = float(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4]) / 1000
seqs = [int(r[0]) for r in rows]
ok = len(rows) > 10 and seqs == sorted(set(seqs)) and all(r[2] == "1" for r in rows)
at = [int(r[3]) / 1e9 for r in rows]
size = [int(r[4]) for r in rows]
gaps = sorted(b - a for a, b in zip(at, at[1:]))
gap = gaps[len(gaps) // 2] if gaps else 0
paced = size[0] * 8 / gap / 1e6 if gap > 0 else float("inf")
mean = sum(size[1:]) * 8 / (at[-1] - at[0]) / 1e6 if len(at) > 1 and at[-1] > at[0] else float("inf")
worst = max(int(r[1]) for r in rows) / 1e6 if rows else 0
print("    %d arrived, paced at %.2f Mbit/s, %.2f on average (line %.2f), longest one-way %.0f ms" % (
    len(rows), paced, mean, mbit, worst * 1e3))
if not ok:
    print("    too few, out of order, repeated or changed")
if not 0.9 * mbit <= paced <= 1.1 * mbit or mean > 1.05 * mbit:
    ok = False
if qbytes:
    hold = qbytes * 8 / (mbit * 1e6)
    if not 0.8 * hold <= worst <= hold + delay + 0.3:
        print("    the queue holds %.0f ms at the rate" % (hold * 1e3))
        ok = False
sys.exit(0 if ok else 1)
EOF
}

# A rate limit with a queue in bytes: a burst of 600 datagrams of 1228 bytes at 2 Mbit/s
# through a queue of 250 kB (1 s at the rate) arrives paced at the rate, the queue full (the
# last of them waited about a second); what did not fit is dropped at the queue's tail and
# counted. The other direction is set apart: 4 Mbit/s.
start_line 10 --rate-mbit 2 --rate-queue-bytes 250000 --rate-mbit-ba 4
check "rate 2 Mbit/s: a burst of 600 a to b" transfer a b 7021 600 0 1 1228
check "rate 2 Mbit/s: paced at the rate, the queue filled and no more" paced 2 250000 10
rate_got=$(grep -c '^[0-9]' "$VX_TMP/recv.txt")
check "rate 4 Mbit/s b to a: a burst of 200" transfer b a 7022 200 0 1 1228
check "rate 4 Mbit/s b to a: paced at its own rate" paced 4 0 10
stop_line
check "rate 2 Mbit/s: the rest dropped at the queue's tail and counted" \
  test "$(line_count a-b tail_dropped)" = $((600 - rate_got)) -a "$(line_count a-b lost)" = 0
check "rate 2 Mbit/s: the queue held at most 250 kB, and was full" \
  sh -c "q=$(line_count a-b max_rate_queue_bytes); [ \$q -le 250000 ] && [ \$q -gt $((250000 - 1228)) ]"
# A queue in packets: at most 20 wait, whatever their size.
start_line 10 --rate-mbit 1 --rate-queue-packets 20
check "rate queue of 20 packets: a burst of 200" transfer a b 7023 200 0 1 1228
rate_got=$(grep -c '^[0-9]' "$VX_TMP/recv.txt")
stop_line
check "rate queue of 20 packets: held 20 at most, the rest dropped and counted" \
  test "$(line_count a-b max_rate_queue_packets)" = 20 -a \
  "$(line_count a-b tail_dropped)" = $((200 - rate_got)) -a "$rate_got" -ge 20

# tcp_through FAMILY MBIT BYTES: a TCP stream of BYTES from a to b arrives intact, at no
# more than MBIT (0: no limit to check).
tcp_through() {
  local fam=$1 mbit=$2 bytes=$3 dst=$addr_b out sent n sha secs
  [[ $fam == 6 ]] && dst=fd00:77::2
  vx_bg b "$VX_TMP/tcp-recv.txt" timeout 40 python3 "$VX_TMP/dgram.py" tcprecv 7031 "$fam"
  local rpid=$VX_LAST_PID
  vx_wait_line "$VX_TMP/tcp-recv.txt" listening 5 || return 1
  sent=$(vx_in a timeout 40 python3 "$VX_TMP/dgram.py" tcpsend "$dst" 7031 "$bytes") || return 1
  vx_wait_exit "$rpid" 40
  out=$(grep '^bytes' "$VX_TMP/tcp-recv.txt")
  echo "    $out"
  read -r _ n _ sha _ secs <<<"$out"
  [[ $n == "$bytes" && "sha $sha" == "$sent" ]] || { echo "    not intact"; return 1; }
  [[ $mbit == 0 ]] || awk -v b="$bytes" -v s="$secs" -v r="$mbit" \
    'BEGIN { m = b * 8 / s / 1e6; printf "    %.1f Mbit/s of payload\n", m; exit !(m <= 1.05 * r) }'
}
# With offload the line gets large TCP segments: it cuts those that lose a packet, or that
# a rate paces, into wire packets with checksums of its own, which the receiving stack
# checks. Lossy and limited over IPv4, lossy alone over IPv6.
for fam in 4 6; do
  if [[ $fam == 4 ]]; then
    start_line 10 --offload --loss 1 --rate-mbit 40 --seed 3
    limit=40 what="1 % loss at 40 Mbit/s"
  else
    start_line 10 --offload --loss 2 --seed 3
    for r in a b; do vx_in "$r" sh -c 'echo 0 > /proc/sys/net/ipv6/conf/dl0/disable_ipv6'; done
    ip -n "$(vx_ns a)" -6 addr add fd00:77::1/64 dev dl0 nodad
    ip -n "$(vx_ns b)" -6 addr add fd00:77::2/64 dev dl0 nodad
    limit=0 what="2 % loss"
  fi
  check "offload, IPv$fam, $what: 3 MB of TCP arrive intact" tcp_through "$fam" "$limit" 3000000
  stop_line
  check "offload, IPv$fam, $what: the line cut large segments and lost packets of them" \
    test "$(line_count a-b split)" -gt 0 -a "$(line_count a-b lost)" -gt 0
done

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
check "refused: loss above 100 %" refused --a "$(vx_ns a):x0" --b "$(vx_ns b):x0" --delay-ms 1 --loss 101
check "refused: a rate of 0" refused --a "$(vx_ns a):x0" --b "$(vx_ns b):x0" --delay-ms 1 --rate-mbit-ab 0
check "refused: a rate's queue without a rate" refused --a "$(vx_ns a):x0" --b "$(vx_ns b):x0" --delay-ms 1 --rate-queue-bytes 1000
check "refused: a seed that is not a number" refused --a "$(vx_ns a):x0" --b "$(vx_ns b):x0" --delay-ms 1 --seed x
check "refused: nothing was made" sh -c "! ip -n $(vx_ns b) link show x0 >/dev/null 2>&1"

((failures == 0)) || { echo "$failures check(s) failed"; exit 1; }
echo "all checks passed"
