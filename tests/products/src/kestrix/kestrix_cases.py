#!/usr/bin/env python3
"""End-to-end cases of the relay server program, run one at a time by the test executable:
    kestrix_cases.py CASE KESTRIXD WORKDIR
Certificates come from the openssl command; clients are openssl s_client and Python's ssl module.
Exit status 0 when the case holds; the reason is printed otherwise."""

import atexit
import base64
import hashlib
import json
import os
import re
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
from loopback_ports import free_port  # noqa: E402,F401
from process_groups import end_group, kill_group  # noqa: E402

KESTRIXD = None
WORK = None


def load_client():
    """The load client, built with the benchmarks' tools; the test names it in KXLOAD."""
    kxload = os.environ.get("KXLOAD", "")
    if not kxload or not os.access(kxload, os.X_OK):
        fail("no load client in KXLOAD (%r)" % kxload)
    return kxload


def fail(msg):
    print("FAILED: " + msg)
    sys.exit(1)


def run(cmd, **kw):
    return subprocess.run(cmd, shell=isinstance(cmd, str), capture_output=True, text=True, **kw)


def osl(*args):
    r = run(["openssl"] + list(args), cwd=WORK)
    if r.returncode != 0:
        fail("openssl %s: %s" % (" ".join(args), r.stderr))
    return r.stdout


CA_CNF = """
[ ca ]
default_ca = this_ca
[ this_ca ]
dir = {d}
database = {d}/index.txt
new_certs_dir = {d}/newcerts
serial = {d}/serial
default_md = sha256
policy = any
unique_subject = no
copy_extensions = none
email_in_dn = no
[ any ]
commonName = supplied
organizationName = optional
[ leaf ]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature,keyAgreement
extendedKeyUsage = serverAuth,clientAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[ subca ]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[ req ]
distinguished_name = dn
[ dn ]
[ root ]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[ self ]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature,keyAgreement
subjectKeyIdentifier = hash
"""


def make_root(name):
    osl("req", "-x509", "-config", "ca.cnf", "-extensions", "root", "-newkey", "ec", "-pkeyopt",
        "ec_paramgen_curve:P-256", "-nodes", "-keyout", name + ".key", "-out", name + ".crt", "-days", "30",
        "-subj", "/CN=" + name)


def issue(name, cn, issuer, ext="leaf", start=None, end=None):
    osl("req", "-new", "-config", "ca.cnf", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", name + ".key", "-out", name + ".csr", "-subj", "/CN=" + cn)
    args = ["ca", "-batch", "-config", "ca.cnf", "-notext", "-extensions", ext, "-cert", issuer + ".crt",
            "-keyfile", issuer + ".key", "-in", name + ".csr", "-out", name + ".crt"]
    if start:
        args += ["-startdate", start]
    if end:
        args += ["-enddate", end]
    else:
        args += ["-days", "30"]
    osl(*args)


def make_pki():
    """The cases' certificates in WORK. SV_KESTRIX_PKI names a folder, kept by the program that runs
    the cases one after another, that holds a set made by an earlier case: each case gets a copy of
    it, with its CA's database and serial, instead of the thirty openssl runs of a new one."""
    kept = os.environ.get("SV_KESTRIX_PKI", "")
    if kept and os.path.exists(os.path.join(kept, "complete")):
        shutil.copytree(kept, WORK, dirs_exist_ok=True, ignore=shutil.ignore_patterns("complete", "ca.cnf"))
        with open(os.path.join(WORK, "ca.cnf"), "w") as f:
            f.write(CA_CNF.format(d=WORK))
        return
    new_pki()
    if kept:
        shutil.copytree(WORK, kept, dirs_exist_ok=True)
        open(os.path.join(kept, "complete"), "w").close()


def new_pki():
    os.makedirs(os.path.join(WORK, "newcerts"), exist_ok=True)
    with open(os.path.join(WORK, "ca.cnf"), "w") as f:
        f.write(CA_CNF.format(d=WORK))
    open(os.path.join(WORK, "index.txt"), "w").close()
    with open(os.path.join(WORK, "serial"), "w") as f:
        f.write("1000\n")
    make_root("root")
    issue("inter", "Test Intermediate", "root", ext="subca")
    issue("alpha", "alpha", "root")
    issue("star", "default identity", "root")
    issue("valid", "client valid", "root")
    issue("chained", "client chained", "inter")
    issue("revoked", "client revoked", "root")
    issue("expired", "client expired", "root", start="20200101000000Z", end="20200201000000Z")
    issue("notyet", "client not yet valid", "root", start="20990101000000Z", end="20990201000000Z")
    osl("req", "-x509", "-config", "ca.cnf", "-extensions", "self", "-newkey", "ec", "-pkeyopt",
        "ec_paramgen_curve:P-256", "-nodes", "-keyout", "selfsigned.key", "-out", "selfsigned.crt", "-days", "30",
        "-subj", "/CN=client self-signed")
    make_root("fakeroot")
    issue("faked", "client with its own CA", "fakeroot")
    make_root("bundleroot")
    issue("bundled", "client of the bundle", "bundleroot")
    cat("chained-full.crt", ["chained.crt", "inter.crt"])
    cat("faked-full.crt", ["faked.crt", "fakeroot.crt"])


def cat(out, parts):
    with open(os.path.join(WORK, out), "w") as f:
        for p in parts:
            with open(os.path.join(WORK, p)) as g:
                f.write(g.read())


def serial_of(name):
    s = osl("x509", "-noout", "-serial", "-in", name + ".crt").strip().split("=")[1]
    if len(s) % 2:
        s = "0" + s
    return ":".join(s[i:i + 2] for i in range(0, len(s), 2))


def path(name):
    return os.path.join(WORK, name)


def config(port, **extra):
    cfg = {
        "id": "relay-under-test",
        "listenPort": port,
        "ipFamily": 4,
        "ioPools": 2,
        "certificate": {"certificate": "@file://" + path("star.crt"), "key": "@file://" + path("star.key")},
        "additionalIdentities": [
            {"name": "alpha", "certificate": {"certificate": "@file://" + path("alpha.crt"),
                                              "key": "@file://" + path("alpha.key")}}],
        "tls": {"verifyPeers": True, "allowSelfSignedCertificates": False,
                "caCertificates": ["@file://" + path("root.crt")], "crlSerials": []},
        "udpStreaming": {"enabled": False},
        "watchdog": {"enabled": False},
        # Named semaphores are shared by every process of the machine: none for these runs.
        "configurationCheckSignalName": "",
        # The machine running the tests may be busy: the CPU load never refuses a client here.
        "limits": {"denyNewConnectionCpuThreshold": 1000},
    }
    for k, v in extra.items():
        if isinstance(v, dict) and isinstance(cfg.get(k), dict):
            cfg[k].update(v)
        else:
            cfg[k] = v
    fn = path("kestrixd_conf_%d.json" % port)
    with open(fn, "w") as f:
        json.dump(cfg, f, indent=2)
    return fn


# Every relay a case starts: one that a failing case leaves running ends with the script, and with it
# its session's commands.
_servers = []


@atexit.register
def _end_servers():
    for s in _servers:
        end_group(s.proc, s.kill)


class Server:
    def __init__(self, args, env=None, log_name="server.log", prefix=(), cwd=None):
        self.log_path = path(log_name)
        self.log = open(self.log_path, "w")
        e = dict(os.environ)
        e.pop("SONVEK_TRUSTED_ROOT_CERTIFICATE_LOCATIONS", None)
        e["SONVEK_LOG_SYSLOG"] = "n"
        e.update(env or {})
        # A session of its own: a shutdown that hangs kills its process group, and that must not
        # be the test runner.
        self.proc = subprocess.Popen(list(prefix) + [KESTRIXD] + args, stdout=self.log, stderr=subprocess.STDOUT, env=e,
                                     start_new_session=True, cwd=cwd,
                                     stdin=subprocess.DEVNULL)
        _servers.append(self)

    def text(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def wait_for(self, needle, timeout=30.0, times=1):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.text().count(needle) >= times:
                return True
            if self.proc.poll() is not None and self.text().count(needle) < times:
                return False
            time.sleep(0.05)
        return False

    def expect(self, needle, timeout=30.0, times=1):
        if not self.wait_for(needle, timeout, times):
            fail("no '%s' (x%d) in the log:\n%s" % (needle, times, self.text()[-6000:]))

    def stop(self, timeout=30):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            fail("the server did not stop on SIGTERM:\n" + self.text()[-4000:])

    def kill(self):
        """Ends a relay that hangs at once, with the commands of its session."""
        kill_group(self.proc, timeout=None)


def start_server(port, env=None, **extra):
    s = Server(["-cfg:" + config(port, **extra), "-nosyslog"], env=env)
    s.expect("reached non-interactive running state")
    return s


def frame(op, txn, payload=b"", version=1, size=None):
    n = len(payload) if size is None else size
    return struct.pack(">BBHIH", version, 0, op, txn, n) + payload


def client_context(cert=None, key=None):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    if cert:
        ctx.load_cert_chain(path(cert), path(key))
    return ctx


def tls_connect(port, cert="valid.crt", key="valid.key", sni=None):
    raw = socket.create_connection(("127.0.0.1", port), timeout=20)
    return client_context(cert, key).wrap_socket(raw, server_hostname=sni)


def frame_arrives(server, port, cert, key, txn):
    """Sends one frame on a new link; True when the server took it."""
    try:
        s = tls_connect(port, cert, key)
        s.sendall(frame(26, txn, b'{"hello":1}'))
        ok = server.wait_for("frame op=26 txn=%d " % txn, timeout=5)
        s.close()
        return ok
    except (OSError, ssl.SSLError):
        return server.wait_for("frame op=26 txn=%d " % txn, timeout=1)


def wait_closed(s, timeout=10):
    s.settimeout(timeout)
    try:
        while True:
            if not s.recv(4096):
                return True
    except (ssl.SSLError, ConnectionError):
        return True
    except socket.timeout:
        return False


# ---- cases ----------------------------------------------------------------------------------------------

def case_identities():
    make_pki()
    port = free_port()
    srv = start_server(port)
    try:
        for args, want in ((["-servername", "alpha"], "CN = alpha"), (["-servername", "ALPHA"], "CN = alpha"),
                           (["-noservername"], "CN = default identity"),
                           (["-servername", "nobody"], "CN = default identity")):
            r = run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % port, "-cert", path("valid.crt"), "-key",
                     path("valid.key")] + args, input="", timeout=30)
            if ("subject=" + want) not in r.stdout.replace("subject= ", "subject="):
                fail("%s did not get %s:\n%s" % (args, want, r.stdout[:3000]))
    finally:
        srv.stop()


def case_verification():
    make_pki()
    port = free_port()
    revoked = serial_of("revoked").lower()
    srv = start_server(port, tls={"crlSerials": [revoked]})
    try:
        txn = 100
        # The refused link's own line names its address, the certificate's subject and the reason.
        for cert, key, accepted, line, refusal in (
                ("valid.crt", "valid.key", True, None, None),
                ("chained-full.crt", "chained.key", True, None, None),
                ("expired.crt", "expired.key", False, "far-end's certificate has expired",
                 "subject '/CN=client expired': the certificate has expired"),
                ("notyet.crt", "notyet.key", False, "far-end's certificate is not yet valid",
                 "subject '/CN=client not yet valid': the certificate is not yet valid"),
                ("revoked.crt", "revoked.key", False, "far-end's certificate is on our CRL",
                 "subject '/CN=client revoked': serial %s is on tls.crlSerials" % revoked.upper()),
                ("selfsigned.crt", "selfsigned.key", False, "far-end presented a self-signed certificate",
                 "subject '/CN=client self-signed': the certificate is self-signed and "
                 "tls.allowSelfSignedCertificates is false"),
                ("faked-full.crt", "faked.key", False, "far-end's certificate chain was refused at depth",
                 "subject '/CN=client with its own CA': its chain was refused at depth 1"),
                ("bundled.crt", "bundled.key", False, "isCertVerifiedByCollection failed",
                 "subject '/CN=client of the bundle': no authority of tls.caCertificates vouches for it")):
            txn += 1
            got = frame_arrives(srv, port, cert, key, txn)
            if got != accepted:
                fail("%s: accepted=%s, expected %s\n%s" % (cert, got, accepted, srv.text()[-5000:]))
            if line:
                srv.expect(line)
            if refusal:
                srv.expect("(" + refusal)
                if not re.search(r"client link refused: 127\.0\.0\.1:\d+ \(" + re.escape(refusal), srv.text()):
                    fail("no refused-link line for %s:\n%s" % (cert, srv.text()[-5000:]))
        if "(no certificate name)" in srv.text():
            fail("a refused link named no certificate:\n" + srv.text()[-5000:])
    finally:
        code = srv.stop()
    if code != 0:
        fail("exit code %d" % code)

    # A CA named only by the environment's bundle list is a trust anchor.
    port = free_port()
    srv = start_server(port, env={"SONVEK_TRUSTED_ROOT_CERTIFICATE_LOCATIONS": path("bundleroot.crt")})
    try:
        if not frame_arrives(srv, port, "bundled.crt", "bundled.key", 900):
            fail("the bundle's client was refused:\n" + srv.text()[-5000:])
    finally:
        srv.stop()


def case_tls12():
    make_pki()
    port = free_port()
    srv = start_server(port, env={"SONVEK_TLS_VERSION": "1.2"})
    try:
        srv.expect("using TLSv1.2")
        base = ["openssl", "s_client", "-connect", "127.0.0.1:%d" % port, "-cert", path("valid.crt"), "-key",
                path("valid.key")]
        r13 = run(base + ["-tls1_3"], input="", timeout=30)
        r12 = run(base + ["-tls1_2"], input="", timeout=30)
        if "Protocol  : TLSv1.3" in r13.stdout or r13.returncode == 0 and "Cipher is (NONE)" not in r13.stdout:
            fail("TLS 1.3 connected:\n" + r13.stdout[:2000])
        if "Protocol  : TLSv1.2" not in r12.stdout:
            fail("TLS 1.2 did not connect:\n" + r12.stdout[:2000] + r12.stderr[:2000])
    finally:
        srv.stop()


def ws_frame(payload, opcode=2, mask=b"\x01\x02\x03\x04"):
    inv = bytes((~b) & 0xFF for b in payload)
    n = len(inv)
    head = bytes([0x80 | opcode])
    if n <= 125:
        head += bytes([0x80 | n])
    elif n <= 65535:
        head += bytes([0x80 | 126]) + struct.pack(">H", n)
    else:
        head += bytes([0x80 | 127]) + struct.pack(">Q", n)
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(inv))


def ws_upgrade(port):
    s = tls_connect(port)
    key = base64.b64encode(os.urandom(16)).decode()
    req = ("GET /kx HTTP/1.1\r\nHost: relay\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % key).encode()
    s.sendall(req[:20])
    time.sleep(0.2)
    s.sendall(req[20:])
    answer = b""
    while b"\r\n\r\n" not in answer:
        chunk = s.recv(4096)
        if not chunk:
            fail("no answer to the upgrade")
        answer += chunk
    expected = base64.b64encode(hashlib.sha1((key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest())
    if not answer.startswith(b"HTTP/1.1 101 Switching Protocols\r\n") or \
            b"Sec-WebSocket-Accept: " + expected + b"\r\n" not in answer:
        fail("bad upgrade answer: %r" % answer)
    return s


def case_websocket():
    make_pki()
    port = free_port()
    srv = start_server(port)
    try:
        s = ws_upgrade(port)
        srv.expect("upgrading websocket connection")
        f = ws_frame(frame(26, 4242, b'{"x":"' + b"x" * 292 + b'"}'))
        s.sendall(f[:7])
        time.sleep(0.2)
        s.sendall(f[7:])
        srv.expect("frame op=26 txn=4242 payloadSize=300")
        s.sendall(ws_frame(frame(11, 4243, b"y" * 31745, size=31745)))
        if not wait_closed(s):
            fail("a frame over the limit kept the WebSocket link")
        s = ws_upgrade(port)
        s.sendall(ws_frame(frame(11, 4244, b"v", version=2)))
        if not wait_closed(s):
            fail("version 2 kept the WebSocket link")
        srv.expect("invalid protocol version")

        # Plain TLS: a split frame arrives whole, a bad one ends the link.
        p = tls_connect(port)
        f = frame(26, 77, b'{"z":"' + b"z" * 992 + b'"}')
        p.sendall(f[:3])
        time.sleep(0.2)
        p.sendall(f[3:])
        srv.expect("frame op=26 txn=77 payloadSize=1000")
        p.sendall(frame(12, 78, b"", size=31745))
        if not wait_closed(p):
            fail("a payload size over the limit kept the TLS link")
        srv.expect("invalid payload size")
    finally:
        srv.stop()


def thread_names(pid):
    names = []
    for t in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, t)) as f:
                names.append(f.read().strip())
        except OSError:
            pass
    return names


def case_life():
    make_pki()
    port = free_port()
    srv = start_server(port, ioPools=3, limits={"maxClients": 1, "denyNewConnectionCpuThreshold": 1000})
    try:
        # Each i/o thread names itself once it runs: wait for them rather than look once.
        deadline = time.time() + 30
        while True:
            iod = [n for n in thread_names(srv.proc.pid) if n.startswith("iod-")]
            if len(iod) >= 3 or time.time() > deadline:
                break
            time.sleep(0.05)
        if len(iod) != 3:
            fail("i/o threads: %s" % iod)
        first = tls_connect(port)
        first.sendall(frame(26, 1, b'{"a":1}'))
        srv.expect("frame op=26 txn=1 ")
        # One line per accepted link, naming its address and certificate; none per message.
        first.sendall(frame(26, 3, b'{"c":1}'))
        srv.expect("frame op=26 txn=3 ")
        accepted = re.findall(r"client link accepted: 127\.0\.0\.1:\d+ \(client valid\)", srv.text())
        if len(accepted) != 1:
            fail("accepted lines: %r\n%s" % (accepted, srv.text()[-4000:]))
        try:
            second = tls_connect(port)
            second.sendall(frame(26, 2, b'{"b":1}'))
        except (OSError, ssl.SSLError):
            pass
        srv.expect("client connection request denied due to limits")
        srv.expect("cannot accept incoming connection: maximum connections of 1 meets or exceeds threshold of 1")
        if srv.wait_for("frame op=26 txn=2 ", timeout=1):
            fail("the second client was served")
        first.close()
        srv.expect("client link closed: 127.0.0.1:")
        if srv.text().find("listening on ipv4 TCP port %d" % port) > srv.text().find("client link accepted"):
            fail("no listening line before the first client:\n" + srv.text()[-4000:])
    finally:
        code = srv.stop()
    if code != 0:
        fail("SIGTERM gave exit code %d" % code)
    srv.expect("stopped")

    # A port in use: the listener line and exit code 1.
    holder = socket.socket()
    holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 0)
    holder.bind(("0.0.0.0", 0))
    holder.listen(1)
    busy = holder.getsockname()[1]
    srv = Server(["-cfg:" + config(busy), "-nosyslog"], log_name="busy.log")
    code = srv.proc.wait(60)
    holder.close()
    if code != 1 or "evconnlistener_new_bind() for port %d failed" % busy not in srv.text():
        fail("port in use: exit %d\n%s" % (code, srv.text()[-3000:]))
    if "listening on" in srv.text():
        fail("a relay whose bind failed said it was listening:\n" + srv.text()[-3000:])

    # A timed run ends by itself.
    port = free_port()
    srv = Server(["-cfg:" + config(port), "-mrs:2", "-nosyslog"], log_name="mrs.log")
    t0 = time.time()
    code = srv.proc.wait(60)
    if code != 0 or time.time() - t0 < 2 or "running in non-interactive mode" not in srv.text():
        fail("-mrs:2: exit %d after %.1fs\n%s" % (code, time.time() - t0, srv.text()[-3000:]))

    # A port its setting cannot take as written refuses the configuration, named by its path: wrapped,
    # 70000 would listen on 4464, -1 on 65535 and 300060 on 37916; cut, 30006.5 on 30006.
    for key, value, why in (("listenPort", 70000, "is out of range (0 to 65535): 70000"),
                            ("listenPort", -1, "is out of range (0 to 65535): -1"),
                            ("listenPort", 300060, "is out of range (0 to 65535): 300060"),
                            ("listenPort", 30006.5, "is not a whole number: 30006.5"),
                            ("udpStreaming", {"enabled": True, "listenPort": 70000},
                             "\"udpStreaming.listenPort\" is out of range (0 to 65535): 70000")):
        fn = config(free_port(), **{key: value})
        srv = Server(["-cfg:" + fn, "-nosyslog"], log_name="range.log")
        try:
            code = srv.proc.wait(30)
        except subprocess.TimeoutExpired:
            srv.kill()
            code = None
        named = why if why.startswith('"') else '"%s" %s' % (key, why)
        if code != 1 or "document '%s' refused: %s" % (fn, named) not in srv.text() or "listening on" in srv.text():
            fail("%s %s: exit %s\n%s" % (key, value, code, srv.text()[-3000:]))

    env = dict(os.environ, XDG_STATE_HOME=path("state"))
    r = run([KESTRIXD, "-bogus"], timeout=60, env=env)
    if r.returncode != 1 or "usage: kestrixd [-id:<id>]" not in r.stdout:
        fail("unknown argument: %d %s" % (r.returncode, r.stdout[-2000:]))
    r = run([KESTRIXD, "-bogus", "--version"], timeout=60, env=env)
    if r.returncode != 0 or r.stdout.strip().splitlines()[-1] != "0.1.0":
        fail("--version: %d %r" % (r.returncode, r.stdout[-500:]))


def case_state_directory():
    state = path("state")
    env = {"XDG_STATE_HOME": state}
    d = os.path.join(state, "kestrixd")
    srv = Server(["-nosyslog"], env=env, log_name="state0.log")
    srv.expect("reached non-interactive running state")
    srv.expect("tls peer verification is enabled but not CA certificates available")
    listening = run("ss -ltnH", timeout=30).stdout
    if ":7443 " not in listening:
        fail("nothing on 7443:\n" + listening)
    if srv.stop() != 0:
        fail("first run did not stop cleanly")
    made = run(["openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in", os.path.join(d, "identity.crt")],
               timeout=30).stdout
    names = run(["openssl", "x509", "-noout", "-subject", "-ext", "subjectAltName", "-in",
                 os.path.join(d, "identity.crt")], timeout=30).stdout
    if "DNS:localhost" not in names or "IP Address:127.0.0.1" not in names:
        fail("identity names: " + names)
    modes = {n: oct(os.stat(os.path.join(d, n)).st_mode & 0o777) for n in os.listdir(d)}
    if oct(os.stat(d).st_mode & 0o777) != "0o700" or modes.get("identity.key") != "0o600":
        fail("modes: %s %s" % (oct(os.stat(d).st_mode), modes))
    doc_path = os.path.join(d, "kestrixd_conf.json")
    doc = json.load(open(doc_path))
    if not doc["tls"]["verifyPeers"] or doc["advertising"]["enabled"] or doc["allowMulticastForwarding"]:
        fail("default document: %s" % doc)
    # The machine may be busy: the second run takes clients whatever the CPU load.
    doc["limits"]["denyNewConnectionCpuThreshold"] = 1000
    json.dump(doc, open(doc_path, "w"))

    srv = Server(["-nosyslog"], env=env, log_name="state1.log")
    try:
        srv.expect("reached non-interactive running state")
        r = run(["openssl", "s_client", "-connect", "127.0.0.1:7443", "-noservername"], input="", timeout=30)
        served = run(["openssl", "x509", "-noout", "-fingerprint", "-sha256"], input=r.stdout, timeout=30).stdout
    finally:
        srv.stop()
    if "Fingerprint" not in made or served != made:
        fail("the second run serves another identity:\n%s\n%s" % (made, served))


def case_descriptor_limit():
    make_pki()
    port = free_port()
    hard = int(run("ulimit -Hn").stdout.strip() or "4096")
    if hard < 2100:
        print("hard limit too low, nothing to check")
        return
    cfg = config(port, ioPools=2, limits={"maxInboundBacklog": 1024, "denyNewConnectionCpuThreshold": 1000,
                                          "normalPriorityQueueThreshold": 100000,
                                          "lowPriorityQueueThreshold": 100000})
    srv = Server(["-cfg:" + cfg, "-nosyslog"], env={"SONVEK_LOG_LEVEL": "3"}, log_name="leaves.log",
                 prefix=["prlimit", "--nofile=1024:%d" % hard])
    srv.expect("open file limit raised from 1024 to %d" % hard)
    srv.expect("reached non-interactive running state")
    import resource
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    ctx = client_context("valid.crt", "valid.key")
    leaves = []
    try:
        for i in range(1000):
            raw = socket.create_connection(("127.0.0.1", port), timeout=30)
            leaves.append(ctx.wrap_socket(raw))
        time.sleep(1)
        for s in leaves:
            s.setblocking(False)
            try:
                if s.recv(1) == b"":
                    fail("a leaf was dropped")
            except (ssl.SSLWantReadError, BlockingIOError):
                pass
        if "denied" in srv.text():
            fail("leaves were refused:\n" + srv.text()[-3000:])
    finally:
        for s in leaves:
            s.close()
        code = srv.stop(60)
    if code != 0:
        fail("exit code %d" % code)


def case_load_client():
    """kxload's counts match what the relay did: leaves within maxClients connect, the others are
    refused (and the relay counts them), and the leaves of a relay that stops are dropped."""
    make_pki()
    port = free_port()
    cfg = config(port, limits={"denyNewConnectionCpuThreshold": 1000, "maxClients": 3, "maxPeers": 0})
    srv = Server(["-cfg:" + cfg, "-nosyslog"], log_name="load.log")
    srv.expect("reached non-interactive running state")
    kxload = load_client()
    out_path = path("kxload.out")
    with open(out_path, "w") as out:
        proc = subprocess.Popen([kxload, "-connect:127.0.0.1:%d" % port, "-leaves:5", "-rate:20", "-hold:600",
                                 "-cert:" + path("valid.crt"), "-key:" + path("valid.key"),
                                 "-ca:" + path("root.crt"), "-threads:2"], stdout=out, stderr=subprocess.STDOUT)
    try:
        deadline = time.time() + 60
        while "ramp:" not in open(out_path).read() and proc.poll() is None and time.time() < deadline:
            time.sleep(0.05)
        text = open(out_path).read()
        if "ramp: 3 connected, 2 refused" not in text:
            fail("unexpected ramp:\n" + text + srv.text()[-3000:])
        srv.expect("client connection request denied due to limits", times=2)
        if srv.stop(60) != 0:
            fail("the relay did not exit 0")
        code = proc.wait(60)
    finally:
        if proc.poll() is None:
            proc.kill()
    text = open(out_path).read()
    if code != 1 or "connected=3 refused=2 dropped=3 held=0" not in text:
        fail("kxload exit %d:\n%s" % (code, text))
    if "first refusal: " not in text or "first drop: " not in text:
        fail("no reasons given:\n" + text)


def case_load_client_streams():
    """kxload's streaming leaves on plain TLS, on WebSocket links and as UDP receivers of crypto
    types 1 and 3: every leaf registers, and every message the sender sends reaches each other leaf
    (the relay's framing and datagrams read by an independent client)."""
    make_pki()
    kxload = load_client()
    for extra in ([], ["-websocket:/kx"], ["-udp:1"], ["-udp:3"]):
        port = free_port()
        udp = {"enabled": False}
        if extra and extra[0].startswith("-udp:"):
            udp_port = free_port()
            udp = {"enabled": True, "cryptoType": int(extra[0][5:]), "listenPort": udp_port,
                   "ipv4": {"enabled": True, "external": {"address": "127.0.0.1"}}, "ipv6": {"enabled": False}}
        srv = Server(["-cfg:" + config(port, udpStreaming=udp), "-nosyslog"], log_name="streams.log")
        srv.expect("reached non-interactive running state")
        try:
            r = subprocess.run([kxload, "-connect:127.0.0.1:%d" % port, "-leaves:4", "-rate:50", "-hold:3",
                                "-cert:" + path("valid.crt"), "-key:" + path("valid.key"), "-ca:" + path("root.crt"),
                                "-threads:2", "-stream:LOAD", "-send:20", "-bytes:64"] + extra,
                               capture_output=True, text=True, timeout=120)
        finally:
            code = srv.stop(60)
        out = r.stdout + r.stderr
        if r.returncode != 0 or code != 0:
            fail("%s: kxload %d, relay %d:\n%s" % (extra, r.returncode, code, out))
        if "registered: 4, refused 0" not in out:
            fail("%s: not every leaf registered:\n%s" % (extra, out))
        m = re.search(r"sent=(\d+) skipped=0 delivered=(\d+) expected=(\d+)", out)
        if not m or int(m.group(1)) == 0 or m.group(2) != m.group(3):
            fail("%s: deliveries do not add up:\n%s" % (extra, out))
        if extra == ["-websocket:/kx"] and ", WebSocket" not in out:
            fail("the leaves did not use WebSocket:\n" + out)
        if udp["enabled"]:
            u = re.search(r"udpBound=(\d+) udpDelivered=(\d+) udpUnreadable=(\d+)", out)
            # A message sent while a receiver's switch to UDP is still on its way comes over TLS.
            if not u or u.group(1) != "3" or int(u.group(2)) == 0 or u.group(3) != "0":
                fail("%s: not every receiver took its messages over UDP:\n%s" % (extra, out))
    # A path that cannot be a request line is refused before any leaf starts.
    r = subprocess.run([kxload, "-connect:127.0.0.1:1", "-websocket:kx"], capture_output=True, text=True)
    if r.returncode != 2 or "usage: kxload" not in r.stderr:
        fail("a bad WebSocket path was taken: %d %s" % (r.returncode, r.stderr))


def private_keys_in(text):
    """The PEM private key blocks of text that the openssl command reads as keys."""
    found = []
    pos = 0
    while True:
        b = text.find("-----BEGIN", pos)
        if b < 0:
            return found
        line_end = text.find("-----", b + 10)
        label = text[b + 10:line_end].strip() if line_end > 0 else ""
        e = text.find("-----END " + label + "-----", b)
        if e < 0 or "PRIVATE KEY" not in label:
            pos = b + 10
            continue
        block = text[b:e + len("-----END " + label + "-----")] + "\n"
        r = subprocess.run(["openssl", "pkey", "-noout"], input=block, capture_output=True, text=True)
        if r.returncode == 0:
            found.append(block[:80])
        pos = e + 1


def case_no_keys():
    repo = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "..", ".."))
    files = run(["git", "-C", repo, "ls-files"], timeout=60).stdout.split()
    files += run(["git", "-C", repo, "ls-files", "--others", "--exclude-standard"], timeout=60).stdout.split()
    bad = []
    for f in files:
        full = os.path.join(repo, f)
        if not os.path.isfile(full):
            continue
        with open(full, "rb") as g:
            data = g.read()
        if b"PRIVATE KEY-----" in data:
            bad += ["%s: %s" % (f, k) for k in private_keys_in(data.decode("latin-1"))]
    here = os.path.dirname(os.path.abspath(KESTRIXD))
    for binary in (KESTRIXD, os.path.join(here, "libkestrixd.so")):
        text = run(["strings", "-n", "8", binary], timeout=120).stdout
        bad += ["%s: %s" % (binary, k) for k in private_keys_in(text)]
    if bad:
        fail("private keys found:\n" + "\n".join(bad))
    # The relay's sockets are watched by epoll and poll only.
    undefined = run(["nm", "-D", "--undefined-only", KESTRIXD], timeout=60).stdout.split()
    if "select" in undefined or "pselect" in undefined:
        fail("the program calls select()")


if __name__ == "__main__":
    name, KESTRIXD, WORK = sys.argv[1], sys.argv[2], sys.argv[3]
    os.makedirs(WORK, exist_ok=True)
    globals()["case_" + name]()
    print("ok")
