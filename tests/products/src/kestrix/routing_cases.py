#!/usr/bin/python3
"""Routing cases of the relay server program, run one at a time by the test executable:
    /usr/bin/python3 routing_cases.py CASE KESTRIXD WORKDIR
Clients are pyOpenSSL connections (they export the session's keying material); signatures and
digests are checked with the openssl command, patterns with pcre2grep, transformed ids with
sha256sum. Exit status 0 when the case holds; the reason is printed otherwise."""

import ctypes
import hashlib
import json
import os
import select
import socket
import struct
import subprocess
import sys
import threading
import time

from OpenSSL import SSL

import kestrix_cases as kc
from kestrix_cases import fail, path, free_port, start_server, config, Server, make_pki, osl, issue

LABEL = b"EXPORTER-sonvek-relay-v1"


class Client:
    """One relay link: plain TLS or WebSocket (raw codec: inverted and masked binary frames)."""

    def __init__(self, port, cert="valid.crt", key="valid.key", websocket=False, rcvbuf=None):
        ctx = SSL.Context(SSL.TLS_CLIENT_METHOD)
        ctx.use_certificate_chain_file(path(cert))
        ctx.use_privatekey_file(path(key))
        raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf:
            # Before the connection, so the window it offers stays that small.
            raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        raw.settimeout(20)
        raw.connect(("127.0.0.1", port))
        # Blocking underneath: waits for data go through select() on the raw socket.
        raw.settimeout(None)
        self.raw = raw
        self.conn = SSL.Connection(ctx, raw)
        self.conn.set_connect_state()
        self.conn.do_handshake()
        self.material = self.conn.export_keying_material(LABEL, 32)
        self.ws = websocket
        self.buf = b""
        self.frames = []
        if websocket:
            req = ("GET /kx HTTP/1.1\r\nHost: relay\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n").encode()
            self.conn.sendall(req)
            while b"\r\n\r\n" not in self.buf:
                self.buf += self._recv(20)
            head, self.buf = self.buf.split(b"\r\n\r\n", 1)
            if not head.startswith(b"HTTP/1.1 101"):
                fail("upgrade refused: %r" % head)

    def _recv(self, timeout):
        if self.conn.pending() == 0:
            ready, _, _ = select.select([self.raw], [], [], timeout)
            if not ready:
                raise socket.timeout()
        try:
            data = self.conn.recv(65536)
        except SSL.ZeroReturnError:
            data = b""
        except SSL.SysCallError:
            data = b""
        if not data:
            raise EOFError()
        return data

    def send(self, op, txn, payload=b""):
        f = struct.pack(">BBHIH", 1, 0, op, txn, len(payload)) + payload
        if self.ws:
            inv = bytes((~b) & 0xFF for b in f)
            mask = os.urandom(4)
            n = len(inv)
            head = bytes([0x82]) + (bytes([0x80 | n]) if n <= 125 else bytes([0x80 | 126]) + struct.pack(">H", n))
            f = head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(inv))
        self.conn.sendall(f)

    def send_json(self, op, txn, obj):
        self.send(op, txn, json.dumps(obj).encode())

    def _parse(self):
        while True:
            if self.ws:
                if len(self.buf) < 2:
                    return
                n = self.buf[1] & 0x7F
                masked = self.buf[1] & 0x80
                pos = 2
                if n == 126:
                    if len(self.buf) < 4:
                        return
                    n = struct.unpack(">H", self.buf[2:4])[0]
                    pos = 4
                key = b""
                if masked:
                    key = self.buf[pos:pos + 4]
                    pos += 4
                if len(self.buf) < pos + n:
                    return
                body = self.buf[pos:pos + n]
                self.buf = self.buf[pos + n:]
                if masked:
                    body = bytes(b ^ key[i % 4] for i, b in enumerate(body))
                self.frames.append(bytes((~b) & 0xFF for b in body))
            else:
                if len(self.buf) < 10:
                    return
                size = struct.unpack(">H", self.buf[8:10])[0]
                if len(self.buf) < 10 + size:
                    return
                self.frames.append(self.buf[:10 + size])
                self.buf = self.buf[10 + size:]

    def next_frame(self, timeout=30):
        """The next whole relay frame, as it came on the wire (header big-endian)."""
        deadline = time.time() + timeout
        while not self.frames:
            if time.time() > deadline:
                fail("no frame within %ds" % timeout)
            try:
                self.buf += self._recv(max(0.05, deadline - time.time()))
            except (socket.timeout, SSL.WantReadError):
                continue
            self._parse()
        return self.frames.pop(0)

    def expect(self, op, timeout=30):
        f = self.next_frame(timeout)
        got = struct.unpack(">H", f[2:4])[0]
        if got != op:
            fail("expected op %d, got op %d: %r" % (op, got, f[:80]))
        return f

    def reply(self, op, timeout=30):
        return json.loads(self.expect(op, timeout)[10:])

    def closed(self, timeout=20):
        deadline = time.time() + timeout
        while time.time() < deadline:
            try:
                self.buf += self._recv(max(0.05, deadline - time.time()))
            except EOFError:
                return True
            except (socket.timeout, SSL.WantReadError):
                continue
            except SSL.Error:
                return True
        return False

    def register(self, stream, client_token, txn, leaf="leaf-1", **extra):
        req = {"leafId": leaf, "streamId": stream, "clientToken": client_token}
        req.update(extra)
        self.send_json(1, txn, req)
        return self.reply(2)

    # Unregistering a token nobody holds is answered on the queue that forwards stream messages:
    # once the answer is here, everything this link sent before it has been routed.
    def barrier(self, txn=999):
        self.send_json(3, txn, {"serverToken": 0})
        r = self.reply(4)
        if r.get("result") == "OK":
            fail("token 0 unregistered")


class FrameReader:
    """Collects a client's frames on a thread of its own while the test drives other links."""

    def __init__(self, client):
        self.client = client
        self.got = []
        self._stopping = False
        self._thread = threading.Thread(target=self._run)

    def _run(self):
        c = self.client
        while not self._stopping:
            try:
                c.buf += c._recv(0.2)
            except (socket.timeout, SSL.WantReadError):
                continue
            except (EOFError, SSL.Error):
                return
            c._parse()
            self.got.extend(c.frames)
            c.frames = []

    def start(self):
        self._thread.start()

    def stop(self):
        self._stopping = True
        self._thread.join()


def verify_sig(client, client_token, server_token, sig_hex, pub="star.pub"):
    data = struct.pack("<HH", client_token, server_token) + client.material
    with open(path("sig.dat"), "wb") as f:
        f.write(data)
    with open(path("sig.bin"), "wb") as f:
        f.write(bytes.fromhex(sig_hex))
    r = subprocess.run(["openssl", "dgst", "-sha256", "-verify", path(pub), "-signature", path("sig.bin"),
                        path("sig.dat")], capture_output=True, text=True)
    return r.returncode == 0 and "Verified OK" in r.stdout


def stream_message(token, payload, txn=0):
    return struct.pack(">H", token) + payload


def unsigned_member(port, stream, client_token, txn, leaf="leaf-1", **client_args):
    """A link that asks for unsigned answers, registered to a stream: the link and the answer."""
    c = Client(port, **client_args)
    c.send_json(19, 1, {"capabilities": ["noMessageSigning"]})
    return c, c.register(stream, client_token, txn, leaf=leaf)


def stop_clean(srv):
    """Stops the relay and fails unless it exited 0 with no sanitizer report."""
    code = srv.stop(60)
    if code != 0:
        fail("the relay exited %d:\n%s" % (code, srv.text()[-6000:]))
    for needle in ("AddressSanitizer", "LeakSanitizer", "runtime error"):
        if needle in srv.text():
            fail("%s in the relay's output:\n%s" % (needle, srv.text()[-6000:]))


def case_registration_and_forwarding():
    make_pki()
    osl("x509", "-in", "star.crt", "-pubkey", "-noout", "-out", "star.pub")
    port = free_port()
    srv = start_server(port)
    try:
        c1 = Client(port)
        c2 = Client(port)
        c3 = Client(port, websocket=True)
        c3.send_json(19, 1, {"capabilities": ["noMessageSigning"]})
        for c in (c1, c2):
            c.send_json(19, 1, {"capabilities": []})

        r1 = c1.register("GroupA", 11, 100)
        r2 = c2.register("groupa", 22, 200)
        r3 = c3.register("GROUPA", 33, 300)
        for r, ct in ((r1, 11), (r2, 22), (r3, 33)):
            if r.get("result") != "OK" or r.get("clientToken") != ct:
                fail("registration answer %r" % r)
        token = r1["serverToken"]
        if not (r2["serverToken"] == token == r3["serverToken"]) or token == 0:
            fail("one stream, several tokens: %r %r %r" % (r1, r2, r3))
        for c, r, ct in ((c1, r1, 11), (c2, r2, 22)):
            if not verify_sig(c, ct, token, r.get("sig", "")):
                fail("signature does not verify: %r" % r)
            if r["sig"] != r["sig"].upper():
                fail("signature not in upper-case hex")
        # Bound to the session: another link's material does not verify it.
        if verify_sig(c2, 11, token, r1["sig"]):
            fail("a signature verified over another session's material")
        if "sig" in r3:
            fail("noMessageSigning still got a signature")

        # Refusals of the registration itself.
        if c1.register("GroupA", 12, 101, leaf="")["result"] != "No leaf":
            fail("empty leafId")
        if c1.register("", 13, 102)["result"] != "No stream":
            fail("empty streamId")
        if c1.register("Secret", 14, 103, securityLevel=1)["result"] != "SecurityClassificationLevelTooHigh":
            fail("security level above the maximum")

        # Client 1's message reaches 2 and 3 byte for byte, and not 1.
        payload = os.urandom(200)
        c1.send(9, 7, stream_message(token, payload))
        c1.barrier()
        for c in (c2, c3):
            f = c.expect(9)
            if f != struct.pack(">BBHIH", 1, 0, 9, 7, len(payload) + 2) + stream_message(token, payload):
                fail("message changed on its way: %r" % f[:40])
        if c1.frames:
            fail("the sender got its own message back")

        # An unknown token, a short message and a stranger's message go nowhere; the marker that
        # follows each is the next thing client 2 sees.
        stranger = Client(port)
        stranger.send(9, 8, stream_message(token, b"from a stranger"))
        stranger.barrier()
        c1.send(9, 9, stream_message((token + 1) % 65536 or 1, b"unknown token"))
        c1.send(9, 10, b"\x01")
        marker = b"marker-1"
        c1.send(9, 11, stream_message(token, marker))
        f = c2.expect(9)
        if f[12:] != marker:
            fail("client 2 got %r before the marker" % f[12:])
        c3.expect(9)

        # Unregistration: client 2 leaves; its token set no longer holds the stream.
        c2.send_json(3, 50, {"serverToken": token})
        if c2.reply(4).get("result") != "OK":
            fail("unregistration refused")
        c2.send_json(3, 51, {"serverToken": token})
        if c2.reply(4).get("result") == "OK":
            fail("a second unregistration of the same token answered OK")
        c1.send(9, 12, stream_message(token, b"after 2 left"))
        c1.barrier(998)
        if c3.expect(9)[12:] != b"after 2 left":
            fail("client 3 lost the stream")
        c2.barrier(997)
        if c2.frames:
            fail("client 2 still receives after unregistering: %r" % c2.frames)

        # Last receivers leave: the entry is freed and the key gets a new token next time.
        for c, txn in ((c1, 60), (c3, 61)):
            c.send_json(3, txn, {"serverToken": token})
            if c.reply(4).get("result") != "OK":
                fail("unregistration refused")
        r = c2.register("GroupA", 23, 201)
        if r.get("result") != "OK" or r["serverToken"] == token:
            fail("the freed stream kept its token: %r (was %d)" % (r, token))

        # A closed link leaves its streams (the sanitizers watch the survivor's messages).
        r = c1.register("GroupB", 15, 104)
        tb = r["serverToken"]
        c3.register("GroupB", 34, 301)
        c1.conn.close()
        srv.expect("processCloseEvent")
        c3.send(9, 13, stream_message(tb, b"to nobody"))
        c3.barrier(996)
        if c3.frames:
            fail("unexpected frames: %r" % c3.frames)
    finally:
        srv.stop()


def case_receivers_leave_during_fanout():
    """Links end, abruptly or not, while stream messages for them wait on their I/O threads, and the
    relay stops in the middle of a flood: no link is written after it is gone (the sanitizers watch
    the program) and a receiver that stays gets every message it is sent whole and in order."""
    make_pki()
    port = free_port()
    srv = start_server(port)
    stopped = False
    try:
        sender, answer = unsigned_member(port, "Flood", 1, 10)
        token = answer["serverToken"]
        leaving = []
        for i in range(16):
            c, answer = unsigned_member(port, "Flood", 2, 11, leaf="leaf-%d" % i, websocket=(i % 4 == 0))
            if answer.get("result") != "OK":
                fail("registration refused")
            leaving.append(c)
        stay, _ = unsigned_member(port, "Flood", 3, 12, leaf="stayer", websocket=True)

        reading = FrameReader(stay)
        got = reading.got

        reading.start()
        body = lambda n: struct.pack(">I", n) * 100
        # The leaving receivers never read: what the relay has for them piles up on their links.
        for n in range(1, 3001):
            sender.send(9, n, stream_message(token, body(n)))
            if n % 200 == 0 and leaving:
                c = leaving.pop()
                if n % 400 == 0:
                    # A reset, not a goodbye.
                    c.raw.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                c.raw.close()
        # A full routing queue may shed some of the flood; once the barrier is answered it is empty,
        # so the last message is not shed.
        sender.barrier()
        marker = b"last-of-the-flood"
        sender.send(9, 3001, stream_message(token, marker))
        deadline = time.time() + 60
        while time.time() < deadline and not any(f[12:] == marker for f in got):
            time.sleep(0.05)
        reading.stop()
        if not any(f[12:] == marker for f in got):
            fail("the staying receiver never got the last message (%d frames)" % len(got))
        txns = [struct.unpack(">I", f[4:8])[0] for f in got if struct.unpack(">H", f[2:4])[0] == 9]
        if txns != sorted(txns) or len(set(txns)) != len(txns):
            fail("messages out of order or repeated on one link")
        for f in got:
            n = struct.unpack(">I", f[4:8])[0]
            if n <= 3000 and f[12:] != body(n):
                fail("message %d changed on its way" % n)

        # Links still holding unwritten messages when the relay stops, with more on the way.
        for n in range(3002, 4001):
            sender.send(9, n, stream_message(token, body(n)))
        stopped = True
        stop_clean(srv)
    finally:
        if not stopped:
            srv.stop()


def case_peer_only_ops_close_client_links():
    make_pki()
    port = free_port()
    srv = start_server(port)
    try:
        for op in (5, 7, 14, 15, 23):
            c = Client(port)
            c.send_json(op, 1, {"streamId": "GroupA", "serverToken": 1})
            if not c.closed():
                fail("op %d kept a client link" % op)
            srv.expect("op %d is served only on peer links - closing" % op)
        # Response-only ops are logged and the link stays.
        c = Client(port)
        c.send_json(11, 2, {"clientTs": 1})
        c.send_json(24, 3, {})
        c.barrier()
        srv.expect("unsupported op v=1, f=0, o=11, t=2")
        srv.expect("unsupported op v=1, f=0, o=24, t=3")
    finally:
        srv.stop()


def subject_of(name, which="subject"):
    out = osl("x509", "-in", name + ".crt", "-noout", "-" + which, "-nameopt", "compat").strip()
    return out.split("=", 1)[1]


def pcre2_matches(pattern, text):
    r = subprocess.run(["pcre2grep", "-q", pattern], input=text + "\n", text=True)
    if r.returncode > 1:
        fail("pcre2grep failed on %r" % pattern)
    return r.returncode == 0


def case_group_restrictions():
    make_pki()
    issue("orgclient", "org client", "root")
    subject = subject_of("valid")
    # Each list's verdict is worked out by pcre2grep over the subject the openssl command prints.
    lists = [
        ("GroupDeny", [{"type": 2, "elementsType": 5, "elements": ["^/CN=client v"]}]),
        ("GroupDenyMiss", [{"type": 2, "elementsType": 5, "elements": ["nomatch"]}]),
        ("GroupAllow", [{"type": 1, "elementsType": 5, "elements": ["nomatch", "valid$"]}]),
        ("GroupAllowMiss", [{"type": 1, "elementsType": 5, "elements": ["^client"]}]),
        ("GroupBoth", [{"type": 1, "elementsType": 5, "elements": ["valid"]},
                       {"type": 2, "elementsType": 5, "elements": ["client"]}]),
        ("GroupIssuer", [{"type": 1, "elementsType": 6, "elements": ["^/CN=root$"]}]),
        ("GroupUntyped", [{"type": 0, "elementsType": 5, "elements": ["x"]}]),
    ]
    issuer = subject_of("valid", "issuer")
    expected = {}
    for gid, restrictions in lists:
        deny = any(pcre2_matches(e, issuer if r["elementsType"] == 6 else subject)
                   for r in restrictions if r["type"] == 2 for e in r["elements"])
        allows = [r for r in restrictions if r["type"] == 1]
        allow = any(pcre2_matches(e, issuer if r["elementsType"] == 6 else subject) for r in allows for e in r["elements"])
        expected[gid] = "OnBlacklist" if deny else ("NotOnWhitelist" if allows and not allow else "OK")
    if expected["GroupDeny"] != "OnBlacklist" or expected["GroupAllow"] != "OK" or \
            expected["GroupAllowMiss"] != "NotOnWhitelist":
        fail("the patterns do not test what they should: %r (subject %r)" % (expected, subject))
    port = free_port()
    srv = start_server(port, groupRestrictions={"type": 2, "elements": ["forbidden"]},
                       extendedGroupRestrictions=[{"id": g.lower(), "restrictions": r} for g, r in lists])
    try:
        c = Client(port)
        for i, (gid, _) in enumerate(lists):
            got = c.register(gid, i + 1, i + 1)["result"]
            if got != expected[gid]:
                fail("%s: relay says %s, pcre2grep says %s" % (gid, got, expected[gid]))
        if c.register("Forbidden", 90, 90)["result"] != "NotAllowed":
            fail("a denied group id was registered")
        if c.register("Allowed", 91, 91)["result"] != "OK":
            fail("a group outside the deny list was refused")
    finally:
        srv.stop()

    # An allow list of group ids under the strict policy.
    port = free_port()
    srv = start_server(port, groupRestrictions={"type": 1, "elements": ["alpha"]}, groupRestrictionAccessPolicyType=1)
    try:
        c = Client(port)
        if c.register("ALPHA", 1, 1)["result"] != "OK" or c.register("beta", 2, 2)["result"] != "NotAllowed":
            fail("allow list of group ids")
    finally:
        srv.stop()

    # A pattern that does not compile stops the start with PCRE2's own error.
    port = free_port()
    srv = Server(["-cfg:" + config(port, extendedGroupRestrictions=[
        {"id": "g", "restrictions": [{"type": 1, "elementsType": 5, "elements": ["["]}]}]), "-nosyslog"],
                 log_name="badpattern.log")
    code = srv.proc.wait(60)
    text = srv.text()
    if code == 0 or "extendedGroupRestriction regex string is invalid [pcre2_compile failed for [[], err=" not in text \
            or "reached non-interactive running state" in text:
        fail("bad pattern: exit %d\n%s" % (code, text[-3000:]))


def handshake_ok(port, cert, key):
    try:
        c = Client(port, cert=cert, key=key)
        c.send_json(26, 1, {})
        c.barrier()
        return True
    except (SSL.Error, EOFError, OSError):
        return False
    except SystemExit:
        return False


def case_tls_certificate_restrictions():
    make_pki()
    valid_subject = subject_of("valid")
    chained_issuer = subject_of("chained", "issuer")
    port = free_port()
    pattern = "valid$"
    srv = start_server(port, tls={"subjectRestrictions": {"type": 1, "elements": [pattern]}})
    try:
        if handshake_ok(port, "valid.crt", "valid.key") != pcre2_matches(pattern, valid_subject):
            fail("subject allow list: valid client")
        if handshake_ok(port, "chained-full.crt", "chained.key"):
            fail("subject allow list admitted a subject outside it")
        srv.expect("is refused by tls.subjectRestrictions")
    finally:
        srv.stop()
    port = free_port()
    pattern = "Intermediate"
    if not pcre2_matches(pattern, chained_issuer):
        fail("issuer pattern does not fit %r" % chained_issuer)
    srv = start_server(port, tls={"issuerRestrictions": {"type": 2, "elements": [pattern]}})
    try:
        if not handshake_ok(port, "valid.crt", "valid.key"):
            fail("issuer deny list refused another issuer")
        if handshake_ok(port, "chained-full.crt", "chained.key"):
            fail("issuer deny list admitted its issuer")
        srv.expect("is refused by tls.issuerRestrictions")
    finally:
        srv.stop()


ORGS = {"org1a": "Org One", "org1b": "Org One", "org2": "Org Two"}


def make_org_certs():
    make_pki()
    for name, org in ORGS.items():
        osl("req", "-new", "-config", "ca.cnf", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", name + ".key", "-out", name + ".csr", "-subj", "/O=%s/CN=%s" % (org, name))
        osl("ca", "-batch", "-config", "ca.cnf", "-notext", "-extensions", "leaf", "-cert", "root.crt", "-keyfile",
            "root.key", "-in", name + ".csr", "-out", name + ".crt", "-days", "30")


def privacy_digest(stream, salt, org):
    return subprocess.run("printf '%s%s%s' \"$ID\" \"$SALT\" \"$ORG\" | sha256sum", shell=True, capture_output=True,
                          text=True, env=dict(os.environ, ID=stream, SALT=salt.upper(), ORG=org)).stdout.split()[0].upper()


def case_stream_id_privacy():
    make_org_certs()
    default_salt = None
    header = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "src", "shared", "relay",
                          "ProtocolUtils.h")
    for line in open(header):
        if "DEFAULT_STREAM_ID_PRIVACY_SALT_HEX[] =" in line:
            default_salt = line.split('"')[1]
    for salt, configured in ((default_salt, None), ("00112233445566778899aabbccddeeff", "00112233445566778899aabbccddeeff")):
        extra = {"streamIdPrivacyType": 10}
        if configured:
            extra["streamIdPrivacySaltHex"] = configured
        port = free_port()
        srv = start_server(port, **extra)
        try:
            if (configured is None) != ("uses the built-in salt" in srv.text()):
                fail("the built-in salt warning")
            tokens = {}
            links = []      # a link that closes takes its registration with it
            for name in ("org1a", "org1b", "org2"):
                c = Client(port, cert=name + ".crt", key=name + ".key")
                links.append(c)
                r = c.register("GroupP", 1, 1)
                if r.get("result") != "OK":
                    fail("registration %r" % r)
                tokens[name] = r["serverToken"]
                srv.expect("streamId='%s'" % privacy_digest("GroupP", salt, ORGS[name]))
            if tokens["org1a"] != tokens["org1b"] or tokens["org1a"] == tokens["org2"]:
                fail("organisations share or split streams wrongly: %r" % tokens)
        finally:
            srv.stop()


class FlightClient(Client):
    """A TLS 1.3 link whose first request leaves in the same write as the client's Finished, so the
    relay finds it in the flight that ends the handshake. Memory BIOs decide what goes out when."""

    def __init__(self, port, name, first):
        ctx = SSL.Context(SSL.TLS_CLIENT_METHOD)
        ctx.set_min_proto_version(SSL.TLS1_3_VERSION)
        ctx.use_certificate_chain_file(path(name + ".crt"))
        ctx.use_privatekey_file(path(name + ".key"))
        self.raw = socket.create_connection(("127.0.0.1", port), timeout=20)
        self.raw.settimeout(None)
        self.conn = SSL.Connection(ctx, None)
        self.conn.set_connect_state()
        while True:
            try:
                self.conn.do_handshake()
                break
            except SSL.WantReadError:
                self._flush()
                self._feed(20)
        self.material = self.conn.export_keying_material(LABEL, 32)
        self.ws = False
        self.buf = b""
        self.frames = []
        self.conn.sendall(first)
        out = self._outgoing()
        if not out:
            fail("nothing to send after the handshake")
        self.raw.sendall(out)

    def _outgoing(self):
        out = b""
        while True:
            try:
                out += self.conn.bio_read(65536)
            except SSL.WantReadError:
                return out

    def _flush(self):
        out = self._outgoing()
        if out:
            self.raw.sendall(out)

    def _feed(self, timeout):
        ready, _, _ = select.select([self.raw], [], [], timeout)
        if not ready:
            raise socket.timeout()
        data = self.raw.recv(65536)
        if not data:
            raise EOFError()
        self.conn.bio_write(data)

    def _recv(self, timeout):
        try:
            data = self.conn.recv(65536)
        except SSL.WantReadError:
            self._feed(timeout)
            try:
                data = self.conn.recv(65536)
            except SSL.ZeroReturnError:
                raise EOFError()
        except SSL.ZeroReturnError:
            raise EOFError()
        if not data:
            raise EOFError()
        return data

    def send(self, op, txn, payload=b""):
        super().send(op, txn, payload)
        self._flush()


def registration_frame(stream, client_token, txn):
    body = json.dumps({"leafId": "leaf-1", "streamId": stream, "clientToken": client_token}).encode()
    return struct.pack(">BBHIH", 1, 0, 1, txn, len(body)) + body


def case_request_in_the_handshakes_last_flight():
    """What a registration reads of its link's handshake (certificate organisation and subject,
    exported material, the challenge) is there even when the registration arrived together with
    the handshake's end."""
    make_org_certs()
    osl("x509", "-in", "star.crt", "-pubkey", "-noout", "-out", "star.pub")
    salt = "00112233445566778899AABBCCDDEEFF"
    port = free_port()
    srv = start_server(port, streamIdPrivacyType=10, streamIdPrivacySaltHex=salt)
    try:
        links = []
        for i in range(16):
            name = ("org1a", "org2")[i % 2]
            c = FlightClient(port, name, registration_frame("GroupP", 7, 1))
            links.append(c)
            r = c.reply(2)
            if r.get("result") != "OK" or not verify_sig(c, 7, r["serverToken"], r.get("sig", "")):
                fail("link %d: registration %r not signed over its own session" % (i, r))
        for org in ("Org One", "Org Two"):
            srv.expect("streamId='%s'" % privacy_digest("GroupP", salt, org), times=8)
        if privacy_digest("GroupP", salt, "") in srv.text():
            fail("a stream id was digested without its organisation")
    finally:
        srv.stop()

    # A subject deny list and the challenge read the same handshake: a registration waiting for the
    # proof is judged on the certificate of the link's handshake.
    pattern = "/O=Org Two"
    if not pcre2_matches(pattern, subject_of("org2")) or pcre2_matches(pattern, subject_of("org1a")):
        fail("the deny pattern does not tell the organisations apart")
    port = free_port()
    srv = start_server(port, requireClientAuthentication=True, extendedGroupRestrictions=[
        {"id": "groupd", "restrictions": [{"type": 2, "elementsType": 5, "elements": [pattern]}]}])
    try:
        for i in range(8):
            name = ("org1a", "org2")[i % 2]
            c = FlightClient(port, name, registration_frame("GroupD", 3, 1))
            challenge = c.reply(24)
            if challenge.get("material") != c.material.hex().upper():
                fail("link %d: the challenge is not this session's material: %r" % (i, challenge))
            c.send_json(25, 0, {"cert": open(path(name + ".crt")).read(),
                                "sig": sign_material(challenge["material"], name + ".key")})
            want = "OnBlacklist" if name == "org2" else "OK"
            got = c.reply(2).get("result")
            if got != want:
                fail("link %d (%s): %s, expected %s" % (i, name, got, want))
    finally:
        srv.stop()


def sign_material(material_hex, key):
    with open(path("mat.txt"), "w") as f:
        f.write(material_hex)
    osl("dgst", "-sha256", "-sign", key, "-out", "mat.sig", "mat.txt")
    return open(path("mat.sig"), "rb").read().hex().upper()


def case_client_authentication():
    make_pki()
    port = free_port()
    srv = start_server(port, requireClientAuthentication=True)
    try:
        # Answered with the handshake's key: served, also what was sent before the answer.
        c = Client(port)
        c.send_json(19, 1, {"capabilities": ["noMessageSigning"]})
        c.send_json(1, 2, {"leafId": "l", "streamId": "GroupA", "clientToken": 5})
        challenge = c.reply(24)
        if challenge.get("material") != c.material.hex().upper():
            fail("the challenge is not this session's material: %r" % challenge)
        sig = sign_material(challenge["material"], "valid.key")
        c.send_json(25, 0, {"cert": open(path("valid.crt")).read(), "sig": sig})
        r = c.reply(2)
        if r.get("result") != "OK":
            fail("held registration: %r" % r)
        srv.expect("client has been authenticated")

        # Another key with its own certificate, the right key under another certificate, and a
        # lower-case text: each closes the link.
        for cert, key, lower in (("alpha.crt", "alpha.key", False), ("alpha.crt", "valid.key", False),
                                 ("valid.crt", "valid.key", True)):
            c = Client(port)
            # The challenge follows the link's first bytes (they tell whether it carries WebSocket).
            c.send_json(19, 1, {})
            challenge = c.reply(24)
            material = challenge["material"].lower() if lower else challenge["material"]
            c.send_json(25, 0, {"cert": open(path(cert)).read(), "sig": sign_material(material, key)})
            if not c.closed():
                fail("a wrong answer (%s, %s, lower=%s) kept the link" % (cert, key, lower))
        srv.expect("invalid response(4)", times=3)

        # Nothing else is served before the answer: a link that keeps talking is closed.
        c = Client(port)
        c.send_json(19, 1, {})
        c.reply(24)
        for i in range(70):
            try:
                c.send_json(26, i, {})
            except (OSError, SSL.Error):
                break   # the link closed while the requests were still going out
        if not c.closed():
            fail("an unauthenticated link was served")
        srv.expect("unauthenticated client attempting to perform an operation")
    finally:
        srv.stop()


def case_registrations_per_link_are_capped():
    """One link cannot take the token space: beyond its cap it is refused with the failure answer,
    what it holds stays usable, a freed slot can be taken again, and other links still register."""
    make_pki()
    port = free_port()
    cap = 40
    srv = start_server(port, limits={"maxRegisteredStreamsPerLink": cap})
    try:
        greedy, first = unsigned_member(port, "Cap000", 1, 1)
        if first.get("result") != "OK":
            fail("first registration %r" % first)
        for n in range(1, cap):
            r = greedy.register("Cap%03d" % n, n + 1, n + 1)
            if r.get("result") != "OK":
                fail("registration %d of %d refused: %r" % (n + 1, cap, r))
        over = greedy.register("Cap%03d" % cap, 500, 500)
        if over != {"result": "General failure", "clientToken": 500}:
            fail("registration beyond the cap answered %r" % over)
        srv.expect("the link holds its limit of %d registrations" % cap)
        # Registering a stream it already holds is no new registration.
        again = greedy.register("Cap000", 1, 501)
        if again.get("result") != "OK" or again.get("serverToken") != first["serverToken"]:
            fail("registering a held stream again answered %r" % again)
        other, r = unsigned_member(port, "Cap%03d" % cap, 7, 2, leaf="leaf-2")
        if r.get("result") != "OK":
            fail("another link was refused once the first hit its cap: %r" % r)
        greedy.send_json(3, 502, {"serverToken": first["serverToken"]})
        if greedy.reply(4).get("result") != "OK":
            fail("unregistering failed")
        r = greedy.register("Cap%03d" % cap, 500, 503)
        if r.get("result") != "OK" or r.get("serverToken") == 0:
            fail("a freed slot was not given again: %r" % r)
        # The two links now share a stream: a message crosses under its token.
        greedy.send(9, 0, stream_message(r["serverToken"], b"after-the-cap"))
        if other.expect(9)[12:] != b"after-the-cap":
            fail("the shared stream does not carry messages")
    finally:
        stop_clean(srv)


def case_half_handshakes_are_closed():
    """Links that open a handshake and never finish it are closed once its time is up; links that
    finished theirs keep their streams."""
    import selectors
    make_pki()
    port = free_port()
    limit = 2
    srv = start_server(port, limits={"handshakeTimeoutSecs": limit})
    try:
        sender, answer = unsigned_member(port, "Half", 1, 10)
        stay, _ = unsigned_member(port, "Half", 2, 11, leaf="stayer")
        sel = selectors.DefaultSelector()
        half = []
        started = time.time()
        for i in range(500):
            s = socket.create_connection(("127.0.0.1", port), timeout=20)
            if i % 2:
                # The start of a hello, cut short; the others say nothing at all.
                s.sendall(b"\x16\x03\x01\x00\xc8\x01\x00")
            s.setblocking(False)
            sel.register(s, selectors.EVENT_READ)
            half.append(s)
        open_ = set(half)
        deadline = started + limit + 20
        while open_ and time.time() < deadline:
            for key, _ in sel.select(timeout=0.5):
                try:
                    data = key.fileobj.recv(4096)
                except BlockingIOError:
                    continue
                except OSError:
                    data = b""
                if not data:
                    sel.unregister(key.fileobj)
                    open_.discard(key.fileobj)
        if open_:
            fail("%d of 500 half-open handshakes still open %.0f s after they began" %
                 (len(open_), time.time() - started))
        # Closed no earlier than their time: the first ones came at the start.
        if time.time() - started < limit - 0.5:
            fail("half-open handshakes closed before their time")
        for s in half:
            s.close()
        sender.send(9, 0, stream_message(answer["serverToken"], b"still-here"))
        if stay.expect(9)[12:] != b"still-here":
            fail("an established link lost its stream")
    finally:
        stop_clean(srv)


def case_foreign_token_flood():
    """Stream messages on tokens a link does not hold are refused where the link is read: a flood of
    them never reaches the routing queue, reaches nobody, and the stream that flows stays whole."""
    make_pki()
    port = free_port()
    status = path("status-flood.json")
    srv = start_server(port, statusReport={"enabled": True, "fileName": status, "intervalSecs": 1})
    try:
        sender, answer = unsigned_member(port, "Legit", 1, 10)
        token = answer["serverToken"]
        receiver, _ = unsigned_member(port, "Legit", 2, 11, leaf="receiver")
        # One attacker holds a stream of its own, the other holds none.
        holder, own = unsigned_member(port, "Mine", 3, 12, leaf="attacker")
        bare = Client(port)
        bare.send_json(19, 1, {"capabilities": ["noMessageSigning"]})
        reading = FrameReader(receiver)
        reading.start()
        flood = 20000

        def attack():
            for n in range(flood):
                for link in (holder, bare):
                    t = token if n % 2 else (n * 7919) % 65536
                    if t == own["serverToken"]:
                        t = token
                    link.send(9, 0, stream_message(t, b"forged-%d" % n))

        attacker = threading.Thread(target=attack)
        attacker.start()
        legit = 300
        for n in range(legit):
            sender.send(9, 0, stream_message(token, b"legit-%05d" % n))
        attacker.join()
        for link in (sender, holder, bare):
            link.barrier()
        reading_deadline = time.time() + 30
        while time.time() < reading_deadline and len([f for f in reading.got if f[2:4] == b"\x00\x09"]) < legit:
            time.sleep(0.05)
        reading.stop()
        bodies = [f[12:] for f in reading.got if struct.unpack(">H", f[2:4])[0] == 9]
        if any(b.startswith(b"forged") for b in bodies):
            fail("a message on a token its sender does not hold was forwarded")
        if bodies != [b"legit-%05d" % n for n in range(legit)]:
            fail("the flowing stream lost or reordered messages: %d of %d arrived" % (len(bodies), legit))

        # The routing queue saw the legitimate messages only.
        def routed():
            with open(status) as f:
                doc = json.load(f)
            return doc["routing"]["blobs"]["rx"]["packets"]
        deadline = time.time() + 30
        seen = None
        while time.time() < deadline:
            try:
                seen = routed()
            except (OSError, ValueError, KeyError):
                seen = None
            if seen is not None and seen >= legit:
                break
            time.sleep(0.2)
        if seen is None or seen < legit or seen > legit + 100:
            fail("the routing queue received %r stream messages; %d were legitimate, %d forged" %
                 (seen, legit, 2 * flood))
    finally:
        stop_clean(srv)


def case_large_teardown_during_traffic():
    """A link holding 65,000 registrations closes while a stream flows: the stream loses nothing,
    and no message waits behind the teardown much longer than messages waited before it."""
    make_pki()
    port = free_port()
    count = 65000
    srv = start_server(port, env=SMALL_QUARANTINE, limits={"maxRegisteredStreamsPerLink": count + 1,
                                     "lowPriorityQueueThreshold": 100000, "normalPriorityQueueThreshold": 100000})
    try:
        sender, answer = unsigned_member(port, "Flow", 1, 10)
        token = answer["serverToken"]
        receiver, _ = unsigned_member(port, "Flow", 2, 11, leaf="receiver")
        big = Client(port)
        big.send_json(19, 1, {"capabilities": ["noMessageSigning"]})
        window = 500
        for start in range(0, count, window):
            for n in range(start, min(count, start + window)):
                big.send_json(1, n + 100, {"leafId": "leaf-big", "streamId": "T%05d" % n, "clientToken": 1})
            for n in range(start, min(count, start + window)):
                r = big.reply(2, timeout=60)
                if r.get("result") != "OK":
                    fail("registration %d answered %r" % (n, r))

        arrivals = []
        stop_reading = threading.Event()

        def read():
            while not stop_reading.is_set():
                try:
                    receiver.buf += receiver._recv(0.2)
                except (socket.timeout, SSL.WantReadError):
                    continue
                except (EOFError, SSL.Error):
                    return
                now = time.monotonic()
                receiver._parse()
                arrivals.extend((now, f) for f in receiver.frames)
                receiver.frames = []

        reader = threading.Thread(target=read)
        reader.start()
        sent_at = []

        def flow(first, last, close_at=None):
            for n in range(first, last):
                if n == close_at:
                    big.raw.shutdown(socket.SHUT_RDWR)
                    big.raw.close()
                sent_at.append(time.monotonic())
                sender.send(9, 0, stream_message(token, b"%06d" % n))
                time.sleep(0.005)

        # A baseline of the same stream before the close, then the close in the middle of the flow.
        total = 1000
        flow(0, 400)
        flow(400, total, close_at=420)
        deadline = time.time() + 60
        while time.time() < deadline and len(arrivals) < total:
            time.sleep(0.05)
        stop_reading.set()
        reader.join()
        bodies = [f[12:] for _, f in arrivals]
        if bodies != [b"%06d" % n for n in range(total)]:
            fail("the flowing stream lost or reordered messages during the teardown: %d of %d" % (len(bodies), total))
        # A teardown that holds the routing queue delays every message sent while it lasts; a busy
        # machine pauses the relay or this script now and then for a fifth of a second, before the
        # close as after it. The 90th percentile of each window sees the first and not the second.
        def p90(values):
            return sorted(values)[int(len(values) * 0.9)]
        delays = [arrivals[n][0] - sent_at[n] for n in range(total)]
        baseline = p90(delays[:400])
        during = p90(delays[420:])
        print("flowing stream delay, 90th percentile: %.1f ms before the close, %.1f ms during the teardown "
              "(worst %.0f ms)" % (baseline * 1000, during * 1000, max(delays[420:]) * 1000))
        if during > baseline + 0.05:
            fail("messages waited %.0f ms behind the teardown (90th percentile; %.0f ms before it)" %
                 (during * 1000, baseline * 1000))
    finally:
        stop_clean(srv)


# The sanitizer's quarantine holds freed memory and gives it back in batches whose cost lands on
# whichever thread frees next (a pause of a tenth of a second on the routing queue once the teardown
# of thousands of registrations fills it), and it would hold every freed buffer of a flood: kept
# small, so timings and the process's memory show what the relay itself does.
SMALL_QUARANTINE = {"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") +
                    ":quarantine_size_mb=4:thread_local_quarantine_size_kb=64"}


def rss_kb(pid, field="VmRSS"):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    fail("no %s for %d" % (field, pid))


def quietest_io_thread(pid):
    """The relay's I/O thread that has used the least CPU: under a flood, one that reads no flood."""
    def cpu(tid):
        with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])
    io = []
    for tid in os.listdir("/proc/%d/task" % pid):
        with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
            if f.read().startswith("iod"):
                io.append((cpu(tid), int(tid)))
    if not io:
        fail("the relay %d has no I/O thread" % pid)
    return min(io)[1]


def hold_thread(tid, seconds, errors):
    """Stops one thread of a process (and only it) for a while, as a loaded machine may leave it
    without a core, then lets it go on. Runs on a thread of its own, the tracer of that thread."""
    libc = ctypes.CDLL(None, use_errno=True)
    ptrace_seize, ptrace_interrupt, ptrace_detach, wall = 0x4206, 0x4207, 17, 0x40000000
    if libc.ptrace(ptrace_seize, tid, None, None) != 0:
        errors.append("cannot hold thread %d: %s" % (tid, os.strerror(ctypes.get_errno())))
        return
    try:
        libc.ptrace(ptrace_interrupt, tid, None, None)
        status = ctypes.c_int()
        libc.waitpid(tid, ctypes.byref(status), wall)
        time.sleep(seconds)
    finally:
        libc.ptrace(ptrace_detach, tid, None, None)


def case_never_reading_client_is_bounded_and_closed():
    """A client that never reads is sent 300 MB: the relay keeps no more than its bound of that
    link's output, drops the rest, closes the link once its output has stayed full past the timeout,
    and a stream flowing meanwhile between two other clients loses nothing. Its I/O thread is held
    up for a while in the flood, as a loaded machine does: what waits for that thread counts too."""
    make_pki()
    port = free_port()
    cap = 4 << 20
    srv = start_server(port, env=SMALL_QUARANTINE, limits={"maxPendingOutputBytes": cap, "pendingOutputFullTimeoutSecs": 3})
    try:
        sender, answer = unsigned_member(port, "Flow", 1, 10)
        token = answer["serverToken"]
        receiver, _ = unsigned_member(port, "Flow", 2, 11, leaf="receiver")
        flooder, fa = unsigned_member(port, "Flood", 3, 12, leaf="flooder")
        stuck, _ = unsigned_member(port, "Flood", 4, 13, leaf="stuck", rcvbuf=16384)
        reader = FrameReader(receiver)
        reader.start()
        pid = srv.proc.pid
        before = rss_kb(pid)
        peak = [before]
        sampling = threading.Event()

        def sample():
            while not sampling.is_set():
                peak[0] = max(peak[0], rss_kb(pid))
                time.sleep(0.02)

        sampler = threading.Thread(target=sample)
        sampler.start()
        body = b"x" * 30000
        sent, flow = 0, 0
        started = time.monotonic()
        holder, hold_errors = None, []
        try:
            # 300 MB, then on until the relay gives up on the link, with the flow's message between.
            # Each burst waits for the routing queue to take the one before: a flooder that outruns
            # the queue makes the relay hold what it has read and not yet routed (up to its active
            # buffer limit, by design), and that is not the never-reading link's output measured here.
            while sent < (300 << 20) or "closing link" not in srv.text():
                for _ in range(100):
                    flooder.send(9, 0, stream_message(fa["serverToken"], body))
                    sent += len(body)
                flooder.barrier(txn=1000 + flow)
                sender.send(9, 0, stream_message(token, b"%06d" % flow))
                flow += 1
                # Well past the bound, and well before the link's output has stayed full long
                # enough to close it, even on a slow machine. The links are spread over the relay's
                # two I/O threads: the never-reading one shares the quiet one with the flow's
                # receiver, while the flooder's reads keep the other busy.
                if holder is None and sent >= 3 * cap:
                    holder = threading.Thread(target=hold_thread,
                                              args=(quietest_io_thread(pid), 1.0, hold_errors))
                    holder.start()
                if time.monotonic() - started > 120:
                    fail("the never-reading link was not closed (%d MB sent):\n%s" % (sent >> 20, srv.text()[-3000:]))
        finally:
            if holder is not None:
                holder.join()
            sampling.set()
            sampler.join()
        if holder is None or hold_errors:
            fail("the never-reading link's I/O thread was not held up: %s" % hold_errors)
        # The link's FIN comes behind whatever the relay's socket still holds for it, several MB
        # that a 16 kB receive window lets through a read at a time: on a loaded machine each read
        # may wait long for its turn.
        draining = time.monotonic()
        held = len(stuck.buf)
        if not stuck.closed(timeout=90):
            fail("the never-reading link stays open (%d bytes read in %.0f s after the close):\n%s"
                 % (len(stuck.buf) - held, time.monotonic() - draining, srv.text()[-3000:]))
        print("the closed link's last %.1f MB drained in %.1f s"
              % ((len(stuck.buf) - held) / 1048576.0, time.monotonic() - draining))
        grown = (peak[0] - before) * 1024
        # Beyond the link's bound: one burst being routed, the sanitizer's quarantine and its
        # per-thread caches of the flood's 30 kB blocks. A relay that kept the link's output
        # unbounded would grow by hundreds of MB here, and one that bounded only what its I/O thread
        # had already written, by what the flood brought while that thread was held.
        if grown > cap + (32 << 20):
            fail("the relay grew by %d MB for a never-reading link (bound %d MB)" % (grown >> 20, cap >> 20))
        sender.barrier()
        deadline = time.time() + 30
        while time.time() < deadline and len(reader.got) < flow:
            time.sleep(0.05)
        reader.stop()
        bodies = [f[12:] for f in reader.got]
        if bodies != [b"%06d" % n for n in range(flow)]:
            fail("the flowing stream lost or reordered messages: %d of %d" % (len(bodies), flow))
        print("relay memory grew %.1f MB under a %d MB flood" % (grown / 1048576.0, sent >> 20))
    finally:
        stop_clean(srv)


def case_registration_burst_during_traffic():
    """New links arrive in a burst, some dropping out or stalling inside their handshakes, while a
    stream flows: the established receiver gets every message whole and in order, every new link is
    served once its handshake completes, and a stop with handshakes still open is clean."""
    make_pki()
    port = free_port()
    srv = start_server(port)
    stopped = False
    try:
        sender, answer = unsigned_member(port, "Burst", 1, 10)
        token = answer["serverToken"]
        stay, _ = unsigned_member(port, "Burst", 2, 11, leaf="stayer")

        reading = FrameReader(stay)
        got = reading.got

        newcomers = []
        stalled = []
        errors = []

        def burst():
            try:
                for i in range(40):
                    if i % 10 == 3:
                        # A hello cut short, then gone.
                        s = socket.create_connection(("127.0.0.1", port), timeout=20)
                        s.sendall(b"\x16\x03\x01\x00\xc8\x01\x00")
                        s.close()
                        continue
                    if i % 10 == 7:
                        # A link that never says anything: its handshake is still open at the stop.
                        stalled.append(socket.create_connection(("127.0.0.1", port), timeout=20))
                        continue
                    c, answer = unsigned_member(port, "Burst", 3, 12, leaf="newcomer-%d" % i,
                                                websocket=(i % 4 == 0))
                    if answer.get("result") != "OK":
                        errors.append("newcomer %d refused" % i)
                    newcomers.append(c)
            except Exception as e:  # reported by the main thread
                errors.append(repr(e))

        reading.start()
        joiner = threading.Thread(target=burst)
        joiner.start()
        body = lambda n: struct.pack(">I", n) * 50
        n = 0
        while joiner.is_alive() or n < 600:
            n += 1
            sender.send(9, n, stream_message(token, body(n)))
            # Paced by the routing queue itself, so none of the stream is shed.
            if n % 50 == 0:
                sender.barrier()
        joiner.join()
        if errors:
            fail("burst: %s" % errors)
        sender.barrier()
        marker = b"after-the-burst"
        sender.send(9, n + 1, stream_message(token, marker))
        deadline = time.time() + 60
        while time.time() < deadline and not any(f[12:] == marker for f in got):
            time.sleep(0.05)
        reading.stop()
        txns = [struct.unpack(">I", f[4:8])[0] for f in got if struct.unpack(">H", f[2:4])[0] == 9]
        if txns != list(range(1, n + 2)):
            missing = sorted(set(range(1, n + 2)) - set(txns))
            fail("the established receiver lost or reordered messages: %d of %d, missing %r" %
                 (len(txns), n + 1, missing[:10]))
        for f in got:
            k = struct.unpack(">I", f[4:8])[0]
            if k <= n and f[12:] != body(k):
                fail("message %d changed on its way" % k)
        for c in newcomers:
            seen = []
            while not any(f[12:] == marker for f in seen):
                f = c.expect(9, timeout=30)
                seen.append(f)
            ks = [struct.unpack(">I", f[4:8])[0] for f in seen]
            if ks != sorted(ks) or len(set(ks)) != len(ks):
                fail("a newcomer got its messages out of order")

        stopped = True
        stop_clean(srv)
        for s in stalled:
            s.close()
    finally:
        if not stopped:
            srv.stop()


def case_large_messages_to_a_stalled_receiver():
    """A receiver stops reading while lone messages of two TLS records each keep coming, so a
    message the relay writes straight into the session meets a full socket and is finished from
    the link's queue: once the receiver reads again it gets every message whole and in order, on
    the same link, round after round."""
    make_pki()
    port = free_port()
    # A round is 9 MB: past the default bound of a link's pending output, which this case is not about.
    srv = start_server(port, limits={"maxPendingOutputBytes": 64 << 20})
    try:
        sender, answer = unsigned_member(port, "Large", 1, 10)
        token = answer["serverToken"]
        slow, _ = unsigned_member(port, "Large", 2, 11, leaf="slow", rcvbuf=16384)

        body = lambda n: struct.pack(">I", n) * 7500
        n = 0
        for rnd in range(6):
            first = n + 1
            for _ in range(300):
                n += 1
                sender.send(9, n, stream_message(token, body(n)))
                # Spaced past the relay's quiet spell, so each message is written on its own.
                time.sleep(0.003)
            for k in range(first, n + 1):
                f = slow.expect(9, timeout=30)
                got = struct.unpack(">I", f[4:8])[0]
                if got != k:
                    fail("round %d: expected message %d, got %d" % (rnd, k, got))
                if f[12:] != body(k):
                    fail("round %d: message %d changed on its way" % (rnd, k))
    finally:
        srv.stop()


if __name__ == "__main__":
    name, kc.KESTRIXD, kc.WORK = sys.argv[1], sys.argv[2], sys.argv[3]
    os.makedirs(kc.WORK, exist_ok=True)
    globals()["case_" + name]()
    print("ok")
