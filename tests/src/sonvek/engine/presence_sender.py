#!/usr/bin/env python3
"""Sends presence announcements, as other nodes on a presence group's link would, to its multicast address.

  presence_sender.py GROUP PORT IFADDR COUNT [--first N] [--salt HEX8] [--horizon SECS | --site-of NODES
                     --interval SECS] [--depart] [--size BYTES] [--rate PER_SECOND] [--from PORT]
                     [--wire-only]

Each of COUNT datagrams is one node's descriptor (compact JSON and a zero byte), the node ids running
from N (default 0) under the salt, so that two runs name the same nodes or different ones at will.
The horizon (nextUpdate - ts) is SECS, or what a genuine node of a site of NODES nodes with an
announcement period of SECS promises: 1.575 times (period + 1 s for every 50 nodes + jitter + 1 s).
--depart announces the nodes' departure (nextUpdate 0). --size pads each descriptor to about BYTES
(a long user id), as descriptors carrying more group items, a comment and application texts are. --rate
paces the datagrams (default: bursts of 50 with a short pause between them). --from binds the
sender's port, so that a test knows which sender a warning names. --wire-only keeps the datagrams
off the sender's own host (no multicast loopback): only the far ends of its interface hear them.
"""
import argparse
import json
import random
import socket
import time


def node_id(salt, n):
    return "{%s-0000-4000-8000-%012x}" % (salt, n)


def genuine_horizon(nodes, interval):
    d = interval * 1000 + (nodes // 50) * 1000 + random.randrange(1000) + 1000
    x = d + d // 2
    return (x + x // 20) // 1000


def descriptor(salt, n, ts, next_update, size):
    d = {
        "ts": ts,
        "nextUpdate": next_update,
        "identity": {"nodeId": node_id(salt, n), "userId": "user%d@site" % n, "displayName": "Unit %d" % n,
                     "avatar": ""},
        "comment": "",
        "disposition": 0,
        "groupAliases": [{"groupId": "{b3c0e9d1-5b7f-4a21-8c63-d2e4f6a8b0c1}", "alias": "U%d" % n, "status": 3}],
        "location": {"ts": ts, "latitude": 59.91 + n * 1e-6, "longitude": 10.75, "altitude": 12.0},
        "custom": "",
        "announceOnReceive": False,
        "connectivity": None,
        "power": None,
    }
    text = json.dumps(d, separators=(",", ":"))
    if size > len(text):
        # In the user id: written in key order, the node id still comes early in the text. The id
        # needs no escaping, so the padding goes into the text as it stands rather than into a second
        # rendering: a flood of a few hundred thousand costs half as much.
        user = '"userId":"%s"' % d["identity"]["userId"]
        text = text.replace(user, user[:-1] + "-" + "x" * (size - len(text) - 1) + '"', 1)
    return text.encode() + b"\0"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("group")
    ap.add_argument("port", type=int)
    ap.add_argument("ifaddr")
    ap.add_argument("count", type=int)
    ap.add_argument("--first", type=int, default=0)
    ap.add_argument("--salt", default="5e9d0c11")
    ap.add_argument("--horizon", type=int)
    ap.add_argument("--site-of", type=int)
    ap.add_argument("--interval", type=int, default=30)
    ap.add_argument("--depart", action="store_true")
    ap.add_argument("--size", type=int, default=0)
    ap.add_argument("--rate", type=float, default=0)
    ap.add_argument("--from", dest="from_port", type=int, default=0)
    ap.add_argument("--wire-only", action="store_true")
    a = ap.parse_args()

    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((a.ifaddr, a.from_port))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(a.ifaddr))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 0 if a.wire_only else 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1 << 20)
    dest = (a.group, a.port)
    began = time.monotonic()
    for i in range(a.count):
        n = a.first + i
        ts = int(time.time())
        if a.depart:
            next_update = 0
        elif a.site_of is not None:
            next_update = ts + genuine_horizon(a.site_of, a.interval)
        else:
            next_update = ts + (a.horizon if a.horizon is not None else 48)
        packet = descriptor(a.salt, n, ts, next_update, a.size)
        while True:
            try:
                s.sendto(packet, dest)
                break
            except BlockingIOError:
                time.sleep(0.001)
        if a.rate > 0:
            ahead = began + (i + 1) / a.rate - time.monotonic()
            if ahead > 0.002:
                time.sleep(ahead)
        elif i % 50 == 49:
            time.sleep(0.005)
    print("sent %d descriptors in %.1f s" % (a.count, time.monotonic() - began))


if __name__ == "__main__":
    main()
