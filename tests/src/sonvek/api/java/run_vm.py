#!/usr/bin/env python3
"""Runs one Java VM of the binding's tests and passes it on only when the VM exits with 0 and its
output holds each expected line (a regular expression per --expect). With --preload, the sanitizer
runtime the library was built with is loaded into the VM first, as a library built with it needs
(the VM's own allocations are not ours: leak checks stay off)."""

import argparse
import os
import re
import subprocess
import sys


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--expect", action="append", default=[], help="a line the output must hold")
    ap.add_argument("--preload", default="", help="a runtime to load into the VM before anything else")
    ap.add_argument("command", nargs=argparse.REMAINDER, help="-- then the java command")
    a = ap.parse_args()
    command = a.command[1:] if a.command[:1] == ["--"] else a.command

    env = dict(os.environ)
    if a.preload:
        env["LD_PRELOAD"] = a.preload
        # The VM takes SIGSEGV for its own null checks and guard pages; the runtime must leave it.
        # The VM's own faults under the runtime are suppressed by library, so ours still report.
        suppressions = os.path.join(os.path.dirname(os.path.abspath(__file__)), "jvm.asan-suppressions")
        env["ASAN_OPTIONS"] = ("detect_leaks=0:handle_segv=0:allow_user_segv_handler=1:abort_on_error=0:"
                               "suppressions=" + suppressions)

    run = subprocess.run(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                         errors="replace")
    sys.stdout.write(run.stdout)
    failed = False
    for pattern in a.expect:
        if not re.search(pattern, run.stdout, re.MULTILINE):
            print(f"run_vm.py: no line matches '{pattern}'")
            failed = True
    if run.returncode != 0:
        print(f"run_vm.py: the VM exited with {run.returncode}")
        failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
