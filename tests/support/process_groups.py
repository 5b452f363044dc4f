"""Ending a program a test started as the leader of a process group of its own."""

import os
import signal
import subprocess


def kill_group(proc, timeout=10):
    """Kills a program that still runs at once, its whole group with it, and waits for it. One already
    reaped is left alone: its number may be another's by now."""
    if proc.poll() is None:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait(timeout)


def end_group(proc, kill, grace=30):
    """Stops the program as SIGTERM does, its whole group with it, so that it also ends what it runs;
    calls kill() if it has not stopped `grace` seconds later. One already reaped is left alone: its
    number may be another's by now."""
    if proc.poll() is not None:
        return
    os.killpg(proc.pid, signal.SIGTERM)
    try:
        proc.wait(grace)
    except subprocess.TimeoutExpired:
        kill()
