#!/usr/bin/env bash
# The voice road between two Java hosts: each VM runs the engine in engine mode 1 in a network
# namespace of its own, with a veth pair between them. The talker feeds a 1 kHz tone made by sox
# through the host-fed microphone; the listener pulls the host-fed speaker and must find the tone,
# then the blob, RTP payload and raw datagram the talker sends.
# Usage: two_host_voice.sh preload=[runtime] java library classpath
set -euo pipefail
preload=${1#preload=} java=$2 library=$3 classpath=$4
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../c/host/two_hosts.sh
source "$here/../c/host/two_hosts.sh"
sv_require sox ip
sv_workspace sv_java_voice svjv
sv_wire svjva svjvb 10.231.63
sox -n -r 8000 -c 1 -b 16 -e signed-integer -L "$dir/tone.raw" synth 3 sine 1000 vol 0.5

for side in A B; do
  nic=svjva; [ $side = B ] && nic=svjvb
  cat >"$dir/policy-$side.json" <<JSON
{"security":{"certificate":{"certificate":"test-certificate","key":"test-key"}},
 "dataDirectory":"$dir/data-$side","networking":{"defaultNic":"$nic"},
 "timelines":{"enabled":false},"database":{"enabled":false},"internals":{"watchdog":{"enabled":false}},
 "audio":{"android":{"engineMode":1},
          "registry":{"inputs":[{"hardwareId":"mic","isDefault":true,"name":"mic"}],
                      "outputs":[{"hardwareId":"spk","isDefault":true,"name":"spk"}]}}}
JSON
done
talker='{a5c8e2f0-1b2c-4d5e-8f90-00000000000a}'
listener='{a5c8e2f0-1b2c-4d5e-8f90-00000000000b}'

run_side() {   # namespace role policy node-id nic address log
  ip netns exec "$1" env ${preload:+LD_PRELOAD=$preload} \
    ASAN_OPTIONS=detect_leaks=0:handle_segv=0:allow_user_segv_handler=1:abort_on_error=0 \
    "$java" -Xcheck:jni -Xmx128m -XX:+UseSerialGC -cp "$classpath" \
    com.quilmar.sonvek.engine.test.queued.VoiceHost "$2" "$library" "$3" \
    "{\"nodeId\":\"$4\",\"userId\":\"$2\"}" "$5" "$6" "$dir" "$8" >"$7" 2>&1
}

sv_spawn run_side "$nsB" listener "$dir/policy-B.json" "$listener" svjvb 10.231.63.2 "$dir/listener.log" "$talker"
listenerPid=$!
sv_spawn run_side "$nsA" talker "$dir/policy-A.json" "$talker" svjva 10.231.63.1 "$dir/talker.log" "$dir/tone.raw"
talkerPid=$!

status=0
wait "$listenerPid" || status=1
wait "$talkerPid" || status=1
for log in listener talker; do
  echo "---- $log"
  grep -E "^(ok|FAILED|frames read|[a-z]+ done)|WARNING in native method|FATAL ERROR|WARNING: JNI local refs|SIGPIPE handler modified|events:|^on" \
    "$dir/$log.log" || true
done
if [ $status != 0 ]; then
  tail -n 60 "$dir/listener.log" "$dir/talker.log"
  exit 1
fi
keep=0
echo "two_host_voice: passed"
