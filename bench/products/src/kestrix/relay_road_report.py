#!/usr/bin/env python3
"""The relay road scenario's table, from the hosts' event files of each path.

usage: relay_road_report.py WORK_DIR PATH...

WORK_DIR/<path>/<run>/A.jsonl and B.jsonl, one pair per transmission, hold the C host's event lines: "audio_onset" ["mic"|"speaker",
CLOCK_MONOTONIC us] and "host_cpu" [label, engine CPU us], each line with the host's "ms". Every
microphone onset pairs with the first speaker onset after it and before the next microphone onset;
a burst without one counts as lost. Percentiles are nearest-rank, over every run of a path; the CPU
per talker-second is the sum of the runs' CPU over the sum of their talk.
Beside them, when the scenario kept them: B.rtp.csv, the arrival log of B's jitter buffer, gives each
burst's road lag, and A.pcapng, A's capture of the wire (read with tshark), its send lag.
"""
import glob
import json
import math
import os
import subprocess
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


def lag_by_seq(arrivals):
    """{sequence number: ms} from (time ms, sequence number) pairs of one stream: how much later
    than at its start each packet came (its time less its place in the talker's audio)."""
    if not arrivals:
        return {}
    t0, s0 = arrivals[0]
    late = [(t - t0) - ((seq - s0) & 0xFFFF) * FRAMING_MS for t, seq in arrivals]
    base = min(late[:50])
    return {seq: v - base for (_, seq), v in zip(arrivals, late)}


def b_arrivals(fn):
    """(monotonic ms, sequence number) of each packet B's jitter buffer took in, or None."""
    try:
        with open(fn) as f:
            next(f, None)
            rows = [line.split(",") for line in f]
        return [(int(r[0]), int(r[4])) for r in rows if len(r) == 6]
    except (OSError, ValueError):
        return None


def a_sends(fn):
    """(wall clock ms, sequence number) of each RTP packet A put on the a-b wire, or None."""
    if not os.path.exists(fn):
        return None
    try:
        out = subprocess.run(["tshark", "-r", fn, "-d", "udp.port==35000,rtp", "-Y", "rtp", "-T", "fields",
                              "-e", "frame.time_epoch", "-e", "rtp.seq", "-e", "rtp.ssrc"], capture_output=True,
                             text=True, check=True).stdout
    except (OSError, subprocess.CalledProcessError):
        return None
    rows = [f for f in (line.split("\t") for line in out.splitlines()) if len(f) == 3 and all(f)]
    if not rows:
        return None
    # The voice stream is the SSRC with the most packets; other datagrams to the port are not voice.
    voice = max(set(f[2] for f in rows), key=lambda ssrc: sum(1 for f in rows if f[2] == ssrc))
    return [(float(f[0]) * 1000.0, int(f[1])) for f in rows if f[2] == voice]


def lags_at_onsets(run, mic):
    """For each microphone onset: the lag of the packets reaching B then ("road lag", what the sender
    and the path added since the transmission's start; the rest of a delay's rise is B's own) and,
    with A's capture, the lag with which those packets had left A ("send lag"). None without B's log."""
    arrivals = b_arrivals(run + "B.rtp.csv")
    if not arrivals:
        return None
    road = lag_by_seq(arrivals)
    sends = a_sends(run + "A.pcapng")
    sent = lag_by_seq(sends) if sends else {}
    out = []
    for m in mic:
        ms = m // 1000  # onsets are us, arrivals ms, on the same monotonic clock
        seq = next((q for t, q in arrivals if t >= ms), None)
        out.append((road.get(seq), sent.get(seq) if sends else None))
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
            lags.append(lags_at_onsets(run, mic))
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
                "?" if run is None else " ".join(fmt(v[0], 0) for v in run) for run in rows[path]["lags"])))
        if any(run is not None and any(v[1] is not None for v in run) for run in rows[path]["lags"]):
            print("   %s send lag ms of the same packets leaving A, by transmission: %s" % (path, " | ".join(
                "?" if run is None else " ".join(fmt(v[1], 0) for v in run) for run in rows[path]["lags"])))
    print("   goals: each relay hop adds at most 20 ms at p99 over direct multicast (idle machine); "
          "A's engine CPU per talker-second over a relay link at most 1.2x multicast")


if __name__ == "__main__":
    main()
