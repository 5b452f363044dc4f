#!/usr/bin/env bash
# Two engines talk through a mesh of three relays. Namespaces a, b and c, each two joined by a veth
# pair, run kestrixd r1, r2 and r3; r1 dials r2 and r3, r2 dials r3, and all three are one domain.
# Engine A (in a) links to r1 over TLS, engine B (in b) to r2 over WebSocket; both stream media over
# UDP to their relay (r1 offers crypto type 1, r2 type 3). A sends a 2 s 1 kHz tone from an
# application microphone; B plays it into an application speaker that its host reads into a WAVE
# file. tshark captures every interface of a and b meanwhile. Both engines keep signed timelines and
# a primary database in a file; A adds an application event with 16 bytes, and each queries its
# timeline. A probes its relay link every 5 s and, once it leaves, the link stops 5 s later. From b,
# an mDNS query finds r1.
#
# Usage: relay_road.sh <build-dir> <c_host.c> <check_road.py> <kestrixd> "<sanitizer flags>"
# (needs root for the namespaces, sox, openssl and tshark; runs inside the suite's own namespace)
set -euo pipefail

build=$1
host_source=$2
checker=$3
kestrixd=$4
sanitize=${5:-}
mdns_query=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../../../../products/src/kestrix" && pwd)/mdns_query.py
timeline_tools=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../../../shared/timeline" && pwd)

# shellcheck source=SCRIPTDIR/two_hosts.sh
. "$(dirname "${BASH_SOURCE[0]}")/two_hosts.sh"
sv_require sox openssl pkg-config gcc ip python3 tshark setsid
sv_workspace sv_road rd

sv_build_host "$build" "$host_source" "$sanitize"

net=10.84
sv_triangle "rd$$" "$net"
r1=$net.1.1   # r1 on the a-b wire; also $net.2.1 towards c
r2=$net.1.2   # r2 on the a-b wire; also $net.3.2 towards c
port=7443     # TLS and WebSocket; UDP media on 7445
sv_pki "r1:$r1,$net.2.1 r2:$r2,$net.3.2 r3:$net.2.3,$net.3.3" engine-a engine-b

allowed='["r1","r2","r3"]'
# r1 also writes its outputs: status report, link graph with clients, route map and CSV export.
out=$dir/r1/out
mkdir -p "$out"
sv_relay_config r1 $port 1 "$r1" "r2@$r2 r3@$net.2.3" "$allowed" \
  "\"statusReport\":{\"enabled\":true,\"fileName\":\"$out/status.json\",\"intervalSecs\":1,\"includeLinks\":true,
    \"includePeerLinkDetails\":true,\"includeClientLinkDetails\":true},
   \"linkGraph\":{\"enabled\":true,\"fileName\":\"$out/graph.dot\",\"minRefreshSecs\":1,\"includeClients\":true},
   \"routeMap\":{\"enabled\":true,\"fileName\":\"$out/routes.json\",\"minRefreshSecs\":1},
   \"streamStatsExport\":{\"enabled\":true,\"intervalSecs\":1,\"format\":0,\"fileName\":\"$out/streams-\${file_num}.csv\"},
   \"advertising\":{\"enabled\":true,\"hostName\":\"r1\",\"interfaceName\":\"rd$$ab\",\"ttl\":4}"
sv_relay_config r2 $port 3 "$r2" "r3@$net.3.3" "$allowed"
sv_relay_config r3 $port 1 "$net.2.3" "" "$allowed"
sv_start_relay r3 "$nsC" "$kestrixd"
sv_start_relay r2 "$nsB" "$kestrixd"
sv_start_relay r1 "$nsA" "$kestrixd"

# Each relay ends up with its two peers linked: the dialling side logs its peer's answer.
for link in r1:r2 r1:r3 r2:r3; do
  from=${link%:*} to=${link#*:}
  for _ in $(seq 1 300); do grep -q "id=$to, mn=" "$dir/$from/kestrixd.log" && break; sleep 0.1; done
  grep -q "id=$to, mn=" "$dir/$from/kestrixd.log" || { echo "$from never linked $to"; tail -30 "$dir/$from/kestrixd.log"; exit 1; }
done

# From b, an mDNS question for the relays' service finds r1, which advertises on its wire to b.
ip netns exec "$nsB" python3 "$mdns_query" "$r2" unicast _kestrix._tcp.local. 12 0 255 3 >"$dir/mdns.json" || true

# Policies, identities and the group of each engine: certificates of the PKI, UDP streaming to the
# relay, the group "road" whose cluster names the engine's own relay.
mkdir -p "$dir/A" "$dir/B"
python3 - "$dir" "rd$$ab" "rd$$ba" "$r1" "$r2" $port <<'PY'
import json, sys
d, nic_a, nic_b, r1, r2, port = sys.argv[1:7]
port = int(port)
pem = lambda n: open("%s/pki/%s" % (d, n)).read()
for side, nic, relay, proto, node in (("A", nic_a, r1, 0, "{6a1f3c2e-8b4d-4e5f-9a0b-1c2d3e4f5a6c}"),
                                      ("B", nic_b, r2, 1, "{7b2e4d3f-9c5e-4f60-8b1c-2d3e4f5a6b7d}")):
    who = "engine-" + side.lower()
    policy = {"security": {"certificate": {"certificate": "@file://%s/pki/%s.pem" % (d, who),
                                           "key": "@file://%s/pki/%s.key" % (d, who)}},
              "dataDirectory": "%s/%s/data" % (d, side),
              "networking": {"defaultNic": nic, "kxUdpStreaming": {"enabled": True},
                             "kestrixRtTestIntervalMs": 5000},
              "discovery": {k: {"enabled": False} for k in ("ssdp", "sap", "cistech", "corvane", "trellisware")},
              "timelines": {"enabled": True, "storageRoot": "%s/%s/timeline" % (d, side)},
              "database": {"type": 2, "fixedFileName": "%s/%s/engine.db" % (d, side)},
              "internals": {"watchdog": {"enabled": False}}}
    relay_entry = {"host": {"address": relay, "port": port}, "protocol": proto,
                   "certificate": pem(who + ".pem"), "certificateKey": pem(who + ".key"),
                   "caCertificates": [pem("ca.pem")], "verifyPeer": True}
    audio = {"enabled": True, "inputId": 2, "outputId": -1} if side == "A" else \
            {"enabled": True, "outputId": 2, "inputId": -1}
    group = {"id": "road", "type": 1, "name": "road",
             "rx": {"address": "239.84.0.1", "port": 34000}, "tx": {"address": "239.84.0.1", "port": 34000},
             "txAudio": {"encoder": 1, "enabled": True, "framingMs": 20}, "timeline": {"enabled": True},
             "audio": audio, "kestrixCluster": {"kestrixs": [relay_entry]}}
    for name, doc in (("policy", policy), ("group", group), ("identity", {"nodeId": node, "userId": who})):
        with open("%s/%s/%s.json" % (d, side, name), "w") as f:
            json.dump(doc, f)
with open("%s/A/tone.params" % d, "w") as f:
    json.dump({"alias": "roadTalkerA", "includeNodeId": True}, f)
with open("%s/query.json" % d, "w") as f:
    json.dump({"maxCount": 5}, f)
with open("%s/A/app-event.json" % d, "w") as f:
    json.dump({"note": "road marker", "seq": 1}, f)
PY

sox -n -r 16000 -c 2 -b 16 "$dir/mic.wav" synth 2 sine 1000

# Every interface of a and of b, captured while the engines run.
captures=()
for ns in "$nsA" "$nsB"; do
  sv_spawn ip netns exec "$ns" tshark -q -i any -f udp -w "$dir/$ns.pcapng" >"$dir/$ns.tshark.log" 2>&1
  captures+=("$!")
  sv_wait_for "$dir/$ns.tshark.log" "Capturing on" "$!" "tshark did not start in $ns" || exit 1
done

status=0
# B listens until its reception has ended; A starts once B's group is connected.
: >"$dir/B/events.jsonl"
sv_spawn sv_run_host B "$dir/B/steps" "$dir/B/events.jsonl" "$dir/B/host.log" \
  "speaker 2 $dir/B/heard.wav" "documents" "create $dir/B/group.json" "join road" \
  "wait group_connected road 1 30000" "wait group_rx_ended road 1 60000" \
  "wait group_timeline_event_ended road 1 20000" "timeline_query_until road $dir/query.json 1 20000" \
  "wait group_timeline_report road 1 10000" \
  "stats road" "wait group_stats_report road 1 10000" "leave road"
bpid=$!
sv_wait_for "$dir/B/events.jsonl" '"group_connected"' "$bpid" "B did not connect" || { cat "$dir/B/host.log"; exit 1; }

sv_spawn sv_run_host A "$dir/A/steps" "$dir/A/events.jsonl" "$dir/A/host.log" \
  "mic 2 $dir/mic.wav road" "documents" "create $dir/A/group.json" "join road" \
  "wait group_connected road 1 30000" "begin road $dir/A/tone.params" "wait group_tx_ended road 1 40000" \
  "wait group_timeline_event_ended road 1 20000" \
  "timeline_add road $dir/A/app-event.json hex:000102030405060708090a0b0c0d0e0f" \
  "wait group_timeline_event_ended road 2 20000" \
  "presence_mark $dir/A/sent" "presence_await $dir/A/outputs-read 60000" \
  "timeline_query_until road $dir/query.json 2 20000" \
  "wait group_timeline_report road 1 10000" \
  "stats road" "wait group_stats_report road 1 10000" "leave road" \
  "presence_mark $dir/A/left" "presence_await $dir/A/done 30000"
apid=$!
# r1's outputs, read while A's link stands.
for _ in $(seq 1 600); do [ -e "$dir/A/sent" ] || ! kill -0 "$apid" 2>/dev/null && break; sleep 0.1; done
if [ -e "$dir/A/sent" ]; then
  python3 "$checker" outputs "$out" "$r1" 30 || status=1
else
  echo "A never ended its transmission"; status=1
fi
# Two round-trip reports, probes 5 s apart, before A leaves.
for _ in $(seq 1 300); do
  [ "$(grep -c '"kx_roundtrip_report"' "$dir/A/events.jsonl")" -ge 2 ] || ! kill -0 "$apid" 2>/dev/null && break
  sleep 0.1
done
touch "$dir/A/outputs-read"
# A has left: its relay link stops 5 s later, while the engine still runs.
for _ in $(seq 1 300); do [ -e "$dir/A/left" ] || ! kill -0 "$apid" 2>/dev/null && break; sleep 0.1; done
for _ in $(seq 1 200); do grep -q '"kx_disconnected"' "$dir/A/events.jsonl" || ! kill -0 "$apid" 2>/dev/null && break; sleep 0.1; done
touch "$dir/A/done"
wait "$apid" || { echo "A's host failed"; cat "$dir/A/host.log"; status=1; }
wait "$bpid" || { echo "B's host failed"; cat "$dir/B/host.log"; status=1; }

# The captures end before they are read.
for p in "${captures[@]}"; do
  kill -INT "$p" 2>/dev/null || true
  wait "$p" || true
done

python3 "$checker" --timeline-tools "$timeline_tools" --dir "$dir" --alias roadTalkerA --captures "$dir/$nsA.pcapng" "$dir/$nsB.pcapng" \
  --media "$r1:$((port + 2))" "$r2:$((port + 2))" --mdns "$dir/mdns.json" || status=1

[ $status = 0 ] && keep=0
exit $status
