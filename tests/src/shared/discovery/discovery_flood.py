#!/usr/bin/env python3
"""One unauthenticated host flooding discovery, standard library only, built from the same writers as
the single-packet senders beside it (sap_advert.py, cistech_packet.py, ssdp_notify.py).

  discovery_flood.py SOURCE SECONDS SALT KIND=RATE@GROUP:PORT ...

Sends from the address SOURCE (its interface carries the multicast) for SECONDS, paced to each
kind's RATE in datagrams per second, every datagram naming things never named before:
  sap       a valid group advert (digest salted with SALT) of 30 new group ids
  cistech   a 73-byte gv1 announcement of a new channel; every tenth names a unicast address
  ssdp      a NOTIFY of a new discovery-core device whose configuration lies at
            http://SOURCE:8080/cfg, valid for 5 s
Prints how many datagrams of each kind went out.
"""
import os
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cistech_packet  # noqa: E402
import sap_advert  # noqa: E402
import ssdp_notify  # noqa: E402

GROUPS_PER_ADVERT = 30
NODE = "a=sonveknode:{0F100D00-0000-4000-8000-00000000F100}"


def sap(n, source, salt):
    lines = ["a=sonvekgroup:FLOOD-%d-%d 1 239.%d.%d.%d 5000" % (n, i, 100 + (i % 100), (n >> 8) & 255, n & 255)
             for i in range(GROUPS_PER_ADVERT)]
    return sap_advert.build(lines + ["t=0 0", NODE, "a=tool:discovery_flood.py"], salt)


def cistech(n, source, salt):
    address = "10.%d.%d.%d" % ((n >> 16) & 255, (n >> 8) & 255, n & 255) if n % 10 == 9 else \
        "239.%d.%d.%d" % (200 + ((n >> 16) & 15), (n >> 8) & 255, n & 255)
    return cistech_packet.packet("F%07d" % n, address, 5000)


def ssdp(n, source, salt):
    device = "{F1000000-0000-4000-8000-%012d}" % n
    return ssdp_notify.notify(device, 1, "http://%s:8080/cfg" % source, 5)


WRITERS = {"sap": sap, "cistech": cistech, "ssdp": ssdp}


def main(argv):
    if len(argv) < 5:
        print(__doc__)
        return 2
    source, seconds, salt = argv[1], float(argv[2]), argv[3]
    flows = []
    for spec in argv[4:]:
        kind, rest = spec.split("=", 1)
        rate, target = rest.split("@", 1)
        group, port = target.rsplit(":", 1)
        flows.append({"kind": kind, "rate": float(rate), "to": (group, int(port)), "sent": 0})

    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(source))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 1)
    # This host's own listeners are not the ones under test.
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 0)
    s.bind((source, 0))

    start = time.monotonic()
    while True:
        elapsed = time.monotonic() - start
        if elapsed >= seconds:
            break
        behind = False
        for f in flows:
            while f["sent"] < f["rate"] * elapsed:
                try:
                    s.sendto(WRITERS[f["kind"]](f["sent"], source, salt), f["to"])
                except OSError:
                    pass    # a full send buffer drops the datagram, as a busy wire would
                f["sent"] += 1
                behind = True
        if not behind:
            time.sleep(0.002)
    print(" ".join("%s=%d" % (f["kind"], f["sent"]) for f in flows))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
