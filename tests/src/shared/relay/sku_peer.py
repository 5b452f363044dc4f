#!/usr/bin/env python3
"""The far end of a shared-key UDP path, written from the datagram format alone.

Binds 127.0.0.1 on an ephemeral port and prints "PORT <n>". Every datagram it receives is opened
(decrypted with the key it derives itself) and printed as one JSON line; a keep-alive is answered
with a keep-alive response carrying its payload unchanged, unless --no-replies. A JSON line on
standard input {"send": [...]} sends datagrams to the streamer: each item gives op, session, ctr,
payload (hex) and optionally version, or raw (hex) to send bytes as they are; {"quit": true} ends.
"""

import argparse
import hashlib
import json
import os
import select
import socket
import struct
import sys

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

AES_TYPES = (1, 2)
CHACHA_TYPES = (3, 4)


def derive_iv_table(key, size, salt, suffix, key_iterations, material_iterations):
    # The table both ends draw IVs from: AES-256-ECB under a key derived from the session key, run
    # over derived material whose output feeds the next input.
    k = hashlib.pbkdf2_hmac("sha1", key, salt, key_iterations, 32)
    b = bytearray(hashlib.pbkdf2_hmac("sha1", key + suffix, salt, material_iterations, 512))
    enc = Cipher(algorithms.AES(k), modes.ECB()).encryptor()
    out = bytearray()
    while len(out) < size:
        chunk = enc.update(bytes(b[:511]))
        b[: len(chunk)] = chunk
        out += chunk
    return bytes(out[:size])


class Sealer:
    def __init__(self, ctype, key, table):
        self.ctype = ctype
        self.key = key
        self.table = table
        self.elements = len(table) // 2 if table else 0

    def _iv_for_index(self, index):
        return bytes(self.table[(index + k) % self.elements] for k in range(16))

    def _cipher(self, iv):
        if self.ctype in AES_TYPES:
            return Cipher(algorithms.AES(self.key), modes.CBC(iv))
        return Cipher(algorithms.ChaCha20(self.key, iv), None)

    def open(self, data):
        if self.elements:
            iv = self._iv_for_index(struct.unpack(">H", data[:2])[0])
            body = data[2:]
        else:
            iv, body = data[:16], data[16:]
        d = self._cipher(iv).decryptor()
        plain = d.update(body) + d.finalize()
        if self.ctype in AES_TYPES:
            u = padding.PKCS7(128).unpadder()
            plain = u.update(plain) + u.finalize()
        return plain

    def seal(self, plain):
        if self.elements:
            index = struct.unpack(">H", os.urandom(2))[0] % self.elements
            prefix = struct.pack(">H", index)
            iv = self._iv_for_index(index)
        else:
            prefix = iv = os.urandom(16)
        if self.ctype in AES_TYPES:
            p = padding.PKCS7(128).padder()
            plain = p.update(plain) + p.finalize()
        e = self._cipher(iv).encryptor()
        return prefix + e.update(plain) + e.finalize()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--type", type=int, default=0)
    ap.add_argument("--password", default="")
    ap.add_argument("--iv-bytes", type=int, default=0)
    ap.add_argument("--salt", default="")
    ap.add_argument("--suffix", default="")
    ap.add_argument("--key-iterations", type=int, default=0)
    ap.add_argument("--material-iterations", type=int, default=0)
    ap.add_argument("--session", type=int, default=0)
    ap.add_argument("--no-replies", action="store_true")
    args = ap.parse_args()

    sealer = None
    if args.password:
        key = hashlib.pbkdf2_hmac("sha1", bytes.fromhex(args.password), args.salt.encode(), args.key_iterations, 32)
        table = None
        if args.iv_bytes:
            table = derive_iv_table(key, args.iv_bytes, args.salt.encode(), args.suffix.encode(),
                                    args.key_iterations, args.material_iterations)
        sealer = Sealer(args.type, key, table)
    header_size = 15 if sealer else 11

    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    print("PORT %d" % sock.getsockname()[1], flush=True)

    streamer = None
    tx_ctr = 0

    def build(op, session, ctr, payload, version=1):
        head = struct.pack(">BBBQ", version, 0, op, session)
        if sealer:
            return sealer.seal(head + struct.pack(">I", ctr) + payload)
        return head + payload

    while True:
        ready, _, _ = select.select([sock, sys.stdin], [], [])
        if sock in ready:
            data, addr = sock.recvfrom(65536)
            streamer = addr
            try:
                plain = sealer.open(data) if sealer else data
            except Exception as e:  # a datagram this end cannot open is reported, not fatal
                print(json.dumps({"error": "open failed: %s" % e, "size": len(data)}), flush=True)
                continue
            if len(plain) < header_size:
                print(json.dumps({"error": "short", "size": len(plain)}), flush=True)
                continue
            version, flags, op, session = struct.unpack(">BBBQ", plain[:11])
            ctr = struct.unpack(">I", plain[11:15])[0] if sealer else 0
            payload = plain[header_size:]
            print(json.dumps({"version": version, "flags": flags, "op": op, "session": session, "ctr": ctr,
                              "payload": payload.hex()}), flush=True)
            if op == 1 and not args.no_replies:
                tx_ctr += 1
                sock.sendto(build(2, session, tx_ctr, payload), addr)
        if sys.stdin in ready:
            line = sys.stdin.readline()
            if not line:
                return 0
            cmd = json.loads(line)
            if cmd.get("quit"):
                return 0
            for item in cmd.get("send", []):
                to = streamer if streamer else ("127.0.0.1", cmd["port"])
                if "raw" in item:
                    data = bytes.fromhex(item["raw"])
                else:
                    data = build(item["op"], item["session"], item["ctr"], bytes.fromhex(item.get("payload", "")),
                                 item.get("version", 1))
                sock.sendto(data, to)
            print(json.dumps({"sent": len(cmd.get("send", []))}), flush=True)


if __name__ == "__main__":
    sys.exit(main())
