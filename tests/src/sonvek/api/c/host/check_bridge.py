#!/usr/bin/env python3
"""Judges a capture of bridge_talker.sh with the standard library alone.

Usage: check_bridge.py SCENARIO WIRE.pcap A.log --seconds S --talker ALIAS NODE --bridge ALIAS NODE

G2's PCMU payloads are decoded by ffmpeg and measured by sox, both independent of the engine.

The capture holds A's end of the veth: B's talk into G1 (239.83.0.1:34000) and whatever A sends on
G2 (239.83.0.2:34002) and G3 (239.83.0.3:34004). RTP and the engine's header extension (profile
0x0778) are decoded here from their wire layout: 12-byte fixed header, CSRC list, then the extension
block {profile, length in words} whose data is flags (2), priority (1), item flags (1), then a
16-byte alias (item 0x01), a 16-byte node id (0x02), a subchannel tag (0x04) and a transmit id (0x08).
"""
import argparse
import os
import re
import struct
import subprocess
import sys
import uuid
import wave

G1 = ("239.83.0.1", 34000)
G2 = ("239.83.0.2", 34002)
G3 = ("239.83.0.3", 34004)
RAW_LINE = "queueToTransmitter 'G2': not allowed if in bomRaw mode"
DROP_NOTICE = "Logger failed to submit the i/o task"


def udp_datagrams(path):
    """(time, (dst address, dst port), payload) of every IPv4 UDP datagram of a classic pcap file."""
    with open(path, "rb") as f:
        data = f.read()
    magic = struct.unpack("<I", data[:4])[0]
    if magic in (0xA1B2C3D4, 0xA1B23C4D):
        e = "<"
    elif magic in (0xD4C3B2A1, 0x4D3CB2A1):
        e = ">"
    else:
        raise SystemExit("not a pcap file: %s" % path)
    frac = 1e-9 if magic in (0xA1B23C4D, 0x4D3CB2A1) else 1e-6
    linktype = struct.unpack(e + "I", data[20:24])[0]
    if linktype != 1:
        raise SystemExit("expected an Ethernet capture, link type %d" % linktype)
    off = 24
    while off + 16 <= len(data):
        sec, sub, incl, _ = struct.unpack(e + "IIII", data[off:off + 16])
        frame = data[off + 16:off + 16 + incl]
        off += 16 + incl
        if len(frame) < 14 + 20 or struct.unpack("!H", frame[12:14])[0] != 0x0800:
            continue
        ip = frame[14:]
        ihl = (ip[0] & 0x0F) * 4
        if ip[9] != 17:
            continue
        dst = ".".join(str(b) for b in ip[16:20])
        udp = ip[ihl:]
        dport, ulen = struct.unpack("!2xHH", udp[:6])
        yield sec + sub * frac, (dst, dport), udp[8:ulen]


def parse_rtp(p):
    """(ssrc, payload type, extension or None, payload size), or None when it is not RTP."""
    if len(p) < 12 or p[0] >> 6 != 2:
        return None
    pt = p[1] & 0x7F
    if 72 <= pt <= 76:  # RTCP shares the port in some set-ups: its packet types 200 to 204
        return None
    ssrc = struct.unpack("!I", p[8:12])[0]
    at = 12 + 4 * (p[0] & 0x0F)
    ext = None
    if p[0] & 0x10:
        profile, words = struct.unpack("!HH", p[at:at + 4])
        body = p[at + 4:at + 4 + 4 * words]
        at += 4 + 4 * words
        ext = (profile, body)
    return ssrc, pt, ext, len(p) - at


def talker_header(ext):
    """(alias, node id) of a profile 0x0778 extension; None for an item that is absent."""
    if ext is None or ext[0] != 0x0778 or len(ext[1]) < 4:
        return None
    body = ext[1]
    items = body[3]
    at = 4
    alias = node = None
    if items & 0x01:
        alias = body[at:at + 16].split(b"\0", 1)[0].decode("utf-8", "replace")
        at += 16
    if items & 0x02:
        node = str(uuid.UUID(bytes=bytes(body[at:at + 16])))
    return alias, node


def streams(packets, dest):
    """SSRC -> list of (time, payload type, extension, payload size) of the RTP sent to dest; blob
    packets (extension profile 0x0779, which a talker sends beside its audio) are left out."""
    out = {}
    for t, d, p in packets:
        if d != dest:
            continue
        r = parse_rtp(p)
        if r is not None and (r[2] is None or r[2][0] != 0x0779):
            out.setdefault(r[0], []).append((t, r[1], r[2], r[3], p[len(p) - r[3]:]))
    return out


def headers(stream):
    return {talker_header(e) for _, _, e, _, _ in stream if talker_header(e) is not None}


def decode_pcmu(stream, path):
    """ffmpeg's decoding of a stream's PCMU payloads, in arrival order, as a WAVE file; its seconds."""
    raw = path + ".ul"
    with open(raw, "wb") as f:
        for _, pt, _, _, payload in stream:
            if pt == 0:
                f.write(payload)
    subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "mulaw",
                    "-ar", "8000", "-ac", "1", "-i", raw, path], check=True)
    with wave.open(path) as w:
        return w.getnframes() / w.getframerate()


def sox_stat(path, *effects):
    """The RMS amplitude and rough frequency sox finds in a file after the effects."""
    out = subprocess.run(["sox", path, "-n"] + list(effects) + ["stat"], capture_output=True, text=True).stderr
    rms = re.search(r"RMS\s+amplitude:\s+([0-9.]+)", out)
    freq = re.search(r"Rough\s+frequency:\s+(-?[0-9]+)", out)
    if rms is None or freq is None:
        raise SystemExit("sox gave no statistics: " + out)
    return float(rms.group(1)), int(freq.group(1))


def describe(name, s):
    for ssrc, pk in s.items():
        print("%s: ssrc %08x, %d packets over %.1f s, headers %s"
              % (name, ssrc, len(pk), pk[-1][0] - pk[0][0], sorted(headers(pk), key=str)))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("scenario", choices=["extension", "raw-minute", "ffmpeg-minute", "mixed-tones"])
    ap.add_argument("pcap")
    ap.add_argument("log")
    ap.add_argument("--seconds", type=float, required=True)
    ap.add_argument("--talker", nargs=2, required=True)
    ap.add_argument("--bridge", nargs=2, required=True)
    a = ap.parse_args()
    talker = (a.talker[0], str(uuid.UUID(a.talker[1])))
    bridge = (a.bridge[0], str(uuid.UUID(a.bridge[1])))

    packets = list(udp_datagrams(a.pcap))
    g1, g2, g3 = streams(packets, G1), streams(packets, G2), streams(packets, G3)
    describe("G1", g1)
    describe("G2", g2)
    describe("G3", g3)
    failures = []

    # What was sent into G1: B's own talk (one stream naming B) or the ffmpeg senders, each lasting
    # the tone.
    senders = 2 if a.scenario == "mixed-tones" else 1
    if len(g1) != senders:
        print("expected %d streams on G1, got %d" % (senders, len(g1)))
        return 1
    b_ssrc, b_stream = next(iter(g1.items()))
    if a.scenario in ("extension", "raw-minute") and talker not in headers(b_stream):
        failures.append("B's stream on G1 does not name B")
    if any(s[-1][0] - s[0][0] < a.seconds - 1 for s in g1.values()):
        failures.append("a sender talked for less than the tone")
    g1_end = max(s[-1][0] for s in g1.values())
    wav = os.path.join(os.path.dirname(os.path.abspath(a.pcap)), "g2.wav")

    with open(a.log, errors="replace") as f:
        log = f.read()

    if a.scenario == "extension":
        # Multistream: a stream of A's own (new SSRC) carrying B's extension as B sent it.
        if len(g3) != 1 or b_ssrc in g3:
            failures.append("expected one new stream on G3, got %s" % ["%08x" % s for s in g3])
        elif talker not in headers(next(iter(g3.values()))):
            failures.append("G3's stream does not carry B's alias and node id")
        # Mixed: one new stream whose extension is the group's own, never the talker's.
        if len(g2) != 1 or b_ssrc in g2:
            failures.append("expected one new mixed stream on G2, got %s" % ["%08x" % s for s in g2])
        else:
            mixed = next(iter(g2.values()))
            seen = headers(mixed)
            if bridge not in seen:
                failures.append("G2's mixed stream does not carry A's configured alias and node id")
            if any(h[0] == talker[0] or h[1] == talker[1] for h in seen):
                failures.append("G2's mixed stream carries the talker's header")
            if sum(1 for _, _, _, n, _ in mixed if n > 0) < 25 * a.seconds:
                failures.append("G2's mixed stream carries too little audio")
    elif a.scenario in ("ffmpeg-minute", "mixed-tones"):
        # One stream of A's own on G2 (not a sender's SSRC), ending with the senders: no backlog.
        if len(g2) != 1 or set(g2) & set(g1):
            failures.append("expected one new stream on G2, got %s" % ["%08x" % s for s in g2])
        else:
            out = next(iter(g2.values()))
            lag = out[-1][0] - g1_end
            seconds = decode_pcmu(out, wav)
            print("G2 ends %.2f s after G1; ffmpeg decodes %.2f s" % (lag, seconds))
            if lag > 1.0:
                failures.append("G2's stream ends %.2f s after the senders: a backlog" % lag)
            # The senders start as their hosts come up, not together: G2 carries the time any of
            # them talked.
            talked = g1_end - min(s[0][0] for s in g1.values())
            if abs(seconds - talked) > 1.0:
                failures.append("ffmpeg decodes %.2f s from G2, the senders talked over %.2f s" % (seconds, talked))
            if a.scenario == "ffmpeg-minute":
                rms, freq = sox_stat(wav)
                print("sox: rms %.3f, frequency %d Hz" % (rms, freq))
                if rms < 0.05 or abs(freq - 1000) > 50:
                    failures.append("G2 does not carry the 1 kHz tone")
            else:
                # Each tone stands well above a band that neither sender used.
                quiet, _ = sox_stat(wav, "bandpass", "2200", "50")
                for hz in (700, 1300):
                    rms, _ = sox_stat(wav, "bandpass", str(hz), "50")
                    print("sox: %d Hz band rms %.4f, 2200 Hz band rms %.4f" % (hz, rms, quiet))
                    if rms < 0.02 or rms < 10 * quiet:
                        failures.append("the %d Hz tone is missing from G2's mixed stream" % hz)
    else:
        lines = log.count(RAW_LINE)
        if lines != 1:
            failures.append("expected one refusal line for B's stream, got %d" % lines)
        if DROP_NOTICE in log:
            failures.append("the log dropped lines, so its count proves nothing")
        audio = sum(1 for s in g2.values() for _, _, _, n, _ in s if n > 0)
        if audio:
            failures.append("%d audio packets left on G2" % audio)
        if g3:
            failures.append("packets on G3, which A never joined")

    for f in failures:
        print(f)
    if not failures:
        print("bridge %s: as expected" % a.scenario)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
