"""Asks an mDNS question and prints the decoded answer as JSON ({"timeout": true} when none comes).

Usage: mdns_query.py SOURCE_ADDR unicast|multicast NAME TYPE [FLAGS] [IP_TTL] [TIMEOUT_S] [REPEAT]
A unicast question is answered to the sender's own port; a multicast one to the group, which this
script joins on the interface holding SOURCE_ADDR.
With REPEAT, the question is asked REPEAT times in one message (the name again as a pointer to its
first writing), every answer until the timeout is counted, and {"answers": N, "bytes": B,
"querySize": Q} is printed.
"""
import json
import socket
import struct
import sys

GROUP = "224.0.0.251"


def encode_name(name):
    out = b""
    for label in name.rstrip(".").split("."):
        out += bytes([len(label)]) + label.encode()
    return out + b"\0"


def read_name(msg, off):
    labels, jumped, end = [], False, off
    for _ in range(128):
        length = msg[off]
        if length >= 0xC0:
            if not jumped:
                end = off + 2
            jumped = True
            off = ((length & 0x3F) << 8) | msg[off + 1]
            continue
        if length == 0:
            return ".".join(labels) + ".", (end if jumped else off + 1)
        labels.append(msg[off + 1:off + 1 + length].decode())
        off += 1 + length
    raise ValueError("name loop")


def decode(msg):
    qid, flags, qd, an, ns, ar = struct.unpack(">6H", msg[:12])
    off, out = 12, {"id": qid, "flags": flags, "qd": qd, "an": an, "ar": ar, "questions": [], "records": []}
    for _ in range(qd):
        name, off = read_name(msg, off)
        qtype, qclass = struct.unpack(">2H", msg[off:off + 4])
        off += 4
        out["questions"].append({"name": name, "type": qtype, "class": qclass})
    for i in range(an + ns + ar):
        name, off = read_name(msg, off)
        rtype, rclass, ttl, rdlen = struct.unpack(">2HIH", msg[off:off + 10])
        off += 10
        rec = {"section": "answer" if i < an else "additional", "name": name, "type": rtype,
               "class": rclass, "ttl": ttl}
        data = msg[off:off + rdlen]
        if rtype == 1:
            rec["a"] = socket.inet_ntoa(data)
        elif rtype == 12:
            rec["target"] = read_name(msg, off)[0]
        elif rtype == 33:
            rec["port"] = struct.unpack(">H", data[4:6])[0]
            rec["target"] = read_name(msg, off + 6)[0]
        elif rtype == 16:
            txt, p = [], 0
            while p < len(data):
                txt.append(data[p + 1:p + 1 + data[p]].decode())
                p += 1 + data[p]
            rec["txt"] = txt
        off += rdlen
        out["records"].append(rec)
    out["size"] = len(msg)
    return out


def main():
    source, mode, name, qtype = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    flags = int(sys.argv[5], 0) if len(sys.argv) > 5 else 0
    ip_ttl = int(sys.argv[6]) if len(sys.argv) > 6 else 255
    timeout = float(sys.argv[7]) if len(sys.argv) > 7 else 3.0
    repeat = int(sys.argv[8]) if len(sys.argv) > 8 else 0
    qclass = 0x8001 if mode == "unicast" else 1
    query = struct.pack(">6H", 0x4242, flags, max(repeat, 1), 0, 0, 0) + encode_name(name) + struct.pack(">2H", qtype, qclass)
    for _ in range(repeat - 1):
        query += struct.pack(">H2H", 0xC000 | 12, qtype, qclass)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if mode == "unicast":
        s.bind((source, 0))
    else:
        s.bind(("", 5353))
        s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, socket.inet_aton(GROUP) + socket.inet_aton(source))
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(source))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, ip_ttl)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_TTL, ip_ttl)
    s.settimeout(timeout)
    if mode == "unicast":
        # Sent from SOURCE_ADDR to the group through the interface that holds it.
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(source))
    s.sendto(query, (GROUP, 5353))
    if repeat:
        answers, total = 0, 0
        try:
            while True:
                msg, _ = s.recvfrom(65536)
                if msg[:12] != query[:12] and struct.unpack(">H", msg[2:4])[0] & 0x8000:
                    answers, total = answers + 1, total + len(msg)
        except socket.timeout:
            print(json.dumps({"answers": answers, "bytes": total, "querySize": len(query)}))
        return
    try:
        while True:
            msg, sender = s.recvfrom(4096)
            if msg[:12] == query[:12]:
                continue  # our own question, looped back
            decoded = decode(msg)
            if decoded["flags"] & 0x8000:
                decoded["from"] = sender[0]
                decoded["fromPort"] = sender[1]
                print(json.dumps(decoded))
                return
    except socket.timeout:
        print(json.dumps({"timeout": True}))


main()
