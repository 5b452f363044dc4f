#!/usr/bin/env python3
"""Which built library carries the network state machine, read with nm -C:
    library_placement.py RELAY_LIBRARY BRIDGE_LIBRARY
The relay's library carries the class (which the relay never creates); the bridge service's carries
none of it. Exit status 0 when both hold; the reason is printed otherwise."""

import subprocess
import sys


def nsm_symbols(library):
    out = subprocess.run(["nm", "-C", library], capture_output=True, text=True)
    if out.returncode != 0:
        print("FAILED: nm -C %s: %s" % (library, out.stderr))
        sys.exit(1)
    return [line for line in out.stdout.splitlines() if "nsm::StateMachine" in line]


def main():
    relay, bridge = sys.argv[1], sys.argv[2]
    carried = nsm_symbols(relay)
    # Defined there (text), not merely referenced: the constructor, start and stop among them.
    defined = [line for line in carried if line.split()[1:2] and line.split()[1] in ("T", "t", "W", "w")]
    for member in ("nsm::StateMachine::StateMachine()", "nsm::StateMachine::start()", "nsm::StateMachine::stop()"):
        if not any(member in line for line in defined):
            print("FAILED: %s does not define %s; its nsm symbols:\n%s" % (relay, member, "\n".join(carried)))
            sys.exit(1)
    stray = nsm_symbols(bridge)
    if stray:
        print("FAILED: %s carries the network state machine:\n%s" % (bridge, "\n".join(stray[:20])))
        sys.exit(1)
    print("%s: %d nsm symbols; %s: none" % (relay, len(carried), bridge))


main()
