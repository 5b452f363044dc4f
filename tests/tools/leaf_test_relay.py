#!/usr/bin/env python3
"""A small relay for the relay link tests: TLS, the WebSocket upgrade, then scripted frames.

Frames are built with a raw codec: a relay frame is a 10-byte big-endian header (version, flags,
op, txn, payload size) and its payload; on WebSocket every byte is inverted and carried in one
binary frame, which the relay masks or not as the scenario says.

Prints "READY <port>" once listening and "REQUEST <line>" / "HOST <value>" for each upgrade request.
"""
import argparse
import base64
import hashlib
import os
import socket
import ssl
import struct
import sys
import time

WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def relay_frame(op, txn, payload, version=1, size=None):
    if size is None:
        size = len(payload)
    return struct.pack(">BBHIH", version, 0, op, txn, size) + payload


def ws_frame(data, masked=False, opcode=2, invert=True):
    if invert:
        data = bytes(b ^ 0xFF for b in data)
    head = bytes([0x80 | opcode])
    n = len(data)
    mbit = 0x80 if masked else 0
    if n < 126:
        head += bytes([mbit | n])
    elif n < 65536:
        head += bytes([mbit | 126]) + struct.pack(">H", n)
    else:
        head += bytes([mbit | 127]) + struct.pack(">Q", n)
    if masked:
        key = os.urandom(4)
        head += key
        data = bytes(b ^ key[i % 4] for i, b in enumerate(data))
    return head + data


def read_request(conn):
    buf = b""
    while b"\r\n\r\n" not in buf:
        chunk = conn.recv(4096)
        if not chunk:
            return None, {}
        buf += chunk
    head = buf.split(b"\r\n\r\n", 1)[0].decode()
    lines = head.split("\r\n")
    headers = {}
    for l in lines[1:]:
        k, _, v = l.partition(":")
        headers[k.strip().lower()] = v.strip()
    return lines[0], headers


def accept_value(key):
    return base64.b64encode(hashlib.sha1((key + WS_GUID).encode()).digest()).decode()


def upgrade_response(headers):
    return ("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: %s\r\nSec-WebSocket-Protocol: qmx-kestrix-v1\r\n\r\n"
            % accept_value(headers.get("sec-websocket-key", ""))).encode()


def hold(conn):
    conn.settimeout(None)
    try:
        while conn.recv(4096):
            pass
    except OSError:
        pass


def scenario_frames(conn, headers):
    # The response cut in two records, the first frame right behind it in the second record.
    resp = upgrade_response(headers)
    first = ws_frame(relay_frame(9, 1, b"first"))
    conn.sendall(resp[:20])
    time.sleep(0.05)
    conn.sendall(resp[20:] + first)
    # A frame cut over three records.
    f2 = ws_frame(relay_frame(9, 2, b"split-over-records"))
    for part in (f2[:3], f2[3:9], f2[9:]):
        conn.sendall(part)
        time.sleep(0.02)
    # Two frames in one record, a ping and a text frame in between to be skipped.
    conn.sendall(ws_frame(relay_frame(9, 3, b"pair-a")) + ws_frame(b"ping", opcode=9, invert=False)
                 + ws_frame(b"text", opcode=1, invert=False) + ws_frame(relay_frame(9, 4, b"pair-b")))
    # The largest payload, and a masked frame.
    conn.sendall(ws_frame(relay_frame(9, 5, bytes(i % 251 for i in range(31744)))))
    conn.sendall(ws_frame(relay_frame(9, 6, b"masked"), masked=True))
    conn.sendall(ws_frame(relay_frame(9, 7, b"")))
    hold(conn)


def scenario_bad(conn, headers, frame):
    conn.sendall(upgrade_response(headers))
    conn.sendall(ws_frame(frame))
    hold(conn)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--scenario", required=True,
                    choices=["frames", "toolarge", "version2", "redirect", "silent"])
    ap.add_argument("--location", default="")
    ap.add_argument("--accept", type=int, default=1000)
    args = ap.parse_args()

    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", args.port))
    srv.listen(8)
    print("READY %d" % srv.getsockname()[1], flush=True)

    for _ in range(args.accept):
        raw, _ = srv.accept()
        try:
            conn = ctx.wrap_socket(raw, server_side=True)
        except (ssl.SSLError, OSError):
            raw.close()
            continue
        try:
            line, headers = read_request(conn)
            if line is None:
                continue
            print("REQUEST %s" % line, flush=True)
            print("HOST %s" % headers.get("host", ""), flush=True)
            print("PROTOCOLS %s" % headers.get("sec-websocket-protocol", ""), flush=True)
            if args.scenario == "frames":
                scenario_frames(conn, headers)
            elif args.scenario == "toolarge":
                scenario_bad(conn, headers, relay_frame(9, 1, b"x" * 31745))
            elif args.scenario == "version2":
                scenario_bad(conn, headers, relay_frame(9, 1, b"v2", version=2))
            elif args.scenario == "redirect":
                conn.sendall(("HTTP/1.1 302 Found\r\nLocation: %s\r\nContent-Length: 0\r\n\r\n"
                              % args.location).encode())
                hold(conn)
            elif args.scenario == "silent":
                hold(conn)
        except (ssl.SSLError, OSError):
            pass
        finally:
            try:
                conn.close()
            except OSError:
                pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
