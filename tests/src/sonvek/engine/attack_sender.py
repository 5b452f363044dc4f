#!/usr/bin/env python3
"""Hostile traffic to a group's multicast address, from the namespace the test runs in, spread evenly
over SECONDS.

  attack_sender.py GROUP PORT IFADDR empty COUNT SECONDS     empty datagrams
  attack_sender.py GROUP PORT IFADDR churn COUNT SECONDS     PCMU packets, each from a new SSRC
  attack_sender.py GROUP PORT IFADDR ptswitch COUNT SECONDS  one SSRC, payload type 0 and 8 in turn
  attack_sender.py GROUP PORT IFADDR flood COUNT SECONDS     one SSRC, PCMU, sequence numbers in order
"""
import socket
import struct
import sys
import time


def rtp(seq, ts, ssrc, pt, payload):
    return struct.pack(">BBHII", 0x80, pt, seq & 0xFFFF, ts & 0xFFFFFFFF, ssrc) + payload


def main():
    group, port, ifaddr, mode = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    count, seconds = int(sys.argv[5]), float(sys.argv[6])
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(ifaddr))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 1)
    dest = (group, port)
    payload = bytes([0xFF]) * 160
    start = time.monotonic()
    for i in range(count):
        if mode == "empty":
            datagram = b""
        elif mode == "churn":
            datagram = rtp(i, 160 * i, 0x50000000 + i, 0, payload)
        elif mode == "ptswitch":
            datagram = rtp(i, 160 * i, 0x0BADC0DE, 0 if i % 2 == 0 else 8, payload)
        else:
            datagram = rtp(i, 160 * i, 0x0F100D00, 0, payload)
        try:
            s.sendto(datagram, dest)
        except OSError:
            pass
        due = start + (i + 1) * seconds / count
        now = time.monotonic()
        if due > now:
            time.sleep(due - now)


if __name__ == "__main__":
    try:
        main()
    except OSError:
        sys.exit(0)
