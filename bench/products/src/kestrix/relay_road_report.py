#!/usr/bin/env python3
"""The relay road scenario's table, from the hosts' event files of each path.

usage: relay_road_report.py WORK_DIR PATH...

WORK_DIR/<path>/<run>/A.jsonl and B.jsonl, one pair per transmission, hold the C host's event lines: "audio_onset" ["mic"|"speaker",
CLOCK_MONOTONIC us] and "host_cpu" [label, engine CPU us], each line with the host's "ms". Every
microphone onset pairs with the first speaker onset after it and before the next microphone onset;
a burst without one counts as lost. Percentiles are nearest-rank, over every run of a path; the CPU
per talker-second is the sum of the runs' CPU over the sum of their talk.
"""
import glob
import json
import math
import os
import sys

HOPS = {"multicast": 0, "relay-tls": 1, "relay-udp1": 1, "relay-udp3": 1, "two-relays": 2}


def events(fn):
    out = []
    try:
        with open(fn) as f:
            for line in f:
                try:
                    out.append(json.loads(line))
                except ValueError:
                    pass  # a line cut by the host's end
    except OSError:
        pass
    return out


def onsets(evs, side):
    return sorted(e["args"][1] for e in evs if e.get("event") == "audio_onset" and e["args"][0] == side)


def delays_ms(mic, speaker):
    out = []
    for i, m in enumerate(mic):
        limit = mic[i + 1] if i + 1 < len(mic) else math.inf
        heard = [s for s in speaker if m <= s < limit]
        if heard:
            out.append((heard[0] - m) / 1000.0)
    return out


FRAMING_MS = 20  # the scenario's txAudio framing: one packet per 20 ms of the talker's audio


def road_lags_ms(fn, mic):
    """From B's arrival log: for each microphone onset, how much later than at the start of the
    transmission the packets then reached B's jitter buffer (arrival time less the packet's place in
    the talker's audio). What the sender and the road added on the way; the rest of a delay's rise is
    B's own. None when there is no log."""
    try:
        with open(fn) as f:
            next(f, None)
            rows = [line.split(",") for line in f]
        arrivals = [(int(r[0]), int(r[4])) for r in rows if len(r) == 6]
    except (OSError, ValueError):
        return None
    if not arrivals:
        return None
    t0, s0 = arrivals[0]
    late = [(t - t0) - ((seq - s0) & 0xFFFF) * FRAMING_MS for t, seq in arrivals]
    base = min(late[:50])
    out = []
    for m in mic:
        ms = m // 1000  # onsets are us, arrivals ms, on the same monotonic clock
        at = next((i for i, (t, _) in enumerate(arrivals) if t >= ms), None)
        out.append(None if at is None else late[at] - base)
    return out


def percentile(values, p):
    if not values:
        return None
    ordered = sorted(values)
    return ordered[max(0, math.ceil(p / 100.0 * len(ordered)) - 1)]


def cpu_and_talk(evs):
    """CPU ms and talk seconds of one transmission, or None."""
    marks = {e["args"][0]: (e["args"][1], e["ms"]) for e in evs if e.get("event") == "host_cpu"}
    if "talk_started" not in marks or "talk_ended" not in marks:
        return None
    (cpu0, ms0), (cpu1, ms1) = marks["talk_started"], marks["talk_ended"]
    return (cpu1 - cpu0) / 1000.0, (ms1 - ms0) / 1000.0


def fmt(v, digits=1):
    return "?" if v is None else "%.*f" % (digits, v)


def main():
    work, paths = sys.argv[1], sys.argv[2:]
    rows = {}
    for path in paths:
        sent, d, cpu, talk, runs, lags = 0, [], 0.0, 0.0, [], []
        for run in sorted(glob.glob(os.path.join(work, path, "*", ""))):
            a, b = events(run + "A.jsonl"), events(run + "B.jsonl")
            mic = onsets(a, "mic")
            sent += len(mic)
            runs.append(delays_ms(mic, onsets(b, "speaker")))
            lags.append(road_lags_ms(run + "B.rtp.csv", mic))
            d += runs[-1]
            used = cpu_and_talk(a)
            if used is not None:
                cpu, talk = cpu + used[0], talk + used[1]
        rows[path] = {"sent": sent, "heard": len(d), "p50": percentile(d, 50), "p99": percentile(d, 99),
                      "cpu": cpu / talk if talk > 0 else None, "runs": runs, "lags": lags}
    base = rows.get("multicast", {})
    print("   %-11s %6s %6s %9s %9s %14s %14s %16s %9s" % ("path", "bursts", "heard", "p50 ms", "p99 ms",
                                                         "+p50/hop ms", "+p99/hop ms", "A CPU ms/talk-s",
                                                         "x mcast"))
    for path in paths:
        r = rows[path]
        hops = HOPS.get(path, 0)
        added50 = added99 = ratio = None
        if hops and base.get("p50") is not None and r["p50"] is not None:
            added50 = (r["p50"] - base["p50"]) / hops
            added99 = (r["p99"] - base["p99"]) / hops
        if path != "multicast" and base.get("cpu") and r["cpu"] is not None:
            ratio = r["cpu"] / base["cpu"]
        print("   %-11s %6d %6d %9s %9s %14s %14s %16s %9s" % (
            path, r["sent"], r["heard"], fmt(r["p50"]), fmt(r["p99"]), "-" if not hops else fmt(added50),
            "-" if not hops else fmt(added99), fmt(r["cpu"], 2), "-" if path == "multicast" else fmt(ratio, 2)))
    for path in paths:
        print("   %s delays ms, by transmission: %s" % (path, " | ".join(
            " ".join("%.0f" % v for v in run) for run in rows[path]["runs"])))
        if any(lag is not None for lag in rows[path]["lags"]):
            print("   %s road lag ms at each burst's arrival, by transmission: %s" % (path, " | ".join(
                "?" if run is None else " ".join(fmt(v, 0) for v in run) for run in rows[path]["lags"])))
    print("   goals: each relay hop adds at most 20 ms at p99 over direct multicast (idle machine); "
          "A's engine CPU per talker-second over a relay link at most 1.2x multicast")


if __name__ == "__main__":
    main()
