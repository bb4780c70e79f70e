#!/usr/bin/env python3
"""Prints the one table of scripts/bench.sh from its results file.

Each line of the file is a record: a kind, then key=value pairs, as the benchmark programs
and the script wrote them. Nothing here measures; it only arranges and divides.
"""
import sys

recs = []
for line in open(sys.argv[1]):
    parts = line.split()
    if not parts:
        continue
    kv = {}
    for p in parts[1:]:
        if "=" in p:
            k, v = p.split("=", 1)
            kv[k] = v
    recs.append((parts[0], kv))


def find(record, **want):
    for k, kv in recs:
        if k == record and all(kv.get(a) == str(b) for a, b in want.items()):
            return kv
    return None


def num(kv, key, default=None):
    try:
        return float(kv[key])
    except (TypeError, KeyError, ValueError):
        return default


def fmt(v, pattern="%.1f", none="-"):
    return none if v is None else pattern % v


def ratio(a, b, pattern="%.2fx"):
    if a is None or b is None or b == 0:
        return "-"
    return pattern % (a / b)


def pct(a, b):
    if a is None or b is None or b == 0:
        return "-"
    return "%.0f%%" % (100 * a / b)


targets = []  # (what, met?, detail)


def cpu_per_gb(kvs):
    """CPU seconds of the measured processes (server and client) per gigabyte the runs
    carried, over every run of a row together; None without CPU figures."""
    cpu = gb = 0.0
    for kv in kvs:
        if not kv or "server_cpu_s" not in kv or not num(kv, "bps"):
            continue
        cpu += num(kv, "server_cpu_s", 0) + num(kv, "client_cpu_s", 0)
        gb += num(kv, "bps") * num(kv, "seconds", 6) / 8 / 1e9
    return cpu / gb if gb > 0 else None


def target(what, ok, detail):
    targets.append((what, ok, detail))


machine = find("machine") or {}
cores = int(num(machine, "cores", 1))
end = next((kv for k, kv in recs if k == "machine" and "load_end" in kv), {})
print("Machine: %d cores, kernel %s, load average at start %s, at end %s" % (
    cores, machine.get("kernel", "?"), machine.get("load_start", "?").replace(",", " "),
    end.get("load_end", "?").replace(",", " ")))
print("Programs: %s (checkout at %s)" % (machine.get("programs", "?"), machine.get("commit", "?")))
print("(other work on the machine shares the cores: figures at a high load are noisy)")
paths = find("paths")
if paths:
    print("Namespaces: far ends receive %s; client hosts %s TIME_WAIT ports; inner TCP "
          "congestion control %s" % (
              "on other CPUs (receive packet steering)" if paths.get("rps", "0") not in ("0", "")
              else "on the sending CPU (links as they are)",
              "reuse" if paths.get("tw_reuse") == "1" else "do not reuse (tcp_tw_reuse=%s)"
              % paths.get("tw_reuse", "?"), paths.get("tcp_cc", "?")))
    if paths.get("split"):
        print("Hosts on separate CPUs (client hosts / server host / internet host): %s"
              % " / ".join(paths["split"].split("/")))

# ---- codec ----
codec = {kv["name"]: kv for k, kv in recs if k == "codec"}
if codec:
    print("\nCodec (Google Benchmark, one core)")
    print("  %-22s %12s %12s %8s" % ("size", "XorInPlace", "memcpy", "ratio"))
    for size in ("64", "1280", "9000", "65536"):
        x = num(codec.get("BM_XorInPlace/" + size), "gbps")
        m = num(codec.get("BM_Memcpy/" + size), "gbps")
        print("  %-22s %7s Gb/s %7s Gb/s %8s" % (size + " B", fmt(x), fmt(m), ratio(x, m)))
        if size == "65536" and x and m:
            target("XorInPlace >= 0.5x memcpy at 64 KiB", x >= 0.5 * m, ratio(x, m))
    print("  %-34s %10s" % ("operation", "ns/op"))
    for name, kv in codec.items():
        if name.startswith(("BM_XorInPlace", "BM_Memcpy")):
            continue
        print("  %-34s %10s" % (name[3:], fmt(num(kv, "ns"), "%.1f")))

# ---- transactions ----
txn = [(kv) for k, kv in recs if k == "txn" and "path" not in kv]
if txn:
    print("\nTransactions on loopback: the server in mock-echo mode next to a raw ping-pong of the")
    print("same frames (one PUSH of a whole packet, then one PULL of its echo, per round)")
    print("  %-9s %5s | %9s %8s %8s %8s %8s %9s | %9s %8s %8s | %8s %8s" % (
        "sessions", "size", "tx/s", "push p50", "pull p50", "p99", "cpu/tx", "load", "raw tx/s",
        "push p50", "pull p50", "push", "pull"))
    print("  %-9s %5s | %9s %8s %8s %8s %8s %9s | %9s %8s %8s | %8s %8s" % (
        "", "bytes", "", "us", "us", "us", "us", "", "", "us", "us", "vs raw", "vs raw"))
    single = {}
    for n in ("1", "16", "256"):
        for size in ("1280", "9000"):
            v = find("txn", mode="vexlor", sessions=n, size=size)
            r = find("txn", mode="raw", sessions=n, size=size)
            if v is None and r is None:
                continue
            print("  %-9s %5s | %9s %8s %8s %8s %8s %9s | %9s %8s %8s | %8s %8s" % (
                n, size, fmt(num(v, "tx_per_s"), "%.0f"), fmt(num(v, "push_p50_us")),
                fmt(num(v, "pull_p50_us")), fmt(num(v, "p99_us")),
                fmt(num(v, "server_cpu_us_per_tx")), (v or {}).get("load", "-"),
                fmt(num(r, "tx_per_s"), "%.0f"), fmt(num(r, "push_p50_us")),
                fmt(num(r, "pull_p50_us")),
                ratio(num(v, "push_p50_us"), num(r, "push_p50_us")),
                ratio(num(v, "pull_p50_us"), num(r, "pull_p50_us"))))
            if n == "1":
                single[size] = num(v, "tx_per_s")
                # Per round (a PUSH and a PULL): the raw ping-pong alternates between a slow
                # and a fast round trip as its two connections take turns, so one kind alone
                # says little.
                a = num(v, "push_mean_us", 0) + num(v, "pull_mean_us", 0)
                b = num(r, "push_mean_us", 0) + num(r, "pull_mean_us", 0)
                if a and b:
                    target("1 session, %s B: transaction <= 1.25x raw round trip" % size,
                           a <= 1.25 * b, "PUSH+PULL %.1f us vs %.1f us = %s" % (a, b, ratio(a, b)))
            if n == "256" and single.get(size):
                agg = num(v, "tx_per_s")
                want = 0.6 * cores * single[size]
                if agg:
                    target("256 sessions, %s B: >= 0.6 x cores x 1-session rate" % size,
                           agg >= want, "%.0f tx/s vs %.0f wanted" % (agg, want))
    print("  (cpu/tx: the server's user+system CPU time per transaction over the measured window)")
    # The cost per transaction next to the two bounds: the raw ping-pong (a blocked thread
    # per connection) and the least an event-driven server does (epoll, level-triggered).
    print("\n  %-9s %5s | %9s %8s | %9s %8s | %9s %8s | %8s %8s | %8s %8s" % (
        "sessions", "size", "tx/s", "cpu/tx", "raw tx/s", "cpu/tx", "epoll", "cpu/tx",
        "rate", "cpu", "rate", "cpu"))
    print("  %-9s %5s | %9s %8s | %9s %8s | %9s %8s | %8s %8s | %8s %8s" % (
        "", "bytes", "", "us", "", "us", "tx/s", "us", "raw/us", "us/raw", "epoll/us",
        "us/epoll"))
    for n in ("1", "16", "256"):
        for size in ("1280", "9000"):
            v = find("txn", mode="vexlor", sessions=n, size=size)
            r = find("txn", mode="raw", sessions=n, size=size)
            e = find("txn", mode="epoll", sessions=n, size=size)
            if v is None:
                continue
            vr, vc = num(v, "tx_per_s"), num(v, "server_cpu_us_per_tx")
            rr, rc = num(r, "tx_per_s"), num(r, "server_cpu_us_per_tx")
            er, ec = num(e, "tx_per_s"), num(e, "server_cpu_us_per_tx")
            print("  %-9s %5s | %9s %8s | %9s %8s | %9s %8s | %8s %8s | %8s %8s" % (
                n, size, fmt(vr, "%.0f"), fmt(vc), fmt(rr, "%.0f"), fmt(rc), fmt(er, "%.0f"),
                fmt(ec), ratio(rr, vr), ratio(vc, rc), ratio(er, vr), ratio(vc, ec)))
            if n == "16" and vr and rr and vc and rc:
                target("16 sessions, %s B: rate within 1.5x of raw" % size, rr <= 1.5 * vr,
                       "%.0f vs %.0f tx/s = %s (epoll floor %s)" % (
                           vr, rr, ratio(rr, vr), ratio(rr, er)))
                target("16 sessions, %s B: CPU per transaction <= 1.5x raw" % size,
                       vc <= 1.5 * rc, "%.1f vs %.1f us = %s (epoll floor %s)" % (
                           vc, rc, ratio(vc, rc), ratio(ec, rc)))

# ---- tunnel ----
def tun(sys_, mtu, test, streams=None):
    want = dict(sys=sys_, mtu=mtu, test=test)
    if streams is not None:
        want["streams"] = streams
    return find("tunnel", **want)


def mbps(kv):
    b = num(kv, "bps")
    return None if b is None or b == 0 else b / 1e6


for mtu in ("1280", "9000"):
    if not any(k == "tunnel" and kv.get("mtu") == mtu for k, kv in recs):
        continue
    m = int(mtu)
    rawUp = find("txn", mode="raw", size=mtu, path="c1-srv", kind="push")
    rawDown = find("txn", mode="raw", size=mtu, path="c1-srv", kind="pull")
    tw_s = find("tunwrite", size=mtu, side="server")
    tw_c = find("tunwrite", size=mtu, side="client")
    limit = {}
    # The serial limit in IP bytes; iperf3 counts TCP payload, MTU - 52 bytes of each packet.
    good = (m - 52) / m
    if rawUp and tw_s:
        limit["up"] = m * 8 / ((num(rawUp, "push_mean_us") + num(tw_s, "mean_us")) * 1e-6) / 1e6
    if rawDown and tw_c:
        limit["down"] = m * 8 / ((num(rawDown, "pull_mean_us") + num(tw_c, "mean_us")) * 1e-6) / 1e6
    print("\nTunnel at MTU %s, one client (iperf3, Mbit/s of payload at the receiver; TCP with 1 and"
          " 4 streams, UDP; CPU seconds over the TCP runs)" % mtu)
    print("  %-22s %9s %9s %9s %9s %9s %9s %9s %12s %12s %9s" % (
        "", "up x1", "up x4", "down x1", "down x4", "udp up", "udp down", "ping ms",
        "server cpu s", "client cpu s", "cpu s/GB"))
    for sys_ in ("direct", "vexlor", "vexlor-tls", "openvpn"):
        row = []
        scpu = ccpu = 0.0
        any_ = False
        runs = []
        for dir_ in ("up", "down"):
            for n in ("1", "4"):
                kv = tun(sys_, mtu, dir_, n)
                runs.append(kv)
                row.append(fmt(mbps(kv), "%.0f"))
                if kv:
                    any_ = True
                    scpu += num(kv, "server_cpu_s", 0)
                    ccpu += num(kv, "client_cpu_s", 0)
        for dir_ in ("up", "down"):
            row.append(fmt(mbps(tun(sys_, mtu, "udp-" + dir_)), "%.0f"))
        p = tun(sys_, mtu, "ping")
        if not any_ and not p:
            continue
        label = {"direct": "direct path", "vexlor": "VexlorTCP base", "vexlor-tls": "VexlorTCP TLS",
                 "openvpn": "OpenVPN TCP"}[sys_]
        cpu = ("-", "-", "-") if sys_ == "direct" else (
            "%.1f" % scpu, "%.1f" % ccpu, fmt(cpu_per_gb(runs), "%.1f"))
        print("  %-22s %9s %9s %9s %9s %9s %9s %9s %12s %12s %9s" % (
            label, *row, fmt(num(p, "avg_ms"), "%.3f"), *cpu))
    udpGood = (m - 28) / m
    if limit:
        print("  %-22s %9s %9s %9s %9s %9s %9s" % (
            "serial limit", fmt(limit.get("up", 0) * good, "%.0f"), "",
            fmt(limit.get("down", 0) * good, "%.0f"), "", fmt(limit.get("up", 0) * udpGood, "%.0f"),
            fmt(limit.get("down", 0) * udpGood, "%.0f")))
        print("    = MTU / (raw round trip + one TUN write): up %.1f + %.1f us, down %.1f + %.1f us"
              " (%.0f / %.0f Mbit/s of IP packets;" % (
                  num(rawUp, "push_mean_us", 0), num(tw_s, "mean_us", 0), num(rawDown, "pull_mean_us", 0),
                  num(tw_c, "mean_us", 0), limit.get("up", 0), limit.get("down", 0)))
        print("      the TUN write delivers a datagram to a socket; iperf3's TCP behind it costs more)")
    for dir_ in ("up", "down"):
        v = mbps(tun("vexlor", mtu, dir_, "1"))
        t = mbps(tun("vexlor-tls", mtu, dir_, "1"))
        if v and t:
            print("  VexlorTCP %-4s TCP x1 over TLS: %s of the plain tunnel" % (dir_, ratio(t, v)))
            target("MTU %s %s: TLS costs at most 15%% of the plain tunnel" % (mtu, dir_),
                   t >= 0.85 * v, "%.0f vs %.0f Mbit/s" % (t, v))
        o = mbps(tun("openvpn", mtu, dir_, "1"))
        lim = limit.get(dir_)
        vu = mbps(tun("vexlor", mtu, "udp-" + dir_))
        ou = mbps(tun("openvpn", mtu, "udp-" + dir_))
        print("  VexlorTCP %-4s TCP x1: %s of the serial limit, %s of OpenVPN;"
              " UDP: %s of the limit, %s of OpenVPN" % (
                  dir_, pct(v, lim * good if lim else None), ratio(v, o),
                  pct(vu, lim * udpGood if lim else None), ratio(vu, ou)))
        if v and lim:
            target("MTU %s %s: >= 90%% of the serial limit" % (mtu, dir_), v >= 0.9 * lim * good,
                   "%.0f vs %.0f Mbit/s" % (v, lim * good))
        if v and o:
            target("MTU %s %s: >= OpenVPN-TCP (aim 1.2x)" % (mtu, dir_), v >= o,
                   "%.0f vs %.0f Mbit/s = %s" % (v, o, ratio(v, o)))
        if mtu == "9000" and v:
            v1280 = mbps(tun("vexlor", "1280", dir_, "1"))
            if v1280:
                target("MTU 9000 %s: >= 3x our MTU-1280 figure" % dir_, v >= 3 * v1280,
                       "%.0f vs %.0f Mbit/s = %s" % (v, v1280, ratio(v, v1280)))
    stages = [(sys_, find("pingstages", sys=sys_, mtu=mtu)) for sys_ in ("vexlor", "openvpn")]
    stages = [(sys_, kv) for sys_, kv in stages if kv and num(kv, "n", 0) > 0]
    if stages:
        print("  Where a ping's time goes (median us over %s pings, from packet captures at both"
              " TUN interfaces," % "/".join(kv["n"] for _, kv in stages))
        print("  the tunnel's link and the internet host; \"beyond\" is the way from the server's"
              " TUN to the internet host and back)")
        print("  %-22s %11s %11s %11s %11s %11s %11s" % (
            "", "client up", "server up", "beyond", "server down", "client down", "total"))
        for sys_, kv in stages:
            print("  %-22s %11s %11s %11s %11s %11s %11s" % (
                {"vexlor": "VexlorTCP base", "openvpn": "OpenVPN TCP"}[sys_],
                *(fmt(num(kv, k + "_us"), "%.0f") for k in (
                    "client_up", "server_up", "beyond", "server_down", "client_down", "total"))))
    pv = num(tun("vexlor", mtu, "ping"), "avg_ms")
    po = num(tun("openvpn", mtu, "ping"), "avg_ms")
    if pv and po:
        target("MTU %s ping: <= OpenVPN-TCP" % mtu, pv <= po, "%.3f vs %.3f ms" % (pv, po))

# ---- eight clients ----
many = [kv for k, kv in recs if k == "many"]
if many:
    print("\nEight clients at once, MTU 1280 (iperf3 TCP, one stream each, sum of Mbit/s)")
    print("  %-22s %9s %9s %12s %12s %9s" % ("", "up", "down", "server cpu s", "clients cpu s",
                                            "cpu s/GB"))
    for sys_ in ("vexlor", "openvpn"):
        u = find("many", sys=sys_, test="up")
        d = find("many", sys=sys_, test="down")
        if not u and not d:
            continue
        label = {"vexlor": "VexlorTCP base", "openvpn": "OpenVPN TCP"}[sys_]
        sc = num(u, "server_cpu_s", 0) + num(d, "server_cpu_s", 0)
        cc = num(u, "client_cpu_s", 0) + num(d, "client_cpu_s", 0)
        print("  %-22s %9s %9s %12.1f %12.1f %9s" % (label, fmt(mbps(u), "%.0f"), fmt(mbps(d), "%.0f"),
                                                   sc, cc, fmt(cpu_per_gb([u, d]), "%.1f")))
    for dir_ in ("up", "down"):
        v = mbps(find("many", sys="vexlor", test=dir_))
        o = mbps(find("many", sys="openvpn", test=dir_))
        if v and o:
            print("  VexlorTCP %s: %s of OpenVPN" % (dir_, ratio(v, o)))
            target("8 clients %s: >= 3x OpenVPN-TCP" % dir_, v >= 3 * o,
                   "%.0f vs %.0f Mbit/s = %s" % (v, o, ratio(v, o)))

# ---- paths with a round trip ----
delay = [kv for k, kv in recs if k == "delay"]
dmany = [kv for k, kv in recs if k == "delaymany"]


def pkey(kv):
    """The path a record was measured on (results from before paths had a shape: the rtt)."""
    return kv.get("path") or kv.get("rtt")


def pshape(path):
    """RTT_MS[:LOSS_PCT[:MBIT[:QUEUE_KB]]] -> (rtt, loss, rate, queue_kb) as floats, 0 if not set."""
    f = (path or "0").split(":") + ["0"] * 4
    try:
        return tuple(float(x or 0) for x in f[:4])
    except ValueError:
        return (0.0, 0.0, 0.0, 0.0)


def pname(path):
    rtt, loss, rate, qkb = pshape(path)
    if path == "0":
        return "plain link"
    s = "%g ms" % rtt
    if loss:
        s += ", %g %% loss" % loss
    if rate:
        s += ", %g Mbit/s" % rate
    if qkb:
        s += " (queue %g kB)" % qkb
    return s


if delay or dmany:
    def ordered(pool):
        seen = []
        for kv in pool:
            if pkey(kv) not in seen:
                seen.append(pkey(kv))
        return seen

    dlabel = {"direct": "direct path", "base": "VexlorTCP base", "bulk": "VexlorTCP bulk",
              "bulk-plain": "VexlorTCP bulk, plain TUN",
              "tls-base": "VexlorTCP TLS base", "tls-bulk": "VexlorTCP TLS bulk",
              "openvpn": "OpenVPN TCP", "openvpn-aes": "OpenVPN TCP AES",
              "bulk-before": "bulk, before"}
    # Bulk mode of another build (bulk-before) and with other client flags (bulk-NAME), as
    # the run had them, after the fixed systems.
    extra = []
    for kv in delay:
        s_ = kv.get("sys", "")
        if s_.startswith("bulk-") and s_ != "bulk-plain" and s_ not in extra:
            extra.append(s_)
    extra.sort(key=lambda s_: s_ != "bulk-before")
    dsystems = ("direct", "openvpn", "openvpn-aes", "base") + (
        ("bulk-before",) if "bulk-before" in extra else ()) + ("bulk", "bulk-plain") + tuple(
        s_ for s_ in extra if s_ != "bulk-before") + ("tls-base", "tls-bulk")
    for s_ in extra:
        dlabel.setdefault(s_, "bulk " + s_[len("bulk-"):])
    ours = ("base", "bulk", "bulk-plain", "tls-base", "tls-bulk") + tuple(extra)
    paths = ordered(delay + dmany)

    def dl(sys_, path, mtu, test, streams=None):
        # With BENCH_ROUNDS, a system ran more than once on a path: the median of its runs.
        got = [kv for k, kv in recs
               if k == "delay" and pkey(kv) == path and kv.get("sys") == sys_
               and kv.get("mtu") == mtu and kv.get("test") == test
               and (streams is None or kv.get("streams") == streams)]
        if not got:
            return None
        key = "bps" if "bps" in got[0] else "avg_ms"
        got.sort(key=lambda kv: num(kv, key, 0))
        return got[len(got) // 2]

    def x1(sys_, path, mtu, d, n="1"):
        return mbps(dl(sys_, path, mtu, d, n))

    print("\nPaths with a round trip: a delay line of ours between the client hosts and the server"
          " host (the plain link: none),")
    print("  each way: half the round trip, random loss (seeded) and a rate limit with a queue"
          " of its own, as the path says")
    print("  The line itself: configured round trip vs ping over the direct path, what it"
          " carried, lost and dropped")
    times = {kv.get("path"): num(kv, "seconds") for k, kv in recs if k == "delaytime"}
    for path in paths:
        rtt, loss, rate, qkb = pshape(path)
        for mtu in sorted({kv.get("mtu") for kv in delay if pkey(kv) == path}, key=int):
            p = dl("direct", path, mtu, "ping")
            mn, av = num(p, "min_ms"), num(p, "avg_ms")
            print("  %-34s MTU %-5s ping min %8s avg %8s ms" % (
                pname(path), mtu, fmt(mn, "%.2f"), fmt(av, "%.2f")))
            if rtt and mn is not None:
                target("delay line %s, MTU %s: ping min within 1 ms + 2%%" % (pname(path), mtu),
                       rtt <= mn <= rtt + 1 + 0.02 * rtt, "%.2f ms" % mn)
            # What the path carries (four streams: one is bound by the TCP buffers at
            # these round trips) against the most any tunnel carried on it; a path that
            # loses or limits holds every system back, so only the clean ones.
            cap = max((x1("direct", path, mtu, d, "4") or 0 for d in ("up", "down")), default=0)
            best = max((x1(s, path, mtu, d, n) or 0 for s in dsystems[1:]
                        for d in ("up", "down") for n in ("1", "4")), default=0)
            if cap and best and rtt and not loss and not rate:
                target("delay line %s, MTU %s: direct x4 >= 2x the best tunnel" % (pname(path), mtu),
                       cap >= 2 * best, "%.0f vs %.0f Mbit/s" % (cap, best))
        lines = [kv for k, kv in recs if k == "delayline" and pkey(kv) == path]
        if lines:
            tot = lambda key: sum(num(kv, key, 0) for kv in lines)
            wire = tot("wire_packets") or tot("packets")
            print("  %-34s the lines carried %.0f packets (%.0f on the wire); lost %.0f at random"
                  " (%.3f %%, set %g %%), dropped %.0f at the rate's full queue, %.0f at the line's,"
                  " %.0f refused by the receiving device" % (
                      "", tot("packets"), wire, tot("lost"), 100 * tot("lost") / wire if wire else 0,
                      loss, tot("tail_dropped"), tot("dropped"), tot("write_errors")))
            if rate:
                print("  %-34s the rate's queue held at most %.0f kB (%.0f packets) one way" % (
                    "", max(num(kv, "max_rate_queue_bytes", 0) for kv in lines) / 1e3,
                    max(num(kv, "max_rate_queue_packets", 0) for kv in lines)))
            else:
                print("  %-34s at most %.1f MiB queued one way" % (
                    "", max(num(kv, "max_queue_bytes", 0) for kv in lines) / 2**20))
            if loss and wire >= 10000:
                # Five standard deviations of the binomial count: a line that loses at
                # another rate than it was told fails this, chance does not.
                sd = (wire * loss / 100 * (1 - loss / 100)) ** 0.5
                target("delay line %s: the loss as set" % pname(path),
                       abs(tot("lost") - wire * loss / 100) <= 5 * sd,
                       "%.3f %% of %.0f wire packets" % (100 * tot("lost") / wire, wire))
    if times:
        prev, parts_ = 0, []
        for path in paths:
            t = times.get(path)
            if t is not None:
                parts_.append("%s %.1f" % (pname(path), (t - prev) / 60))
                prev = t
        print("  The delay part took %.1f minutes: %s" % (prev / 60, "; ".join(parts_)))

    for mtu in sorted({kv.get("mtu") for kv in delay}, key=int):
        print("\n  MTU %s: iperf3 TCP Mbit/s at the receiver; ping ms idle, and while one stream"
              " runs up / down (+ what the transfer adds)" % mtu)
        print("  %-34s %-26s %8s %8s %8s %8s %9s %16s %16s %8s %8s %8s" % (
            "path", "", "up x1", "up x4", "down x1", "down x4", "ping", "ping, up load",
            "ping, down load", "srv cpu", "cli cpu", "cpu s/GB"))
        for path in paths:
            for sys_ in dsystems:
                cells = [x1(sys_, path, mtu, d, n) for d in ("up", "down") for n in ("1", "4")]
                p = num(dl(sys_, path, mtu, "ping"), "avg_ms")
                loaded = []
                for d in ("up", "down"):
                    q = num(dl(sys_, path, mtu, "ping-" + d), "avg_ms")
                    loaded.append("-" if q is None else
                                  "%.1f (%+.1f)" % (q, q - p) if p is not None else "%.1f" % q)
                if all(c is None for c in cells) and p is None:
                    continue
                scpu = sum(num(dl(sys_, path, mtu, d, n), "server_cpu_s", 0)
                           for d in ("up", "down") for n in ("1", "4"))
                ccpu = sum(num(dl(sys_, path, mtu, d, n), "client_cpu_s", 0)
                           for d in ("up", "down") for n in ("1", "4"))
                per = cpu_per_gb([dl(sys_, path, mtu, d, n) for d in ("up", "down")
                                  for n in ("1", "4")])
                cpu = ("-", "-", "-") if sys_ == "direct" else (
                    "%.1f" % scpu, "%.1f" % ccpu, fmt(per, "%.1f"))
                print("  %-34s %-26s %8s %8s %8s %8s %9s %16s %16s %8s %8s %8s" % (
                    pname(path), dlabel[sys_],
                    *(fmt(c, "%.1f" if c is not None and c < 10 else "%.0f") for c in cells),
                    fmt(p, "%.2f"), *loaded, *cpu))
        # What the kernel dropped at the server's TUN queue (return packets no reader took
        # in time), per run of ours that recorded it.
        for path in paths:
            for sys_ in ours:
                runs = [(d, n, dl(sys_, path, mtu, d, n)) for d in ("up", "down") for n in ("1", "4")]
                runs = [(d, n, kv) for d, n, kv in runs if kv and "tun_dropped" in kv]
                if runs:
                    print("  %-34s %-26s the server's TUN queue dropped %s" % (
                        pname(path), dlabel[sys_], ", ".join(
                            "%s x%s %s" % (d, n, kv["tun_dropped"]) for d, n, kv in runs)))
        # The ratios, side by side: each of ours against the direct path and against
        # OpenVPN-TCP, then bulk against base mode, what TLS costs each mode, bulk over TLS
        # against OpenVPN with its cipher, what the cipher costs OpenVPN, and OpenVPN
        # against the direct path.
        pairs = [(a, b) for a in ours for b in ("direct", "openvpn")]
        pairs += [(e, "bulk") for e in extra if e != "bulk-before"]
        pairs += [(e, "bulk-before") for e in ("bulk",) + tuple(extra) if e != "bulk-before"]
        pairs += [("bulk", "base"), ("bulk-plain", "bulk"), ("tls-bulk", "bulk"), ("tls-base", "base"),
                  ("tls-bulk", "openvpn-aes"), ("openvpn-aes", "openvpn"), ("openvpn", "direct")]
        header = True
        for path in paths:
            for a, b in pairs:
                cells = [ratio(x1(a, path, mtu, d, n), x1(b, path, mtu, d, n))
                         for d in ("up", "down") for n in ("1", "4")]
                pl = [ratio(num(dl(a, path, mtu, "ping-" + d), "avg_ms"),
                            num(dl(b, path, mtu, "ping-" + d), "avg_ms")) for d in ("up", "down")]
                if all(c == "-" for c in cells):
                    continue
                if header:
                    print("  %-34s %-26s %8s %8s %8s %8s %9s %16s %16s" % (
                        "path", "ratio", "up x1", "up x4", "down x1", "down x4", "",
                        "ping, up load", "ping, down load"))
                    header = False
                print("  %-34s %-26s %8s %8s %8s %8s %9s %16s %16s" % (
                    pname(path), "%s/%s" % (a, b), *cells, "", *pl))
        for path in paths:
            rtt, loss, rate, _ = pshape(path)
            clean40 = path == "40"
            for d in ("up", "down"):
                v, o = x1("bulk", path, mtu, d), x1("openvpn", path, mtu, d)
                dr = x1("direct", path, mtu, d)
                if v and o and clean40:
                    target("%s, MTU %s, bulk %s: >= OpenVPN-TCP (aim 1.5x)" % (pname(path), mtu, d),
                           v >= o, "%.0f vs %.0f Mbit/s = %s" % (v, o, ratio(v, o)))
                if v and dr and clean40:
                    want = 0.8 if d == "down" else 0.7
                    target("%s, MTU %s, bulk %s x1: >= %.1fx the direct path" % (
                        pname(path), mtu, d, want), v >= want * dr,
                        "%.0f vs %.0f Mbit/s = %s" % (v, dr, ratio(v, dr)))
                if rtt == 40 and loss == 0.5 and not rate:
                    for n in ("1", "4"):
                        v_, o_ = x1("bulk", path, mtu, d, n), x1("openvpn", path, mtu, d, n)
                        if v_ and o_:
                            target("%s, MTU %s, bulk %s x%s: >= 1.5x OpenVPN-TCP" % (
                                pname(path), mtu, d, n), v_ >= 1.5 * o_,
                                "%.0f vs %.0f Mbit/s = %s" % (v_, o_, ratio(v_, o_)))
                    if v and dr:
                        target("%s, MTU %s, bulk %s x1: aim >= 0.8x the direct path" % (
                            pname(path), mtu, d), v >= 0.8 * dr,
                            "%.0f vs %.0f Mbit/s = %s" % (v, dr, ratio(v, dr)))
                if rate:
                    if v and dr:
                        target("%s, MTU %s, bulk %s x1: >= 0.9x the direct path" % (
                            pname(path), mtu, d), v >= 0.9 * dr,
                            "%.1f vs %.1f Mbit/s = %s" % (v, dr, ratio(v, dr)))
                    idle = num(dl("bulk", path, mtu, "ping"), "avg_ms")
                    ql = num(dl("bulk", path, mtu, "ping-" + d), "avg_ms")
                    if idle and ql:
                        target("%s, MTU %s, bulk, ping under %s load: <= idle + 25 ms" % (
                            pname(path), mtu, d), ql <= idle + 25,
                            "%.1f ms, idle %.1f (+%.1f)" % (ql, idle, ql - idle))
                if v and o and path == "0" and mtu == "1280":
                    target("%s, MTU 1280, bulk %s: >= OpenVPN-TCP" % (pname(path), d), v >= o,
                           "%.0f vs %.0f Mbit/s = %s" % (v, o, ratio(v, o)))
                for plain in ("base", "bulk"):
                    p_, t_ = x1(plain, path, mtu, d), x1("tls-" + plain, path, mtu, d)
                    if p_ and t_ and path in ("0", "40"):
                        target("%s, MTU %s, %s %s: TLS costs at most 15%%" % (pname(path), mtu, plain, d),
                               t_ >= 0.85 * p_, "%.1f vs %.1f Mbit/s = %s" % (t_, p_, ratio(t_, p_)))
                t_, a_ = x1("tls-bulk", path, mtu, d), x1("openvpn-aes", path, mtu, d)
                if t_ and a_ and clean40:
                    target("%s, MTU %s, bulk over TLS %s: >= OpenVPN-TCP AES-256-GCM" % (pname(path), mtu, d),
                           t_ >= a_, "%.0f vs %.0f Mbit/s = %s" % (t_, a_, ratio(t_, a_)))
                pv = num(dl("bulk", path, mtu, "ping-" + d), "avg_ms")
                po = num(dl("openvpn", path, mtu, "ping-" + d), "avg_ms")
                if pv and po and path in ("0", "40"):
                    target("%s, MTU %s, ping under %s load: bulk <= OpenVPN-TCP" % (pname(path), mtu, d),
                           pv <= po, "%.2f vs %.2f ms" % (pv, po))

    # Cheap per byte, on the plain link: one stream against the direct path, four streams
    # against one, CPU per gigabyte against OpenVPN-TCP's.
    for mtu in sorted({kv.get("mtu") for kv in delay if pkey(kv) == "0"}, key=int):
        for d in ("up", "down"):
            b1, b4, dr = x1("bulk", "0", mtu, d, "1"), x1("bulk", "0", mtu, d, "4"), x1("direct", "0", mtu, d, "1")
            if b1 and dr:
                target("plain link, MTU %s, bulk %s x1: >= 0.3x the direct path" % (mtu, d),
                       b1 >= 0.3 * dr, "%.0f vs %.0f Mbit/s = %s" % (b1, dr, ratio(b1, dr)))
            if b1 and b4:
                target("plain link, MTU %s, bulk %s x4: no lower than x1" % (mtu, d), b4 >= b1,
                       "%.0f vs %.0f Mbit/s" % (b4, b1))
        runs = lambda sys_: [dl(sys_, "0", mtu, d, n) for d in ("up", "down") for n in ("1", "4")]
        cb, co = cpu_per_gb(runs("bulk")), cpu_per_gb(runs("openvpn"))
        if cb and co:
            target("plain link, MTU %s: bulk's CPU per GB <= 0.2x OpenVPN-TCP's" % mtu, cb <= 0.2 * co,
                   "%.1f vs %.1f s/GB = %s" % (cb, co, ratio(cb, co)))

    ciphers = {(kv.get("sys"), kv.get("cipher")) for k, kv in recs if k == "delaycipher"}
    if ciphers:
        print("\n  OpenVPN's data channel (the one cipher both ends allow, as the client offered it): %s" % ", ".join(
            "%s %s" % (dlabel.get(s_, s_), c or "?") for s_, c in sorted(ciphers)))

    if dmany:
        def dm(sys_, path, d):
            return next((kv for kv in dmany if kv.get("sys") == sys_ and pkey(kv) == path
                         and kv.get("test") == d), None)

        print("\n  Eight clients at once, MTU 1280, one stream each (sum of Mbit/s)")
        print("  %-34s %-16s %9s %9s %12s %12s %9s" % ("path", "", "up", "down", "server cpu s",
                                                       "clients cpu s", "cpu s/GB"))
        for path in ordered(dmany):
            for sys_ in ("base", "bulk", "openvpn"):
                u, d = dm(sys_, path, "up"), dm(sys_, path, "down")
                if not u and not d:
                    continue
                sc = num(u, "server_cpu_s", 0) + num(d, "server_cpu_s", 0)
                cc = num(u, "client_cpu_s", 0) + num(d, "client_cpu_s", 0)
                print("  %-34s %-16s %9s %9s %12.1f %12.1f %9s" % (
                    pname(path), dlabel[sys_], fmt(mbps(u), "%.0f"), fmt(mbps(d), "%.0f"), sc, cc,
                    fmt(cpu_per_gb([u, d]), "%.1f")))
            for a in ("bulk", "base"):
                cells = [ratio(mbps(dm(a, path, d)), mbps(dm("openvpn", path, d)))
                         for d in ("up", "down")]
                if any(c != "-" for c in cells):
                    print("  %-34s %-16s %9s %9s" % (pname(path), "%s/openvpn" % a, *cells))
            for d in ("up", "down"):
                v = mbps(dm("bulk", path, d))
                o = mbps(dm("openvpn", path, d))
                if v and o:
                    target("%s, 8 clients, bulk %s: >= 2x OpenVPN-TCP's one process" % (pname(path), d),
                           v >= 2 * o, "%.0f vs %.0f Mbit/s = %s" % (v, o, ratio(v, o)))
                    if path == "0":
                        target("%s, 8 clients, bulk %s: >= 5x OpenVPN-TCP's one process" % (pname(path), d),
                               v >= 5 * o, "%.0f vs %.0f Mbit/s = %s" % (v, o, ratio(v, o)))

# ---- scale ----
idle = find("idle", kind="bare") or next(
    (kv for k, kv in recs if k == "idle" and "kind" not in kv), None)
idle_answered = find("idle", kind="answered")
idle_tls = find("idle", kind="tls")
poll = find("poll")
wake = find("wake")
if idle or poll or wake:
    print("\nScale (the server's RSS from /proc; wake-up: datagram into the server's TUN to DATA at the client)")
    if idle:
        rss = num(idle, "rss_kib", 0) / 1024
        print("  %-44s %8.1f MB (%s accepted; %.1f MB before, %s bytes each)" % (
            "RSS with %s idle connections" % idle["connections"], rss, idle.get("accepted"),
            num(idle, "rss_before_kib", 0) / 1024, idle.get("per_conn_bytes")))
        target("15,000 idle connections: RSS < 100 MB", rss < 100, "%.1f MB" % rss)
    for kv, what in ((idle_answered, "base"), (idle_tls, "TLS")):
        if kv:
            print("  %-44s %8.1f MB (%s answered; %.1f MB before, %s bytes each)" % (
                "RSS, %s idle, each answered once, %s" % (kv["connections"], what),
                num(kv, "rss_kib", 0) / 1024, kv.get("accepted"),
                num(kv, "rss_before_kib", 0) / 1024, kv.get("per_conn_bytes")))
    if idle_answered and idle_tls:
        print("  %-44s %s" % ("TLS / base per connection", ratio(
            num(idle_tls, "per_conn_bytes"), num(idle_answered, "per_conn_bytes"))))
    if poll:
        rss = num(poll, "rss_kib", 0) / 1024
        print("  %-44s %8.1f MB (%s bytes each, %s EMPTY replies meanwhile)" % (
            "RSS with %s sessions long-polling" % poll["sessions"], rss,
            poll.get("per_session_bytes"), poll.get("empty_replies")))
    if wake:
        print("  %-44s p50 %s us, p99 %s us, max %s us (%s samples, %s lost)" % (
            "wake-up with %s waiting polls" % wake["polls"], wake.get("p50_us"), wake.get("p99_us"),
            wake.get("max_us"), wake.get("samples"), wake.get("lost")))
        p99 = num(wake, "p99_us")
        if p99 is not None:
            target("1,000 polls: wake-up p99 < 1 ms", p99 < 1000, "%.1f us" % p99)

# ---- fleet ----
def fleet(**want):
    return [kv for k, kv in recs if k == "fleet" and all(kv.get(a) == str(b) for a, b in want.items())]


fcpus = (fleet(what="cpus") or [None])[0]
if fcpus:
    per = int(num(fcpus, "per_server", 1))
    print("\nFleet: one server, and two side by side (each server on %d CPUs of its own: %s and %s; "
          "each with a load of its own)" % (per, fcpus.get("server1"), fcpus.get("server2")))

    def cpu_rate(kv):  # the server's CPUs busy, on average, over the measured window
        c, w = num(kv, "server_cpu_s"), num(kv, "window_s")
        return c / w if c and w else None

    one = (fleet(what="txn", servers=1) or [None])[0]
    two = fleet(what="txn", servers=2)
    if one and len(two) == 2:
        t1 = num(one, "tx_per_s")
        t2 = [num(kv, "tx_per_s") for kv in two]
        s2 = sum(v for v in t2 if v)
        print("  %-44s %12s %26s %10s" % ("", "one server", "two servers", "two / one"))
        print("  %-44s %12.0f %12.0f + %-11.0f %10s" % (
            "transactions/s (256 sessions, 1280 B rounds)", t1, t2[0], t2[1], ratio(s2, t1)))
        c1 = cpu_rate(one)
        c2 = [cpu_rate(kv) for kv in two]
        if c1 and all(c2):
            print("  %-44s %12.0f %12.0f + %-11.0f" % (
                "transactions per busy server CPU-second", t1 / c1, t2[0] / c2[0], t2[1] / c2[1]))
            print("  %-44s %12.2f %12.2f + %-11.2f" % ("server CPUs busy (of %d each)" % per, c1, c2[0], c2[1]))
        print("  %-44s %12s %12s / %-11s" % ("p99 latency, us", one.get("p99_us"), two[0].get("p99_us"),
                                              two[1].get("p99_us")))
    for what, label, unit_key in (("idle", "15,000 idle connections: RSS, MB", "per_conn_bytes"),
                                  ("sessions", "2,000 sessions polling: RSS, MB", "per_session_bytes")):
        o = (fleet(what=what, servers=1) or [None])[0]
        t = fleet(what=what, servers=2)
        if o and len(t) == 2:
            r1 = num(o, "rss_kib", 0) / 1024
            r2 = [num(kv, "rss_kib", 0) / 1024 for kv in t]
            print("  %-44s %12.1f %12.1f + %-11.1f %10s" % (label, r1, r2[0], r2[1], ratio(sum(r2), r1)))
            print("  %-44s %12s %12s / %-11s" % ("  bytes each", o.get(unit_key), t[0].get(unit_key),
                                                  t[1].get(unit_key)))
    tun_rows = [(c, d) for c in ("one", "two", "balanced") for d in ("up", "down")]
    if any(fleet(what="tunnel", case=c, test=d) for c, d in tun_rows):
        print("  %-44s %12s %26s %10s %12s" % ("eight clients' tunnels, iperf3 Mbit/s", "one server",
                                             "two servers (4 + 4)", "two / one", "via HAProxy"))
        for d in ("up", "down"):
            cell = {}
            for c in ("one", "two", "balanced"):
                kv = (fleet(what="tunnel", case=c, test=d) or [None])[0]
                cell[c] = kv
            m = {c: (num(kv, "bps") / 1e6 if kv and num(kv, "bps") else None) for c, kv in cell.items()}
            split = cell["balanced"].get("split") if cell["balanced"] else "-"
            print("  %-44s %12s %26s %10s %12s" % (
                "  " + d, fmt(m["one"], "%.0f"), fmt(m["two"], "%.0f"), ratio(m["two"], m["one"]),
                "%s (%s)" % (fmt(m["balanced"], "%.0f"), split)))
            cpu = {c: num(kv, "server_cpu_s") for c, kv in cell.items() if kv}
            secs_ = {c: num(kv, "seconds") for c, kv in cell.items() if kv}
            per_gbit = []
            for c in ("one", "two", "balanced"):
                if m.get(c) and cpu.get(c) and secs_.get(c):
                    per_gbit.append("%s %.2f" % (c, cpu[c] / secs_[c] / (m[c] / 1000)))
            if per_gbit:
                print("  %-44s %s" % ("    server CPUs per Gbit/s", ", ".join(per_gbit)))
        b = (fleet(what="balancer") or [None])[0]
        if b:
            print("  %-44s %.2f CPUs busy over the HAProxy runs" % ("  the balancer", num(b, "cpu_s", 0) / max(num(b, "seconds", 1), 1)))

if targets:
    print("\nTargets")
    for what, ok, detail in targets:
        print("  %-4s %-55s %s" % ("met" if ok else "NOT", what, detail))
