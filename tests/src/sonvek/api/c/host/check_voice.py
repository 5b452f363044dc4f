#!/usr/bin/env python3
"""Checks what engine B heard in one run of two_engine_voice.sh.

Usage: check_voice.py EVENTS.jsonl B.wav [--alias A --node N | --plain [--cname C]] --seconds S

- every callback ran on one thread that is not the host's, never two at once;
- group_rx_started once and a talker list naming the sender (alias and node id; any talker for a
  plain RTP sender, or one named C by its RTCP), both before the empty list, then group_rx_ended once, last (for a plain sender
  rx ended and the empty list close in either order);
- sox finds 1 kHz in B's file, and the tone in it lasts S seconds within one jitter-buffer depth.
"""
import argparse
import json
import os
import sys
import wave

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../../../support"))
from tone_frequency import peak_frequency  # noqa: E402

# The jitter buffer's minimum level with the default profile (100 ms plus at most 10 ms for jitter),
# and one 20 ms frame of rounding at each end.
DEPTH_SECONDS = 0.11 + 0.04


def talkers(text):
    doc = json.loads(text)
    if isinstance(doc, dict) and "list" not in doc:
        for v in doc.values():
            if isinstance(v, dict) and "list" in v:
                doc = v
    return doc.get("list", [])


def norm_guid(g):
    return (g or "").strip("{}").lower()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("events")
    ap.add_argument("wav")
    ap.add_argument("--alias")
    ap.add_argument("--node")
    ap.add_argument("--plain", action="store_true")
    ap.add_argument("--cname")
    ap.add_argument("--seconds", type=float, required=True)
    a = ap.parse_args()

    failures = []
    lines = [json.loads(l) for l in open(a.events) if l.strip()]
    host = [l for l in lines if l["event"] == "host"]
    calls = [l for l in lines if l["event"] != "host"]
    threads = {c["thread"] for c in calls}
    if len(threads) != 1:
        failures.append("callbacks on %d threads" % len(threads))
    if host and host[0]["thread"] in threads:
        failures.append("a callback ran on the host's thread")
    if any(c["overlapped"] for c in calls):
        failures.append("two callbacks ran at once")

    rx = [c for c in calls if c["event"] in ("group_rx_started", "group_rx_speakers_changed", "group_rx_ended")]
    names = [c["event"] for c in rx]
    if names.count("group_rx_started") != 1 or names.count("group_rx_ended") != 1:
        failures.append("rx started/ended counts: %s" % names)
    named_at = None
    empty_at = None
    for i, c in enumerate(rx):
        if c["event"] != "group_rx_speakers_changed":
            continue
        text = c["args"][1]
        # The API hands a missing list over as the empty text.
        if not text:
            if named_at is not None and empty_at is None:
                empty_at = i
            continue
        for t in talkers(text):
            alias = t.get("alias", "")
            if a.plain:
                ok = a.cname is None or alias == a.cname
            else:
                ok = alias == a.alias and norm_guid(t.get("nodeId")) == norm_guid(a.node)
            if ok and named_at is None:
                named_at = i
                print("talker heard: alias %r, node %r, ssrc %s" % (alias, t.get("nodeId"), t.get("ssrc")))
    if named_at is None:
        failures.append("no talker list named the sender: %s" % [c["args"][1] for c in rx])
    elif empty_at is None:
        failures.append("the talker list never became empty after naming the sender")
    # A talker whose begin notifications come before its audio is listed before rx started (rx
    # started comes with the first audio), so only the closing order is fixed: both before the empty
    # list, and rx ended last.
    # A talker without the header extension leaves through the expiry check, whose retirement decides
    # rx ended before it rebuilds the list: for a plain sender the last two may come either way.
    started_at = names.index("group_rx_started") if "group_rx_started" in names else None
    ended_at = names.index("group_rx_ended") if "group_rx_ended" in names else None
    closing = len(names) - 2 if a.plain else (empty_at if empty_at is not None else 0)
    if (started_at is None or ended_at is None or empty_at is None or started_at > empty_at or
            ended_at < closing or max(ended_at, empty_at) != len(names) - 1):
        failures.append("receive callbacks out of order: %s" % names)

    peak = peak_frequency(a.wav)
    print("peak frequency %.1f Hz" % peak)
    if abs(peak - 1000.0) > 60.0:
        failures.append("sox finds %.1f Hz, not 1 kHz" % peak)

    # The tone's length: 20 ms blocks that hold signal.
    with wave.open(a.wav) as w:
        rate = w.getframerate()
        channels = w.getnchannels()
        raw = w.readframes(w.getnframes())
    samples = memoryview(raw).cast("h")
    block = rate // 50 * channels
    loud = 0
    for s in range(0, len(samples) - block + 1, block):
        chunk = samples[s:s + block]
        if sum(x * x for x in chunk) / block > 1000.0 ** 2:
            loud += 1
    heard = loud / 50.0
    print("tone heard for %.2f s (sent %.2f s)" % (heard, a.seconds))
    if abs(heard - a.seconds) > DEPTH_SECONDS:
        failures.append("tone lasts %.2f s, sent %.2f s" % (heard, a.seconds))

    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
