#!/usr/bin/env python3
"""Decodes the relay frames an engine wrote to a TLS peer, from the peer's capture of the bytes.

Usage: decode_relay_capture.py tls|ws CAPTURE

tls: relay frames back to back, headers big-endian.
ws:  one WebSocket frame per relay frame: FIN and binary opcode, MASK set, the shortest length
     form, payload unmasked with the frame's key and then inverted back.

Prints a JSON array with one object per relay frame; exits 1 with a message on anything malformed.
Standard library only, written from the protocol description without the code under test.
"""
import json
import struct
import sys

HEADER = struct.Struct(">BBHIH")   # version, flags, op, txn, payloadSize


class Malformed(Exception):
    pass


def relay_frame(buf):
    if len(buf) < HEADER.size:
        raise Malformed("relay frame shorter than its header: %d bytes" % len(buf))
    version, flags, op, txn, size = HEADER.unpack_from(buf, 0)
    if HEADER.size + size > len(buf):
        raise Malformed("relay frame truncated")
    return {"version": version, "flags": flags, "op": op, "txn": txn, "payloadSize": size,
            "payload": bytes(buf[HEADER.size:HEADER.size + size]).hex()}, HEADER.size + size


def decode_tls(data):
    out, off = [], 0
    while off < len(data):
        frame, used = relay_frame(data[off:])
        out.append(frame)
        off += used
    return out


def decode_ws(data):
    out, off = [], 0
    while off < len(data):
        if len(data) - off < 2:
            raise Malformed("truncated WebSocket head")
        b0, b1 = data[off], data[off + 1]
        if b0 != 0x82:
            raise Malformed("first byte 0x%02x, expected FIN + binary" % b0)
        if not b1 & 0x80:
            raise Malformed("frame not masked")
        code = b1 & 0x7F
        off += 2
        if code == 126:
            (n,) = struct.unpack_from(">H", data, off)
            off += 2
            if n < 126:
                raise Malformed("2-byte length used for %d bytes" % n)
        elif code == 127:
            (n,) = struct.unpack_from(">Q", data, off)
            off += 8
            if n < 65536:
                raise Malformed("8-byte length used for %d bytes" % n)
        else:
            n = code
        key = data[off:off + 4]
        off += 4
        if len(data) - off < n:
            raise Malformed("truncated WebSocket payload")
        payload = bytes(0xFF ^ data[off + i] ^ key[i % 4] for i in range(n))
        off += n
        frame, used = relay_frame(payload)
        if used != n:
            raise Malformed("WebSocket frame carries %d bytes beyond its relay frame" % (n - used))
        out.append(frame)
    return out


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("tls", "ws"):
        print(__doc__, file=sys.stderr)
        return 2
    with open(sys.argv[2], "rb") as f:
        data = f.read()
    try:
        frames = decode_tls(data) if sys.argv[1] == "tls" else decode_ws(data)
    except (Malformed, struct.error) as e:
        print("malformed capture: %s" % e, file=sys.stderr)
        return 1
    json.dump(frames, sys.stdout)
    return 0


if __name__ == "__main__":
    sys.exit(main())
