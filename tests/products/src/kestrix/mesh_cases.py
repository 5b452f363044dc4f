#!/usr/bin/python3
"""Relay mesh cases: several kestrixd processes linked as peers, run one at a time by the test
executable:
    /usr/bin/python3 mesh_cases.py CASE KESTRIXD WORKDIR
Relays, clients and stand-in peers run on 127.0.0.1 (the cross-host case makes namespaces of its
own). Exit status 0 when the case holds; the reason is printed otherwise."""

import ctypes
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import time

import kestrix_cases as kc
from kestrix_cases import fail, path, free_port, Server, make_pki, issue, osl
import routing_cases as rc


# The relays and stand-in peers of the case's own certificates: each may dial in to the others unless
# a case says otherwise.
PKI_IDS = []


def relay_pki(*ids):
    make_pki()
    for i in ids:
        issue(i, i, "root")
    PKI_IDS[:] = list(ids)
    # A certificate of the right chain that names nobody in particular.
    issue("nobody", "nobody", "root")


def peering_doc(*peers):
    """Peers as (id, port) on 127.0.0.1 or (id, port, address)."""
    return {"id": "mesh", "version": 1,
            "peers": [{"id": p[0], "host": {"address": p[2] if len(p) > 2 else "127.0.0.1", "port": p[1]}}
                      for p in peers]}


def write_json(name, doc):
    tmp = path(name + ".tmp")
    with open(tmp, "w") as f:
        json.dump(doc, f)
    os.replace(tmp, path(name))
    return path(name)


class Relay:
    def __init__(self, rid, port=None, peers=(), cert=None, start=True, netns=None, cwd=None, **extra):
        self.id = rid
        self.netns = netns
        self.cwd = cwd
        self.port = port or free_port()
        self.peering = write_json("peering-%s.json" % rid, peering_doc(*peers))
        cert = cert or rid
        cfg = {"id": rid,
               "certificate": {"certificate": "@file://" + path(cert + ".crt"), "key": "@file://" + path(cert + ".key")},
               "additionalIdentities": [],
               "peeringConfigurationFileName": self.peering,
               "peeringConfigurationFileCheckSecs": 1,
               # Loops are not what most cases look at; probes and checks stay rare there.
               "peerRtTestIntervalMs": 3600000,
               "allowedInboundPeers": list(PKI_IDS)}
        cfg.update(extra)
        self.cfg = kc.config(self.port, **cfg)
        self.log_name = "relay-%s-%d.log" % (rid, self.port)
        self.srv = None
        if start:
            self.start()

    def start(self):
        prefix = ("ip", "netns", "exec", self.netns) if self.netns else ()
        self.srv = Server(["-cfg:" + self.cfg, "-nosyslog"], log_name=self.log_name, prefix=prefix, cwd=self.cwd)
        self.srv.expect("reached non-interactive running state")

    def set_peers(self, *peers):
        write_json("peering-%s.json" % self.id, peering_doc(*peers))

    def text(self):
        return self.srv.text()

    def expect(self, needle, timeout=60, times=1):
        self.srv.expect(needle, timeout, times)

    def kill(self):
        self.srv.proc.kill()
        self.srv.proc.wait()

    def stop(self):
        if self.srv is not None and self.srv.proc.poll() is None:
            self.srv.stop()


def linked_outbound(a, b):
    """a's outbound link to b has its answer."""
    return "onPeerHelloResponse(" in a.text() and ("id=%s," % b.id) in a.text()


def wait_linked(a, b, times=1, timeout=60):
    a.expect("id=%s, mn=" % b.id, timeout=timeout, times=times)


def client(relay, stream=None, token=1, txn=1, host="127.0.0.1"):
    c = rc.Client(relay.port) if host == "127.0.0.1" else NsClient(relay.netns, host, relay.port)
    c.send_json(19, 1, {"capabilities": []})
    if stream is None:
        return c, 0
    r = c.register(stream, token, txn)
    if r.get("result") != "OK":
        fail("registration on %s: %r" % (relay.id, r))
    return c, r["serverToken"]


def frame_token(f):
    return struct.unpack(">H", f[10:12])[0]


def expect_messages_once(sender, sender_token, receiver, receiver_token, count=3):
    """Each message sent reaches the receiver once, under the receiver's own token, in order."""
    for n in range(count):
        body = b"mesh-message-%d" % n
        sender.send(9, 0, rc.stream_message(sender_token, body))
        f = receiver.expect(9)
        if f[12:] != body:
            fail("message %d arrived as %r (a copy of an earlier one?)" % (n, f[12:]))
        if frame_token(f) != receiver_token:
            fail("message arrived under token %d, the receiving relay's token is %d" % (frame_token(f), receiver_token))


# ---- cases -----------------------------------------------------------------------------------------

def case_three_relays():
    relay_pki("relay-a", "relay-b", "relay-c")
    c = Relay("relay-c")
    b = Relay("relay-b", peers=[("relay-c", c.port)])
    a = Relay("relay-a", peers=[("relay-b", b.port), ("relay-c", c.port)])
    try:
        wait_linked(a, b)
        wait_linked(a, c)
        wait_linked(b, c)
        # Other streams first on A, so that one stream has different tokens on A and C.
        ca, _ = client(a, "EXTRA-1", 5, 10)
        ca.register("EXTRA-2", 6, 11)
        r = ca.register("G1", 7, 12)
        ta = r["serverToken"]
        cc, tc = client(c, "G1", 9, 20)
        if ta == tc:
            fail("the case needs different tokens on A and C (%d)" % ta)
        # C's subscription reaches A directly and through B.
        a.expect("key=G1,", times=2)
        c.expect("key=G1,", times=2)
        expect_messages_once(ca, ta, cc, tc)
        expect_messages_once(cc, tc, ca, ta)
        # Each link holds at most one subscription per key, in each direction.
        for relay in (a, b, c):
            for peer_id in ("relay-a", "relay-b", "relay-c"):
                n = relay.text().count("registering for G1 with peer %s\n" % peer_id)
                if n > 1:
                    fail("%s subscribed G1 %d times with %s" % (relay.id, n, peer_id))
    finally:
        for r in (a, b, c):
            r.stop()


class PeerLink(rc.Client):
    """A stand-in peer: the relay's round-trip probes (op 10) and loop checks (op 23) may come at any
    moment and are skipped."""

    def next_frame(self, timeout=30):
        while True:
            f = super().next_frame(timeout)
            if struct.unpack(">H", f[2:4])[0] not in (10, 23):
                return f


def peer_hello(port, cert, claimed_id, domain=""):
    p = PeerLink(port, cert=cert + ".crt", key=cert + ".key")
    p.send_json(12, 7, {"id": claimed_id, "domainName": domain, "isMeshLeaf": False,
                        "capabilities": ["peerRt", "api", "interDomainRouting1", "tokenBlocking"]})
    return p


def case_peer_admission():
    relay_pki("relay-a", "relay-b", "peer-x")
    a = Relay("relay-a")
    try:
        # Who may become a peer: only a far end whose certificate names the id it claims.
        refused = [("nobody", "peer-x", "its certificate does not name it"),
                   ("peer-x", "relay-a", None),  # its own id: refused by the hello reader
                   ("peer-x", "peer-x;rm", "its id is not a valid server id"),
                   ("valid", "client-valid", "its certificate does not name it")]
        for cert, claimed, line in refused:
            p = peer_hello(a.port, cert, claimed)
            if not p.closed():
                fail("a hello claiming '%s' with the certificate of '%s' was not refused" % (claimed, cert))
            if line:
                a.expect("refusing peer hello from '%s': %s" % (claimed, line))
        p = peer_hello(a.port, "peer-x", "PEER-X")
        answer = p.reply(13)
        if answer.get("result") != "OK" or answer.get("id") != "relay-a":
            fail("hello answer %r" % answer)
        # A second link of the same peer is refused; the first keeps working.
        p2 = peer_hello(a.port, "peer-x", "PEER-X")
        if not p2.closed():
            fail("a second link of a linked peer was not refused")
        p.send_json(10, 44, {"clientTs": 5})
        if p.reply(11).get("clientTs") != 5:
            fail("the first link stopped answering")

        # An outbound link must reach the peer its entry names: relay-c's port shows relay-b's
        # certificate, and that link is dropped while the one to relay-b stands.
        b = Relay("relay-b")
        bad = Relay("relay-c", cert="relay-b")
        try:
            a.set_peers(("relay-b", b.port), ("relay-c", bad.port))
            a.expect("does not name 'relay-c' - dropping")
            wait_linked(a, b)
            if "id=relay-c, mn=" in a.text():
                fail("a peer whose certificate does not name its entry's id was linked")
        finally:
            b.stop()
            bad.stop()
    finally:
        a.stop()


def case_peers_admitted_only_when_listed():
    """A certificate of the trusted authority that names the id it claims is not enough: the id must
    be an entry of the peering document or in the allow list."""
    relay_pki("relay-a", "relay-b", "peer-x")
    b = Relay("relay-b", allowedInboundPeers=[])
    a = Relay("relay-a", peers=[("relay-b", b.port)])
    try:
        p = peer_hello(b.port, "peer-x", "peer-x")
        if not p.closed():
            fail("an unlisted peer was admitted")
        b.expect("refusing peer hello from 'peer-x': it is neither in the peering document nor allowed to dial in")
        b.expect("refusing peer hello from 'relay-a': it is neither in the peering document nor allowed to dial in")
        if linked_outbound(a, b):
            fail("relay-b answered the hello of a relay it does not list")
        # Listed in relay-b's own document, relay-a links (whichever of the two dials first).
        b.set_peers(("relay-a", a.port))
        deadline = time.time() + 60
        while time.time() < deadline and not ("id=relay-a, mn=" in b.text() or "id=relay-b, mn=" in a.text()):
            time.sleep(0.1)
        if not ("id=relay-a, mn=" in b.text() or "id=relay-b, mn=" in a.text()):
            fail("a peer of the document was not admitted:\n" + b.text()[-3000:])
        # The allow list admits by name alone, whatever the case of the claim.
        c = Relay("relay-c", cert="relay-a", allowedInboundPeers=["PEER-X"])
        try:
            p = peer_hello(c.port, "peer-x", "peer-x")
            if p.reply(13).get("result") != "OK":
                fail("a peer of the allow list was refused")
        finally:
            c.stop()
    finally:
        a.stop()
        b.stop()


def case_restricted_group_never_reaches_a_refused_peer():
    relay_pki("relay-a", "peer-x")
    # SECRET is for far ends whose subject ends in "valid": the client, not the peer.
    a = Relay("relay-a", extendedGroupRestrictions=[
        {"id": "secret", "restrictions": [{"type": 1, "elementsType": 5, "elements": ["valid$"]}]}])
    try:
        c, _ = client(a)
        secret = c.register("SECRET", 1, 101)
        if secret.get("result") != "OK":
            fail("the client may register SECRET: %r" % secret)
        open_token = c.register("OPEN", 2, 102)["serverToken"]
        p = peer_hello(a.port, "peer-x", "peer-x")
        if p.reply(13).get("result") != "OK":
            fail("hello refused")
        offered = set()
        while "OPEN" not in offered:
            offered |= {g["key"] for g in p.reply(14)["groups"]}
        if "SECRET" in offered:
            fail("SECRET was offered to a peer its restriction refuses")
        p.send_json(14, 0, {"groups": [{"key": "secret", "token": 801}, {"key": "OPEN", "token": 802}]})
        a.expect("key=OPEN, peerToken=802")
        a.expect("will NOT allow SECRET: NotOnWhitelist")
        if "key=SECRET, peerToken=801" in a.text():
            fail("the peer's subscription to SECRET was wired up")
        c.send(9, 0, rc.stream_message(secret["serverToken"], b"secret"))
        c.send(9, 0, rc.stream_message(open_token, b"open"))
        f = p.expect(9)
        if f[12:] != b"open" or frame_token(f) != 802:
            fail("the peer got %r" % f)
    finally:
        a.stop()


def case_subscription_batches():
    relay_pki("relay-a", "peer-x")
    a = Relay("relay-a")
    try:
        c, _ = client(a)
        tokens = []
        for n in range(130):
            r = c.register("S%03d" % n, n + 1, 100 + n)
            if r.get("result") != "OK":
                fail("registration %d: %r" % (n, r))
            tokens.append(r["serverToken"])
        p = peer_hello(a.port, "peer-x", "peer-x")
        if p.reply(13).get("result") != "OK":
            fail("hello refused")
        sizes, keys = [], set()
        while sum(sizes) < 130:
            m = p.reply(14)
            sizes.append(len(m["groups"]))
            for g in m["groups"]:
                if g["key"] in keys:
                    fail("key %s offered twice" % g["key"])
                keys.add(g["key"])
                if set(g) != {"key", "token"}:
                    fail("entry carries more than key and token: %r" % g)
        if sorted(sizes, reverse=True) != [64, 64, 2]:
            fail("batches of %r" % sizes)

        # A subscription in lower case is registered under the upper-case key; its lower-case
        # withdrawal matches it too. A blocked token gets no copies until it is unblocked.
        p.send_json(14, 0, {"groups": [{"key": "s000", "token": 700, "block": True}]})
        p.send_json(14, 0, {"groups": [{"key": "S001", "token": 701}, {"key": "S002"}]})
        a.expect("key=S000, peerToken=700")
        a.expect("key=S001, peerToken=701")
        a.expect(") - exception")
        if "key=S002," in a.text():
            fail("an entry without a token was applied")
        c.send(9, 0, rc.stream_message(tokens[1], b"to-701"))
        f = p.expect(9)
        if frame_token(f) != 701 or f[12:] != b"to-701":
            fail("copy for S001: %r" % f)
        c.send(9, 0, rc.stream_message(tokens[0], b"blocked"))
        c.barrier()
        p.send_json(7, 0, {"tokens": [700]})
        a.expect("onPeerUnblockStreamsRequest(")
        c.send(9, 0, rc.stream_message(tokens[0], b"unblocked"))
        f = p.expect(9)
        if f[12:] != b"unblocked" or frame_token(f) != 700:
            fail("the blocked token got %r" % f)
        p.send_json(15, 0, {"groups": [{"key": "s001", "token": 701}]})
        a.expect("onPeerUnsubscriptionRequest(")
        c.send(9, 0, rc.stream_message(tokens[1], b"after-withdrawal"))
        c.send(9, 0, rc.stream_message(tokens[0], b"still-wanted"))
        f = p.expect(9)
        if f[12:] != b"still-wanted":
            fail("a withdrawn subscription still got %r" % f)
    finally:
        a.stop()


DELAY = re.compile(r"onOutboundPeerConnectionLost actual delay is (\d+)ms - deltas=(\d+)/(\d+)")


def case_redial_delays():
    relay_pki("relay-a", "relay-b")
    b = Relay("relay-b")
    a = Relay("relay-a", peers=[("relay-b", b.port)])
    try:
        wait_linked(a, b)
        ca, _ = client(a, "G1", 3, 30)
        b.expect("for 'G1'")
        before = a.text().count("onOutboundPeerConnectionLost actual delay is")
        b.kill()
        a.expect("onOutboundPeerConnectionLost actual delay is", times=before + 2)
        delays = [int(m.group(1)) for m in DELAY.finditer(a.text())][before:]
        if not (1500 <= delays[0] < 3000 and 3000 <= delays[1] < 6000):
            fail("re-dial delays %r" % delays[:2])
        b.log_name = "relay-b-again.log"
        b.start()
        wait_linked(a, b, times=2, timeout=90)
        b.expect("for 'G1'")
    finally:
        a.stop()
        b.stop()


def case_loop_ring():
    relay_pki("relay-a", "relay-b", "relay-c")
    domains = ["da", "db", "dc"]
    # A lost link is dialled again only after a minute or more: the case sees one drop.
    common = dict(peerRtTestIntervalMs=1000, allowedDomains=domains, maxOutboundPeerConnectionIntervalDeltaSecs=600)
    a = Relay("relay-a", domainName="da", start=False, **common)
    b = Relay("relay-b", domainName="db", start=False, **common)
    c = Relay("relay-c", domainName="dc", start=False, **common)
    for r in (a, b, c):
        r.start()
    # Every relay runs before any dials: a first dial that failed would wait a minute.
    a.set_peers(("relay-b", b.port))
    b.set_peers(("relay-c", c.port))
    c.set_peers(("relay-a", a.port))
    try:
        a.expect("because of a detected loop", timeout=60)
        ca, ta = client(a, "G1", 1, 1)
        cb, tb = client(b, "G1", 2, 2)
        cc, tc = client(c, "G1", 3, 3)
        b.expect("for 'G1'", times=2)
        expect_messages_once(ca, ta, cc, tc)
        expect_messages_once(cc, tc, ca, ta)
        # Later checks travel the chain that is left and find nothing.
        for r in (a, b, c):
            r.expect("loop check from", times=r.text().count("loop check from") + 3)
        drops = sum(r.text().count("because of a detected loop") for r in (a, b, c))
        if drops != 1:
            fail("%d links dropped for loops" % drops)
    finally:
        for r in (a, b, c):
            r.stop()


def case_same_domain_mesh():
    relay_pki("relay-a", "relay-b", "relay-c")
    common = dict(peerRtTestIntervalMs=1000, domainName="dm", allowedDomains=["dm"])
    c = Relay("relay-c", **common)
    b = Relay("relay-b", peers=[("relay-c", c.port)], **common)
    a = Relay("relay-a", peers=[("relay-b", b.port), ("relay-c", c.port)], **common)
    try:
        wait_linked(a, b)
        wait_linked(a, c)
        wait_linked(b, c)
        for r in (a, b, c):
            r.expect("loop check from", times=6)
        for r in (a, b, c):
            if "because of a detected loop" in r.text():
                fail("%s dropped a link of a same-domain mesh" % r.id)
    finally:
        for r in (a, b, c):
            r.stop()


def case_roundtrip_behaviours():
    odd = "relay-b$(touch${IFS}pwned)"
    relay_pki("relay-a")
    issue("oddb", odd, "root")
    out = path("rt-report.txt")
    b = Relay("relay-b", cert="oddb")
    a = Relay("relay-a", peers=[(odd, b.port)], peerRtTestIntervalMs=1000,
              peerRtBehaviors=[{"behavior": 99, "atOrAboveMs": 0, "runCmd": "echo ${peer} ${ms} >> " + out}])
    try:
        a.expect("drop & fatal level report", timeout=60)
        a.expect("onOutboundPeerConnectionLost actual delay is", timeout=60)
        # The shell creates the file before echo writes to it: wait for a whole line.
        deadline = time.time() + 60
        text = ""
        while time.time() < deadline and "\n" not in text:
            time.sleep(0.1)
            if os.path.exists(out):
                text = open(out).read()
        if "\n" not in text:
            fail("the behaviour's command wrote no line: %r" % text)
        first = text.splitlines()[0].split(" ")
        if first[0] != odd or not first[1].isdigit():
            fail("the command wrote %r" % first)
        for d in (os.getcwd(), kc.WORK, "/"):
            if os.path.exists(os.path.join(d, "pwned")):
                fail("the peer id ran as a command")
    finally:
        a.stop()
        b.stop()


def case_peering_source():
    relay_pki("relay-a", "relay-a2", "relay-b", "relay-c")
    b = Relay("relay-b")
    c = Relay("relay-c")
    # Started from "/", as a service manager starts it: both relative reference forms are read from
    # the configuration's folder, the peering file's "@" one and the status report's "@file://" one.
    a = Relay("relay-a", cwd="/", peeringConfigurationFileName="@peering-relay-a.json",
              statusReport={"enabled": True, "fileName": "@file://status-${id}.json", "intervalSecs": 1})
    sem = "svt-mesh-%d" % os.getpid()
    a2 = None
    try:
        a.set_peers(("relay-b", b.port))
        wait_linked(a, b)
        deadline = time.time() + 30
        while not os.path.exists(path("status-relay-a.json")) and time.time() < deadline:
            time.sleep(0.1)
        if not os.path.exists(path("status-relay-a.json")) or os.path.exists("/status-relay-a.json"):
            fail("the status report was not written beside the configuration")

        # Documents that cannot be taken whole change nothing, and the refusal says which file, where
        # and why: the parser's place, or each value that could not be taken by its path.
        ran = path("make-peers-ran")
        entry = {"id": "relay-b", "host": {"address": "127.0.0.1", "port": b.port}}
        refused = "failed to deserialize peering configuration '%s' (peeringConfigurationFileName): " % a.peering
        kept = "; the peers stay as they are"
        table = [
            ("not JSON", '{"peers": [\n  ,]}', [refused + "parse error at line 2, column 3: "]),
            ("an entry that is no object", json.dumps({"peers": [entry, "x"]}),
             [refused + '"peers[1]" has the wrong type (string, expected an object)' + kept]),
            ("values of the wrong type",
             json.dumps({"peers": [dict(entry, enabled="no", host={"address": "127.0.0.1", "port": str(b.port)})]}),
             [refused + '"peers[0].enabled" has the wrong type (string, expected true or false); '
              '"peers[0].host.port" has the wrong type (string, expected an integer)' + kept]),
            ("an entry without its id", json.dumps({"peers": [entry, {"host": entry["host"]}]}),
             [refused + '"peers[1]" lacks the required key "id"' + kept]),
            ("a list that is no list", json.dumps({"peers": entry}),
             [refused + '"peers" has the wrong type (object, expected an array)' + kept]),
            ("valid JSON that is no document", "[]",
             [refused + '"(document)" has the wrong type (array, expected an object)' + kept]),
            ("a port out of range", json.dumps({"peers": [dict(entry, host={"address": "127.0.0.1", "port": 0})]}),
             ["peer 'relay-b' has invalid port 0 (\"peers[0].host.port\") in peering configuration '%s' "
              "(peeringConfigurationFileName)" % a.peering + kept]),
            ("a link the relay cannot dial", json.dumps({"peers": [dict(entry, protocol=1)]}),
             ["peer 'relay-b' asks for WebSocket, which outbound peer links do not speak (\"peers[0].protocol\") "
              "in peering configuration '%s'" % a.peering]),
            # What a relay configured for the old "@" command form meets: the program is read, not
            # run, and the refusal says where a command goes.
            ("a program in place of the document", "#!/bin/sh\ntouch %s\necho '{}'\n" % ran,
             [refused + "parse error at line 1, column 1: ",
              "; it is read as a file, not run: a command goes in peeringConfigurationFileCommand"]),
        ]
        for what, text, lines in table:
            mark = len(a.text())
            with open(a.peering + ".tmp", "w") as f:
                f.write(text)
            if what.startswith("a program"):
                os.chmod(a.peering + ".tmp", 0o755)
            os.replace(a.peering + ".tmp", a.peering)
            deadline = time.time() + 30
            while any(l not in a.text()[mark:] for l in lines):
                if time.time() > deadline or a.srv.proc.poll() is not None:
                    fail("%s: missing %s\n%s" % (what, [l for l in lines if l not in a.text()[mark:]],
                                                  a.text()[mark:][-5000:]))
                time.sleep(0.05)
        if "removed peer connection to [relay-b]" in a.text() or os.path.exists(ran):
            fail("a refused document removed a peer, or the program ran")
        # A peer whose entry changed is linked anew; one that left is removed.
        a.set_peers(("relay-c", c.port))
        a.expect("removed peer connection to [relay-b]")
        wait_linked(a, c)

        # With no interval, only the signal makes the relay read its file again.
        a2 = Relay("relay-a2", peeringConfigurationFileCheckSecs=0,
                   configurationCheckSignalName=sem)
        a2.expect("configuration check semaphore name is '%s'" % sem)
        a2.set_peers(("relay-b", b.port))
        libc = ctypes.CDLL(None, use_errno=True)
        libc.sem_open.restype = ctypes.c_void_p
        libc.sem_open.argtypes = [ctypes.c_char_p, ctypes.c_int]
        handle = libc.sem_open(("/" + sem).encode(), 0)
        if not handle:
            handle = libc.sem_open(sem.encode(), 0)
        if not handle:
            fail("sem_open: errno %d" % ctypes.get_errno())
        libc.sem_post.argtypes = [ctypes.c_void_p]
        libc.sem_post(handle)
        a2.expect("adding peer connection [relay-b", timeout=30)
    finally:
        for r in (a, b, c, a2):
            if r is not None:
                r.stop()
        for n in ("/dev/shm/sem." + sem,):
            if os.path.exists(n):
                os.unlink(n)


class NsClient(rc.Client):
    """A client whose socket lives in a namespace of the case's own."""

    def __init__(self, netns, host, port):
        import socket
        from OpenSSL import SSL
        libc = ctypes.CDLL(None, use_errno=True)
        own = os.open("/proc/self/ns/net", os.O_RDONLY)
        target = os.open("/run/netns/" + netns, os.O_RDONLY)
        try:
            if libc.setns(target, 0x40000000) != 0:
                fail("setns: errno %d" % ctypes.get_errno())
            raw = socket.create_connection((host, port), timeout=20)
            raw.settimeout(None)
        finally:
            libc.setns(own, 0x40000000)
            os.close(own)
            os.close(target)
        ctx = SSL.Context(SSL.TLS_CLIENT_METHOD)
        ctx.use_certificate_file(path("valid.crt"))
        ctx.use_privatekey_file(path("valid.key"))
        self.raw = raw
        self.conn = SSL.Connection(ctx, raw)
        self.conn.set_connect_state()
        self.conn.do_handshake()
        self.material = self.conn.export_keying_material(rc.LABEL, 32)
        self.ws = False
        self.buf = b""
        self.frames = []


def sh(cmd):
    r = subprocess.run(cmd, shell=True, capture_output=True, text=True)
    if r.returncode != 0:
        fail("%s: %s" % (cmd, r.stderr))


def case_cross_host():
    relay_pki("relay-a", "relay-b")
    tag = "%d" % (os.getpid() % 100000)
    na, nb = "svt-mesh-a" + tag, "svt-mesh-b" + tag
    va, vb = "vma" + tag, "vmb" + tag
    a = b = None
    try:
        for n in (na, nb):
            sh("ip netns add %s && ip -n %s link set lo up" % (n, n))
        sh("ip link add %s type veth peer name %s" % (va, vb))
        sh("ip link set %s netns %s && ip link set %s netns %s" % (va, na, vb, nb))
        sh("ip -n %s addr add 10.79.0.1/24 dev %s && ip -n %s link set %s up" % (na, va, na, va))
        sh("ip -n %s addr add 10.79.0.2/24 dev %s && ip -n %s link set %s up" % (nb, vb, nb, vb))
        b = Relay("relay-b", netns=nb)
        a = Relay("relay-a", netns=na, peers=[("relay-b", b.port, "10.79.0.2")])
        wait_linked(a, b)
        ca, ta = client(a, "G1", 1, 1, host="10.79.0.1")
        cb, tb = client(b, "G1", 2, 2, host="10.79.0.2")
        a.expect("key=G1,")
        b.expect("key=G1,")
        expect_messages_once(ca, ta, cb, tb, count=2)
        expect_messages_once(cb, tb, ca, ta, count=2)
    finally:
        for r in (a, b):
            if r is not None:
                r.stop()
        for n in (na, nb):
            subprocess.run(["ip", "netns", "del", n], capture_output=True)


if __name__ == "__main__":
    kc.KESTRIXD = sys.argv[2]
    kc.WORK = sys.argv[3]
    os.chdir(kc.WORK)
    globals()["case_" + sys.argv[1]]()
    print("OK")
