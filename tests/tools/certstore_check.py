#!/usr/bin/env python3
"""Independent reader and writer of certificate store files.

Built from the file layout alone, with hashlib for the digests and the key derivation and the
openssl command for AES-256-CBC, so that the C++ store is checked against a second implementation.

  certstore_check.py read  FILE PASSWORD_HEX   prints the decrypted content (JSON) on stdout
  certstore_check.py write FILE PASSWORD_HEX JSON_TEXT

The constants that every store shares (extra salt, exchanged positions, KDF salt and iterations)
are read from the headers under --source-root (default: the checkout holding this script).
"""

import argparse
import hashlib
import json
import os
import re
import subprocess
import sys

MAGIC = b"Sonvek CertStore"
HEADER_SIZE = 98
DIGESTED_HEADER = 66


def fail(text):
    print(text, file=sys.stderr)
    sys.exit(1)


def constants(root):
    store_h = open(os.path.join(root, "src/shared/security/CertStore.h")).read()
    crypto_h = open(os.path.join(root, "src/shared/security/CryptoSharedConstants.h")).read()

    m = re.search(r"CERTSTORE_EXTRA_SALT\[\]\s*=\s*((?:\s*\"[0-9a-fA-F]*\")+)\s*;", store_h)
    salt = "".join(re.findall(r"\"([0-9a-fA-F]*)\"", m.group(1)))
    pos_a = int(re.search(r"CERTSTORE_SALT_SWAP_POSITION_A\s*=\s*(\d+)", store_h).group(1))
    pos_b = int(re.search(r"CERTSTORE_SALT_SWAP_POSITION_B\s*=\s*(\d+)", store_h).group(1))
    kdf_salt = re.search(r"KDF_FIXED_SALT\[\]\s*=\s*\"([^\"]+)\"", crypto_h).group(1)
    iterations = int(re.search(r"KDF_ITERATIONS\s*=\s*(\d+)", crypto_h).group(1))
    if len(salt) != 128:
        fail("extra salt is not 64 bytes")
    return bytes.fromhex(salt), pos_a, pos_b, kdf_salt.encode(), iterations


def store_key(consts, password_hex, iv):
    salt, pos_a, pos_b, kdf_salt, iterations = consts
    s = bytearray(salt)
    s[pos_a], s[pos_b] = s[pos_b], s[pos_a]
    material = bytes.fromhex(s.hex() + password_hex + iv.hex())
    return hashlib.pbkdf2_hmac("sha1", material, kdf_salt, iterations, 32)


def openssl_cbc(decrypt, key, iv, data):
    cmd = ["openssl", "enc", "-aes-256-cbc", "-K", key.hex(), "-iv", iv.hex()]
    if decrypt:
        cmd.append("-d")
    r = subprocess.run(cmd, input=data, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if r.returncode != 0:
        fail("openssl enc failed: " + r.stderr.decode(errors="replace").strip())
    return r.stdout


def read_store(path, password_hex, consts):
    data = open(path, "rb").read()
    if len(data) < HEADER_SIZE:
        fail("file shorter than the header")
    if data[0:16] != MAGIC:
        fail("bad magic")
    if data[16:32] != bytes(16):
        fail("signature padding is not zero")
    if data[32] != 1:
        fail("unsupported version %d" % data[32])
    if hashlib.sha256(data[:DIGESTED_HEADER] + data[HEADER_SIZE:]).digest() != data[DIGESTED_HEADER:HEADER_SIZE]:
        fail("digest mismatch")
    payload = data[HEADER_SIZE:]
    if not payload:
        return {}
    if len(payload) < 32 or len(payload) % 16 != 0:
        fail("payload is not an IV and whole cipher blocks")
    key = store_key(consts, password_hex, data[50:66])
    text = openssl_cbc(True, key, payload[:16], payload[16:])
    return json.loads(text.decode("utf-8"))


def write_store(path, password_hex, content, consts):
    header = bytearray(HEADER_SIZE)
    header[0:16] = MAGIC
    header[32] = 1
    header[50:66] = os.urandom(16)
    key = store_key(consts, password_hex, bytes(header[50:66]))
    iv = os.urandom(16)
    text = json.dumps(content, separators=(",", ":"), sort_keys=True).encode()
    payload = iv + openssl_cbc(False, key, iv, text)
    header[DIGESTED_HEADER:HEADER_SIZE] = hashlib.sha256(bytes(header[:DIGESTED_HEADER]) + payload).digest()
    with open(path, "wb") as f:
        f.write(bytes(header) + payload)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    p = argparse.ArgumentParser()
    p.add_argument("--source-root", default=os.path.normpath(os.path.join(here, "..", "..")))
    p.add_argument("mode", choices=["read", "write"])
    p.add_argument("file")
    p.add_argument("password_hex")
    p.add_argument("content", nargs="?")
    a = p.parse_args()
    consts = constants(a.source_root)
    if a.mode == "read":
        print(json.dumps(read_store(a.file, a.password_hex, consts), separators=(",", ":"), sort_keys=True))
    else:
        if a.content is None:
            fail("write needs the content")
        write_store(a.file, a.password_hex, json.loads(a.content), consts)


if __name__ == "__main__":
    main()
