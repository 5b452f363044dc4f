#!/usr/bin/env python3
"""Checks the C host's event lines: every line is JSON; every start gave one started and every stop
one stopped callback, in order; the begin on an unknown group gave one failure with -9; no callback
ran on the host's own thread or overlapped another, and within one initialisation all callbacks came
on one thread. Prints what is wrong and exits 1."""
import json
import sys

lines = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
host = lines[0]
assert host["event"] == "host", "first line names the host thread"
problems = []
life = [l["event"] for l in lines[1:] if l["event"] in ("engine_started", "engine_stopped")]
want = ["engine_started", "engine_stopped"] * 4
if life != want:
    problems.append("life events %s, wanted %s" % (life, want))
for l in lines[1:]:
    if l["thread"] == host["thread"]:
        problems.append("callback on the host's thread: %s" % l)
    if l["overlapped"]:
        problems.append("callbacks overlapped: %s" % l)
    if l["event"] in ("engine_started", "engine_stopped") and l["args"] != [""]:
        problems.append("life event text is not empty: %s" % l)
# The first initialisation has three cycles, the second one: one notification thread each.
threads = [l["thread"] for l in lines[1:] if l["event"] in ("engine_started", "engine_stopped")]
if len(threads) == 8 and (len(set(threads[0:6])) != 1 or len(set(threads[6:8])) != 1):
    problems.append("life events of one initialisation came on several threads: %s" % threads)
# The one begin on an unknown group answers once, with -9, before the cycle's engine stops.
failed = [i for i, l in enumerate(lines) if l["event"] == "group_tx_failed"]
stopped = [i for i, l in enumerate(lines) if l["event"] == "engine_stopped"]
if len(failed) != 1:
    problems.append("wanted one group_tx_failed, got %d" % len(failed))
else:
    l = lines[failed[0]]
    detail = json.loads(l["args"][1])["groupTxDetail"]
    if l["args"][0] != "c-host-group" or detail["id"] != "c-host-group" or detail["status"] != -9:
        problems.append("group_tx_failed carries %s" % l["args"])
    if len(stopped) < 2 or not (stopped[0] < failed[0] < stopped[1]):
        problems.append("group_tx_failed is not in the second start's cycle")
for p in problems:
    print(p)
sys.exit(1 if problems else 0)
