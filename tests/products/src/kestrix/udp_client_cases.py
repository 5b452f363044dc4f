#!/usr/bin/python3
"""The relay's encrypted UDP media path seen from a client of our own, written from the datagram
format alone (keys derived with hashlib, ciphers of python3-cryptography), run by the test executable:
    /usr/bin/python3 udp_client_cases.py CASE KESTRIXD WORKDIR SALT SUFFIX KEY_ITERATIONS MATERIAL_ITERATIONS
The last four are the key-derivation values every node shares. Exit status 0 when the case holds;
the reason is printed otherwise."""

import hashlib
import os
import select
import socket
import struct
import sys
import time

from OpenSSL import SSL

import kestrix_cases as kc
from kestrix_cases import fail, free_port, start_server, make_pki
from routing_cases import Client, stream_message

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "src", "shared", "relay"))
from sku_peer import Sealer, derive_iv_table  # noqa: E402

KDF = {}
CAPABILITY = {1: "sharedKeyAes256FullIv", 2: "sharedKeyAes256IdxIv", 3: "sharedKeyChaCha20FullIv"}
OP_DATA, OP_KEEPALIVE, OP_KEEPALIVE_RESPONSE = 0, 1, 2


def free_udp_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


class UdpClient:
    """A TLS link that offers UDP media, takes the relay's announcement (op 16) and then speaks the
    datagram format: a big-endian header (version, flags, op, session id, counter) sealed under the
    key derived from the link's own "streamingPwd"."""

    def __init__(self, port, ctype):
        self.link = Client(port)
        self.link.send_json(19, 1, {"capabilities": ["noMessageSigning", "udpStreaming", CAPABILITY[ctype]]})
        self.info = self.link.reply(16)
        if self.info.get("cryptoType") != ctype:
            fail("announced crypto type %r" % self.info)
        self.session = self.info["sessionId"]
        self.sealer = sealer_for(ctype, self.info["streamingPwd"], self.info.get("bytesInIvField", 0))
        self.relay = (self.info.get("address") or "127.0.0.1", self.info["port"])
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.ctr = 0

    def datagram(self, op, payload, session=None, sealer=None):
        self.ctr += 1
        plain = struct.pack(">BBBQI", 1, 0, op, self.session if session is None else session, self.ctr) + payload
        return (sealer or self.sealer).seal(plain)

    def send(self, data, sock=None):
        (sock or self.sock).sendto(data, self.relay)

    def receive(self, timeout=20):
        ready, _, _ = select.select([self.sock], [], [], timeout)
        if not ready:
            return None
        return self.sock.recvfrom(65536)[0]

    def quiet(self, timeout=1.0):
        """True when nothing arrives on the UDP socket within timeout (used after a barrier)."""
        return self.receive(timeout) is None


def frames_within(client, secs):
    """The relay frames that reach a TLS client within secs (for checks that nothing comes)."""
    deadline = time.time() + secs
    while time.time() < deadline:
        try:
            client.buf += client._recv(max(0.05, deadline - time.time()))
        except (socket.timeout, SSL.WantReadError):
            continue
        except EOFError:
            break
        client._parse()
    return client.frames


def sealer_for(ctype, pwd_hex, iv_bytes):
    key = hashlib.pbkdf2_hmac("sha1", bytes.fromhex(pwd_hex), KDF["salt"], KDF["key_iterations"], 32)
    table = None
    if iv_bytes:
        table = derive_iv_table(key, iv_bytes, KDF["salt"], KDF["suffix"], KDF["key_iterations"],
                                KDF["material_iterations"])
    return Sealer(ctype, key, table)


def opened(sealer, data):
    """(op, session, ctr, content) of a datagram opened with sealer, or None when it does not open
    into a datagram of the format."""
    try:
        plain = sealer.open(data)
    except Exception:
        return None
    if len(plain) < 15 or plain[0] != 1:
        return None
    _, _, op, session, ctr = struct.unpack(">BBBQI", plain[:15])
    return op, session, ctr, plain[15:]


def engine_message(token, payload, txn):
    # From an engine the stream message's op, transaction and size are little-endian, its token not.
    return struct.pack("<BBHIH", 1, 0, 9, txn, len(payload) + 2) + struct.pack(">H", token) + payload


def case_keys_are_per_client():
    """For each crypto type: two clients get different keys; each binds its own address with a
    keep-alive (answered with its content under its own key) and is told op 17; a stream message
    reaches both as datagrams that open only under the receiver's own key; a datagram one client
    seals under its own key naming the other's session, from its own address or a new one, reaches
    no one and leaves the other's address where it was."""
    make_pki()
    for ctype in (1, 2, 3):
        port = free_port()
        srv = start_server(port, udpStreaming={"enabled": True, "cryptoType": ctype, "listenPort": free_udp_port(),
                                               "ipv4": {"enabled": True, "external": {"address": "127.0.0.1"}},
                                               "ipv6": {"enabled": False}})
        try:
            a = UdpClient(port, ctype)
            b = UdpClient(port, ctype)
            if a.info["streamingPwd"] == b.info["streamingPwd"]:
                fail("type %d: both clients were given one key" % ctype)
            if a.session == b.session:
                fail("type %d: one session id for two links" % ctype)

            for c in (a, b):
                c.send(c.datagram(OP_KEEPALIVE, b"alive-%d" % c.session))
                got = opened(c.sealer, c.receive() or b"")
                if got is None or got[0] != OP_KEEPALIVE_RESPONSE or got[1] != c.session or \
                        got[3] != b"alive-%d" % c.session:
                    fail("type %d: keep-alive answered with %r" % (ctype, got))
                c.link.expect(17)
                # Switch the link's media to UDP.
                c.link.send(17, 2)

            sender = Client(port)
            sender.send_json(19, 1, {"capabilities": ["noMessageSigning"]})
            token = sender.register("UdpGroup", 1, 10)["serverToken"]
            for c, ct in ((a, 2), (b, 3)):
                if c.link.register("UdpGroup", ct, 11, leaf="udp-%d" % ct).get("result") != "OK":
                    fail("registration refused")
            for c in (a, b):
                c.link.barrier()

            payload = os.urandom(120)
            sender.send(9, 5, stream_message(token, payload))
            wire = struct.pack(">BBHIH", 1, 0, 9, 5, len(payload) + 2) + stream_message(token, payload)
            downlink = {}
            for c in (a, b):
                d = c.receive()
                got = opened(c.sealer, d or b"")
                if got is None or got[0] != OP_DATA or got[1] != c.session or got[3] != wire:
                    fail("type %d: downlink to session %d opened as %r" % (ctype, c.session, got))
                downlink[c.session] = d
            # Each client's own key does not open the other's downlink.
            for c, other in ((a, b), (b, a)):
                got = opened(c.sealer, downlink[other.session])
                if got is not None and got[3] == wire:
                    fail("type %d: session %d read session %d's downlink" % (ctype, c.session, other.session))

            # Forgeries by a: under its own key, naming b's session; from its bound address and from
            # an address the relay has never seen.
            stranger = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            stranger.bind(("127.0.0.1", 0))
            forged = engine_message(token, b"forged", 6)
            a.send(a.datagram(OP_DATA, forged, session=b.session))
            a.send(a.datagram(OP_DATA, forged, session=b.session), sock=stranger)
            a.send(a.datagram(OP_KEEPALIVE, b"forged keep-alive", session=b.session), sock=stranger)
            # One media socket takes datagrams in the order they came: once a's own keep-alive is
            # answered, the forgeries before it have been judged.
            a.send(a.datagram(OP_KEEPALIVE, b"fence"))
            got = opened(a.sealer, a.receive() or b"")
            if got is None or got[3] != b"fence":
                fail("type %d: a's own keep-alive after the forgeries: %r" % (ctype, got))
            sender.barrier()
            if frames_within(sender, 1.0):
                fail("type %d: a forged datagram reached forwarding: %r" % (ctype, sender.frames))
            ready, _, _ = select.select([stranger], [], [], 0.5)
            if ready:
                fail("type %d: the relay answered a forged keep-alive" % ctype)
            for c in (a, b):
                if not c.quiet(0.5):
                    fail("type %d: something reached session %d after the forgeries" % (ctype, c.session))

            # b's address did not move: the next message still reaches b's own socket.
            sender.send(9, 7, stream_message(token, b"after the forgeries"))
            got = opened(b.sealer, b.receive() or b"")
            if got is None or got[3][12:] != b"after the forgeries":
                fail("type %d: b lost its downlink after the forgeries: %r" % (ctype, got))
            # b's own datagrams still count: a stream message from b reaches the TLS sender.
            b.send(b.datagram(OP_DATA, engine_message(token, b"from b over udp", 8)))
            f = sender.expect(9)
            if f[12:] != b"from b over udp":
                fail("type %d: b's message arrived as %r" % (ctype, f))
        finally:
            code = srv.stop()
        if code != 0:
            fail("type %d: the relay exited %d" % (ctype, code))


if __name__ == "__main__":
    name, kc.KESTRIXD, kc.WORK = sys.argv[1], sys.argv[2], sys.argv[3]
    KDF.update(salt=sys.argv[4].encode(), suffix=sys.argv[5].encode(), key_iterations=int(sys.argv[6]),
               material_iterations=int(sys.argv[7]))
    os.makedirs(kc.WORK, exist_ok=True)
    globals()["case_" + name]()
    print("ok")
