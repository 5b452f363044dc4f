#!/usr/bin/env bash
# A talker from another engine crosses a bridge. Engine B (its own namespace, alias and node id)
# talks into G1; engine A, in a second namespace joined by a veth pair, bridges G1 with its other
# groups. Both run in the plain C host built against the installed tree. dumpcap records A's end of
# the wire and check_bridge.py reads the capture with Python's standard library only.
#   extension   G2 mixes (bomMixedStream) and G3 keeps a stream per talker (bomMultistream): G3's
#               stream carries B's header extension (alias, node id), G2's carries its own configured
#               one (alias, A's node id) and never B's.
#   raw-minute  G2 is left in bomRaw (the default) and B talks for a minute: A logs one error line for
#               that stream, not one per block, and no audio leaves on G2.
#   ffmpeg-minute  instead of engine B, ffmpeg sends a 1 kHz PCMU tone into G1 for a minute; G2
#               (bomMultistream) sends it on with a new SSRC, ffmpeg decodes the whole tone from it and
#               its stream ends when the tone does (no backlog).
#   mixed-tones two ffmpeg senders at 700 Hz and 1300 Hz; G2 (bomMixedStream) sends one SSRC in which
#               sox finds both tones.
#
# Usage: bridge_talker.sh <build-dir> <c_host.c> <check_bridge.py> <scenario> "<sanitizer flags>"
# (needs root for the namespaces, sox, openssl, ffmpeg and dumpcap; runs inside the suite's own namespace)
set -euo pipefail

build=$1
host_source=$2
checker=$3
scenario=$4
sanitize=${5:-}

# shellcheck source=SCRIPTDIR/two_hosts.sh
. "$(dirname "${BASH_SOURCE[0]}")/two_hosts.sh"
sv_require sox openssl pkg-config gcc ip python3 dumpcap ffmpeg
case $scenario in
  extension) seconds=3 ;;
  raw-minute|ffmpeg-minute) seconds=60 ;;
  mixed-tones) seconds=5 ;;
  *) echo "unknown scenario $scenario"; exit 1 ;;
esac

sv_workspace sv_bridge svbr
sv_build_host "$build" "$host_source" "$sanitize"
sv_wire "bra$$" "brb$$" 10.83.0
sv_policies bridge "bra$$" "brb$$"

nodeA="{3c1d2e4f-5a6b-4c7d-8e9f-a0b1c2d3e4f5}"
nodeB="{9e8d7c6b-5a49-4382-a1b0-c9d8e7f6a5b4}"
echo "{\"nodeId\":\"$nodeA\",\"userId\":\"bridging-a\"}" >"$dir/A/identity.json"
echo "{\"nodeId\":\"$nodeB\",\"userId\":\"talker-b\"}" >"$dir/B/identity.json"

group() {   # id last-address-byte port [extra members]: an audio group on a multicast address, PCMU
  echo "{\"id\":\"$1\",\"type\":1,\"name\":\"$1\",\"rx\":{\"address\":\"239.83.0.$2\",\"port\":$3},
 \"tx\":{\"address\":\"239.83.0.$2\",\"port\":$3},\"txAudio\":{\"encoder\":1,\"enabled\":true,\"framingMs\":20},
 \"timeline\":{\"enabled\":false},\"audio\":{\"enabled\":false}${4:+,$4}}"
}
group G1 1 34000 >"$dir/B/G1.json"
group G1 1 34000 >"$dir/A/G1.json"
if [ "$scenario" = extension ]; then
  group G2 2 34002 '"bridgeTargetOutputDetail":{"mode":2,"mixedStreamTxParams":{"alias":"bridgeA","includeNodeId":true}}' >"$dir/A/G2.json"
  group G3 3 34004 '"bridgeTargetOutputDetail":{"mode":1}' >"$dir/A/G3.json"
  targets=(G2 G3)
elif [ "$scenario" = raw-minute ]; then
  group G2 2 34002 >"$dir/A/G2.json"
  targets=(G2)
else
  mode=1
  [ "$scenario" = mixed-tones ] && mode=2
  group G2 2 34002 "\"bridgeTargetOutputDetail\":{\"mode\":$mode}" >"$dir/A/G2.json"
  targets=(G2)
fi
members=$(printf ',"%s"' G1 "${targets[@]}")
echo "{\"id\":\"br\",\"name\":\"br\",\"groups\":[${members:1}]}" >"$dir/A/bridge.json"
sox -n -r 16000 -c 2 -b 16 "$dir/tone.wav" synth "$seconds" sine 1000
echo "{\"alias\":\"engineB\",\"includeNodeId\":true,\"audioUri\":{\"uri\":\"file://$dir/tone.wav\",\"repeatCount\":0}}" \
  >"$dir/B/talk.json"

host() {   # side steps...: one --steps run of the C host
  local side=$1
  shift
  : >"$dir/$side/events.jsonl"
  sv_run_host "$side" "$dir/$side/run.steps" "$dir/$side/events.jsonl" "$dir/$side/host.log" "$@"
}

sv_spawn ip netns exec "$nsA" dumpcap -q -P -i "bra$$" -f "udp and dst net 239.83.0.0/24" -w "$dir/wire.pcap" \
  >"$dir/dumpcap.log" 2>&1
cap=$!
sv_wait_for "$dir/dumpcap.log" "Capturing\|File:" "$cap" "no capture" || { cat "$dir/dumpcap.log"; exit 1; }

# A: every group joined and connected, then the bridge; it runs until B's talk has ended on G1.
stepsA=()
for g in G1 "${targets[@]}"; do stepsA+=("create $dir/A/$g.json" "join $g"); done
for g in G1 "${targets[@]}"; do stepsA+=("wait group_connected $g 1 20000"); done
stepsA+=("bridge_create $dir/A/bridge.json" "wait bridge_created br 1 10000"
         "wait group_rx_ended G1 1 $(( (seconds + 60) * 1000 ))")
for g in G1 "${targets[@]}"; do stepsA+=("leave $g"); done
sv_spawn host A "${stepsA[@]}"
apid=$!
sv_wait_for "$dir/A/events.jsonl" '"bridge_created"' "$apid" "no bridge on A" || { cat "$dir/A/host.log"; exit 1; }

status=0
talk_ffmpeg() {   # tone-Hz: plain PCMU RTP into G1 from B's namespace at real pace
  ip netns exec "$nsB" ffmpeg -nostdin -hide_banner -loglevel error -re -f lavfi \
    -i "sine=frequency=$1:sample_rate=8000" -t "$seconds" -ac 1 -c:a pcm_mulaw -f rtp \
    "rtp://239.83.0.1:34000?ttl=4" >"$dir/B/ffmpeg-$1.log" 2>&1 || { echo "ffmpeg failed"; cat "$dir/B/ffmpeg-$1.log"; return 1; }
}
case $scenario in
  extension|raw-minute)
    host B "create $dir/B/G1.json" "join G1" "wait group_connected G1 1 20000" "begin G1 $dir/B/talk.json" \
      "wait group_tx_ended G1 1 $(( (seconds + 60) * 1000 ))" "leave G1" || { echo "B's host failed"; cat "$dir/B/host.log"; status=1; } ;;
  ffmpeg-minute) talk_ffmpeg 1000 || status=1 ;;
  mixed-tones)
    sv_spawn talk_ffmpeg 700; t1=$!
    sv_spawn talk_ffmpeg 1300; t2=$!
    wait $t1 || status=1
    wait $t2 || status=1 ;;
esac
wait "$apid" || { echo "A's host failed"; cat "$dir/A/host.log"; status=1; }
kill -INT "$cap"
wait "$cap" || true

python3 "$checker" "$scenario" "$dir/wire.pcap" "$dir/A/host.log" --seconds "$seconds" \
  --talker engineB "$nodeB" --bridge bridgeA "$nodeA" || status=1

[ $status = 0 ] && keep=0
exit $status
