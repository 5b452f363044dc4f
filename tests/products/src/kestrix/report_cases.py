#!/usr/bin/python3
"""Report cases of the relay server program: status report, link graph, route map, stream
statistics export and console views, run one at a time by the test executable:
    /usr/bin/python3 report_cases.py CASE KESTRIXD WORKDIR
Files are read with Python's json and csv and Graphviz's dot. Exit status 0 when the case holds;
the reason is printed otherwise."""

import csv
import glob
import io
import json
import os
import re
import subprocess
import sys
import time

import kestrix_cases as kc
from kestrix_cases import fail, path, free_port
import mesh_cases as mc
import routing_cases as rc


def wait_until(what, check, timeout=60):
    """check() returns a value or None; waits for a value (the bound only catches hangs)."""
    deadline = time.time() + timeout
    last = None
    while time.time() < deadline:
        try:
            v = check()
        except (OSError, ValueError) as e:
            v, last = None, e
        if v is not None:
            return v
        time.sleep(0.1)
    fail("%s: not seen within %ds (%r)" % (what, timeout, last))


def read(name):
    with open(name, "rb") as f:
        return f.read()


def ordered_pairs(pairs):
    keys = [k for k, _ in pairs]
    if keys != sorted(keys, key=lambda k: k.encode()):
        fail("members not in byte order: %r" % keys)
    return dict(pairs)


def load_sorted(raw):
    """Parses a report and checks every object's members are in byte order."""
    return json.loads(raw.decode(), object_pairs_hook=ordered_pairs)


def outside_strings(text):
    return re.sub(r'"(?:[^"\\]|\\.)*"', '""', text)


DOWN_PEER = 'relay-"down\\'     # a peer id holding a double quote and a backslash


def case_status_graph_map():
    mc.relay_pki("relay-a", "relay-b")
    down_port = free_port()
    b = mc.Relay("relay-b")
    marker = path("marker.txt")
    a = mc.Relay("relay-a", peers=[("relay-b", b.port), (DOWN_PEER, down_port)],
                 limits={"maxClients": 7, "maxPeers": 100},
                 statusReport={"enabled": True, "fileName": path("status-${id}.json"), "intervalSecs": 1,
                               "includeLinks": True, "includePeerLinkDetails": True,
                               "includeClientLinkDetails": True,
                               "runCmd": "printf '%s|%s' '${fn}' '${fn}' > " + marker},
                 linkGraph={"enabled": True, "fileName": path("graph.dot"), "minRefreshSecs": 1,
                            "includeClients": True, "clientStyling": "[color=blue]"},
                 routeMap={"enabled": True, "fileName": path("routes.json"), "minRefreshSecs": 2},
                 peerRtTestIntervalMs=1000)
    status_fn = path("status-relay-a.json")
    try:
        mc.wait_linked(a, b)
        clients = []
        for n in range(3):
            c, token = mc.client(a, "STREAM-%d" % n, n + 1, n + 1)
            clients.append((c, token))

        # ---- status report
        def settled():
            doc = load_sorted(read(status_fn))
            links = doc.get("links", {})
            # Each client's stream registers after its link counts, so wait for all three.
            if links.get("clients", {}).get("count") != 3 or doc.get("routing", {}).get("streams") != 3:
                return None
            # With maxPeers 100 the peers' load is their number of connections.
            if doc["connections"]["active"] != 3 + round(doc["loadPercentages"]["peers"]) or \
                    doc["connections"]["active"] < 4:
                return None
            peers = {p["id"]: p for p in links["peers"]["list"]}
            if "rtMs" not in peers.get("relay-b", {}):
                return None
            return doc
        doc = wait_until("a report with three clients and the measured peer", settled)
        raw = read(status_fn).decode()
        if "\n" in raw or re.search(r"[ \t\r]", outside_strings(raw)):
            fail("report is not compact: %r" % raw[:200])
        if doc["loadPercentages"]["clients"] != 42.858:
            fail("clients load %r, 3 of 7 is 42.858" % doc["loadPercentages"]["clients"])
        if len(doc["links"]["clients"]["list"]) != 3:
            fail("client list %r" % doc["links"]["clients"])
        peers = {p["id"]: p for p in doc["links"]["peers"]["list"]}
        pb = peers["relay-b"]
        for k in ("caps", "rtMs", "rtRating", "procMs", "address", "domainName", "type"):
            if k not in pb:
                fail("linked peer lacks %s: %r" % (k, pb))
        if not isinstance(pb["caps"], list) or pb["caps"] != sorted(pb["caps"]):
            fail("caps %r" % pb["caps"])
        down = peers.get(DOWN_PEER)
        if down is None or sorted(down) != ["failedConnections", "id", "state"]:
            fail("the down peer shows %r" % down)
        if doc["links"]["peers"]["configuredCount"] != 2 or doc["links"]["peers"]["count"] != 2:
            fail("peer counts %r" % doc["links"]["peers"])
        if doc["id"] != "relay-a" or doc["routing"]["streams"] != 3 or doc["tsNext"] != doc["ts"] + 1:
            fail("document %r" % doc)
        got = wait_until("the command's marker", lambda: read(marker).decode() or None)
        if got != status_fn + "|" + status_fn:
            fail("marker %r" % got)

        # ---- link graph
        def graph_ready():
            text = read(path("graph.dot")).decode()
            return text if text.count("[color=blue]") == 3 and "[dir=none]" in text else None
        dot_text = wait_until("a link graph with the clients and the peer", graph_ready)
        r = subprocess.run(["dot", "-Tsvg", path("graph.dot")], capture_output=True, text=True)
        if r.returncode != 0 or "<svg" not in r.stdout:
            fail("dot -Tsvg refused the graph: %s\n%s" % (r.stderr, dot_text))
        r = subprocess.run(["dot", "-Tplain", path("graph.dot")], capture_output=True, text=True)
        if r.returncode != 0:
            fail("dot -Tplain: %s" % r.stderr)
        nodes, edges = set(), []
        for line in r.stdout.splitlines():
            parts = list(csv.reader([line], delimiter=" ", quotechar='"', escapechar="\\"))[0]
            if parts[0] == "node":
                nodes.add(parts[1])
            elif parts[0] == "edge":
                n = int(parts[3])
                edges.append((parts[1], parts[2], parts[4 + 2 * n:]))
        client_nodes = {n for n in nodes if n.startswith("127.0.0.1:")}
        if not {"relay-a", "relay-b"} <= nodes or len(client_nodes) != 3 or len(nodes) != 6:
            fail("nodes %r\n%s" % (nodes, dot_text))
        if not any(t == "relay-a" and h == "relay-b" for t, h, _ in edges):
            fail("no edge relay-a -> relay-b: %r" % edges)
        if "%s->%s[dir=none]" % ('"relay-a"', '"relay-b"') not in dot_text:
            fail("the peer edge is not undirected:\n" + dot_text)
        dotted = [e for e in edges if e[0] == "relay-a" and "dotted" in e[2]]
        if len(dotted) != 1 or "down" not in dotted[0][1]:
            fail("the down peer is not drawn dotted: %r" % edges)
        if "file" in r.stdout:
            fail("an attribute came out of a peer id:\n" + r.stdout)

        # ---- route map: traffic shows, and the file is rebuilt at most once per 2 s
        seen, sizes = set(), []
        start = time.time()
        c0, t0 = clients[0]
        while time.time() - start < 7:
            c0.send(9, 0, rc.stream_message(t0, b"x" * 100))
            try:
                st = os.stat(path("routes.json"))
                key = (st.st_ino, st.st_mtime_ns)
                if key not in seen:
                    seen.add(key)
                    m = load_sorted(read(path("routes.json")))
                    e = [x for x in m.get("routeMap", []) if x["id"] == "STREAM-0"]
                    sizes.append(e[0]["rxTraffic"]["bytes"] if e else 0)
            except FileNotFoundError:
                pass
            time.sleep(0.05)
        if len(seen) > 7 // 2 + 2:
            fail("route map rewritten %d times in 7 s with minRefreshSecs 2" % len(seen))
        if len(sizes) < 2 or sizes[-1] <= sizes[0]:
            fail("rxTraffic.bytes does not grow: %r" % sizes)
        raw = read(path("routes.json")).decode()
        if "\n" in raw:
            fail("route map not compact")

        # ---- a client that leaves drops out of the report, its link closed by its own thread
        gone, _ = clients.pop()
        gone.raw.close()

        def two_left():
            doc = load_sorted(read(status_fn))
            clients_now = doc.get("links", {}).get("clients", {})
            return doc if clients_now.get("count") == 2 and len(clients_now.get("list", [])) == 2 else None
        wait_until("a report with two clients left", two_left)
    finally:
        for r in (a, b):
            r.stop()
    # The reports read every link's address while the links' own threads connect them: neither
    # relay may end with a sanitizer's report.
    for r in (a, b):
        text = r.text()
        if r.srv.proc.returncode != 0 or any(n in text for n in ("Sanitizer", "runtime error")):
            fail("relay %s exited %r:\n%s" % (r.id, r.srv.proc.returncode, text[-6000:]))


def case_export():
    mc.relay_pki("relay-x", "relay-y")
    csv_relay = mc.Relay("relay-x", streamStatsExport={"enabled": True, "intervalSecs": 1, "format": 0,
                                                       "resetCountersAfterExport": True,
                                                       "fileName": path("x-${file_num}.csv")})
    json_relay = mc.Relay("relay-y", streamStatsExport={"enabled": True, "intervalSecs": 1, "format": 1,
                                                        "fileName": path("y-${file_num}.json")})
    odd_id = 'grp,"quoted"'
    try:
        cx, tx = mc.client(csv_relay, odd_id, 1, 1)
        cy, ty = mc.client(json_relay, "plain", 1, 1)
        sent = 0
        for _ in range(5):
            cx.send(9, 0, rc.stream_message(tx, b"a" * 10))
            sent += 1
        cy.send(9, 0, rc.stream_message(ty, b"b" * 10))
        wait_until("export 000001", lambda: os.path.exists(path("x-000001.csv")) or None)
        # More traffic after the first export: it must land in a later file, not be lost.
        for _ in range(7):
            cx.send(9, 0, rc.stream_message(tx, b"a" * 10))
            sent += 1
        cx.barrier()

        def counted():
            total = 0
            for fn in sorted(glob.glob(path("x-*.csv"))):
                text = read(fn).decode()
                lines = text.split("\n")
                if lines[0] != "exportTimestampMs,id,rxBlobs,rxBytes,txBlobs,txBytes":
                    fail("header %r" % lines[0])
                rows = list(csv.reader(io.StringIO(text)))[1:]
                for row in rows:
                    # The relay keeps stream ids in upper case.
                    if len(row) != 6 or row[1] != odd_id.upper():
                        fail("row %r of %s" % (row, fn))
                    total += int(row[2])
            return total if total == sent else None
        wait_until("all %d messages counted over the exports" % sent, counted)
        if not os.path.exists(path("x-000002.csv")):
            fail("no second export file")

        y1 = wait_until("json export", lambda: read(path("y-000001.json")) or None).decode()
        wait_until("json export 2", lambda: os.path.exists(path("y-000002.json")) or None)
        doc = json.loads(y1, object_pairs_hook=ordered_pairs)
        if y1.endswith("\n") or not y1.startswith('{\n    "entryCount": 1,\n    "exportTimestampMs": '):
            fail("not indented by 4: %r" % y1[:80])
        if doc["id"] != "relay-y" or doc["version"] != "1.0" or doc["streamStats"][0]["id"] != "PLAIN":
            fail("export %r" % doc)
        y2 = json.loads(read(path("y-000002.json")))
        if y2["streamStats"][0]["rxBlobs"] < doc["streamStats"][0]["rxBlobs"]:
            fail("counters went down without a reset")
    finally:
        for r in (csv_relay, json_relay):
            r.stop()


def case_report_failures():
    kc.make_pki()
    marker = path("never.txt")
    port = free_port()
    srv = kc.start_server(port, statusReport={"enabled": True, "fileName": path("missing/dir/status.json"),
                                              "intervalSecs": 1, "runCmd": "touch " + marker})
    try:
        srv.expect("failed to write status report to '%s'" % path("missing/dir/status.json"), times=2)
        if os.path.exists(marker):
            fail("the command ran after a failed write")
        if glob.glob(path("missing*")):
            fail("something was written")
    finally:
        srv.stop()

    # A command that runs past the stop is ended with its group, within the stop's own limit.
    port = free_port()
    pid_file = path("cmd.pid")
    srv = kc.start_server(port, statusReport={"enabled": True, "fileName": path("status.json"),
                                              "intervalSecs": 1,
                                              "runCmd": "echo $$ > " + pid_file + "; exec sleep 60"})
    try:
        srv.expect("launching 'echo $$ > " + pid_file)
        pid = wait_until("the command's pid", lambda: int(read(pid_file).decode()) if read(pid_file) else None)
        t = time.time()
        rc_ = srv.stop(timeout=60)
        if rc_ != 0 or "hung shutdown" in srv.text():
            fail("stop with a running report command: exit %r after %.1fs\n%s" % (rc_, time.time() - t,
                                                                                 srv.text()[-3000:]))
        def gone():
            try:
                with open("/proc/%d/stat" % pid) as f:
                    return True if f.read().rsplit(")", 1)[1].split()[0] == "Z" else None
            except OSError:
                return True
        wait_until("the report command ended with the server", gone, timeout=30)
    finally:
        srv.stop()


STATS_LABELS = """
\t---Kestrix Stats--------------
\tuptime secs...................#
\tlp queue depth................#
\tlp queue max depth............#
\tnp queue depth................#
\tnp queue max depth............#

\tqueue wakeups.................#
\tqueue spurious wakeups........#
\tqueue ops.....................#
\tqueue min exec nanos..........# (# ms)
\tqueue max exec nanos..........# (# ms)
\tqueue avg exec nanos..........# (# ms)

\tlp queue denials..............#
\tnp queue denials..............#

\tlifetime connections..........#
\tactive connections............#
\tdenied connections............#

\tthroughput
\t\tblob packets overall........#
\t\tblob bytes overall..........#

\trx
\t\tpackets.....................#
\t\tbytes.......................#
\ttx
\t\tpackets.....................#
\t\tbytes.......................#

\t---Streams---------------------------------------
\tstream tokens..........#
\tused tokens............#
\tstreamLinks............#
\t\t---blobs
\t\trx
\t\t\tblobs..................#
\t\t\tbytes..................#
\t\ttx
\t\t\tblobs..................#
\t\t\tbytes..................#

\t---Peers---------------------------------------
\tmapSize..........#
\t\t---peers
"""

CONFIG_VIEW = """id........................relay-under-test
listenPort................PORT
ioPools...................2
peers.....................0

"""

ROUTING_VIEW = "\n\n\n\n---Used Tokens--------------\n\n---Stream Tokens--------------\n\n---Reflectors-----------------\n" \
               "\n---Connections-----------------\n\n---Routing Map--------------\n" + "-" * 99 + "\n\n\n\n"

CONNECTIONS_VIEW = "\n---Connections-----------------\n" + "-" * 99 + "\n\n\n\n"


def case_console_views():
    kc.make_pki()
    port = free_port()
    cfg = kc.config(port)
    srv = kc.Server(["-cfg:" + cfg, "-nosyslog", "-interactive", "-ic:s", "-ic:r", "-ic:o", "-ic:cfg", "-ic:q"],
                    env={"SONVEK_LOG_LEVEL": "1", "LC_ALL": "C"})
    try:
        code = srv.proc.wait(120)
    except subprocess.TimeoutExpired:
        srv.kill()
        fail("the console did not quit:\n" + srv.text()[-3000:])
    out = srv.text()
    if code != 0:
        fail("exit %r:\n%s" % (code, out[-3000:]))
    masked = re.sub(r"0x[0-9a-f]+", "PTR", out)
    masked = masked.replace(str(port), "PORT")
    stats = re.sub(r"(\.\.|\()(-?(?:\d[\d.e+-]*|inf|nan))", r"\1#", masked)
    if STATS_LABELS not in stats:
        fail("stats view:\n" + out)
    for name, golden in (("configuration", CONFIG_VIEW), ("routing", ROUTING_VIEW),
                         ("connections", CONNECTIONS_VIEW)):
        if golden not in masked:
            fail("%s view not found in:\n%s" % (name, out))
    # The views come in the order they were asked for.
    order = [masked.find(STATS_LABELS.split("\n")[1]), masked.find("---Used Tokens"),
             masked.find(CONNECTIONS_VIEW), masked.find("id........................")]
    if order != sorted(order):
        fail("views out of order: %r" % order)


if __name__ == "__main__":
    kc.KESTRIXD = sys.argv[2]
    kc.WORK = sys.argv[3]
    os.chdir(kc.WORK)
    globals()["case_" + sys.argv[1]]()
    print("OK")
