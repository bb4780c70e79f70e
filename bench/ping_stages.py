#!/usr/bin/env python3
"""Where a ping's round trip goes, from four packet captures of the same pings.

    ping_stages.py CLIENT_TUN.pcap WIRE.pcap SERVER_TUN.pcap FAR_END.pcap

CLIENT_TUN and SERVER_TUN are captures on the two ends' TUN interfaces, WIRE on the
server's link to the client (the tunnel's TCP, server port 53), FAR_END on the internet
host's link. All four run on one machine, so their timestamps share one clock. For each
echo request seen everywhere, the stages are:

  client up    request enters the client's TUN -> first tunnel segment towards the server
               that can carry it
  server up    that segment -> the request leaves the server's TUN
  beyond       forwarding to the far end, its reply, and the way back into the server's TUN
  server down  the reply enters the server's TUN -> first tunnel segment towards the client
               that can carry it
  client down  that segment -> the reply leaves the client's TUN

Prints one record: "pingstages n=N client_up_us=... server_up_us=... beyond_us=...
server_down_us=... client_down_us=... total_us=..." with the median of each stage.
Nothing here measures; it only reads the captures.
"""
import struct
import sys


def packets(path):
    """(timestamp in seconds, IP packet bytes) for every packet of a pcap file."""
    data = open(path, "rb").read()
    if len(data) < 24:
        return []
    magic, = struct.unpack("<I", data[:4])
    nano = magic == 0xA1B23C4D
    linktype, = struct.unpack("<I", data[20:24])
    skip = {1: 14, 113: 16}.get(linktype, 0)  # Ethernet, Linux cooked; TUN is raw IP
    out, off = [], 24
    while off + 16 <= len(data):
        sec, frac, incl, _ = struct.unpack("<IIII", data[off:off + 16])
        off += 16
        out.append((sec + frac / (1e9 if nano else 1e6), data[off + skip:off + incl]))
        off += incl
    return out


def echoes(path):
    """{(ICMP type, sequence): first timestamp} of the IPv4 echo requests and replies."""
    seen = {}
    for t, ip in packets(path):
        if len(ip) < 28 or ip[0] >> 4 != 4 or ip[9] != 1:
            continue
        hl = (ip[0] & 15) * 4
        if len(ip) < hl + 8 or ip[hl] not in (0, 8):
            continue
        seq, = struct.unpack(">H", ip[hl + 6:hl + 8])
        seen.setdefault((ip[hl], seq), (t, struct.unpack(">H", ip[2:4])[0]))
    return seen


def segments(path):
    """(timestamp, "up" or "down", TCP payload length) of the tunnel's segments."""
    out = []
    for t, ip in packets(path):
        if len(ip) < 20 or ip[0] >> 4 != 4 or ip[9] != 6:
            continue
        hl = (ip[0] & 15) * 4
        total, = struct.unpack(">H", ip[2:4])
        tcp = ip[hl:]
        if len(tcp) < 20:
            continue
        _, dport = struct.unpack(">HH", tcp[:4])
        payload = total - hl - (tcp[12] >> 4) * 4
        if payload > 0:
            out.append((t, "up" if dport == 53 else "down", payload))
    return out


def main():
    ctun, wire, stun, far = sys.argv[1:5]
    ctun, stun, far, wire = echoes(ctun), echoes(stun), echoes(far), segments(wire)

    def carrier(after, direction, size):
        # A segment that carries the packet is at least as long as the packet.
        for t, d, n in wire:
            if t >= after and d == direction and n >= size:
                return t
        return None

    rows = []
    for (kind, seq), (t0, size) in ctun.items():
        if kind != 8:
            continue
        try:
            t2, t3, t5, t7 = stun[(8, seq)][0], far[(8, seq)][0], stun[(0, seq)][0], ctun[(0, seq)][0]
        except KeyError:
            continue
        t1, t6 = carrier(t0, "up", size), carrier(t5, "down", size)
        if t1 is None or t6 is None or not t0 <= t1 <= t2 <= t3 <= t5 <= t6 <= t7:
            continue
        rows.append((t1 - t0, t2 - t1, t5 - t2, t6 - t5, t7 - t6, t7 - t0))
    names = ("client_up", "server_up", "beyond", "server_down", "client_down", "total")
    fields = ["n=%d" % len(rows)]
    for i, name in enumerate(names):
        v = sorted(r[i] * 1e6 for r in rows)
        fields.append("%s_us=%s" % (name, "%.1f" % v[len(v) // 2] if v else "-"))
    print("pingstages " + " ".join(fields))


if __name__ == "__main__":
    main()
