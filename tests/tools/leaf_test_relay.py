#!/usr/bin/env python3
"""A small relay for the relay link tests: TLS, the WebSocket upgrade, then scripted frames.

Frames are built with a raw codec: a relay frame is a 10-byte big-endian header (version, flags,
op, txn, payload size) and its payload; on WebSocket every byte is inverted and carried in one
binary frame, which the relay masks or not as the scenario says.

Prints "READY <port>" once listening and "REQUEST <line>" / "HOST <value>" for each upgrade request,
and "FIRSTBYTE <ms>": how long after its handshake the link's first bytes arrived. With --no-tickets
the TLS 1.3 end point issues no session tickets. With --demand-ca the end point demands a client
certificate from that CA and prints "REFUSED" once it has refused one and its connection is gone.
The "firstbyte" scenario is plain TLS: it answers the link's first bytes with a hello frame and holds
the link; "mute" holds it without a word; "drop" drops it on its first bytes without an alert, with
a close ("--drop fin") or a reset ("--drop reset"), and prints "DROPPED".

The "relay" scenario is a relay server of its own on plain TLS: it answers registrations, forwards
stream messages between the links of a stream token (over TLS, or over the encrypted UDP path once
a link has enabled it), offers that path, answers round trips and challenges a link to sign its
session's keying material.
"""
import argparse
import base64
import hashlib
import json
import os
import select
import socket
import ssl
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src", "shared", "relay"))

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


def drop(conn, how):
    """Ends the connection under the TLS session, with no alert and no close_notify."""
    if how == "reset":
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        conn.close()
        print("DROPPED", flush=True)
        return
    conn.shutdown(socket.SHUT_WR)   # SSLSocket.shutdown leaves TLS out of it: a bare FIN
    print("DROPPED", flush=True)
    hold(conn)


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


# ---- the "relay" scenario: a small relay server the link really talks to ----------------------
#
# Speaks plain TLS (pyOpenSSL, for the exported keying material). Events go to standard output as
# "EV <json>" lines; JSON commands on standard input drive it (see handle_command).


class Link:
    def __init__(self, cid, conn, raw, keymat):
        self.id = cid
        self.conn = conn
        self.raw = raw
        self.keymat = keymat
        self.buf = b""
        self.tokens = set()
        self.sealer = None
        self.rx_ctr = 0
        self.tx_ctr = 0
        self.udp_addr = None
        self.udp_enabled = False
        self.udp_proven = False
        self.stats = {"tlsBlobsIn": 0, "udpBlobsIn": 0, "tlsBlobsOut": 0, "udpBlobsOut": 0, "keepalives": 0}


class Relay:
    def __init__(self, args):
        from OpenSSL import SSL

        self.SSL = SSL
        self.args = args
        self.answers = json.loads(args.answers) if args.answers else {}
        self.rt_script = json.loads(args.rt) if args.rt else []
        self.ctx = SSL.Context(SSL.TLS_SERVER_METHOD)
        self.ctx.use_certificate_file(args.cert)
        self.ctx.use_privatekey_file(args.key)
        self.links = {}
        self.stdin_buf = b""
        self.next_id = args.first_conn_id
        self.stream_tokens = {}
        self.next_token = 0x0101
        self.srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.srv.bind((args.bind, args.port))
        self.srv.listen(8)
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            self.udp.setsockopt(socket.SOL_SOCKET, 33, 4 << 20)  # SO_RCVBUFFORCE: bursts must not be lost
        except OSError:
            self.udp.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        self.udp.bind((args.bind, args.udp_port))

    def ev(self, **kw):
        print("EV " + json.dumps(kw), flush=True)

    # -- sending ---------------------------------------------------------------------------------

    def send_tls(self, link, op, txn, payload):
        try:
            link.conn.sendall(relay_frame(op, txn, payload))
        except Exception:  # a link that went away is dropped on its next read
            pass

    def send_json(self, link, op, txn, obj):
        self.send_tls(link, op, txn, json.dumps(obj).encode())

    def send_stream(self, link, token, blob):
        frame = relay_frame(9, 0, struct.pack(">H", token) + blob)
        if link.udp_enabled and link.udp_addr and link.sealer:
            link.tx_ctr += 1
            head = struct.pack(">BBBQI", 1, 0, 0, link.id, link.tx_ctr)
            self.udp.sendto(link.sealer.seal(head + frame), link.udp_addr)
            link.stats["udpBlobsOut"] += 1
        else:
            self.send_tls(link, 9, 0, struct.pack(">H", token) + blob)
            link.stats["tlsBlobsOut"] += 1

    def forward(self, src, token, blob):
        for link in list(self.links.values()):
            if link is not src and token in link.tokens:
                self.send_stream(link, token, blob)

    def offer(self, link, overrides):
        from sku_peer import Sealer, derive_iv_table

        a = self.args
        ctype = overrides.get("cryptoType", 1)
        pwd = os.urandom(128 + os.urandom(1)[0] % 128).hex().upper()
        iv_bytes = overrides.get("bytesInIvField")
        if iv_bytes is None:
            iv_bytes = ((struct.unpack(">H", os.urandom(2))[0] & 0x7FFF) + 8192) if ctype in (2, 4) else 0
        key = hashlib.pbkdf2_hmac("sha1", bytes.fromhex(pwd), a.salt.encode(), a.key_iterations, 32)
        table = None
        if iv_bytes:
            table = derive_iv_table(key, iv_bytes, a.salt.encode(), a.suffix.encode(), a.key_iterations,
                                    a.material_iterations)
        link.sealer = Sealer(ctype, key, table)
        link.rx_ctr = 0
        link.udp_proven = False
        link.udp_enabled = False
        msg = {"cryptoType": ctype, "sessionId": link.id, "lastCtr": link.rx_ctr, "streamingPwd": pwd,
               "bytesInIvField": iv_bytes, "address": a.udp_address, "port": self.udp.getsockname()[1],
               "keepaliveIntervalSecs": 15}
        msg.update({k: v for k, v in overrides.items() if k != "cryptoType"})
        self.send_json(link, 16, 0, msg)
        self.ev(ev="offer", conn=link.id, cryptoType=ctype, bytesInIvField=iv_bytes, port=msg.get("port"))

    # -- receiving -------------------------------------------------------------------------------

    def on_frame(self, link, op, txn, payload):
        if op == 19:
            self.ev(ev="hello", conn=link.id, txn=txn, json=json.loads(payload))
            if self.args.offer_type:
                self.offer(link, {"cryptoType": self.args.offer_type})
        elif op == 1:
            req = json.loads(payload)
            self.ev(ev="register", conn=link.id, txn=txn, json=req)
            ans = self.answers.get(req.get("streamId"), {"result": "OK"})
            if ans.get("silent"):
                return
            key = (req.get("missionId"), req.get("streamId"))
            if "serverToken" in ans:
                token = ans["serverToken"]
            else:
                if key not in self.stream_tokens:
                    self.stream_tokens[key] = self.next_token
                    self.next_token += 1
                token = self.stream_tokens[key]
            if ans.get("result") == "OK" and token:
                link.tokens.add(token)
            self.ev(ev="registered", conn=link.id, streamId=req.get("streamId"), serverToken=token)
            self.send_json(link, 2, txn, {"result": ans.get("result", "OK"),
                                          "clientToken": req.get("clientToken", 0) + ans.get("clientTokenDelta", 0),
                                          "serverToken": token})
        elif op == 3:
            req = json.loads(payload)
            link.tokens.discard(req.get("serverToken"))
            self.ev(ev="unregister", conn=link.id, txn=txn, json=req)
            self.send_json(link, 4, txn, {"result": "OK"})
        elif op == 9:
            link.stats["tlsBlobsIn"] += 1
            self.forward(link, struct.unpack(">H", payload[:2])[0], payload[2:])
        elif op == 10:
            self.roundtrip(link, txn, json.loads(payload))
        elif op == 17:
            link.udp_enabled = True
            self.ev(ev="enable", conn=link.id)
        elif op == 18:
            link.udp_enabled = False
            self.ev(ev="disable", conn=link.id)
        elif op == 25:
            self.ev(ev="peerauth", conn=link.id, txn=txn, json=json.loads(payload))
        else:
            self.ev(ev="frame", conn=link.id, op=op, txn=txn, size=len(payload))

    def roundtrip(self, link, txn, req):
        rx = time.monotonic_ns()
        case = self.rt_script.pop(0) if self.rt_script else {}
        ans = {}
        if not case.get("omitClientTs"):
            ans["clientTs"] = req.get("clientTs", 0) - case.get("lag", 0)
        for k in ("serverIoRxTsNs", "serverIoTxTsNs"):
            if k in case:
                if case[k] is not None:
                    ans[k] = case[k]
            else:
                ans[k] = rx if k == "serverIoRxTsNs" else time.monotonic_ns()
        self.ev(ev="roundtrip", conn=link.id, txn=txn, clientTs=req.get("clientTs"))
        self.send_json(link, 11, txn, ans)

    def on_tls_readable(self, link):
        SSL = self.SSL
        try:
            data = link.conn.recv(65536)
        except (SSL.ZeroReturnError, SSL.SysCallError, SSL.Error, OSError):
            data = b""
        if not data:
            self.drop(link)
            return
        link.buf += data
        while len(link.buf) >= 10:
            version, flags, op, txn, size = struct.unpack(">BBHIH", link.buf[:10])
            if len(link.buf) < 10 + size:
                break
            payload = link.buf[10:10 + size]
            link.buf = link.buf[10 + size:]
            self.on_frame(link, op, txn, payload)

    def drop(self, link):
        self.ev(ev="closed", conn=link.id)
        self.links.pop(link.id, None)
        try:
            link.raw.close()
        except OSError:
            pass

    def on_udp(self):
        data, addr = self.udp.recvfrom(65536)
        for link in list(self.links.values()):
            if not link.sealer:
                continue
            try:
                plain = link.sealer.open(data)
            except Exception:
                continue
            if len(plain) < 15:
                continue
            version, flags, op, session, ctr = struct.unpack(">BBBQI", plain[:15])
            if session != link.id:
                continue
            if ctr <= link.rx_ctr:
                self.ev(ev="udpreplay", conn=link.id, ctr=ctr)
                return
            link.rx_ctr = ctr
            link.udp_addr = addr
            if not link.udp_proven:
                link.udp_proven = True
                self.ev(ev="udpfirst", conn=link.id, op=op)
                self.send_tls(link, 17, 0, b"")
            content = plain[15:]
            if op == 1:
                link.stats["keepalives"] += 1
                link.tx_ctr += 1
                head = struct.pack(">BBBQI", 1, 0, 2, link.id, link.tx_ctr)
                self.udp.sendto(link.sealer.seal(head + content), addr)
            elif op == 0 and len(content) >= 12:
                # From the link: op, txn and payload size in the sender's (little-endian) order.
                fop, ftxn, fsize = struct.unpack("<HIH", content[2:10])
                token = struct.unpack(">H", content[10:12])[0]
                if fop == 9 and fsize == len(content) - 10:
                    link.stats["udpBlobsIn"] += 1
                    self.forward(link, token, content[12:])
                else:
                    self.ev(ev="udpframe", conn=link.id, op=fop, size=fsize, length=len(content))
            return
        self.ev(ev="udpbad", size=len(data))

    def accept(self):
        SSL = self.SSL
        raw, _ = self.srv.accept()
        raw.setblocking(True)
        conn = SSL.Connection(self.ctx, raw)
        conn.set_accept_state()
        try:
            conn.do_handshake()
        except (SSL.Error, OSError) as e:
            self.ev(ev="handshakefailed", error=str(e))
            raw.close()
            return
        keymat = conn.export_keying_material(self.args.label.encode(), 32)
        link = Link(self.next_id, conn, raw, keymat)
        self.next_id += 1
        self.links[link.id] = link
        self.ev(ev="conn", conn=link.id, keymat=keymat.hex().upper())
        if self.args.hello_back:
            self.send_json(link, 19, 0, {"capabilities": []})

    # -- commands --------------------------------------------------------------------------------

    def targets(self, cmd):
        if "conn" in cmd:
            return [self.links[cmd["conn"]]] if cmd["conn"] in self.links else []
        return list(self.links.values())

    def handle_command(self, cmd):
        for link in self.targets(cmd):
            if "offer" in cmd:
                self.offer(link, cmd["offer"])
            if "challenge" in cmd:
                m = cmd["challenge"]
                if m == "keymat":
                    m = link.keymat.hex().upper()
                elif m == "keymat-lower":
                    m = link.keymat.hex()
                self.send_json(link, 24, 0, {"material": m})
            if "frame" in cmd:
                f = cmd["frame"]
                payload = json.dumps(f["json"]).encode() if "json" in f else bytes.fromhex(f.get("hex", ""))
                self.send_tls(link, f["op"], f.get("txn", 0), payload)
        if "stats" in cmd:
            self.ev(ev="stats", tag=cmd["stats"], conns={str(l.id): l.stats for l in self.links.values()})

    def run(self):
        self.ev(ev="ready", port=self.srv.getsockname()[1], udpPort=self.udp.getsockname()[1])
        print("READY %d" % self.srv.getsockname()[1], flush=True)
        while True:
            pending = [l for l in self.links.values() if l.conn.pending() > 0]
            socks = [self.srv, self.udp, sys.stdin] + [l.raw for l in self.links.values()]
            ready, _, _ = select.select(socks, [], [], 0 if pending else None)
            for l in pending:
                if l.id in self.links:
                    self.on_tls_readable(l)
            for s in ready:
                if s is self.srv:
                    self.accept()
                elif s is self.udp:
                    self.on_udp()
                elif s is sys.stdin:
                    chunk = os.read(sys.stdin.fileno(), 65536)
                    if not chunk:
                        return 0
                    self.stdin_buf += chunk
                    while b"\n" in self.stdin_buf:
                        line, self.stdin_buf = self.stdin_buf.split(b"\n", 1)
                        if line.strip():
                            self.handle_command(json.loads(line))
                else:
                    for l in list(self.links.values()):
                        if l.raw is s and l not in pending:
                            self.on_tls_readable(l)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--scenario", required=True,
                    choices=["frames", "toolarge", "version2", "redirect", "silent", "relay", "firstbyte", "mute",
                             "drop"])
    ap.add_argument("--drop", choices=["fin", "reset"], default="fin")
    ap.add_argument("--demand-ca", default="", help="demand a client certificate from this CA")
    ap.add_argument("--location", default="")
    ap.add_argument("--accept", type=int, default=1000)
    ap.add_argument("--bind", default="127.0.0.1")
    ap.add_argument("--udp-port", type=int, default=0)
    ap.add_argument("--udp-address", default="")
    ap.add_argument("--answers", default="", help="JSON: streamId -> answer to its registration")
    ap.add_argument("--rt", default="", help="JSON list: how to answer each round trip in turn")
    ap.add_argument("--offer-type", type=int, default=0, help="offer the UDP path of this crypto type on hello")
    ap.add_argument("--hello-back", action="store_true")
    ap.add_argument("--first-conn-id", type=int, default=(1 << 40) + 1)
    ap.add_argument("--label", default="")
    ap.add_argument("--salt", default="")
    ap.add_argument("--suffix", default="")
    ap.add_argument("--key-iterations", type=int, default=0)
    ap.add_argument("--material-iterations", type=int, default=0)
    ap.add_argument("--no-tickets", action="store_true", help="TLS 1.3 only, and no session tickets")
    args = ap.parse_args()

    if args.scenario == "relay":
        return Relay(args).run()

    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    if args.no_tickets:
        ctx.minimum_version = ssl.TLSVersion.TLSv1_3
        ctx.num_tickets = 0
    if args.demand_ca:
        ctx.verify_mode = ssl.CERT_REQUIRED
        ctx.load_verify_locations(args.demand_ca)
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
            print("REFUSED", flush=True)
            continue
        shaken = time.monotonic()
        try:
            if args.scenario in ("firstbyte", "mute", "drop"):
                if conn.recv(4096):
                    print("FIRSTBYTE %d" % ((time.monotonic() - shaken) * 1000), flush=True)
                    if args.scenario == "firstbyte":
                        conn.sendall(relay_frame(19, 0, b"{}"))
                        hold(conn)
                    elif args.scenario == "mute":
                        hold(conn)
                    else:
                        drop(conn, args.drop)
                continue
            line, headers = read_request(conn)
            if line is None:
                continue
            print("FIRSTBYTE %d" % ((time.monotonic() - shaken) * 1000), flush=True)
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
