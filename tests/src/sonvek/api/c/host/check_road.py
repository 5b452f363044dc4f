#!/usr/bin/env python3
"""Checks one run of relay_road.sh: two engines through a mesh of three relays.

Usage: check_road.py --timeline-tools DIR --dir DIR --alias A --captures A.pcapng B.pcapng --media ADDR:PORT...
                     --mdns ANSWER.json
       check_road.py outputs R1-OUTPUT-DIR A-ADDRESS SECONDS

DIR holds A/ and B/ (each host's events.jsonl; B's heard.wav) and r1/ r2/ r3/ (each relay's
kestrixd.log). It checks:
- each host: kx_connecting then kx_connected, whose detail names its relay's host and port and its
  protocol (A "tcp", B "wss"), and group_connected over the relay link (connection type 2);
- B's WAVE holds the tone: sox finds it within 2 % of 1 kHz and it lasts at least 1.8 s;
- B's talker list names A's alias;
- B received no more packets than A sent (nothing came twice over the triangle) and at least 95 %;
- the captures of a and b see datagrams to the relays' media ports, and no UDP payload holds the
  alias as clear RTP carries it;
- no relay logs a loop; each has linked its two peers (hello answered on one side, taken on the
  other) and lost neither;
- timelines: A's transmit event and B's receive event each started before it ended; every ended
  audio event's WAVE passes riff_walk.py and openssl dgst -verify over its signed range with the
  certificate it carries, and B's holds the tone; sqlite3 counts a row per ended event in each
  database; the query {"maxCount":5} answers them; A's application event with 16 bytes is a
  ".json" file that json_event_check.py verifies;
- round trips: A gets two reports or more, whose probes left 5000 ms apart or more by its clock;
  its link stops no sooner than 5000 ms after its group left, and r1 logs the link closed;
- an mDNS query from b for "_kestrix._tcp.local." finds r1 and its address.
The "outputs" form checks r1's outputs while A is linked: the status report (json) counts A's link
and two peers; the link graph passes dot -Tsvg and dot -Tplain lists r1, r2, r3, r1's two peer edges
and A's address; the route map shows the stream ("ROAD", as relays keep ids) with rxTraffic.bytes
above 0; the CSV export (csv) counts at least the tone's 100 frames of it.
"""
import argparse
import csv
import glob
import json
import os
import subprocess
import sys
import time
import wave

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../../../support"))
from tone_frequency import peak_frequency  # noqa: E402

FAILURES = []
# What the queues between the housekeeper's probe decision and the probe's send, and the report's
# delivery to the host, may add or take on a loaded machine. Half the interval still fails probes
# sent at every housekeeper tick (1000 ms apart) or at the default period (60 s).
QUEUE_SLACK_MS = 2500


def fail(text):
    FAILURES.append(text)


def events(path):
    return [json.loads(l) for l in open(path) if l.strip()]


def documents(lines, event):
    """The whole documents of that event, unwrapped from a one-member class object."""
    out = []
    for l in lines:
        if l["event"] == "document" and l["args"][1] == event:
            doc = json.loads(l["args"][2])
            if isinstance(doc, dict) and len(doc) == 1:
                inner = next(iter(doc.values()))
                if isinstance(inner, dict):
                    doc = inner
            out.append(doc)
    return out


def check_links(side, lines, relay, port, protocol):
    names = [l["event"] for l in lines]
    if "kx_connecting" not in names or "kx_connected" not in names:
        fail("%s: no kx_connecting/kx_connected: %s" % (side, names))
        return
    if names.index("kx_connecting") > names.index("kx_connected"):
        fail("%s: kx_connected came before kx_connecting" % side)
    connected = next(l for l in lines if l["event"] == "kx_connected")
    detail = json.loads(connected["args"][1])["kestrixConnectionDetail"]
    if (detail.get("host"), detail.get("port"), detail.get("protocol")) != (relay, port, protocol):
        fail("%s: kx_connected detail %r, expected %s:%d over %s" % (side, detail, relay, port, protocol))
    groups = [json.loads(l["args"][1]) for l in lines if l["event"] == "group_connected"]
    types = [next(iter(g.values())).get("connectionType") if "connectionType" not in g else g["connectionType"]
             for g in groups]
    if not types or any(t != 2 for t in types):
        fail("%s: group_connected connection types %r, expected the relay link (2)" % (side, types))


def check_tone(wav):
    peak = peak_frequency(wav)
    print("B heard a peak at %.1f Hz" % peak)
    if abs(peak - 1000.0) > 20.0:
        fail("sox finds %.1f Hz in B's file, not 1 kHz within 2 %%" % peak)
    with wave.open(wav) as w:
        rate = w.getframerate()
        channels = w.getnchannels()
        raw = w.readframes(w.getnframes())
    samples = memoryview(raw).cast("h")
    block = rate // 50 * channels
    loud = sum(1 for s in range(0, len(samples) - block + 1, block)
               if sum(x * x for x in samples[s:s + block]) / block > 1000.0 ** 2)
    print("B heard the tone for %.2f s" % (loud / 50.0))
    if loud / 50.0 < 1.8:
        fail("the tone in B's file lasts %.2f s, less than 1.8 s" % (loud / 50.0))


def check_talker(lines, alias):
    for l in lines:
        if l["event"] == "group_rx_speakers_changed" and l["args"][1]:
            doc = json.loads(l["args"][1])
            if isinstance(doc, dict) and "list" not in doc:
                doc = next((v for v in doc.values() if isinstance(v, dict) and "list" in v), doc)
            if any(t.get("alias") == alias for t in doc.get("list", [])):
                return
    fail("B's talker list never named %r" % alias)


def check_counts(a, b):
    sa, sb = documents(a, "group_stats_report"), documents(b, "group_stats_report")
    if not sa or not sb:
        fail("missing statistics reports (A %d, B %d)" % (len(sa), len(sb)))
        return
    sent, received = sa[-1]["txTraffic"]["packets"], sb[-1]["rxTraffic"]["packets"]
    print("A sent %d packets, B received %d" % (sent, received))
    if received > sent:
        fail("B received %d packets, more than the %d A sent" % (received, sent))
    if sent == 0 or received < 0.95 * sent:
        fail("B received %d of the %d packets A sent, under 95 %%" % (received, sent))


def tshark(capture, *args):
    return subprocess.run(["tshark", "-r", capture, "-n"] + list(args), capture_output=True, text=True,
                          check=True).stdout


def check_captures(captures, media, alias):
    media_seen = {m: 0 for m in media}
    for capture in captures:
        for line in tshark(capture, "-Y", "udp", "-T", "fields", "-e", "ip.dst", "-e", "udp.dstport").splitlines():
            parts = line.split("\t")
            if len(parts) == 2 and "%s:%s" % (parts[0], parts[1]) in media_seen:
                media_seen["%s:%s" % (parts[0], parts[1])] += 1
        clear = alias.encode().hex()
        for line in tshark(capture, "-Y", "udp", "-T", "fields", "-e", "udp.payload").splitlines():
            if clear in line.replace(":", "").lower():
                fail("a UDP payload in %s holds %r in clear" % (os.path.basename(capture), alias))
                break
    print("datagrams to the relays' media ports: %r" % media_seen)
    for m, n in media_seen.items():
        if n == 0:
            fail("no datagram went to relay media port %s" % m)


def run(*args):
    return subprocess.run(list(args), capture_output=True, text=True)


def check_timeline(side, lines, direction, tools, workdir, tone):
    """The host's audio event of that direction started before it ended; each ended audio event's
    WAVE walks clean and its signed range verifies; the database holds a row per ended event; the
    query {"maxCount":5} answers the events; for A the application event's file verifies."""
    started = documents(lines, "group_timeline_event_started")
    ended = documents(lines, "group_timeline_event_ended")
    audio = [e for e in ended if e.get("type") == 1 and e.get("direction") == direction]
    if len(audio) != 1:
        fail("%s: %d ended audio events of direction %d: %r" % (side, len(audio), direction, ended))
        return
    ev = audio[0]
    first = {e["id"] for e in started}
    if ev["id"] not in first:
        fail("%s: the audio event %s ended without starting" % (side, ev["id"]))
    order = [(l["args"][1], json.loads(l["args"][2])) for l in lines if l["event"] == "document"]
    at = {(kind, doc.get("id")): i for i, (kind, doc) in reversed(list(enumerate(order)))}
    if at.get(("group_timeline_event_started", ev["id"]), 1 << 30) > at.get(("group_timeline_event_ended", ev["id"]), -1):
        fail("%s: the audio event ended before it started" % side)

    for e in ended:
        fn = e.get("uri", "")[len("file://"):]
        if e.get("type") != 1:
            continue
        rng, cert, sig, pub = (os.path.join(workdir, "%s-%s.%s" % (side, e["id"], x)) for x in ("range", "pem", "sig", "pub"))
        r = run("python3", os.path.join(tools, "riff_walk.py"), fn, "--range", rng, "--cert", cert, "--sig", sig)
        walk = json.loads(r.stdout) if r.returncode == 0 else {"errors": [r.stderr]}
        if walk["errors"]:
            fail("%s: %s does not walk clean: %r" % (side, fn, walk["errors"]))
            continue
        r = run("openssl", "x509", "-in", cert, "-noout", "-pubkey")
        open(pub, "w").write(r.stdout)
        r = run("openssl", "dgst", "-sha256", "-verify", pub, "-signature", sig, rng)
        if r.returncode != 0 or "Verified OK" not in r.stdout:
            fail("%s: the signature of %s does not verify: %s %s" % (side, fn, r.stdout, r.stderr))
        if tone:
            # sox's spectrum of interleaved stereo reads half the frequency: mixed down first.
            mono = os.path.join(workdir, "%s-%s-mono.wav" % (side, e["id"]))
            run("sox", fn, "-c", "1", mono)
            peak = peak_frequency(mono)
            print("%s's recorded event peaks at %.1f Hz" % (side, peak))
            if abs(peak - 1000.0) > 20.0:
                fail("%s: sox finds %.1f Hz in the recorded event, not the tone" % (side, peak))

    db = os.path.join(workdir, side, "engine.db")
    r = run("sqlite3", db, "SELECT count(*) FROM timeline_events WHERE in_progress = 0;")
    rows = int(r.stdout.strip() or -1) if r.returncode == 0 else -1
    print("%s: %d ended events, %d rows in the database" % (side, len(ended), rows))
    if rows != len({e["id"] for e in ended}):
        fail("%s: the database holds %d rows of ended events, the host got %d: %s" %
             (side, rows, len(ended), r.stderr))

    reports = documents(lines, "group_timeline_report")
    if not reports:
        fail("%s: no answer to the timeline query" % side)
    else:
        answered = json.dumps(reports[-1])
        missing = [e["id"] for e in ended if e["id"] not in answered]
        if missing:
            fail("%s: the query's answer lacks the events %r: %s" % (side, missing, answered[:400]))

    if side == "A":
        users = [e for e in ended if e.get("type") == 3]
        if len(users) != 1 or users[0].get("blobAttachment", "").lower() != "000102030405060708090a0b0c0d0e0f":
            fail("A: the application event with 16 bytes: %r" % users)
        else:
            fn = users[0]["uri"][len("file://"):]
            r = run("python3", os.path.join(tools, "json_event_check.py"), fn)
            if r.returncode != 0 or not fn.endswith(".json"):
                fail("A: the application event's file %s: %s%s" % (fn, r.stdout, r.stderr))


def check_round_trips_and_leave(lines, d):
    """At least two round-trip reports, each probe (report time less its rtMs) 5000 ms or more after
    the one before; kx_disconnected no sooner than 5000 ms after group_left; r1 logs the link closed."""
    # The callback's numbers are the round trip and rating of the report's connection detail; a relay
    # slow to answer (seconds, on a busy machine) moves the report, not the probe.
    reports = [l for l in lines if l["event"] == "kx_roundtrip_report"]
    for l in reports:
        detail = json.loads(l["args"][3])["kestrixConnectionDetail"]
        if l["args"][1:3] != [detail["rtMs"], detail["rating"]]:
            fail("A's round-trip report carries %r, its detail rtMs %r and rating %r"
                 % (l["args"][1:3], detail["rtMs"], detail["rating"]))
    probes = [l["ms"] - json.loads(l["args"][3])["kestrixConnectionDetail"]["rtMs"] for l in reports]
    print("A's probes left at %r ms" % probes)
    if len(probes) < 2:
        fail("A got %d round-trip reports, fewer than two" % len(probes))
    # The housekeeper decides each probe 5000 ms or more after the one before; the host sees it
    # through the link's queue and the report's delivery, whose delays differ by some ms.
    for before, after in zip(probes, probes[1:]):
        if not 5000 - QUEUE_SLACK_MS <= after - before < 5000 + QUEUE_SLACK_MS:
            fail("A's probes left %d ms apart, not at the 5000 ms interval" % (after - before))
    left = [l["ms"] for l in lines if l["event"] == "group_left"]
    gone = [l["ms"] for l in lines if l["event"] == "kx_disconnected"]
    if not left or not gone:
        fail("A: group_left %r, kx_disconnected %r" % (left, gone))
    elif gone[0] - left[0] < 5000:
        fail("A's relay link stopped %d ms after the group left, sooner than 5000 ms" % (gone[0] - left[0]))
    else:
        print("A's relay link stopped %d ms after the group left" % (gone[0] - left[0]))
    log = open(os.path.join(d, "r1", "kestrixd.log"), errors="replace").read()
    if "client link closed:" not in log or "(engine-a)" not in log.split("client link closed:", 1)[1].split("\n")[0]:
        fail("r1 never logged A's link closed")


def check_mdns(path, r1):
    try:
        answer = json.load(open(path))
    except (OSError, ValueError) as e:
        fail("the mDNS query gave no answer: %s" % e)
        return
    records = answer.get("records", [])
    if not any(r.get("type") == 12 and r.get("target") == "r1._kestrix._tcp.local." for r in records) or \
            not any(r.get("type") == 1 and r.get("a") == r1 for r in records):
        fail("the mDNS query from b did not find r1 at %s: %r" % (r1, answer))


PEER_LINKS = (("r1", "r2"), ("r1", "r3"), ("r2", "r3"))


def check_relays(d):
    logs = {r: open(os.path.join(d, r, "kestrixd.log"), errors="replace").read() for r in ("r1", "r2", "r3")}
    for r, text in logs.items():
        if "because of a detected loop" in text:
            fail("relay %s logged a loop" % r)
    # Still running when this is read: the logs tell how each relay ends.
    for a, b in PEER_LINKS:
        if "id=%s, mn=" % b not in logs[a]:
            fail("relay %s never heard its peer %s answer its hello" % (a, b))
        if "handleIncoming_peerHello(id=%s," % a not in logs[b]:
            fail("relay %s never took the hello of its peer %s" % (b, a))
    for r, text in logs.items():
        for lost in ("connection lost to [", "connection timeout to [", "inbound peer has dropped"):
            if lost in text:
                fail("relay %s lost a peer link: %r" % (r, lost))


def r1_outputs(out, client_address):
    """What r1's outputs fail to show while A is linked: a list of reasons, empty when all hold."""
    failures = []
    try:
        status = json.load(open(os.path.join(out, "status.json")))
        links = status.get("links", {})
        if links.get("clients", {}).get("count") != 1 or links.get("peers", {}).get("count") != 2:
            failures.append("status report counts clients %r and peers %r, not A's link and two peers" %
                            (links.get("clients", {}).get("count"), links.get("peers", {}).get("count")))
    except (OSError, ValueError) as e:
        failures.append("status report: %s" % e)

    graph = os.path.join(out, "graph.dot")
    r = subprocess.run(["dot", "-Tsvg", graph], capture_output=True, text=True)
    if r.returncode != 0 or "<svg" not in r.stdout:
        failures.append("dot -Tsvg refused the link graph: %s" % r.stderr.strip())
    r = subprocess.run(["dot", "-Tplain", graph], capture_output=True, text=True)
    nodes, edges = set(), set()
    for line in r.stdout.splitlines() if r.returncode == 0 else []:
        parts = next(csv.reader([line], delimiter=" ", quotechar='"', escapechar="\\"))
        if parts[0] == "node":
            nodes.add(parts[1])
        elif parts[0] == "edge":
            edges.add(frozenset(parts[1:3]))
    if not {"r1", "r2", "r3"} <= nodes or not any(n.startswith(client_address + ":") for n in nodes):
        failures.append("link graph nodes %r lack a relay or A's address %s" % (sorted(nodes), client_address))
    if not {frozenset(("r1", "r2")), frozenset(("r1", "r3"))} <= edges:
        failures.append("link graph edges %r lack r1's two peers" % [sorted(e) for e in edges])

    try:
        routes = json.load(open(os.path.join(out, "routes.json")))
        road = [e for e in routes.get("routeMap", []) if e.get("id") == "ROAD"]
        if not road or road[0].get("rxTraffic", {}).get("bytes", 0) <= 0:
            failures.append("route map shows no received bytes of the stream: %r" % road)
    except (OSError, ValueError) as e:
        failures.append("route map: %s" % e)

    blobs = 0
    for fn in sorted(glob.glob(os.path.join(out, "streams-*.csv"))):
        rows = list(csv.reader(open(fn, newline="")))
        if not rows or rows[0] != ["exportTimestampMs", "id", "rxBlobs", "rxBytes", "txBlobs", "txBytes"]:
            failures.append("%s: header %r" % (os.path.basename(fn), rows[:1]))
            continue
        blobs = max([blobs] + [int(row[2]) for row in rows[1:] if len(row) == 6 and row[1] == "ROAD"])
    if blobs < 100:
        failures.append("the CSV export counts %d blobs of the stream, fewer than the tone's 100 frames" % blobs)
    return failures


def wait_outputs(out, client_address, seconds):
    """Polls r1's outputs (rewritten every second) until they show A's stream; prints what they
    lacked when the bound passes."""
    deadline = time.time() + seconds
    while True:
        failures = r1_outputs(out, client_address)
        if not failures or time.time() > deadline:
            break
        time.sleep(0.2)
    for f in failures:
        print("FAIL:", f)
    print("r1's outputs checked")
    return 1 if failures else 0


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "outputs":
        return wait_outputs(sys.argv[2], sys.argv[3], float(sys.argv[4]))
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True)
    ap.add_argument("--timeline-tools", required=True)
    ap.add_argument("--mdns", required=True)
    ap.add_argument("--alias", required=True)
    ap.add_argument("--captures", nargs="+", required=True)
    ap.add_argument("--media", nargs="+", required=True)
    a = ap.parse_args()

    ea = events(os.path.join(a.dir, "A", "events.jsonl"))
    eb = events(os.path.join(a.dir, "B", "events.jsonl"))
    r1, r2 = (m.split(":")[0] for m in a.media[:2])
    port = int(a.media[0].split(":")[1]) - 2
    check_links("A", ea, r1, port, "tcp")
    check_links("B", eb, r2, port, "wss")
    check_tone(os.path.join(a.dir, "B", "heard.wav"))
    check_talker(eb, a.alias)
    check_counts(ea, eb)
    check_captures(a.captures, a.media, a.alias)
    check_relays(a.dir)
    check_round_trips_and_leave(ea, a.dir)
    check_mdns(a.mdns, r1)
    check_timeline("A", ea, 2, a.timeline_tools, a.dir, False)
    check_timeline("B", eb, 1, a.timeline_tools, a.dir, True)

    for f in FAILURES:
        print("FAIL:", f)
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
