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

for tool in sox openssl pkg-config gcc ip python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool"; exit 1; }
done

dir=$(mktemp -d /tmp/sv_voice_XXXXXX)
nsA="svv-$$-a"
nsB="svv-$$-b"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  ip netns del "$nsA" 2>/dev/null || true
  ip netns del "$nsB" 2>/dev/null || true
  if [ "${keep:-0}" = 0 ]; then rm -rf "$dir"; else echo "kept $dir"; fi
}
trap cleanup EXIT
keep=1

# ---- the host, built as an application would build it ----
cmake --install "$build" --prefix "$dir/prefix" >"$dir/install.log" 2>&1
flags=$(PKG_CONFIG_PATH="$dir/prefix/lib/pkgconfig" pkg-config --cflags --libs sonvekbridged)
# shellcheck disable=SC2086
gcc -std=c99 -Wall -pedantic $sanitize "$host_source" -o "$dir/c_host" $flags -lpthread

# ---- two namespaces and the wire between them ----
ip netns add "$nsA"
ip netns add "$nsB"
ip link add "sva$$" type veth peer name "svb$$"
ip link set "sva$$" netns "$nsA"
ip link set "svb$$" netns "$nsB"
for side in A B; do
  ns=nsA; dev="sva$$"; addr=10.81.0.1/24
  if [ $side = B ]; then ns=nsB; dev="svb$$"; addr=10.81.0.2/24; fi
  ip -n "${!ns}" link set lo up
  ip -n "${!ns}" addr add "$addr" dev "$dev"
  ip -n "${!ns}" link set "$dev" up
  ip -n "${!ns}" link set "$dev" multicast on
  ip -n "${!ns}" route add 224.0.0.0/4 dev "$dev"
done

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=voice \
  -keyout "$dir/key.pem" -out "$dir/cert.pem" >/dev/null 2>&1

nodeA="{6a1f3c2e-8b4d-4e5f-9a0b-1c2d3e4f5a6b}"
for side in A B; do
  nic="sva$$"
  [ $side = B ] && nic="svb$$"
  mkdir -p "$dir/$side"
  cat >"$dir/$side/policy.json" <<EOF
{"security":{"certificate":{"certificate":"@file://$dir/cert.pem","key":"@file://$dir/key.pem"}},
 "dataDirectory":"$dir/$side/data","networking":{"defaultNic":"$nic"},
 "discovery":{"ssdp":{"enabled":false},"sap":{"enabled":false},"cistech":{"enabled":false},
              "corvane":{"enabled":false},"trellisware":{"enabled":false}},
 "timelines":{"enabled":false},"database":{"enabled":false},
 "internals":{"watchdog":{"enabled":false}}}
EOF
done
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
  local ns=$nsA
  [ "$side" = B ] && ns=$nsB
  printf '%s\n' "$@" >"$dir/$side/$run.steps"
  ip netns exec "$ns" env -u SONVEK_DISABLE_DATABASE "$dir/c_host" --steps "$dir/$side/policy.json" \
    "$dir/$side/identity.json" "$dir/$side/tmp" "$dir/$side/$run.jsonl" "$dir/$side/$run.steps" >"$dir/$side/$run.log" 2>&1
}

# B listens until its reception has ended; the sender starts once B's group is connected.
listen() {   # run-name
  : >"$dir/B/$1.jsonl"
  host B "$1" "speaker 2 $dir/B/$1.wav" "create $dir/B/group.json" "join voice" \
    "wait group_connected voice 1 20000" "wait group_rx_ended voice 1 40000" "sleep 1000" "leave voice" &
  bpid=$!
  pids+=("$bpid")
  for _ in $(seq 1 300); do
    grep -q '"group_connected"' "$dir/B/$1.jsonl" 2>/dev/null && return 0
    kill -0 "$bpid" 2>/dev/null || break
    sleep 0.1
  done
  echo "B did not connect for $1"; cat "$dir/B/$1.log"; return 1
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
