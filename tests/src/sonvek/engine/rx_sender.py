#!/usr/bin/env python3
"""Sends test traffic to a group's multicast address, from the namespace the test runs in (or to a
unicast address; an IPv6 GROUP is sent to on the interface IFADDR names).

  rx_sender.py GROUP PORT IFADDR random COUNT
      COUNT datagrams of random bytes whose first byte never names RTP version 2.
  rx_sender.py GROUP PORT IFADDR text COUNT TEXT
      COUNT datagrams of TEXT followed by their number, paced in bursts of 50.
  rx_sender.py GROUP PORT IFADDR talk SSRC PRIORITY SEQ COUNT [ALIAS] [--end] [--plain] [--ms MS]
      COUNT PCMU packets of 20 ms (a 1 kHz tone) from SSRC, beginning at sequence SEQ (wrapping at
      65536), each with the engine's header extension (flags 0, PRIORITY, ALIAS when given);
      --end adds the end-of-transmission flag to a last, header-only packet; --plain sends no
      extension at all; --ms paces the packets (default 20); --also SSRC2 PRIORITY2 interleaves a
      second talker's packets; --hz HZ sends a tone of HZ instead of 1 kHz; --rtcp CNAME sends, after
      the sixth packet, a compound RTCP packet (a sender report, then a source description naming
      CNAME) for SSRC to PORT + 1, as an independent sender would once its talker is already heard;
      --empty N sends an empty datagram after each of the first N packets.
"""
import math
import os
import socket
import struct
import sys
import time


def ulaw(sample):
    bias, clip = 0x84, 32635
    sign = 0x80 if sample < 0 else 0
    if sample < 0:
        sample = -sample
    sample = min(sample, clip) + bias
    exponent, mask = 7, 0x4000
    while exponent > 0 and not (sample & mask):
        exponent -= 1
        mask >>= 1
    mantissa = (sample >> (exponent + 3)) & 0x0F
    return ~(sign | (exponent << 4) | mantissa) & 0xFF


def extension(flags, priority, alias):
    ext_flags = 0x01 if alias else 0
    data = struct.pack(">HBB", flags, priority, ext_flags)
    if alias:
        data += alias.encode()[:16].ljust(16, b"\0")
    data += b"\0" * ((4 - len(data) % 4) % 4)
    return struct.pack(">HH", 0x0778, len(data) // 4) + data


def rtp(seq, ts, ssrc, payload, ext=None, marker=False):
    first = 0x90 if ext else 0x80
    header = struct.pack(">BBHII", first, (0x80 if marker else 0) | 0, seq & 0xFFFF, ts & 0xFFFFFFFF, ssrc)
    return header + (ext or b"") + payload


def rtcp_sr_sdes(ssrc, cname, ts, packets, octets):
    now = time.time() + 2208988800
    sr = struct.pack(">BBHIIIIII", 0x80, 200, 6, ssrc, int(now), int((now % 1) * 2**32), ts, packets, octets)
    items = bytes([1, len(cname)]) + cname.encode() + b"\0"
    items += b"\0" * ((4 - (4 + len(items)) % 4) % 4)
    sdes = struct.pack(">BBHI", 0x81, 202, (4 + len(items)) // 4, ssrc) + items
    return sr + sdes


def main():
    group, port, ifaddr, mode = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    if ":" in group:
        # IPv6: IFADDR names the interface.
        s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_IF, socket.if_nametoindex(ifaddr))
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_LOOP, 1)
    else:
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(ifaddr))
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 1)
    dest = (group, port)
    if mode == "random":
        for _ in range(int(sys.argv[5])):
            b = bytearray(os.urandom(20 + os.urandom(1)[0] % 100))
            b[0] &= 0x3F
            s.sendto(bytes(b), dest)
        return
    if mode == "text":
        for i in range(int(sys.argv[5])):
            s.sendto((sys.argv[6] + str(i)).encode(), dest)
            if i % 50 == 49:
                time.sleep(0.005)
        return
    ssrc, priority, seq, count = int(sys.argv[5]), int(sys.argv[6]), int(sys.argv[7]), int(sys.argv[8])
    rest = sys.argv[9:]
    end = "--end" in rest
    plain = "--plain" in rest
    ms = 20
    if "--ms" in rest:
        ms = int(rest[rest.index("--ms") + 1])
    hz = 1000
    if "--hz" in rest:
        hz = int(rest[rest.index("--hz") + 1])
    also = None
    if "--also" in rest:
        k = rest.index("--also")
        also = (int(rest[k + 1]), int(rest[k + 2]))
    empty = 0
    if "--empty" in rest:
        k = rest.index("--empty")
        empty = int(rest[k + 1])
        del rest[k:k + 2]
    cname = None
    if "--rtcp" in rest:
        k = rest.index("--rtcp")
        cname = rest[k + 1]
        del rest[k:k + 2]
    words = [a for a in rest if not a.startswith("--") and not a.isdigit()]
    alias = words[0] if words else ""
    tone = bytes(ulaw(int(8000 * math.sin(2 * math.pi * hz * n / 8000))) for n in range(160))
    ts = 1000
    for i in range(count):
        ext = None if plain else extension(0, priority, alias)
        s.sendto(rtp(seq + i, ts, ssrc, tone, ext, marker=(i == 0)), dest)
        if also:
            s.sendto(rtp(seq + i, ts, also[0], tone, extension(0, also[1], ""), marker=(i == 0)), dest)
        if i < empty:
            s.sendto(b"", dest)
        if cname is not None and i == 5:
            s.sendto(rtcp_sr_sdes(ssrc, cname, ts, i + 1, 160 * (i + 1)), (group, port + 1))
        ts += 160
        time.sleep(ms / 1000.0)
    if end and not plain:
        s.sendto(rtp(seq + count, ts, ssrc, b"", extension(0x02, priority, alias)), dest)


if __name__ == "__main__":
    try:
        main()
    except OSError:
        # A sender left running in the background outlives the test's network.
        sys.exit(0)
