#!/usr/bin/env python3
"""Checks the C host's event lines: every line is JSON; every start gave one started and every stop
one stopped callback, in order; no callback ran on the host's own thread or overlapped another, and
within one initialisation all callbacks came on one thread. Prints what is wrong and exits 1."""
import json
import sys

lines = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
host = lines[0]
assert host["event"] == "host", "first line names the host thread"
problems = []
life = [l["event"] for l in lines[1:] if l["event"] in ("engine_started", "engine_stopped")]
want = ["engine_started", "engine_stopped"] * 3
if life != want:
    problems.append("life events %s, wanted %s" % (life, want))
for l in lines[1:]:
    if l["thread"] == host["thread"]:
        problems.append("callback on the host's thread: %s" % l)
    if l["overlapped"]:
        problems.append("callbacks overlapped: %s" % l)
    if l["event"] in ("engine_started", "engine_stopped") and l["args"] != [""]:
        problems.append("life event text is not empty: %s" % l)
# The first initialisation has two cycles, the second one: one notification thread each.
threads = [l["thread"] for l in lines[1:] if l["event"] in ("engine_started", "engine_stopped")]
if len(threads) == 6 and (len(set(threads[0:4])) != 1 or len(set(threads[4:6])) != 1):
    problems.append("life events of one initialisation came on several threads: %s" % threads)
for p in problems:
    print(p)
sys.exit(1 if problems else 0)
