#!/usr/bin/env python3
"""Checks the group adverts that tshark dissected on the wire between two engines.

  check_sap_adverts.py <fields-file> <sap_advert.py> <salt> <source>|<group line>|<node id> ...

The fields file holds one tab-separated line per SAP datagram: ip.src, sap.message_identifier_hash,
sap.originating_source, sap.payload_type, udp.payload. Every advert must carry the hash and the
digest that Python recomputes from its bytes with the salt, and agree with what tshark read; each
named source must have sent at least one advert with that group line and node line.
"""
import importlib.util
import sys


def load(path):
    found = importlib.util.spec_from_file_location("sap_advert", path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def main(argv):
    fields_file, tool, salt = argv[1], load(argv[2]), argv[3]
    expected = {}
    for entry in argv[4:]:
        source, group_line, node = entry.split("|")
        expected[source] = (group_line, "a=sonveknode:" + node)

    faults = []
    seen = {source: 0 for source in expected}
    count = 0
    for row in open(fields_file).read().splitlines():
        if not row.strip():
            continue
        count += 1
        source, hash_text, origin, payload_type, payload = row.split("\t")
        data = bytes.fromhex(payload.replace(":", ""))
        verdict = tool.check(salt, data)
        if not verdict.startswith("ok"):
            faults.append("%s: %s: %s" % (source, verdict, payload))
            continue
        if int(hash_text, 0) != int.from_bytes(data[2:4], "big"):
            faults.append("%s: tshark read the hash %s" % (source, hash_text))
        if origin != "224.2.127.254" or payload_type != "application/vnd.quilmar.vzo":
            faults.append("%s: tshark read origin %s, payload type %s" % (source, origin, payload_type))
        lines = verdict.split("\n")[1:]
        if source in expected:
            group_line, node_line = expected[source]
            # The lines in their order: the group line, the time, the node, the tool, the digest.
            if (len(lines) == 5 and lines[0] == group_line and lines[1] == "t=0 0" and lines[2] == node_line
                    and lines[3].startswith("a=tool:")):
                seen[source] += 1
            else:
                faults.append("%s: unexpected lines %s" % (source, lines))
    for source, n in seen.items():
        if n == 0:
            faults.append("no advert from %s" % source)
    for f in faults:
        print(f)
    print("%d adverts, %s" % (count, seen))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
