#!/usr/bin/env python3
"""Checks a signed JSON event file with Python's own JSON rendering and the cryptography package.

The signature must verify over the event document re-serialised by Python (compact separators,
sorted keys, non-ASCII characters as they are), with the public key of the certificate the file
carries. Prints "verified" or the reason it is not.
"""
import json
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa


def main():
    text = open(sys.argv[1], "rb").read().decode("utf-8")
    doc = json.loads(text)
    if json.dumps(doc, separators=(",", ":"), sort_keys=True, ensure_ascii=False) != text:
        print("file is not in canonical compact form")
        return 1
    event = json.dumps(doc["sonvekEvent"], separators=(",", ":"), sort_keys=True, ensure_ascii=False)
    cert = x509.load_pem_x509_certificate(doc["signature"]["cert"].encode("ascii"))
    sig = bytes.fromhex(doc["signature"]["sig"])
    key = cert.public_key()
    try:
        if isinstance(key, ec.EllipticCurvePublicKey):
            key.verify(sig, event.encode("utf-8"), ec.ECDSA(hashes.SHA256()))
        elif isinstance(key, rsa.RSAPublicKey):
            key.verify(sig, event.encode("utf-8"), padding.PKCS1v15(), hashes.SHA256())
        else:
            print("unexpected key type")
            return 1
    except Exception as e:  # noqa: BLE001 - any failure is the answer
        print("signature does not verify: %r" % e)
        return 1
    print("verified")
    return 0


if __name__ == "__main__":
    sys.exit(main())
