#!/usr/bin/env python3
"""Compares an interface address list (JSON written by the transport tests) with `ip -j addr show`.

Each entry of the list holds name, family ("inet" or "inet6"), address, netmask and flags (the
interface flags as a number). Prints "same N" and exits 0 when both hold the same addresses with the
same netmasks and flags, otherwise prints the differences and exits 1.
"""
import ipaddress
import json
import subprocess
import sys

FLAG_BITS = {"UP": 0x1, "BROADCAST": 0x2, "LOOPBACK": 0x8, "NOARP": 0x80, "MULTICAST": 0x1000}


def netmask(family, prefix):
    if family == "inet":
        return str(ipaddress.IPv4Network((0, prefix)).netmask)
    return str(ipaddress.IPv6Network((0, prefix)).netmask)


def expected_rows():
    rows = []
    for link in json.loads(subprocess.check_output(["ip", "-j", "addr", "show"])):
        flags = 0
        for name in link.get("flags", []):
            flags |= FLAG_BITS.get(name, 0)
        for info in link.get("addr_info", []):
            if info["family"] not in ("inet", "inet6"):
                continue
            address = info.get("address", info["local"])
            rows.append((link["ifname"], info["family"], str(ipaddress.ip_address(address)),
                         netmask(info["family"], info["prefixlen"]), flags))
    return rows


def our_rows(path):
    with open(path) as f:
        entries = json.load(f)
    mask = sum(FLAG_BITS.values())
    return [(e["name"], e["family"], str(ipaddress.ip_address(e["address"])), e["netmask"], e["flags"] & mask)
            for e in entries]


def main():
    ours = sorted(our_rows(sys.argv[1]))
    theirs = sorted(expected_rows())
    if ours == theirs:
        print("same %d" % len(ours))
        return 0
    for row in sorted(set(ours) - set(theirs)):
        print("only ours:", row)
    for row in sorted(set(theirs) - set(ours)):
        print("only ip:", row)
    if len(ours) != len(theirs):
        print("counts differ: %d ours, %d ip" % (len(ours), len(theirs)))
    return 1


if __name__ == "__main__":
    sys.exit(main())
