#!/usr/bin/env python3
"""End-to-end cases of the bridges sonvekbridged keeps in place, run one at a time by the test
executable:
    bridging_cases.py CASE SONVEKBRIDGED WORKDIR
The helpers of bridge_cases.py (daemon runs, namespaces, probes, the signal) are shared.
- documents: one daemon in a namespace of its own takes a table of bridging documents through its
  file and the configuration-check signal, against its own engine; its status report is read all the
  while and its report command runs, and is ended at stop.
- command_source: the document comes from a command; output starting with '0' changes nothing, the
  signal runs the command again, an unwritable report path runs no command, the console prints the
  table of bridges.
- loops: one daemon in a namespace of its own takes bridgings that would send a talk round for ever and
  slips in a live group's values, written into its file by hand; a talker and a listener on its wire
  show what the live bridges carry and that every talk ends.
- voice and raw: three namespaces, A - bridge - C. An engine in A (the plain C host) talks into G1,
  the bridge joins G1 and G2, an engine in C hears it on G2; in raw mode datagrams sent to G1 from A's
  namespace arrive unchanged on G2 in C's.
The C host is built from the installed tree by two_hosts.sh (variables SV_BUILD_DIR, SV_C_HOST_SOURCE,
SV_HOST_SANITIZE, SV_HOST_SCRIPTS). Exit status 0 when the case holds; the reason is printed otherwise."""

import json
import math
import os
import re
import signal
import subprocess
import sys
import threading
import time
import wave

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bridge_cases as bc  # noqa: E402
from bridge_cases import fail, path  # noqa: E402


def write_atomically(fn, text):
    """The daemon reads the document whole: written beside it, then renamed over it."""
    tmp = fn + ".tmp"
    with open(tmp, "w") as f:
        f.write(text)
    os.rename(tmp, fn)


def in_order(text, needles):
    """The position after the last needle when each comes after the one before it; -1 otherwise."""
    at = 0
    for n in needles:
        i = text.find(n, at)
        if i < 0:
            return -1
        at = i + len(n)
    return at


def pairs_in_byte_order(pairs):
    keys = [k for k, _ in pairs]
    if keys != sorted(keys, key=lambda k: k.encode()):
        raise ValueError("keys out of byte order: %s" % keys)
    return dict(pairs)


def read_report(fn):
    """The report as written: None while there is none; ValueError for a text that is not a whole
    report (empty, cut short, keys out of order)."""
    try:
        with open(fn, "rb") as f:
            raw = f.read()
    except FileNotFoundError:
        return None
    text = raw.decode()
    doc = json.loads(text, object_pairs_hook=pairs_in_byte_order)
    return text, doc


def states(doc):
    """{id: state} of every group and bridge a detailed report lists, bridges as "bridge <id>"."""
    out = {}
    for g in doc["groups"].get("detail", []):
        out[g["id"]] = g["state"]
    for b in doc["bridges"].get("detail", []):
        out["bridge " + b["id"]] = b["state"]
    return out


class ReportReader(threading.Thread):
    """Reads the report over and over while a case runs: every read must be a whole report."""

    def __init__(self, fn):
        super().__init__(daemon=True)
        self.fn = fn
        self.stop = False
        self.reads = 0
        self.bad = []
        self.reports = []           # every distinct text, in the order seen
        self.lock = threading.Lock()

    def run(self):
        last = None
        while not self.stop:
            try:
                r = read_report(self.fn)
            except (ValueError, UnicodeDecodeError) as e:
                self.bad.append(str(e))
                r = None
            if r is not None:
                self.reads += 1
                if r[0] != last:
                    last = r[0]
                    with self.lock:
                        self.reports.append(r)
            time.sleep(0.002)

    def latest(self):
        with self.lock:
            return self.reports[-1] if self.reports else None

    def wait(self, pred, what, timeout=60.0, daemon=None):
        deadline = time.time() + timeout
        while time.time() < deadline:
            r = self.latest()
            if r is not None and pred(r[1]):
                return r
            time.sleep(0.05)
        r = self.latest()
        fail("no report %s; the last: %s\n%s" % (what, r[0] if r else None, daemon.text()[-6000:] if daemon else ""))


def group(gid, n, nic=None, **extra):
    """An audio group on a multicast address of its own (PCMU, 20 ms)."""
    g = {"id": gid, "name": "group " + gid, "type": 1,
         "rx": {"address": "239.93.0.%d" % n, "port": 36000 + 2 * n},
         "tx": {"address": "239.93.0.%d" % n, "port": 36000 + 2 * n},
         "txAudio": {"encoder": 1, "enabled": True, "framingMs": 20}}
    if nic:
        g["interfaceName"] = nic
    g.update(extra)
    return g


def bridge(bid, *groups, **extra):
    b = {"id": bid, "name": "bridge " + bid, "groups": list(groups)}
    b.update(extra)
    return b


def document(bridges, groups):
    return json.dumps({"bridges": bridges, "groups": groups})


class Service:
    """One sonvekbridged with its bridging file (or command), its signal and its report."""

    def __init__(self, ns, name, mode, report_cmd="", report_file=None, command=None, interactive=False,
                 env=None, nic=None, prefix=None, extra=None, keep_document=False):
        self.name = name
        self.doc_path = path(name + "-bridging.json")
        self.signal = "/svbd-%d-%s" % (os.getpid(), name)
        self.report_path = report_file or path(name + "-report.json")
        cfg = bc.base_config(
            id=name, mode=mode, configurationCheckSignalName=self.signal,
            statusReport={"enabled": True, "fileName": self.report_path, "intervalSecs": 1, "runCmd": report_cmd,
                          "includeGroupDetail": True, "includeBridgeDetail": True, "includeBridgeGroupDetail": True},
            enginePolicy=bc.engine_policy(nic or ns.veth))
        cfg.update(extra or {})
        if command is None:
            if not keep_document:
                write_atomically(self.doc_path, "{}")
            cfg.update(bridgingConfigurationFileName=self.doc_path, bridgingConfigurationFileCheckSecs=3600)
        else:
            cfg.update(bridgingConfigurationFileCommand=command, bridgingConfigurationFileCheckSecs=0)
        # A report left by an earlier run of the same name would be read as this one's.
        if os.path.exists(self.report_path):
            os.remove(self.report_path)
        self.extra_env = dict(env or {})
        self.extra_env["SONVEK_LOG_ARGS_CLASSES"] = "[Group][Bridge]"
        fn = bc.write_config(name + ".json", cfg)
        args = ["-nosyslog", "-cfg:" + fn] + (["-interactive"] if interactive else [])
        self.daemon = bc.Daemon(args, env=self.extra_env, log_name=name + ".log", prefix=prefix or ns.prefix(),
                                stdin=subprocess.PIPE if interactive else subprocess.DEVNULL)
        self.reader = ReportReader(self.report_path)
        self.reader.start()

    def started(self):
        """Waits until the service runs (its signal listened to) and has made the pass every start
        asks for, after the first look at its document."""
        self.daemon.expect(re.compile(r"reached non-interactive running state|sonvekbridge> "))
        self.daemon.expect("onEngineStarted null speaker device ID is")
        m = re.search(r"onEngineStarted null speaker device ID is (-?\d+)", self.daemon.text())
        if m is None or int(m.group(1)) < 0:
            fail("no null speaker:\n" + self.daemon.text()[-4000:])
        self.null_speaker = int(m.group(1))
        t = self.daemon.text()
        after = max(t.find("onEngineStarted null speaker"), t.rfind("processBridgingConfigurationFileChange"))
        deadline = time.time() + 30
        while "checkOnBridges" not in self.daemon.text()[after:]:
            if time.time() > deadline:
                fail("no pass after the start:\n" + self.daemon.text()[-4000:])
            time.sleep(0.05)

    def text(self, since=0):
        return self.daemon.text()[since:]

    def apply(self, text, passes=True):
        """Writes the document and signals; waits until it was read and, when passes, until the pass
        after it has run. The log's length before, to read what followed."""
        mark = len(self.daemon.text())
        write_atomically(self.doc_path, text)
        bc.post_semaphore(self.signal)
        read = "processBridgingConfigurationFileChange '%s'" % self.doc_path
        needles = [read, "checkOnBridges"] if passes else [read]
        deadline = time.time() + 60
        while in_order(self.text(mark), needles) < 0:
            if time.time() > deadline or self.daemon.proc.poll() is not None:
                fail("document not taken up:\n%s\n%s" % (text, self.text(mark)[-6000:]))
            time.sleep(0.05)
        return mark

    def wait_states(self, want, exact=True, timeout=60.0):
        """Waits for a report whose states are want (exactly, or at least those when not exact)."""
        def ok(doc):
            s = states(doc)
            return s == want if exact else all(s.get(k) == v for k, v in want.items())
        return self.reader.wait(ok, "with the states %s" % want, timeout, self.daemon)

    def close(self):
        self.reader.stop = True
        self.daemon.end()


def expect_order(svc, mark, needles, what, timeout=30.0):
    """Waits until the log since mark holds the needles in this order (the log is written
    asynchronously: a pass's later lines may still be on their way)."""
    deadline = time.time() + timeout
    while in_order(svc.text(mark), needles) < 0:
        if time.time() > deadline:
            fail("%s: not in the order %s:\n%s" % (what, needles, svc.text(mark)[-6000:]))
        time.sleep(0.05)


def after_pass(svc, mark):
    """Waits for the pass that follows every document taken up (refused ones too) and for the lines
    its requests would bring: what a document changes, that pass has asked for."""
    wait_count(svc, mark, "checkOnBridges", 1)
    time.sleep(0.5)


def count_since(svc, mark, needle):
    return svc.text(mark).count(needle)


def wait_count(svc, mark, needle, n, timeout=60.0):
    deadline = time.time() + timeout
    while count_since(svc, mark, needle) < n:
        if time.time() > deadline:
            fail("'%s' fewer than %d times:\n%s" % (needle, n, svc.text(mark)[-6000:]))
        time.sleep(0.05)


def created_group_json(svc, since, gid):
    """The group descriptor the engine was given for gid after since, as its argument log shows it."""
    for m in re.finditer(r"cls\[Group\], cfg\[(.*)\]$", svc.text(since), re.M):
        doc = json.loads(m.group(1))
        if doc.get("id") == gid:
            return doc
    fail("no creation of %s in the engine's log:\n%s" % (gid, svc.text(since)[-4000:]))


def case_documents():
    ns = bc.Namespace("d")
    secret = "s3cr3t-%d" % os.getpid()
    marker = path("marker.txt")
    svc = None
    try:
        report = path("documents-report.json")
        svc = Service(ns, "documents", 1, report_file=report,
                      report_cmd="echo ${fn} ${fn} $@{SVBD_REPORT_SECRET} > %s; sleep 30" % marker,
                      env={"SVBD_REPORT_SECRET": secret})
        svc.started()
        nic = ns.veth
        g = {n: group(n, i + 1, nic) for i, n in enumerate(["G1", "G2", "G3", "G4", "G5"])}

        # ---- B1 {G1, G2} and B2 {G2, G3}: bridges created before groups, each in id order, every group
        # with audio on, no microphone and the null speaker.
        mark = svc.apply(document([bridge("B1", "G1", "G2"), bridge("B2", "G2", "G3")], [g["G1"], g["G2"], g["G3"]]))
        expect_order(svc, mark, ["checkOnBridges creating bridge B1", "checkOnBridges creating bridge B2",
                                 "checkOnGroups creating group G1", "checkOnGroups creating group G2",
                                 "checkOnGroups creating group G3"], "the first pass")
        svc.wait_states({"G1": 1, "G2": 1, "G3": 1, "bridge B1": 1, "bridge B2": 1})
        for gid in ("G1", "G2", "G3"):
            audio = created_group_json(svc, mark, gid)["audio"]
            if (audio["enabled"], audio["inputId"], audio["outputId"]) != (True, -1, svc.null_speaker):
                fail("%s created with audio %s (null speaker %d)" % (gid, audio, svc.null_speaker))
        # The report names every bridge's groups as configured.
        doc = svc.reader.latest()[1]
        if [b["groups"] for b in doc["bridges"]["detail"]] != [["G1", "G2"], ["G2", "G3"]]:
            fail("bridge groups in the report: %s" % doc["bridges"])

        # ---- without B2, with B3 {G1, G4}: in one pass the bridge deletions, the bridge creations, the
        # group deletions, the group creations; G3 goes with B2, G2 stays because B1 still names it.
        doc2 = document([bridge("B1", "G1", "G2"), bridge("B3", "G1", "G4")], [g["G1"], g["G2"], g["G4"]])
        mark = svc.apply(doc2)
        expect_order(svc, mark, ["checkOnBridges deleting unused bridge B2", "checkOnBridges creating bridge B3",
                                 "checkOnGroups deleting unused group G3", "checkOnGroups creating group G4"],
                     "the second pass")
        # The engine was asked in that order too, and its events came back.
        expect_order(svc, mark, ["sonvekDeleteBridge(B2)", "sonvekCreateBridge(", "sonvekDeleteGroup(G3)",
                                 "sonvekCreateGroup("], "the engine's requests")
        expect_order(svc, mark, ["onBridgeDeleted 'B2'", "onBridgeCreated 'B3'"], "the engine's bridge events")
        svc.wait_states({"G1": 1, "G2": 1, "G4": 1, "bridge B1": 1, "bridge B3": 1})
        t = svc.text(mark)
        for unwanted in ("G1", "G2"):
            if ("deleting unused group " + unwanted) in t or ("creating group " + unwanted) in t:
                fail("%s was touched:\n%s" % (unwanted, t[-6000:]))
        wait_count(svc, mark, "onBridgeCreated : 'B3'", 1)
        wait_count(svc, mark, "onGroupConnected : 'G4'", 1)

        # ---- the same document again recreates nothing.
        mark = svc.apply(doc2)
        after_pass(svc, mark)
        t = svc.text(mark)
        for n in ("bridge B1", "bridge B3", "group G1", "group G2", "group G4"):
            if "processBridgingConfiguration nothing to do for " + n not in t:
                fail("no 'nothing to do' for %s:\n%s" % (n, t[-4000:]))
        for word in ("creating", "deleting", "sonvekCreate", "sonvekDelete", "Engine::create"):
            if word in t:
                fail("an unchanged document led to '%s':\n%s" % (word, t[-4000:]))

        # ---- a bridge of one group is refused with the document, which would otherwise have the engine
        # refuse it; the live bridges stay. Made over two groups, it is created.
        doc3 = document([bridge("B1", "G1", "G2"), bridge("B3", "G1", "G4"), bridge("B4", "G4")],
                        [g["G1"], g["G2"], g["G4"]])
        mark = svc.apply(doc3, passes=False)
        svc.daemon.expect("bridging document '%s' refused, the bridges and groups stay as they are: "
                          "\"bridges[2]\" (B4) joins 1 group; a bridge joins two or more" % svc.doc_path)
        after_pass(svc, mark)
        for word in ("creating", "deleting", "sonvekCreate", "sonvekDelete", "createBridge/"):
            if word in svc.text(mark):
                fail("a refused document led to '%s':\n%s" % (word, svc.text(mark)[-4000:]))
        svc.wait_states({"G1": 1, "G2": 1, "G4": 1, "bridge B1": 1, "bridge B3": 1})
        doc4 = document([bridge("B1", "G1", "G2"), bridge("B3", "G1", "G4"), bridge("B4", "G4", "G5")],
                        [g["G1"], g["G2"], g["G4"], g["G5"]])
        mark = svc.apply(doc4)
        expect_order(svc, mark, ["checkOnBridges creating bridge B4", "checkOnGroups creating group G5"], "the new bridge")
        svc.wait_states({"G1": 1, "G2": 1, "G4": 1, "G5": 1, "bridge B1": 1, "bridge B3": 1, "bridge B4": 1})

        # ---- a changed group is recreated once; a document the mode refuses (a presence group) leaves
        # every bridge and group and is not followed by the same deletes and creates again.
        g2 = dict(g["G2"], name="group G2 renamed")
        doc5 = document([bridge("B1", "G1", "G2"), bridge("B3", "G1", "G4"), bridge("B4", "G4", "G5")],
                        [g["G1"], g2, g["G4"], g["G5"]])
        mark = svc.apply(doc5)
        expect_order(svc, mark, ["checkOnGroups deleting recreatable group G2", "checkOnGroups creating group G2"],
                     "the changed group")
        wait_count(svc, mark, "onGroupConnected : 'G2'", 1)
        before = states(svc.reader.latest()[1])
        presence = dict(group("GP", 9, nic), type=2)
        mark = svc.apply(document([bridge("B1", "G1", "G2"), bridge("B5", "G1", "GP")],
                                  [g["G1"], g2, presence]))
        after_pass(svc, mark)
        t = svc.text(mark)
        if "system mode is audio but group 'GP' is not of type 1 (gtAudio)" not in t:
            fail("no refusal of the presence group:\n" + t[-4000:])
        for word in ("creating", "deleting", "sonvekCreate", "sonvekDelete"):
            if word in t:
                fail("a refused document led to '%s':\n%s" % (word, t[-4000:]))
        svc.wait_states(before)

        # ---- "bridges" given as an object is refused, not read as "no bridges".
        mark = len(svc.daemon.text())
        write_atomically(svc.doc_path, json.dumps({"bridges": {"id": "B1"}, "groups": [g["G1"]]}))
        bc.post_semaphore(svc.signal)
        svc.daemon.expect("bridging document '%s' refused, the bridges and groups stay as they are: "
                          '"bridges" is not an array' % svc.doc_path)
        time.sleep(1.5)
        if "checkOnBridges" in svc.text(mark) or "deleting" in svc.text(mark):
            fail("a refused document was applied:\n" + svc.text(mark)[-4000:])
        svc.wait_states(before)

        # ---- "{}", "[]" and "null" are empty documents: every bridge and group goes.
        small = document([bridge("B1", "G1", "G2")], [g["G1"], g2])
        for empty in ("{}", "[]", "null"):
            svc.apply(small)
            svc.wait_states({"G1": 1, "G2": 1, "bridge B1": 1})
            mark = svc.apply(empty)
            expect_order(svc, mark, ["checkOnBridges deleting unused bridge B1", "checkOnGroups deleting unused group G1",
                                     "checkOnGroups deleting unused group G2"], empty)
            r = svc.wait_states({})
            if r[1]["groups"]["count"] != 0 or r[1]["bridges"]["count"] != 0:
                fail("%s left counts: %s" % (empty, r[0]))

        # ---- the report command: "${fn}" twice, the environment placeholder only for the shell.
        deadline = time.time() + 30
        while not os.path.exists(marker) or not open(marker).read().endswith("\n"):
            if time.time() > deadline:
                fail("the report command did not run:\n" + svc.text()[-4000:])
            time.sleep(0.05)
        got = open(marker).read()
        if got != "%s %s %s\n" % (report, report, secret):
            fail("the report command wrote %r" % got)
        log = svc.daemon.text()
        launched = "launching 'echo %s %s $@{SVBD_REPORT_SECRET} > %s; sleep 30'" % (report, report, marker)
        if launched not in log or secret in log:
            fail("the command is not logged as configured, or the secret is in the log:\n" + log[-4000:])

        # ---- stop while the command sleeps: it is ended, and the daemon exits 0 well before the stop
        # monitor's 10 s.
        svc.reader.stop = True
        svc.reader.join(5)
        if svc.reader.bad or svc.reader.reads < 100:
            fail("the reader saw %d reads, bad ones: %s" % (svc.reader.reads, svc.reader.bad[:3]))
        t0 = time.time()
        svc.daemon.proc.send_signal(signal.SIGTERM)
        code = svc.daemon.wait(30)
        took = time.time() - t0
        text = svc.daemon.text()
        if code != 0 or took > 7 or "ERROR: killing process" in text:
            fail("stop with a sleeping report command: exit %d after %.1fs\n%s" % (code, took, text[-4000:]))
        print("stopped in %.1fs with a report command sleeping; %d report reads, all whole" % (took, svc.reader.reads))
    finally:
        if svc is not None:
            svc.close()
        ns.close()


def case_command_source():
    ns = bc.Namespace("c")
    out = path("command-output.txt")
    never = path("never.txt")
    svc = None
    try:
        with open(out, "w") as f:
            f.write("0 keep what you have\n")
        svc = Service(ns, "command", 3, command="cat " + out, interactive=True,
                      report_file="/nonexistent-%d/report.json" % os.getpid(), report_cmd="touch " + never)
        svc.started()
        svc.daemon.expect("configuration check semaphore name is '%s'" % svc.signal)
        # The unwritable report: an error at every due report, and never its command.
        unwritable = "failed to write status report to '/nonexistent-%d/report.json'" % os.getpid()
        deadline = time.time() + 30
        while svc.daemon.text().count(unwritable) < 2:
            if time.time() > deadline:
                fail("no repeated write error:\n" + svc.daemon.text()[-4000:])
            time.sleep(0.05)

        nic = ns.veth
        g1, g2 = group("G1", 1, nic), group("G2", 2, nic)
        # The signal runs the command again at once.
        with open(out, "w") as f:
            f.write(document([bridge("B1", "G1", "G2")], [g1, g2]))
        mark = len(svc.daemon.text())
        bc.post_semaphore(svc.signal)
        svc.daemon.expect("onCheckConfigurationSignalled")
        wait_count(svc, mark, "checkOnGroups creating group G2", 1)
        wait_count(svc, mark, "onGroupConnected : 'G1'", 1)
        wait_count(svc, mark, "onGroupConnected : 'G2'", 1)
        wait_count(svc, mark, "onBridgeCreated : 'B1'", 1)

        # Output starting with '0' changes nothing and logs nothing.
        with open(out, "w") as f:
            f.write("0\n")
        mark = len(svc.daemon.text())
        bc.post_semaphore(svc.signal)
        wait_count(svc, mark, "onCheckConfigurationSignalled", 1)
        time.sleep(1.5)
        t = svc.text(mark)
        if "processBridgingContentChange" in t or "deleting" in t:
            fail("output '0' changed something:\n" + t[-4000:])

        # The console's table of bridges.
        mark = len(svc.daemon.text())
        svc.daemon.proc.stdin.write(b"b\n")
        svc.daemon.proc.stdin.flush()
        svc.daemon.expect("---Bridges--------------")
        want = re.compile(r"^B1 \(bridge B1\) +OK$\n^ +G1 +\(group G1\) +OK( +\d+){6}$\n"
                          r"^ +G2 +\(group G2\) +OK( +\d+){6}$", re.M)
        if not svc.daemon.wait_for(want, 10):
            fail("no table of bridges:\n" + svc.text(mark)[-3000:])

        svc.daemon.proc.stdin.write(b"q\n")
        svc.daemon.proc.stdin.flush()
        code = svc.daemon.wait(30)
        if code != 0 or os.path.exists(never):
            fail("exit %d, report command ran: %s\n%s" % (code, os.path.exists(never), svc.daemon.text()[-3000:]))
        # After the engine's shutdown the service still says what it let go, and that it stopped.
        t = svc.daemon.text()
        if in_order(t[t.find("sonvekShutdown"):], ["doCleanup deleting bridge B1", "doCleanup deleting group G1",
                                                    "doCleanup deleting group G2"]) < 0 or \
                not bc.service_stopped(t[t.find("doCleanup deleting group G2"):]):
            fail("the stop's last lines are missing:\n" + t[-3000:])
        if "processBridgingContentChange" in svc.daemon.text().split("onCheckConfigurationSignalled")[0]:
            fail("the first output, '0 ...', was applied")
    finally:
        if svc is not None:
            svc.close()
        ns.close()


# ---- talks that must not go round: one namespace, a talker and a listener on its wire ----------------------

RX_SENDER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "src", "sonvek", "engine",
                         "rx_sender.py")

WIRE = r"""
import select, socket, struct, sys, time
local, nic, out = sys.argv[1], sys.argv[2], open(sys.argv[3], "w", buffering=1)
socks = {}
for spec in sys.argv[4:]:
    addr, port = spec.rsplit(":", 1)
    v6 = ":" in addr
    s = socket.socket(socket.AF_INET6 if v6 else socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((addr, int(port)))
    if v6:
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_JOIN_GROUP,
                     socket.inet_pton(socket.AF_INET6, addr) + struct.pack("@I", socket.if_nametoindex(nic)))
    elif 224 <= int(addr.split(".")[0]) <= 239:
        s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, socket.inet_aton(addr) + socket.inet_aton(local))
    socks[s] = spec
out.write("ready\n")
while True:
    for s in select.select(list(socks), [], [], 1.0)[0]:
        s.recv(65536)
        out.write("%.3f %s\n" % (time.time(), socks[s]))
"""


class Wire:
    """Every datagram to the groups' addresses on the namespace's wire, with the time it came."""

    def __init__(self, ns, local, places):
        self.fn = path("wire.txt")
        self.proc = bc.start_helper(ns.prefix() + [sys.executable, "-c", WIRE, local, ns.veth, self.fn] + places)
        deadline = time.time() + 30
        while not (os.path.exists(self.fn) and open(self.fn).read().startswith("ready")):
            if time.time() > deadline or self.proc.poll() is not None:
                fail("the wire's listener did not start")
            time.sleep(0.05)

    def count(self, since, until, place=None):
        n = 0
        for line in open(self.fn).read().splitlines()[1:]:
            t, where = line.split()
            if since <= float(t) < until and (place is None or where == place):
                n += 1
        return n

    def close(self):
        bc.end_helper(self.proc)


def place(g, key="rx"):
    return "%s:%d" % (g[key]["address"], g[key]["port"])


def talk(ns, local, wire, into, heard_on):
    """A talk of 2 s (the sender's 1 kHz tone, 20 ms PCMU packets) into each group of into, at once:
    {place: packets} heard during it on each group of heard_on (or each place, given as text), and
    the packets on any place of the wire from 1 s after its end to 2.5 s after (a talk that goes
    round stays on the wire)."""
    start = time.time()
    senders = []
    for i, g in enumerate(into):
        addr = g["rx"]["address"]
        # An IPv6 group is sent to on the interface; a unicast group at the address its socket binds.
        addr = local if addr.startswith("10.") else addr
        senders.append(bc.start_helper(ns.prefix() + [sys.executable, RX_SENDER, addr, str(g["rx"]["port"]),
                                                      ns.veth if ":" in addr else local, "talk", str(4000 + i), "0",
                                                      "1", "100", "Talker", "--end"]))
    for p in senders:
        p.wait(30)
    end = time.time()
    time.sleep(2.7)
    places = [h if isinstance(h, str) else place(h) for h in heard_on]
    heard = {p: wire.count(start, end + 0.5, p) for p in places}
    return heard, wire.count(end + 1.0, end + 2.5)


def apart(nic):
    """Bridges over groups that carried a talk before the loop test took them for meeting: two IPv6
    groups on one port, an IPv4 and an IPv6 group on one port, an IPv6 group beside a unicast gateway
    group on its port, a unicast group sending to a program on 127.0.0.1 beside one receiving on its
    port at the interface's address, and a unicast group whose transmit address is a host name. Each
    bridge, the group talked into, and where the bridge sends what it carries."""
    def on(gid, rx, rxp, tx, txp):
        return group(gid, 0, nic, rx={"address": rx, "port": rxp}, tx={"address": tx, "port": txp})
    sets = [
        ("A", on("A1", "ff15::91:1", 36100, "ff15::91:1", 36100), on("A2", "ff15::91:2", 36100, "ff15::91:2", 36100), 0),
        ("C", on("C1", "239.93.1.1", 36102, "239.93.1.1", 36102), on("C2", "ff15::91:3", 36102, "ff15::91:3", 36102), 0),
        ("E", on("E1", "ff15::91:4", 36104, "ff15::91:4", 36104), on("E2", "10.91.0.2", 36104, "127.0.0.1", 36105), 0),
        ("F", on("F1", "10.91.0.2", 36106, "127.0.0.1", 36108), on("F2", "10.91.0.2", 36108, "127.0.0.1", 36109), 1),
        ("H", on("H1", "239.93.1.5", 36110, "239.93.1.5", 36110), on("H2", "10.91.0.2", 36112, "localhost", 36113), 0),
    ]
    bridges, groups, into, heard = [], [], [], []
    for name, a, b, talked in sets:
        bridges.append(bridge("B" + name, a["id"], b["id"]))
        groups += [a, b]
        into.append(b if talked else a)
        out = a if talked else b
        heard.append("127.0.0.1:%d" % out["tx"]["port"] if out["tx"]["address"] == "localhost" else place(out, "tx"))
    return bridges, groups, into, heard


def case_loops():
    """Bridgings that would send a talk round for ever, written by hand into a live file, and slips in a
    live group's values: each is refused with a line naming the entries and the value, and the live
    bridges carry a talk and leave the wire quiet after it. A bridging that lets two groups meet without
    a loop is taken, and its talks end too. Where a file that should be refused is taken, the case says
    what the wire did and puts the live file back before the next."""
    ns = bc.Namespace("l")
    local = "10.91.0.2"
    svc = None
    wire = None
    faults = []
    try:
        r = subprocess.run(["ip", "-n", ns.name, "addr", "add", "fd91::2/64", "dev", ns.veth, "nodad"],
                           capture_output=True, text=True)
        if r.returncode != 0:
            fail("no IPv6 address: " + r.stderr)
        svc = Service(ns, "loops", 1)
        svc.started()
        nic = ns.veth
        g = {n: group(n, i + 1, nic) for i, n in enumerate(["G1", "G2", "G3", "G4", "G5", "G6"])}
        apart_bridges, apart_groups, apart_into, apart_heard = apart(nic)
        wire = Wire(ns, local, [place(x) for x in g.values()] + [place(x) for x in apart_groups
                                                           if x["id"][1] == "1" and not x["rx"]["address"].startswith("10.")] +
                    apart_heard)
        live_groups = [g["G1"], g["G2"], g["G3"], g["G4"]]
        bridges = [bridge("B1", "G1", "G2"), bridge("B2", "G3", "G4")]
        live = document(bridges, live_groups)
        all_ok = {"G1": 1, "G2": 1, "G3": 1, "G4": 1, "bridge B1": 1, "bridge B2": 1}

        def round_of_talk(what, into, heard_on):
            heard, after = talk(ns, local, wire, into, heard_on)
            print("%s: heard %s during the talk, %d packets 1 to 2.5 s after it" % (what, heard, after))
            if after != 0 or any(n < 50 for n in heard.values()):
                faults.append("%s: heard %s during the talk, %d packets 1 to 2.5 s after its end" % (what, heard, after))

        svc.apply(live)
        svc.wait_states(all_ok)
        round_of_talk("the live bridges", [g["G1"], g["G3"]], [g["G2"], g["G4"]])

        refused = "bridging document '%s' refused, the bridges and groups stay as they are: " % svc.doc_path
        slips = [
            ("G4 copied from G3 with its id changed", [g["G1"], g["G2"], g["G3"], dict(g["G3"], id="G4", name="group G4")],
             refused + "\"bridges[1]\" (B2) would be refused by the engine: createBridge/duplicate group: bridge 'B2' "
             "joins 'G3' and 'G4', whose addresses meet: what 'G3' sends to %s, 'G4' receives" % place(g["G3"]),
             [g["G3"]]),
            ("G3 on G2's address, G4 on G1's",
             [g["G1"], g["G2"], dict(g["G3"], rx=g["G2"]["rx"], tx=g["G2"]["tx"]), dict(g["G4"], rx=g["G1"]["rx"], tx=g["G1"]["tx"])],
             refused + "\"bridges[1]\" (B2) would be refused by the engine: createBridge/local loop detected: bridge "
             "'B2' would close a loop with the other bridges through 'G2' and 'G3', whose addresses meet: what 'G2' "
             "sends to %s, 'G3' receives" % place(g["G2"]), [g["G1"]]),
            ("G3 and G4 on one IPv6 address written two ways",
             [g["G1"], g["G2"], dict(g["G3"], rx={"address": "ff15::91:9", "port": 36006}, tx={"address": "ff15::91:9", "port": 36006}),
              dict(g["G4"], rx={"address": "FF15:0:0:0:0:0:91:9", "port": 36006}, tx={"address": "FF15:0:0:0:0:0:91:9", "port": 36006})],
             refused + "\"bridges[1]\" (B2) would be refused by the engine: createBridge/duplicate group: bridge 'B2' "
             "joins 'G3' and 'G4', whose addresses meet: what 'G3' sends to [ff15::91:9]:36006, 'G4' receives", [g["G1"]]),
            ("G3 and G4 unicast, each sending to the other's port",
             [g["G1"], g["G2"], dict(g["G3"], rx={"address": local, "port": 36006}, tx={"address": local, "port": 36008}),
              dict(g["G4"], rx={"address": local, "port": 36008}, tx={"address": local, "port": 36006})],
             refused + "\"bridges[1]\" (B2) would be refused by the engine: createBridge/duplicate group: bridge 'B2' "
             "joins 'G3' and 'G4', whose addresses meet: what 'G3' sends to %s:36008, 'G4' receives" % local, [g["G1"]]),
        ] + [
            ("G4's address as '%s'" % a, live_groups[:3] + [dict(g["G4"], rx=dict(g["G4"]["rx"], address=a),
                                                               tx=dict(g["G4"]["tx"], address=a))],
             refused + "\"groups[3]\" (G4) would be refused by the engine: createGroup/failed configuration: group 'G4': "
             "\"rx.address\" is '%s', which is no IP address; \"tx.address\" is '%s', which is no IP address" % (a, a),
             [g["G3"]])
            for a in ("239.93.0.444", "239.93.0.4 ")
        ] + [
            ("G4 on an interface the machine lacks", live_groups[:3] + [dict(g["G4"], interfaceName="svnone0")],
             re.compile(re.escape(refused + "\"groups[3].interfaceName\" (G4): interface 'svnone0' not found - the "
                                  "following nics are present: ") + r"(lo, %s|%s, lo)$" % (nic, nic), re.M), [g["G3"]]),
        ]
        for what, groups, line, into in slips:
            mark = svc.apply(document(bridges, groups))
            if svc.daemon.wait_for(line, 10):
                t = svc.text(mark)
                for word in ("deleting", "creating", "onBridgeDeleted", "onGroupCreateFailed"):
                    if word in t:
                        faults.append("%s: refused, yet '%s' followed:\n%s" % (what, word, t[-3000:]))
                continue
            # Taken: what the wire does with it, then the live file again.
            time.sleep(3)
            heard, after = talk(ns, local, wire, into, [g["G2"], g["G4"]])
            faults.append("%s: not refused; with it taken, a talk into %s was heard %s and left %d packets on the wire "
                          "1 to 2.5 s after its end" % (what, [x["id"] for x in into], heard, after))
            print(faults[-1])
            svc.apply(live)
            svc.wait_states(all_ok)
            time.sleep(3)
        svc.wait_states(all_ok)
        round_of_talk("the live bridges after the refused files", [g["G1"], g["G3"]], [g["G2"], g["G4"]])

        # G5 on G3's address hears what G3 hears and what G3 sends, and hands it to G6; nothing comes
        # back to G3's bridge: taken, and every talk still ends.
        twin = dict(g["G5"], rx=g["G3"]["rx"], tx=g["G3"]["tx"])
        with_twin = document(bridges + [bridge("B3", "G5", "G6")], live_groups + [twin, g["G6"]])
        svc.apply(with_twin)
        twin_ok = dict(all_ok, G5=1, G6=1, **{"bridge B3": 1})
        svc.wait_states(twin_ok)
        round_of_talk("G5 on G3's address", [g["G3"]], [g["G4"], g["G6"]])

        # A later edit that closes the loop through the twins is refused, and what runs stays.
        line = (refused + "\"bridges[3]\" (B4) would be refused by the engine: createBridge/local loop detected: "
                "bridge 'B4' would close a loop with the other bridges through 'G3' and 'G5', whose addresses meet: "
                "what 'G3' sends to %s, 'G5' receives" % place(g["G3"]))
        mark = svc.apply(document(bridges + [bridge("B3", "G5", "G6"), bridge("B4", "G6", "G4")],
                                  live_groups + [twin, g["G6"]]))
        if not svc.daemon.wait_for(line, 10):
            faults.append("a later edit closing the loop through G3 and G5 was not refused as\n%s\n%s" %
                          (line, svc.text(mark)[-3000:]))
        elif any(w in svc.text(mark) for w in ("deleting", "creating")):
            faults.append("the refused later edit changed what runs:\n" + svc.text(mark)[-3000:])

        # Groups that never hear each other are bridged, written by hand and kept across a restart:
        # each bridge carries a talk, and the wire is quiet a second after it.
        kept = document(bridges + apart_bridges, live_groups + apart_groups)
        kept_ok = dict(all_ok, **{x["id"]: 1 for x in apart_groups})
        kept_ok.update({"bridge " + b["id"]: 1 for b in apart_bridges})
        mark = svc.apply(kept)
        if "refused" in svc.text(mark):
            faults.append("groups that never meet were refused:\n" + svc.text(mark)[-3000:])
        else:
            svc.wait_states(kept_ok)
            round_of_talk("groups that never meet", apart_into, apart_heard)
            svc.close()
            svc = Service(ns, "loops", 1, keep_document=True)
            svc.started()
            svc.wait_states(kept_ok)
            round_of_talk("groups that never meet, after a restart", apart_into, apart_heard)

        # The file found at start is judged whole before anything of it is made.
        svc.close()
        copied = document(bridges, [g["G1"], g["G2"], g["G3"], dict(g["G3"], id="G4", name="group G4")])
        write_atomically(svc.doc_path, copied)
        svc = Service(ns, "loops", 1, keep_document=True)
        line = (refused + "\"bridges[1]\" (B2) would be refused by the engine: createBridge/duplicate group: bridge 'B2' "
                "joins 'G3' and 'G4', whose addresses meet: what 'G3' sends to %s, 'G4' receives" % place(g["G3"]))
        if not svc.daemon.wait_for(line, 30):
            faults.append("a looping file found at start was not refused as\n%s\n%s" % (line, svc.text()[-3000:]))
        elif "creating group" in svc.text() or "onGroupCreated" in svc.text():
            faults.append("a file refused at start made groups:\n" + svc.text()[-3000:])
        if faults:
            fail("\n".join(faults))
    finally:
        if wire is not None:
            wire.close()
        if svc is not None:
            svc.close()
        ns.close()


# ---- three namespaces: A - bridge - C --------------------------------------------------------------------

class Topology:
    """Namespaces A, B (the bridge) and C; a veth between A and B, another between B and C."""

    def __init__(self):
        tag = "svt%d" % (os.getpid() % 100000)
        self.nsA, self.nsB, self.nsC = tag + "a", tag + "b", tag + "c"
        self.devA, self.devBA = tag + "A", tag + "BA"      # A's end, the bridge's end toward A
        self.devC, self.devBC = tag + "C", tag + "BC"
        self.close()
        cmds = [["ip", "netns", "add", n] for n in (self.nsA, self.nsB, self.nsC)]
        cmds += [["ip", "link", "add", self.devA, "type", "veth", "peer", "name", self.devBA],
                 ["ip", "link", "add", self.devC, "type", "veth", "peer", "name", self.devBC],
                 ["ip", "link", "set", self.devA, "netns", self.nsA],
                 ["ip", "link", "set", self.devBA, "netns", self.nsB],
                 ["ip", "link", "set", self.devC, "netns", self.nsC],
                 ["ip", "link", "set", self.devBC, "netns", self.nsB]]
        for ns, dev, addr in ((self.nsA, self.devA, "10.94.1.1/24"), (self.nsB, self.devBA, "10.94.1.2/24"),
                              (self.nsC, self.devC, "10.94.2.1/24"), (self.nsB, self.devBC, "10.94.2.2/24")):
            cmds += [["ip", "-n", ns, "link", "set", "lo", "up"],
                     ["ip", "-n", ns, "addr", "add", addr, "dev", dev],
                     ["ip", "-n", ns, "link", "set", dev, "up", "multicast", "on"]]
        cmds += [["ip", "-n", self.nsA, "route", "add", "224.0.0.0/4", "dev", self.devA],
                 ["ip", "-n", self.nsC, "route", "add", "224.0.0.0/4", "dev", self.devC]]
        for cmd in cmds:
            r = subprocess.run(cmd, capture_output=True, text=True)
            if r.returncode != 0:
                self.close()
                fail("%s: %s" % (" ".join(cmd), r.stderr))
        self.veth = self.devBA

    def prefix(self, ns=None):
        return ["ip", "netns", "exec", ns or self.nsB]

    def close(self):
        for n in (self.nsA, self.nsB, self.nsC):
            subprocess.run(["ip", "netns", "del", n], capture_output=True)


G1_ADDR, G1_PORT = "239.94.1.1", 37000
G2_ADDR, G2_PORT = "239.94.2.1", 37002


def bridged_groups(topo):
    g1 = group("G1", 0, topo.devBA, rx={"address": G1_ADDR, "port": G1_PORT}, tx={"address": G1_ADDR, "port": G1_PORT})
    g2 = group("G2", 0, topo.devBC, rx={"address": G2_ADDR, "port": G2_PORT}, tx={"address": G2_ADDR, "port": G2_PORT})
    return document([bridge("B1", "G1", "G2")], [g1, g2])


def capture(topo, ns, dev, name):
    """tshark on one end of a wire, every UDP datagram to a multicast address."""
    fn = path(name + ".pcap")
    log = open(path(name + ".tshark.log"), "w")
    p = bc.start_helper(["ip", "netns", "exec", ns, "tshark", "-q", "-i", dev, "-f", "udp and dst net 224.0.0.0/4",
                         "-w", fn], stdout=log, stderr=subprocess.STDOUT)
    deadline = time.time() + 30
    while time.time() < deadline:
        if "Capturing on" in open(path(name + ".tshark.log")).read():
            return p, fn
        time.sleep(0.05)
    bc.end_helper(p)
    fail("tshark did not start: " + open(path(name + ".tshark.log")).read())


def stop_capture(p):
    p.send_signal(signal.SIGINT)
    try:
        p.wait(20)
    except subprocess.TimeoutExpired:
        bc.end_helper(p)


def rtp_to(fn, addr, port):
    """(ssrc, sequence) of every RTP packet to addr:port in the capture, as tshark decodes it."""
    r = subprocess.run(["tshark", "-r", fn, "-d", "udp.port==%d,rtp" % port, "-Y", "ip.dst==%s && rtp" % addr,
                        "-T", "fields", "-e", "rtp.ssrc", "-e", "rtp.seq"], capture_output=True, text=True)
    return [tuple(l.split("\t")) for l in r.stdout.splitlines() if l.strip()]


def udp_to(fn, addr):
    r = subprocess.run(["tshark", "-r", fn, "-Y", "ip.dst==%s" % addr, "-T", "fields", "-e", "frame.number"],
                       capture_output=True, text=True)
    return len([l for l in r.stdout.splitlines() if l.strip()])


def build_host():
    script = os.path.join(os.environ["SV_HOST_SCRIPTS"], "two_hosts.sh")
    r = subprocess.run(["bash", "-c", '. "$0"; dir="$1"; sv_build_host "$2" "$3" "$4"', script, WORK,
                        os.environ["SV_BUILD_DIR"], os.environ["SV_C_HOST_SOURCE"], os.environ.get("SV_HOST_SANITIZE", "")],
                       capture_output=True, text=True)
    if r.returncode != 0:
        fail("the C host did not build: %s %s" % (r.stdout[-3000:], r.stderr[-3000:]))
    return os.path.join(WORK, "c_host")


def host_policy(side, nic):
    d = path(side)
    os.makedirs(d, exist_ok=True)
    pol = bc.engine_policy(nic, timelines={"enabled": False})
    pol["dataDirectory"] = os.path.join(d, "data")
    fn = os.path.join(d, "policy.json")
    with open(fn, "w") as f:
        json.dump(pol, f)
    return d, fn


def run_host(host, ns, side, nic, identity, steps, name):
    """One --steps run of the C host in a namespace: (process, events file, log file)."""
    d, pol = host_policy(side, nic)
    ident = os.path.join(d, "identity.json")
    with open(ident, "w") as f:
        json.dump(identity, f)
    steps_fn = os.path.join(d, name + ".steps")
    with open(steps_fn, "w") as f:
        f.write("\n".join(steps) + "\n")
    events = os.path.join(d, name + ".jsonl")
    open(events, "w").close()
    log = os.path.join(d, name + ".log")
    env = dict(os.environ)
    env.pop("SONVEK_DISABLE_DATABASE", None)
    p = bc.start_helper(["ip", "netns", "exec", ns, host, "--steps", pol, ident, os.path.join(d, "tmp"), events,
                         steps_fn], stdout=open(log, "w"), stderr=subprocess.STDOUT, env=env)
    return p, events, log


def wait_file_holds(fn, text, proc, what, timeout=60):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if text in open(fn).read():
            return
        if proc.poll() is not None:
            break
        time.sleep(0.05)
    fail(what)


def case_voice():
    host = build_host()
    topo = Topology()
    svc = None
    procs = []
    try:
        # The bridge: B1 {G1 toward A, G2 toward C}, multistream, with health probes answered.
        port = 17000 + os.getpid() % 20000
        svc = Service(topo, "voice", 1, prefix=topo.prefix(), nic=topo.devBA,
                      extra={"externalHealthCheckResponder": {"listenPort": port}})
        svc.started()
        first = svc.reader.wait(lambda d: True, "at all")
        # Zero rates read 0.0 in the first report.
        if '"healthChecks":{"count":0,"rate":0.0,"rateEma":0.0}' not in first[0]:
            fail("the first report's health checks: %s" % first[0])

        svc.apply(bridged_groups(topo))
        svc.wait_states({"G1": 1, "G2": 1, "bridge B1": 1})

        # The live bridge's file rewritten with its groups as one text: refused, naming the entry, and
        # the bridge stays to carry the voice below.
        broken = json.loads(bridged_groups(topo))
        broken["bridges"][0]["groups"] = "G1,G2"
        mark = svc.apply(json.dumps(broken), passes=False)
        svc.daemon.expect("bridging document '%s' refused, the bridges and groups stay as they are: "
                          '"bridges[0].groups" has the wrong type (string, expected an array)' % svc.doc_path)
        svc.wait_states({"G1": 1, "G2": 1, "bridge B1": 1})
        for word in ("deleting", "creating", "onBridgeDeleted"):
            if word in svc.text(mark):
                fail("the refused document led to '%s':\n%s" % (word, svc.text(mark)[-4000:]))

        capC, pcapC = capture(topo, topo.nsC, topo.devC, "c")
        capA, pcapA = capture(topo, topo.nsA, topo.devA, "a")
        procs += [capC, capA]

        # Health probes from the bridge's namespace: a later report counts exactly these.
        probes = 3
        for i in range(probes):
            if not bc.probe(InNamespace(topo.nsB), port):
                fail("health probe %d not answered" % i)

        sox = subprocess.run(["sox", "-n", "-r", "16000", "-c", "2", "-b", "16", path("tone.wav"), "synth", "4",
                              "sine", "1000"], capture_output=True, text=True)
        if sox.returncode != 0:
            fail("sox: " + sox.stderr)
        nodeA = "{5d1e2f3a-4b5c-4d6e-8f70-8192a3b4c5d6}"

        # C listens on G2 and records what it hears.
        c_group = group("G2", 0, rx={"address": G2_ADDR, "port": G2_PORT}, tx={"address": G2_ADDR, "port": G2_PORT},
                        audio={"enabled": True, "outputId": 2, "inputId": -1}, timeline={"enabled": False})
        with open(path("c-group.json"), "w") as f:
            json.dump(c_group, f)
        pc, events_c, log_c = run_host(host, topo.nsC, "C", topo.devC,
                                       {"nodeId": "{6e2f3a4b-5c6d-4e7f-9081-92a3b4c5d6e7}", "userId": "engine-c"},
                                       ["speaker 2 " + path("c.wav"), "create " + path("c-group.json"), "join G2",
                                        "wait group_connected G2 1 20000", "wait group_rx_ended G2 1 60000",
                                        "sleep 1000", "leave G2"], "listen")
        procs.append(pc)
        wait_file_holds(events_c, '"group_connected"', pc, "C did not connect: " + open(log_c).read()[-3000:])

        # A talks into G1: four seconds of a 1 kHz tone from sox.
        a_group = group("G1", 0, rx={"address": G1_ADDR, "port": G1_PORT}, tx={"address": G1_ADDR, "port": G1_PORT},
                        audio={"enabled": False}, timeline={"enabled": False})
        with open(path("a-group.json"), "w") as f:
            json.dump(a_group, f)
        with open(path("a-talk.json"), "w") as f:
            json.dump({"alias": "engineA", "includeNodeId": True,
                       "audioUri": {"uri": "file://" + path("tone.wav"), "repeatCount": 0}}, f)
        pa, events_a, log_a = run_host(host, topo.nsA, "A", topo.devA, {"nodeId": nodeA, "userId": "engine-a"},
                                       ["create " + path("a-group.json"), "join G1", "wait group_connected G1 1 20000",
                                        "begin G1 " + path("a-talk.json"), "wait group_tx_ended G1 1 60000",
                                        "leave G1"], "talk")
        procs.append(pa)
        if pa.wait(120) != 0:
            fail("A's host failed:\n" + open(log_a).read()[-4000:])
        if pc.wait(120) != 0:
            fail("C's host failed:\n" + open(log_c).read()[-4000:])
        time.sleep(2.5)
        stop_capture(capC)
        stop_capture(capA)

        # What C heard: rx and talker events naming A, and the tone in its speaker's output.
        check_heard(events_c, path("c.wav"), "engineA", nodeA, 4.0)

        # The wires: RTP to G2 on C's, nothing for G2 on A's.
        rtp = rtp_to(pcapC, G2_ADDR, G2_PORT)
        if len(rtp) < 150:
            fail("only %d RTP packets to G2 on C's wire" % len(rtp))
        if udp_to(pcapA, G2_ADDR) != 0:
            fail("A's wire carried G2")
        print("%d RTP packets to G2 on C's wire, none on A's" % len(rtp))

        # The reports: states, traffic growing between two reports, health checks counted.
        reports = [doc for _, doc in svc.reader.reports]
        def grows(gid, direction):
            for a, b in zip(reports, reports[1:]):
                ga = {x["id"]: x for x in a["groups"]["detail"]}
                gb = {x["id"]: x for x in b["groups"]["detail"]}
                if gid in ga and gid in gb and 0 < ga[gid][direction]["packets"] < gb[gid][direction]["packets"]:
                    return True
            return False
        if not grows("G1", "rxTraffic") or not grows("G2", "txTraffic"):
            fail("G1's rx and G2's tx packets never grew between two reports: %s" %
                 [(x["groups"]) for x in reports[-6:]])
        last = svc.wait_states({"G1": 1, "G2": 1, "bridge B1": 1})
        if last[1]["bridges"]["detail"][0]["groups"] != ["G1", "G2"]:
            fail("bridge detail: %s" % last[0])
        svc.reader.wait(lambda d: d["healthChecks"]["count"] == probes, "counting %d probes" % probes)
        if any(d["healthChecks"]["count"] > probes for _, d in svc.reader.reports):
            fail("a report counted more probes than were made")
        if svc.reader.bad:
            fail("reads of the report that were not whole: %s" % svc.reader.bad[:3])
        # Compact: the text is the document written with no space at all (keys were checked in byte
        # order as each report was read).
        for text, doc in svc.reader.reports:
            if text != json.dumps(doc, separators=(",", ":"), ensure_ascii=False):
                fail("a report that is not compact: %s" % text)

        svc.daemon.proc.send_signal(signal.SIGTERM)
        if svc.daemon.wait(30) != 0:
            fail("the bridge did not stop cleanly:\n" + svc.daemon.text()[-4000:])
    finally:
        for p in procs:
            bc.end_helper(p)
        if svc is not None:
            svc.close()
        topo.close()


def goertzel_power(samples, rate, freq):
    """The power of one frequency in a block of samples."""
    k = 2.0 * math.cos(2.0 * math.pi * freq / rate)
    s1 = s2 = 0.0
    for x in samples:
        s0 = x + k * s1 - s2
        s2, s1 = s1, s0
    return s1 * s1 + s2 * s2 - k * s1 * s2


def check_heard(events_fn, wav_fn, alias, node, seconds):
    """C's callbacks: rx started, a talker list naming the sender, rx ended, each on G2; and the tone in
    its speaker's output: loud 20 ms blocks for about as long as it was sent, each dominated by 1 kHz
    (a Goertzel filter at 1 kHz against its neighbours)."""
    calls = [json.loads(l) for l in open(events_fn) if l.strip()]
    names = [c["event"] for c in calls if c["event"].startswith("group_rx") and c["args"][0] == "G2"]
    if names.count("group_rx_started") != 1 or names.count("group_rx_ended") != 1:
        fail("C's receive events on G2: %s" % names)
    named = False
    for c in calls:
        if c["event"] != "group_rx_speakers_changed" or not c["args"][1]:
            continue
        doc = json.loads(c["args"][1])
        if isinstance(doc, dict) and "list" not in doc:
            doc = next((v for v in doc.values() if isinstance(v, dict) and "list" in v), {})
        for t in doc.get("list", []):
            named = named or (t.get("alias") == alias and t.get("nodeId", "").strip("{}").lower() == node.strip("{}"))
    if not named:
        fail("no talker list on C named %s %s: %s" % (alias, node, [c["args"] for c in calls
                                                                   if c["event"] == "group_rx_speakers_changed"]))
    with wave.open(wav_fn) as w:
        rate = w.getframerate()
        raw = w.readframes(w.getnframes())
    samples = memoryview(raw).cast("h")
    block = rate // 50
    loud = [at for at in range(0, len(samples) - block + 1, block)
            if sum(x * x for x in samples[at:at + block]) / block >= 1000.0 ** 2]
    # A block beside a quiet one holds an edge of the tone (its start, its end, or a gap the jitter
    # buffers of a loaded machine let through), whose spectrum is wide.
    inner = set(loud)
    for at in loud:
        if at - block not in inner or at + block not in inner:
            continue
        chunk = samples[at:at + block]
        tone = goertzel_power(chunk, rate, 1000.0)
        for other in (500.0, 700.0, 1500.0, 2000.0):
            if goertzel_power(chunk, rate, other) * 10 > tone:
                fail("a loud block in C's output is not a 1 kHz tone (%.0f Hz is within 10 dB)" % other)
    heard = len(loud) / 50.0
    print("C heard the 1 kHz tone for %.2f s (sent %.2f s)" % (heard, seconds))
    if abs(heard - seconds) > 0.3:
        fail("C heard the tone for %.2f s, %.2f s were sent" % (heard, seconds))


class InNamespace:
    """A named namespace where bridge_cases' helpers take a namespace object."""

    def __init__(self, name):
        self.name = name

    def prefix(self):
        return ["ip", "netns", "exec", self.name]


RECEIVER = r"""
import socket, struct, sys, time
addr, port, local, count, out = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), sys.argv[5]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((addr, port))
s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, socket.inet_aton(addr) + socket.inet_aton(local))
s.settimeout(1.0)
open(out + ".ready", "w").close()
got = []
deadline = time.time() + 60
while len(got) < count and time.time() < deadline:
    try:
        got.append(s.recv(65536).hex())
    except socket.timeout:
        pass
open(out, "w").write("\n".join(got) + "\n")
"""

SENDER = r"""
import socket, sys
addr, port, local = sys.argv[1], int(sys.argv[2]), sys.argv[3]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(local))
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 4)
for h in sys.argv[4:]:
    s.sendto(bytes.fromhex(h), (addr, port))
"""


def case_raw():
    topo = Topology()
    svc = None
    try:
        svc = Service(topo, "raw", 0, prefix=topo.prefix(), nic=topo.devBA)
        svc.started()
        mark = svc.apply(bridged_groups(topo))
        svc.wait_states({"G1": 1, "G2": 1, "bridge B1": 1})
        # Raw mode made both groups raw before creating them.
        for gid in ("G1", "G2"):
            doc = created_group_json(svc, mark, gid)
            if doc["type"] != 3 or doc["bridgeTargetOutputDetail"]["mode"] != 0:
                fail("%s created as %s" % (gid, doc))

        # Datagrams of every kind (not RTP, RTP-looking, one byte, near a full frame), each unique.
        sent = [os.urandom(1).hex(), "80" + os.urandom(171).hex(), os.urandom(1200).hex(),
                b"plain text that is no voice".hex(), os.urandom(33).hex()]
        out = path("raw-received.txt")
        rx = bc.start_helper(["ip", "netns", "exec", topo.nsC, sys.executable, "-c", RECEIVER, G2_ADDR, str(G2_PORT),
                              "10.94.2.1", str(len(sent)), out])
        deadline = time.time() + 30
        while not os.path.exists(out + ".ready"):
            if time.time() > deadline or rx.poll() is not None:
                fail("the receiver in C did not start")
            time.sleep(0.05)
        for h in sent:
            subprocess.run(["ip", "netns", "exec", topo.nsA, sys.executable, "-c", SENDER, G1_ADDR, str(G1_PORT),
                            "10.94.1.1", h], check=True)
            time.sleep(0.1)
        rx.wait(90)
        got = [l for l in open(out).read().splitlines() if l]
        if got != sent:
            fail("C received %d of %d datagrams, or changed: %s" % (len(got), len(sent), [g[:40] for g in got]))
        print("%d datagrams crossed the raw bridge unchanged" % len(got))
        svc.daemon.proc.send_signal(signal.SIGTERM)
        if svc.daemon.wait(30) != 0:
            fail("the bridge did not stop cleanly:\n" + svc.daemon.text()[-4000:])
    finally:
        if svc is not None:
            svc.close()
        topo.close()


WORK = None


def main():
    global WORK
    case, program, WORK = sys.argv[1:4]
    bc.PROGRAM = program
    bc.WORK = WORK
    globals()["case_" + case]()
    print("case %s holds" % case)


if __name__ == "__main__":
    main()
