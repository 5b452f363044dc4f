#!/usr/bin/env python3
"""CISTECH gv1 announcements written from the packet layout alone, and the asset id a reader must give.

  cistech_packet.py each ITEM...                   one line per item, so one start serves a table:
      hex:NAME:ADDRESS:PORT                        the datagram as hex
      id:NAME:ADDRESS:PORT:SENDER                  the expected asset id
  cistech_packet.py send HOST PORT NAME ADDRESS CHANNEL_PORT [COUNT]
                                                   sends the datagram COUNT times over UDP
"""
import hashlib
import socket
import struct
import sys


def packet(name, address, port):
    header = struct.pack("!HHHHHH", 0, 0x8400, 0, 1, 0, 0)       # a response with one answer
    labels = b"".join(bytes([len(l)]) + l for l in (b"gv1", b"_roip", b"_tcp", b"local")) + b"\x00"
    record = struct.pack("!HHIH", 16, 1, 120, 0) + b"\x00\x22"  # TXT, IN, ttl, length, then filler
    head = header + labels + record
    assert len(head) == 46, len(head)
    return head + "{}\"{}\"{}\"".format(name, address, port).encode()


def asset_id(name, address, port, sender):
    return hashlib.md5("{}|{}|{}@{}".format(name, address, port, sender).encode()).hexdigest().upper()


def main(argv):
    if argv[1] == "each":
        for item in argv[2:]:
            kind, *fields = item.split(":")
            print(packet(*fields).hex() if kind == "hex" else asset_id(*fields))
    elif argv[1] == "send":
        count = int(argv[7]) if len(argv) > 7 else 1
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        for _ in range(count):
            s.sendto(packet(argv[4], argv[5], argv[6]), (argv[2], int(argv[3])))
    else:
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
