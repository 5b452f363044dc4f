#!/usr/bin/env python3
"""Checks what an engine, a gateway server and the wire recorded while the engine found its talkgroups
on gateways (gateway_discovery.sh).

  check_gateway_discovery.py --trellisware-ids RADIO.json GATEWAY.json
      prints the group id each Trellisware channel must get: the upper-case MD5 of
      "name|comsec_key|ingress address|egress address", channels paired with gateway elements in order
  check_gateway_discovery.py --check EVENTS.jsonl ENGINE.log SERVER.log NOTIFIES.tsv HANDSHAKES.tsv
                             GATEWAY-ADDRESS DEVICE-ID RADIO.json GATEWAY.json
      EVENTS are the C host's event lines, ENGINE its log at debug level, SERVER the gateway server's
      log; NOTIFIES holds tshark's ip.src, ip.dst, http.request.method, http.location of each SSDP
      datagram and HANDSHAKES its ip.src, tcp.srcport, tcp.dstport, tls.handshake.type of each
      ClientHello and ServerHello.
"""
import hashlib
import json
import sys

TALKGROUPS = ("{TG-ALPHA}", "{TG-BRAVO}")
LIFECYCLE = ("group_asset_discovered", "group_created", "group_asset_undiscovered", "group_deleted")
CORE_PATH = "/cfg"
PART_A = "/raw/tww/configuration"
PART_B = "/raw/voice_gateway/configuration"
CLIENT_SUBJECT = "subject=commonName=sonvek-engine"


def trellisware_ids(radio_file, gateway_file):
    radio = json.load(open(radio_file))
    gateways = json.load(open(gateway_file))
    ids = []
    for channel, element in zip(radio["voice_channels"], gateways):
        text = "|".join((channel["name"], channel["comsec_key"], element["ingress"]["address"],
                         element["egress"]["address"]))
        ids.append(hashlib.md5(text.encode()).hexdigest().upper())
    return ids


def lifecycle_of(events, group_id):
    return [e["event"] for e in events
            if e["event"] in LIFECYCLE and e["args"] and e["args"][0] == group_id]


def check(argv):
    events_file, engine_log, server_log, notifies, handshakes, gateway, device, radio, gw = argv
    faults = []
    events = [json.loads(l) for l in open(events_file) if l.strip()]
    discovered, created, undiscovered, deleted = LIFECYCLE

    # Made at version 5, gone and made again at version 6, gone when the device expired.
    for tg in TALKGROUPS:
        seen = lifecycle_of(events, tg)
        want = [discovered, created, undiscovered, deleted] * 2
        if seen != want:
            faults.append("%s went through %s, not %s" % (tg, seen, want))
    # Made from the gateway's channels; the engine's own stop deletes them at the end.
    for tg in trellisware_ids(radio, gw):
        seen = lifecycle_of(events, tg)
        if seen not in ([discovered, created], [discovered, created, deleted]):
            faults.append("Trellisware channel %s went through %s" % (tg, seen))
    strays = {e["args"][0] for e in events if e["event"] in LIFECYCLE} - set(TALKGROUPS) - set(trellisware_ids(radio, gw))
    if strays:
        faults.append("groups nobody announced: %s" % sorted(strays))

    # Version 5 twice and version 6 once: two fetches, each with the engine's certificate.
    server = open(server_log).read().splitlines()
    core = [l for l in server if l.startswith("request %s:8443 %s " % (gateway, CORE_PATH))]
    if len(core) != 2 or any(not l.endswith(CLIENT_SUBJECT) for l in core):
        faults.append("the configuration was fetched as %s, not twice with the engine's certificate" % core)
    for path in (PART_A, PART_B):
        got = [l for l in server if l.startswith("request %s:443 %s " % (gateway, path))]
        if len(got) != 1 or not got[0].endswith(CLIENT_SUBJECT):
            faults.append("%s was fetched as %s" % (path, got))
    answered = [l.split()[2] for l in server if l.startswith("answered %s:443 " % gateway)]
    if answered != [PART_B, PART_A]:
        faults.append("the Trellisware parts were answered as %s: part B should come first" % answered)
    if any(l.startswith("handshake-failed") for l in server):
        faults.append("a handshake failed: %s" % [l for l in server if l.startswith("handshake-failed")])

    log = open(engine_log, errors="replace").read()
    for text, n in (("corvane interrogation succeeded", 2), ("trellisware interrogation succeeded", 1),
                    ("interrogation failed", 0), ("service '%s' has disappeared" % device, 1)):
        if log.count(text) != n:
            faults.append("the engine logged '%s' %d times, not %d" % (text, log.count(text), n))

    # tshark reads the announcements as SSDP and each fetch as a TLS handshake with the gateway.
    rows = [l.split("\t") for l in open(notifies).read().splitlines() if l.strip()]
    location = "https://%s:8443%s" % (gateway, CORE_PATH)
    announced = [r for r in rows if r[:3] == [gateway, "239.255.255.250", "NOTIFY"] and r[3:4] == [location]]
    if len(announced) != 3:
        faults.append("tshark read %d NOTIFYs from the gateway, not 3: %s" % (len(announced), rows))
    rows = [l.split("\t") for l in open(handshakes).read().splitlines() if l.strip()]
    for port, n in (("8443", 2), ("443", 2)):
        hellos = [r for r in rows if r[0] != gateway and r[2] == port and r[3].split(",")[0] == "1"]
        answers = [r for r in rows if r[0] == gateway and r[1] == port and r[3].split(",")[0] == "2"]
        if len(hellos) != n or len(answers) != n:
            faults.append("port %s: %d ClientHellos and %d ServerHellos, not %d each" % (port, len(hellos),
                                                                                        len(answers), n))
    for f in faults:
        print(f)
    print("%d events, %d server lines" % (len(events), len(server)))
    return 1 if faults else 0


def main(argv):
    if len(argv) == 4 and argv[1] == "--trellisware-ids":
        print("\n".join(trellisware_ids(argv[2], argv[3])))
        return 0
    if len(argv) == 11 and argv[1] == "--check":
        return check(argv[2:])
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
