#!/usr/bin/env python3
"""A discovery-core device's SSDP announcements, standard library only.

  ssdp_notify.py SOURCE DEVICE-ID VERSION LOCATION MAX-AGE [COUNT]

Sends COUNT (default 1) NOTIFY datagrams to 239.255.255.250 port 1900 out of the interface that holds
the address SOURCE, each carrying the device id, its configuration version, the location of its
configuration and how many seconds the announcement stays valid.
"""
import socket
import sys

SSDP_GROUP = ("239.255.255.250", 1900)


def notify(device_id, version, location, max_age):
    lines = [
        "NOTIFY * HTTP/1.1",
        "HOST: {}:{}".format(*SSDP_GROUP),
        "CACHE-CONTROL: max-age={}".format(max_age),
        "LOCATION: {}".format(location),
        "NT: upnp:rootdevice",
        "NTS: ssdp:alive",
        "USN: uuid:{}::upnp:rootdevice".format(device_id.strip("{}")),
        "X-CORVANE-ID: {}".format(device_id),
        "X-CORVANE-CV: {}".format(version),
    ]
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def main(argv):
    if len(argv) < 6:
        print(__doc__)
        return 2
    source, device_id, version, location, max_age = argv[1:6]
    count = int(argv[6]) if len(argv) > 6 else 1
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(source))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 1)
    s.bind((source, 0))
    for _ in range(count):
        s.sendto(notify(device_id, version, location, max_age), SSDP_GROUP)
    s.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
