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
    print("  %-22s %9s %9s %9s %9s %9s %9s %9s %12s %12s" % (
        "", "up x1", "up x4", "down x1", "down x4", "udp up", "udp down", "ping ms",
        "server cpu s", "client cpu s"))
    for sys_ in ("direct", "vexlor", "vexlor-tls", "openvpn"):
        row = []
        scpu = ccpu = 0.0
        any_ = False
        for dir_ in ("up", "down"):
            for n in ("1", "4"):
                kv = tun(sys_, mtu, dir_, n)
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
        cpu = ("-", "-") if sys_ == "direct" else ("%.1f" % scpu, "%.1f" % ccpu)
        print("  %-22s %9s %9s %9s %9s %9s %9s %9s %12s %12s" % (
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
    print("  %-22s %9s %9s %12s %12s" % ("", "up", "down", "server cpu s", "clients cpu s"))
    for sys_ in ("vexlor", "openvpn"):
        u = find("many", sys=sys_, test="up")
        d = find("many", sys=sys_, test="down")
        if not u and not d:
            continue
        label = {"vexlor": "VexlorTCP base", "openvpn": "OpenVPN TCP"}[sys_]
        sc = num(u, "server_cpu_s", 0) + num(d, "server_cpu_s", 0)
        cc = num(u, "client_cpu_s", 0) + num(d, "client_cpu_s", 0)
        print("  %-22s %9s %9s %12.1f %12.1f" % (label, fmt(mbps(u), "%.0f"), fmt(mbps(d), "%.0f"), sc, cc))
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
if delay or dmany:
    def ordered(key, pool):
        seen = []
        for kv in pool:
            if kv.get(key) not in seen:
                seen.append(kv.get(key))
        return seen

    dlabel = {"direct": "direct path", "base": "VexlorTCP base", "bulk": "VexlorTCP bulk",
              "tls-base": "VexlorTCP TLS base", "tls-bulk": "VexlorTCP TLS bulk",
              "openvpn": "OpenVPN TCP", "openvpn-aes": "OpenVPN TCP AES"}
    dsystems = ("direct", "base", "bulk", "tls-base", "tls-bulk", "openvpn", "openvpn-aes")
    rtts = ordered("rtt", delay + dmany)

    def dl(sys_, rtt, mtu, test, streams=None):
        want = dict(sys=sys_, rtt=rtt, mtu=mtu, test=test)
        if streams is not None:
            want["streams"] = streams
        return find("delay", **want)

    print("\nPaths with a round trip: a delay line of ours between the client hosts and the server"
          " host (round trip 0: the plain link)")
    print("  The line itself: configured round trip vs ping over the direct path, and what it"
          " carried and dropped")
    for rtt in rtts:
        for mtu in ordered("mtu", [kv for kv in delay if kv.get("rtt") == rtt]):
            p = dl("direct", rtt, mtu, "ping")
            mn, av = num(p, "min_ms"), num(p, "avg_ms")
            print("  %-22s MTU %-5s ping min %8s avg %8s ms" % (
                "round trip %s ms" % rtt, mtu, fmt(mn, "%.2f"), fmt(av, "%.2f")))
            if rtt != "0" and mn is not None:
                r = float(rtt)
                target("delay line %s ms, MTU %s: ping min within 1 ms + 2%%" % (rtt, mtu),
                       r <= mn <= r + 1 + 0.02 * r, "%.2f ms" % mn)
            # What the path carries (four streams: one is bound by the TCP buffers at
            # these round trips) against the most any tunnel carried on it.
            cap = max((mbps(dl("direct", rtt, mtu, d, "4")) or 0 for d in ("up", "down")), default=0)
            best = max((mbps(dl(s, rtt, mtu, d, n)) or 0 for s in dsystems[1:]
                        for d in ("up", "down") for n in ("1", "4")), default=0)
            if cap and best and rtt != "0":
                target("delay line %s ms, MTU %s: direct x4 >= 2x the best tunnel" % (rtt, mtu),
                       cap >= 2 * best, "%.0f vs %.0f Mbit/s" % (cap, best))
        lines = [kv for k, kv in recs if k == "delayline" and kv.get("rtt") == rtt]
        if lines:
            print("  %-22s the lines carried %.0f packets, dropped %.0f (queue full), %.0f refused by"
                  " the receiving device; at most %.1f MiB queued one way" % (
                      "", sum(num(kv, "packets", 0) for kv in lines),
                      sum(num(kv, "dropped", 0) for kv in lines),
                      sum(num(kv, "write_errors", 0) for kv in lines),
                      max(num(kv, "max_queue_bytes", 0) for kv in lines) / 2**20))

    for mtu in ordered("mtu", delay):
        print("\n  MTU %s: iperf3 TCP Mbit/s at the receiver; ping ms idle, and while one stream"
              " runs up / down (+ what the transfer adds)" % mtu)
        print("  %-6s %-20s %8s %8s %8s %8s %9s %16s %16s %8s %8s" % (
            "rtt", "", "up x1", "up x4", "down x1", "down x4", "ping", "ping, up load",
            "ping, down load", "srv cpu", "cli cpu"))
        for rtt in rtts:
            for sys_ in dsystems:
                cells = [mbps(dl(sys_, rtt, mtu, d, n)) for d in ("up", "down") for n in ("1", "4")]
                p = num(dl(sys_, rtt, mtu, "ping"), "avg_ms")
                loaded = []
                for d in ("up", "down"):
                    q = num(dl(sys_, rtt, mtu, "ping-" + d), "avg_ms")
                    loaded.append("-" if q is None else
                                  "%.1f (%+.1f)" % (q, q - p) if p is not None else "%.1f" % q)
                if all(c is None for c in cells) and p is None:
                    continue
                scpu = sum(num(dl(sys_, rtt, mtu, d, n), "server_cpu_s", 0)
                           for d in ("up", "down") for n in ("1", "4"))
                ccpu = sum(num(dl(sys_, rtt, mtu, d, n), "client_cpu_s", 0)
                           for d in ("up", "down") for n in ("1", "4"))
                cpu = ("-", "-") if sys_ == "direct" else ("%.1f" % scpu, "%.1f" % ccpu)
                print("  %-6s %-20s %8s %8s %8s %8s %9s %16s %16s %8s %8s" % (
                    rtt + " ms", dlabel[sys_], *(fmt(c, "%.1f" if c is not None and c < 10 else "%.0f")
                                                  for c in cells),
                    fmt(p, "%.2f"), *loaded, *cpu))
        # The ratios, side by side: bulk against OpenVPN-TCP and against base mode; what TLS
        # costs each mode, bulk over TLS against OpenVPN with its cipher, and what the cipher
        # costs OpenVPN.
        header = True
        for rtt in rtts:
            for a, b in (("bulk", "openvpn"), ("bulk", "base"), ("base", "openvpn"),
                         ("tls-bulk", "bulk"), ("tls-base", "base"),
                         ("tls-bulk", "openvpn-aes"), ("openvpn-aes", "openvpn")):
                cells = [ratio(mbps(dl(a, rtt, mtu, d, n)), mbps(dl(b, rtt, mtu, d, n)))
                         for d in ("up", "down") for n in ("1", "4")]
                pl = [ratio(num(dl(a, rtt, mtu, "ping-" + d), "avg_ms"),
                            num(dl(b, rtt, mtu, "ping-" + d), "avg_ms")) for d in ("up", "down")]
                if all(c == "-" for c in cells):
                    continue
                if header:
                    print("  %-6s %-20s %8s %8s %8s %8s %9s %16s %16s" % (
                        "rtt", "ratio", "up x1", "up x4", "down x1", "down x4", "",
                        "ping, up load", "ping, down load"))
                    header = False
                print("  %-6s %-20s %8s %8s %8s %8s %9s %16s %16s" % (
                    rtt + " ms", "%s/%s" % (a, b), *cells, "", *pl))
        for rtt in rtts:
            for d in ("up", "down"):
                v, o = mbps(dl("bulk", rtt, mtu, d, "1")), mbps(dl("openvpn", rtt, mtu, d, "1"))
                if v and o and rtt == "40":
                    target("%s ms, MTU %s, bulk %s: >= OpenVPN-TCP (aim 1.5x)" % (rtt, mtu, d),
                           v >= o, "%.0f vs %.0f Mbit/s = %s" % (v, o, ratio(v, o)))
                if v and o and rtt == "0" and mtu == "1280":
                    target("plain path, MTU 1280, bulk %s: >= OpenVPN-TCP" % d, v >= o,
                           "%.0f vs %.0f Mbit/s = %s" % (v, o, ratio(v, o)))
                for plain in ("base", "bulk"):
                    p_, t_ = mbps(dl(plain, rtt, mtu, d, "1")), mbps(dl("tls-" + plain, rtt, mtu, d, "1"))
                    if p_ and t_ and rtt in ("0", "40"):
                        target("%s ms, MTU %s, %s %s: TLS costs at most 15%%" % (rtt, mtu, plain, d),
                               t_ >= 0.85 * p_, "%.1f vs %.1f Mbit/s = %s" % (t_, p_, ratio(t_, p_)))
                t_, a_ = mbps(dl("tls-bulk", rtt, mtu, d, "1")), mbps(dl("openvpn-aes", rtt, mtu, d, "1"))
                if t_ and a_ and rtt == "40":
                    target("%s ms, MTU %s, bulk over TLS %s: >= OpenVPN-TCP AES-256-GCM" % (rtt, mtu, d),
                           t_ >= a_, "%.0f vs %.0f Mbit/s = %s" % (t_, a_, ratio(t_, a_)))
                pv = num(dl("bulk", rtt, mtu, "ping-" + d), "avg_ms")
                po = num(dl("openvpn", rtt, mtu, "ping-" + d), "avg_ms")
                if pv and po and rtt in ("0", "40"):
                    target("%s ms, MTU %s, ping under %s load: bulk <= OpenVPN-TCP" % (rtt, mtu, d),
                           pv <= po, "%.2f vs %.2f ms" % (pv, po))

    ciphers = {(kv.get("sys"), kv.get("cipher")) for k, kv in recs if k == "delaycipher"}
    if ciphers:
        print("\n  OpenVPN's data channel (the one cipher both ends allow, as the client offered it): %s" % ", ".join(
            "%s %s" % (dlabel.get(s_, s_), c or "?") for s_, c in sorted(ciphers)))

    if dmany:
        print("\n  Eight clients at once, MTU 1280, one stream each (sum of Mbit/s)")
        print("  %-6s %-16s %9s %9s %12s %12s" % ("rtt", "", "up", "down", "server cpu s",
                                                 "clients cpu s"))
        for rtt in ordered("rtt", dmany):
            for sys_ in ("base", "bulk", "openvpn"):
                u = find("delaymany", sys=sys_, rtt=rtt, test="up")
                d = find("delaymany", sys=sys_, rtt=rtt, test="down")
                if not u and not d:
                    continue
                sc = num(u, "server_cpu_s", 0) + num(d, "server_cpu_s", 0)
                cc = num(u, "client_cpu_s", 0) + num(d, "client_cpu_s", 0)
                print("  %-6s %-16s %9s %9s %12.1f %12.1f" % (
                    rtt + " ms", dlabel[sys_], fmt(mbps(u), "%.0f"), fmt(mbps(d), "%.0f"), sc, cc))
            for a in ("bulk", "base"):
                cells = [ratio(mbps(find("delaymany", sys=a, rtt=rtt, test=d)),
                               mbps(find("delaymany", sys="openvpn", rtt=rtt, test=d)))
                         for d in ("up", "down")]
                if any(c != "-" for c in cells):
                    print("  %-6s %-16s %9s %9s" % (rtt + " ms", "%s/openvpn" % a, *cells))
            for d in ("up", "down"):
                v = mbps(find("delaymany", sys="bulk", rtt=rtt, test=d))
                o = mbps(find("delaymany", sys="openvpn", rtt=rtt, test=d))
                if v and o:
                    target("%s ms, 8 clients, bulk %s: >= 2x OpenVPN-TCP's one process" % (rtt, d),
                           v >= 2 * o, "%.0f vs %.0f Mbit/s = %s" % (v, o, ratio(v, o)))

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

if targets:
    print("\nTargets")
    for what, ok, detail in targets:
        print("  %-4s %-55s %s" % ("met" if ok else "NOT", what, detail))
