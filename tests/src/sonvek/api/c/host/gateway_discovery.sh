#!/usr/bin/env bash
# An engine finds its talkgroups on gateways. Engine A runs in the plain C host in namespace a with the
# discovery core listening on its end of the wire, the test CA as the only CA it trusts for gateway
# servers and its own certificate as client certificate. In namespace b, Python announces a device by
# SSDP NOTIFY (its configuration at https://<b>:8443/cfg) and serves that configuration, two talkgroups,
# over HTTPS that requires a client certificate; the same server answers the two parts of a
# Trellisware gateway's configuration on port 443, part B first. The run, in this order:
#   - version 5 announced: the configuration is fetched once, with A's certificate, and each talkgroup
#     is discovered and then created as a group;
#   - version 5 again: nothing is fetched;
#   - version 6 with a short max-age: both talkgroups are undiscovered and deleted, the configuration is
#     fetched again and both are made again;
#   - no announcement for the max-age: the device expires at a housekeeping round (every 10 s) and its
#     talkgroups are undiscovered and deleted;
#   - the host hands over a Trellisware gateway found by its own service browser: both parts are
#     fetched and its two channels become groups; then it says the gateway has gone.
# dumpcap records b's end of the wire; tshark reads the NOTIFYs and the TLS handshakes from it.
#
# Usage: gateway_discovery.sh <build-dir> <c_host.c> <check_gateway_discovery.py> <discovery-tests-dir>
#        "<sanitizer flags>"
# (needs root for the namespaces, openssl, dumpcap and tshark; runs inside the suite's own namespace)
set -euo pipefail

build=$1
host_source=$2
checker=$3
discovery=$4
sanitize=${5:-}

# shellcheck source=SCRIPTDIR/two_hosts.sh
. "$(dirname "${BASH_SOURCE[0]}")/two_hosts.sh"
sv_require openssl pkg-config gcc ip ss python3 dumpcap tshark
sv_workspace sv_gwd gwd

sv_build_host "$build" "$host_source" "$sanitize"
devA="gda$$"
devB="gdb$$"
sv_wire "$devA" "$devB" 10.86.0
gateway=10.86.0.2

mkdir -p "$dir/pki" "$dir/A" "$dir/B"
sh "$discovery/make_gateway_pki.sh" "$dir/pki" "$gateway" >"$dir/pki.log" 2>&1

# The engine's own certificate is the client certificate of every gateway fetch; the servers trust
# its CA only.
cat >"$dir/A/policy.json" <<EOF
{"security":{"certificate":{"certificate":"@file://$dir/pki/client.pem","key":"@file://$dir/pki/client.key"}},
 "dataDirectory":"$dir/A/data","networking":{"defaultNic":"$devA"},
 "discovery":{"ssdp":{"enabled":false},"sap":{"enabled":false},"cistech":{"enabled":false},
              "corvane":{"enabled":true,"interfaceName":"$devA",
                         "tls":{"caCertificates":["@file://$dir/pki/ca.pem"]}},
              "trellisware":{"enabled":true,
                             "security":{"certificate":"@file://$dir/pki/client.pem","key":"@file://$dir/pki/client.key"},
                             "tls":{"caCertificates":["@file://$dir/pki/ca.pem"]}}},
 "audio":{"enabled":false},"timelines":{"enabled":false},"database":{"enabled":false},
 "internals":{"watchdog":{"enabled":false}}}
EOF
echo '{"nodeId":"{7e2a4c1b-5d3f-4a6e-9b8c-0d1e2f3a4b5c}","userId":"engine-a"}' >"$dir/A/identity.json"
echo "{\"id\":\"tww-1\",\"type\":\"_cheetahs._tcp\",\"name\":\"TW gateway\",
 \"address\":{\"address\":\"$gateway\",\"port\":443},\"uri\":\"\",\"configurationVersion\":1}" >"$dir/A/tww.json"

# The device's configuration: two talkgroups that this engine can make (a group needs a transmit codec).
device="{9A1F6C2E-3B7D-4E58-A0C4-1D2E3F405162}"
core_doc=$dir/B/core.json
cat >"$core_doc" <<EOF
{"thingInfo":{"id":"$device","name":"Core 7"},
 "talkGroups":[{"type":1,"id":"{TG-ALPHA}","name":"Alpha","rx":{"address":"239.86.0.1","port":40000},
                "tx":{"address":"239.86.0.1","port":40000},"txAudio":{"encoder":1,"framingMs":20}},
               {"type":1,"id":"{TG-BRAVO}","name":"Bravo","rx":{"address":"239.86.0.2","port":40002},
                "tx":{"address":"239.86.0.2","port":40002},"txAudio":{"encoder":25,"framingMs":60}}]}
EOF
radio_doc=$discovery/data/trellisware/radio_two_channels.json
gateway_doc=$discovery/data/trellisware/gateway_two_elements.json
cat >"$dir/B/server.json" <<EOF
{"cert":"$dir/pki/server.pem","key":"$dir/pki/server.key","ca":"$dir/pki/clientca.pem","log":"$dir/B/server.log",
 "sites":[{"address":"$gateway","port":8443,"tls":true,"paths":{"/cfg":{"file":"$core_doc"}}},
          {"address":"$gateway","port":443,"tls":true,
           "paths":{"/raw/tww/configuration":{"file":"$radio_doc","delay":0.5},
                    "/raw/voice_gateway/configuration":{"file":"$gateway_doc"}}}]}
EOF

sv_spawn ip netns exec "$nsB" dumpcap -q -P -i "$devB" -f "udp port 1900 or tcp port 8443 or tcp port 443" \
  -w "$dir/wire.pcap" >"$dir/dumpcap.log" 2>&1
cap=$!
sv_wait_for "$dir/dumpcap.log" "Capturing\|File:" "$cap" "no capture" || { cat "$dir/dumpcap.log"; exit 1; }

sv_spawn ip netns exec "$nsB" python3 "$discovery/gateway_server.py" "$dir/B/server.json" >"$dir/B/server.out" 2>&1
server=$!
sv_wait_for "$dir/B/server.log" "^ready" "$server" "the gateway server did not start" \
  || { cat "$dir/B/server.out"; exit 1; }

sv_spawn sv_run_host A "$dir/A/run.steps" "$dir/A/events.jsonl" "$dir/A/host.log" \
  "log_to $dir/A/engine.log 4" "presence_mark $dir/A/logging" \
  "presence_await $dir/trellisware 120000" "service_discovered tww-1 $dir/A/tww.json" \
  "presence_await $dir/forget 60000" "service_undiscovered tww-1" "presence_await $dir/done 60000"
host=$!
# The discovery core listens once the engine has bound its SSDP port.
for _ in $(seq 1 300); do
  [ -e "$dir/A/logging" ] && ip netns exec "$nsA" ss -Hlun 'sport = :1900' | grep -q . && break
  kill -0 "$host" 2>/dev/null || break
  sleep 0.1
done
ip netns exec "$nsA" ss -Hlun 'sport = :1900' | grep -q . \
  || { echo "A's discovery did not start"; cat "$dir/A/host.log"; tail -30 "$dir/A/engine.log"; exit 1; }

# Waits, up to a bound, until A's host has recorded <count> lines of that event for that group.
await_event() {   # event id count seconds
  local want="{\"event\":\"$1\",\"args\":[\"$2\""
  for _ in $(seq 1 $(( $4 * 10 ))); do
    [ "$(grep -cF -- "$want" "$dir/A/events.jsonl" 2>/dev/null)" -ge "$3" ] && return 0
    kill -0 "$host" 2>/dev/null || break
    sleep 0.1
  done
  echo "A did not get $3 x $1 for $2"; cat "$dir/A/host.log"; grep -i "discover\|asset\|interrogat\|ssdp" "$dir/A/engine.log" | tail -40
  return 1
}

notify() {   # version max-age
  ip netns exec "$nsB" python3 "$discovery/ssdp_notify.py" "$gateway" "$device" "$1" "https://$gateway:8443/cfg" "$2"
}

status=0
phase() { echo "$(date +%s.%N) $1" >>"$dir/phases.txt"; }
run() {
  phase v5
  notify 5 60
  await_event group_created "{TG-ALPHA}" 1 20 && await_event group_created "{TG-BRAVO}" 1 5 || return 1
  phase v5-again
  notify 5 60
  phase v6
  notify 6 2
  for tg in "{TG-ALPHA}" "{TG-BRAVO}"; do await_event group_created "$tg" 2 20 || return 1; done
  phase expiry
  for tg in "{TG-ALPHA}" "{TG-BRAVO}"; do await_event group_deleted "$tg" 2 25 || return 1; done
  phase trellisware
  touch "$dir/trellisware"
  for tg in $(python3 "$checker" --trellisware-ids "$radio_doc" "$gateway_doc"); do
    await_event group_created "$tg" 1 20 || return 1
  done
  # The host's browser lost the gateway: the call reaches the discovery manager.
  phase forget
  touch "$dir/forget"
  sv_wait_for "$dir/A/engine.log" "platformServiceUndiscovered tww-1" "$host" "the undiscovery did not arrive" || return 1
  phase finished
}
run || status=1
touch "$dir/trellisware" "$dir/forget" "$dir/done"
wait "$host" || { echo "A's host failed"; tail -5 "$dir/A/host.log"; status=1; }
kill -INT "$cap"; wait "$cap" || true

tshark -r "$dir/wire.pcap" -Y 'ssdp' -T fields -e ip.src -e ip.dst -e http.request.method \
  -e http.location >"$dir/notifies.tsv" 2>/dev/null || true
tshark -r "$dir/wire.pcap" -Y 'tls.handshake.type == 1 || tls.handshake.type == 2' -T fields -e ip.src \
  -e tcp.srcport -e tcp.dstport -e tls.handshake.type >"$dir/handshakes.tsv" 2>/dev/null || true

if [ $status = 0 ]; then
  python3 "$checker" --check "$dir/A/events.jsonl" "$dir/A/engine.log" "$dir/B/server.log" "$dir/notifies.tsv" \
    "$dir/handshakes.tsv" "$gateway" "$device" "$radio_doc" "$gateway_doc" || status=1
fi

[ $status = 0 ] && keep=0
exit $status
