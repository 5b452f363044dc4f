#!/usr/bin/env bash
# Two engines talk: each runs in its own process, driven by the plain C host built against the
# installed tree, in its own network namespace; a veth pair joins the two. B plays what it hears into
# an application speaker that its host reads into a WAVE file. A sends a 1 kHz tone made by sox, once
# through an audio URI and once from an application microphone that its host feeds; then ffmpeg sends
# the same tone as plain PCMU RTP from A's namespace, naming itself only in its RTCP. Each time B's
# callbacks, the frequency sox finds in B's file and the length of the tone it holds are checked.
#
# Usage: two_engine_voice.sh <build-dir> <c_host.c> <check_voice.py> "<sanitizer flags>"
# (needs root for the namespaces, sox, openssl and ffmpeg; runs inside the suite's own namespace)
set -euo pipefail

build=$1
host_source=$2
checker=$3
sanitize=${4:-}

# shellcheck source=SCRIPTDIR/two_hosts.sh
. "$(dirname "${BASH_SOURCE[0]}")/two_hosts.sh"
sv_require sox openssl pkg-config gcc ip python3
sv_workspace sv_voice svv

# ---- the host, built as an application would build it ----
sv_build_host "$build" "$host_source" "$sanitize"

# ---- two namespaces and the wire between them ----
sv_wire "sva$$" "svb$$" 10.81.0
sv_policies voice "sva$$" "svb$$"

nodeA="{6a1f3c2e-8b4d-4e5f-9a0b-1c2d3e4f5a6b}"
echo "{\"nodeId\":\"$nodeA\",\"userId\":\"engine-a\"}" >"$dir/A/identity.json"
echo '{"nodeId":"{7b2e4d3f-9c5e-4f60-8b1c-2d3e4f5a6b7c}","userId":"engine-b"}' >"$dir/B/identity.json"

group() {   # audio-part [extra members]: the one voice group on a multicast address, PCMU
  echo "{\"id\":\"voice\",\"type\":1,\"name\":\"voice\",\"rx\":{\"address\":\"239.81.0.1\",\"port\":33000},
 \"tx\":{\"address\":\"239.81.0.1\",\"port\":33000},\"txAudio\":{\"encoder\":1,\"enabled\":true,\"framingMs\":20},\"timeline\":{\"enabled\":false},
 \"audio\":$1${2:+,$2}}"
}
# The first application device an engine registers gets id 2 (the null speaker is 1).
group '{"enabled":true,"outputId":2,"inputId":-1}' '"rtcpPresenceRx":{"address":"239.81.0.1","port":33001}' >"$dir/B/group.json"
group '{"enabled":false}' >"$dir/A/group-file.json"
group '{"enabled":true,"inputId":2,"outputId":-1}' >"$dir/A/group-mic.json"

sox -n -r 16000 -c 2 -b 16 "$dir/tone.wav" synth 2 sine 1000
sox -n -r 16000 -c 2 -b 16 "$dir/mic.wav" synth 2 sine 1000

host() {   # side run-name steps...: one --steps run of the C host
  local side=$1 run=$2
  shift 2
  sv_run_host "$side" "$dir/$side/$run.steps" "$dir/$side/$run.jsonl" "$dir/$side/$run.log" "$@"
}

# B listens until its reception has ended; the sender starts once B's group is connected.
listen() {   # run-name
  : >"$dir/B/$1.jsonl"
  sv_spawn host B "$1" "speaker 2 $dir/B/$1.wav" "create $dir/B/group.json" "join voice" \
    "wait group_connected voice 1 20000" "wait group_rx_ended voice 1 40000" "sleep 1000" "leave voice"
  bpid=$!
  sv_wait_for "$dir/B/$1.jsonl" '"group_connected"' "$bpid" "B did not connect for $1" || { cat "$dir/B/$1.log"; return 1; }
}

send() {   # run-name group-file params-text [first step]
  echo "$3" >"$dir/A/$1.params"
  host A "$1" ${4:+"$4"} "create $2" "join voice" "wait group_connected voice 1 20000" "begin voice $dir/A/$1.params" \
    "wait group_tx_ended voice 1 40000" "leave voice" || { echo "A's host failed in $1"; cat "$dir/A/$1.log"; return 1; }
}

finish() {   # run-name: wait for B and check what it heard
  if ! wait "$bpid"; then echo "B's host failed in $1"; cat "$dir/B/$1.log"; return 1; fi
  python3 "$checker" "$dir/B/$1.jsonl" "$dir/B/$1.wav" "${@:2}"
}

status=0
echo "== audio URI"
listen uri || status=1
send uri "$dir/A/group-file.json" \
  "{\"alias\":\"engineA\",\"includeNodeId\":true,\"audioUri\":{\"uri\":\"file://$dir/tone.wav\",\"repeatCount\":0}}" || status=1
finish uri --alias engineA --node "$nodeA" --seconds 2 || status=1

echo "== application microphone"
listen mic || status=1
send mic "$dir/A/group-mic.json" '{"alias":"engineA","includeNodeId":true}' "mic 2 $dir/mic.wav voice" || status=1
finish mic --alias engineA --node "$nodeA" --seconds 2 || status=1

if command -v ffmpeg >/dev/null; then
  echo "== ffmpeg"
  listen ffmpeg || status=1
  # ffmpeg describes its source only when given a CNAME, and its first report comes some seconds
  # into the stream (to port + 1, B's RTCP address): it must outlast that for B to learn the name.
  ip netns exec "$nsA" ffmpeg -hide_banner -loglevel error -re -f lavfi -i sine=frequency=1000:sample_rate=8000 \
    -t 7 -ac 1 -c:a pcm_mulaw -cname ffmpeg-a -f rtp "rtp://239.81.0.1:33000?ttl=4" >"$dir/A/ffmpeg.log" 2>&1 \
    || { echo "ffmpeg failed"; cat "$dir/A/ffmpeg.log"; status=1; }
  finish ffmpeg --plain --cname ffmpeg-a --seconds 7 || status=1
else
  echo "missing ffmpeg"; status=1
fi

[ $status = 0 ] && keep=0
exit $status
