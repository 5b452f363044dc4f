"""Checks a WAVE file sonvek-talk wrote: sox finds the sent tone's frequency in it, and the tone
lasts as long as it was sent, within a jitter buffer's depth.

Usage: check_heard.py HEARD.wav --hz F --seconds S
"""
import argparse
import os
import sys
import wave

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../support"))
from tone_frequency import peak_frequency  # noqa: E402

DEPTH_SECONDS = 0.15


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("wav")
    ap.add_argument("--hz", type=float, required=True)
    ap.add_argument("--seconds", type=float, required=True)
    a = ap.parse_args()
    failures = []

    peak = peak_frequency(a.wav)
    print("peak frequency %.1f Hz" % peak)
    if abs(peak - a.hz) > 60.0:
        failures.append("sox finds %.1f Hz, not %.0f Hz" % (peak, a.hz))

    with wave.open(a.wav) as w:
        if (w.getframerate(), w.getnchannels(), w.getsampwidth()) != (16000, 1, 2):
            failures.append("format %s" % ((w.getframerate(), w.getnchannels(), w.getsampwidth()),))
        raw = w.readframes(w.getnframes())
    samples = memoryview(raw).cast("h")
    block = 320
    loud = sum(1 for s in range(0, len(samples) - block + 1, block)
               if sum(x * x for x in samples[s:s + block]) / block > 1000.0 ** 2)
    print("tone heard for %.2f s (sent %.2f s)" % (loud / 50.0, a.seconds))
    if abs(loud / 50.0 - a.seconds) > DEPTH_SECONDS:
        failures.append("tone lasts %.2f s, sent %.2f s" % (loud / 50.0, a.seconds))

    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
