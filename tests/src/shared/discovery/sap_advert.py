#!/usr/bin/env python3
"""Independent writer and checker of group adverts (SAP header, SDP-like lines, salted digest).

  sap_advert.py hex SALT CASE            prints the advert of one case as hex
  sap_advert.py send SALT CASE ADDR PORT [FROM]
                                         sends it to a multicast group over lo, or over the
                                         interface that holds the address FROM
  sap_advert.py check SALT HEX           checks one advert: prints "ok" and its lines, or the fault
"""
import binascii
import hashlib
import socket
import struct
import sys

MIME = b"application/vnd.quilmar.vzo\x00"


def message_hash(text):
    """The CRC-16 (CCITT, start 0xFFFF) of the text; 1 where it is 0, which receivers refuse."""
    return binascii.crc_hqx(text, 0xFFFF) or 1


def build(lines, salt, digest="upper", first=0x20, mime=MIME, hash_value=None):
    text_lines = list(lines)
    if digest is not None:
        h = hashlib.sha256(salt.encode())
        for line in text_lines:
            h.update(line.encode())
        d = h.hexdigest()
        text_lines.append("a=sonvekdigest:" + (d.upper() if digest == "upper" else d.lower()))
    text = "".join(l + "\r\n" for l in text_lines).encode()
    crc = message_hash(text) if hash_value is None else hash_value
    return struct.pack("!BBH4s", first, 0, crc, socket.inet_aton("224.2.127.254")) + mime + text


NODE = "a=sonveknode:{0A1B2C3D-0000-4000-8000-00000000CAFE}"
TOOL = "a=tool:sap_advert.py"


def case(name, salt):
    def std(group, **kw):
        return build([group, "t=0 0", NODE, TOOL], salt, **kw)

    cases = {
        "good": lambda: std("a=sonvekgroup:G-GOOD 1 239.1.2.3 5000"),
        "six-fields": lambda: std("a=sonvekgroup:G-SIX 3, 239.1.2.3 5000 239.1.2.4 5002"),
        "lower-case-id": lambda: std("a=sonvekgroup:g-lower 3, 239.1.2.5 5004"),
        "extra-tokens": lambda: std("a=sonvekgroup:G-EXTRA 1 239.1.2.6 5006 239.1.2.6 5006 more"),
        "lower-case-digest": lambda: std("a=sonvekgroup:G-LOWDIGEST 1 239.1.2.7 5008", digest="lower"),
        "no-node-line": lambda: build(["a=sonvekgroup:G-NONODE 1 239.1.2.8 5010", "t=0 0", TOOL], salt),
        "deletion": lambda: std("a=sonvekgroup:G-DELETION 1 239.1.2.9 5012", first=0x24),
        "wrong-mime": lambda: std("a=sonvekgroup:G-MIME 1 239.1.2.10 5014", mime=b"application/sdp" + b"\x00" * 13),
        "wrong-salt": lambda: build(["a=sonvekgroup:G-SALT 1 239.1.2.11 5016", "t=0 0", NODE, TOOL],
                                    "{00000000-0000-0000-0000-000000000000}"),
        "no-digest": lambda: std("a=sonvekgroup:G-NODIGEST 1 239.1.2.12 5018", digest=None),
        "zero-hash": lambda: std("a=sonvekgroup:G-ZEROHASH 1 239.1.2.13 5020", hash_value=0),
        "own-group": lambda: std("a=sonvekgroup:G-OWN 1 239.1.2.14 5022"),
    }
    return cases[name]()


def check(salt, data):
    if len(data) <= 36 or data[0] != 0x20 or data[1] != 0 or data[8:36] != MIME:
        return "bad header"
    text = data[36:]
    (crc,) = struct.unpack("!H", data[2:4])
    if crc != message_hash(text):
        return "bad hash"
    if not text.endswith(b"\r\n"):
        return "no line end"
    lines = text.decode().split("\r\n")[:-1]
    if not lines or not lines[-1].startswith("a=sonvekdigest:"):
        return "no digest line"
    h = hashlib.sha256(salt.encode())
    for line in lines[:-1]:
        h.update(line.encode())
    if lines[-1] != "a=sonvekdigest:" + h.hexdigest().upper():
        return "bad digest"
    return "ok\n" + "\n".join(lines)


def main(argv):
    if argv[1] == "hex":
        print(case(argv[3], argv[2]).hex())
    elif argv[1] == "send":
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(argv[6] if len(argv) > 6 else "127.0.0.1"))
        s.sendto(case(argv[3], argv[2]), (argv[4], int(argv[5])))
    elif argv[1] == "check":
        print(check(argv[2], bytes.fromhex(argv[3])))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
