#!/usr/bin/env python3
"""Walks a RIFF/WAVE event file chunk by chunk, independently of the code under test.

Prints a JSON summary: the chunks in order with their offsets and sizes, and every rule the file
breaks (sizes must be even, an odd body must be padded with a counted zero byte, the RIFF size must
be the file length - 8). With --range/--cert/--sig it also writes out the signed range (offset 8 to
the end of the "cert" chunk), the certificate text and the signature bytes for `openssl dgst`.
"""
import argparse
import json
import struct
import sys


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("file")
    ap.add_argument("--range")
    ap.add_argument("--cert")
    ap.add_argument("--sig")
    args = ap.parse_args()

    data = open(args.file, "rb").read()
    errors = []
    chunks = []
    if len(data) < 12 or data[0:4] != b"RIFF" or data[8:12] != b"WAVE":
        errors.append("not a RIFF/WAVE file")
        print(json.dumps({"errors": errors, "chunks": chunks}))
        return 0
    riff_size = struct.unpack("<I", data[4:8])[0]
    if riff_size != len(data) - 8:
        errors.append("RIFF size %d is not length - 8 (%d)" % (riff_size, len(data) - 8))

    pos = 12
    cert_end = None
    bodies = {}
    while pos < len(data):
        if pos + 8 > len(data):
            errors.append("truncated chunk header at %d" % pos)
            break
        fourcc = data[pos:pos + 4].decode("latin-1")
        size = struct.unpack("<I", data[pos + 4:pos + 8])[0]
        body = data[pos + 8:pos + 8 + size]
        if size % 2:
            errors.append("chunk %r has odd size %d" % (fourcc, size))
        if len(body) != size:
            errors.append("chunk %r runs past the end" % fourcc)
        text_len = body.find(b"\0")
        if fourcc in ("json", "cert", "sig "):
            if text_len < 0:
                errors.append("chunk %r has no terminating NUL" % fourcc)
            elif any(body[text_len:]):
                errors.append("chunk %r has non-zero bytes after its text" % fourcc)
            elif size != ((text_len + 1 + 1) & ~1):
                errors.append("chunk %r size %d does not count text, NUL and pad" % (fourcc, size))
        chunks.append({"fourcc": fourcc, "offset": pos, "size": size})
        is_text = fourcc in ("json", "cert", "sig ")
        bodies[fourcc] = body[:text_len] if (is_text and text_len >= 0) else body
        pos += 8 + size
        if fourcc == "cert":
            cert_end = pos

    summary = {"errors": errors, "chunks": chunks, "length": len(data), "riffSize": riff_size}
    if "fmt " in bodies and len(bodies["fmt "]) == 16:
        fmt, ch, rate, byte_rate, align, bits = struct.unpack("<HHIIHH", bodies["fmt "])
        summary["fmt"] = {"format": fmt, "channels": ch, "rate": rate, "byteRate": byte_rate, "align": align,
                          "bits": bits}
    if "json" in bodies:
        summary["json"] = bodies["json"].decode("utf-8")
    if args.range and cert_end is not None:
        open(args.range, "wb").write(data[8:cert_end])
    if args.cert and "cert" in bodies:
        open(args.cert, "wb").write(bodies["cert"])
    if args.sig and "sig " in bodies:
        open(args.sig, "wb").write(bytes.fromhex(bodies["sig "].decode("ascii")))
    print(json.dumps(summary))
    return 0


if __name__ == "__main__":
    sys.exit(main())
