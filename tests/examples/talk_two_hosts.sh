#!/usr/bin/env bash
# Two sonvek-talk programs talk as the README shows: the sample files, an identity made by the sample
# script, each program in its own network namespace with a veth pair between them. B hears into a
# WAVE file; A sends a 1 kHz tone made by sox; sox must find the tone in B's file, as long as sent.
#
# With "relay", both talk through kestrixd, which runs in A's namespace from a configuration that
# names its certificates by paths relative to itself, started from another directory.
#
# Usage: talk_two_hosts.sh <sonvek-talk> <examples-dir> <check_heard.py> <two_hosts.sh> multicast|relay [<kestrixd>]
# (needs root for the namespaces, sox and openssl; runs inside the suite's own namespace)
set -euo pipefail

talk=$1
examples=$2
checker=$3
mode=$5
kestrixd=${6:-}

# shellcheck source=/dev/null
. "$4"
sv_require sox openssl ip python3
sv_workspace sv_talk svt
sv_wire "sta$$" "stb$$" 10.82.0

# The README's steps: an identity beside the policy, run from that folder.
cd "$dir"
sh "$examples/make-identity.sh" >make-identity.log 2>&1 || { cat make-identity.log; exit 1; }
# Each side's policy is the sample one with its end of the wire as the interface; through the relay
# too, its CA stays the reference to ca.crt the sample names.
for side in A B; do
  nic=sta$$
  [ $side = B ] && nic=stb$$
  python3 - "$examples/policy.json" "$nic" >"policy-$side.json" <<'PY'
import json, sys
p = json.load(open(sys.argv[1]))
p["networking"]["defaultNic"] = sys.argv[2]
print(json.dumps(p))
PY
done
sox -n -r 16000 -c 1 -b 16 tone.wav synth 2 sine 1000

group=$examples/groups/multicast.json
if [ "$mode" = relay ]; then
  sh "$examples/make-identity.sh" relay 10.82.0.1 >>make-identity.log 2>&1 || { cat make-identity.log; exit 1; }
  mkdir relay && mv relay.crt relay.key relay/ && cp ca.crt relay/
  cat >relay/kestrixd.json <<JSON
{"id": "relay", "listenPort": 7443,
 "certificate": {"certificate": "@file://relay.crt", "key": "@file://relay.key"},
 "tls": {"verifyPeers": true, "caCertificates": ["@file://ca.crt"]},
 "limits": {"denyNewConnectionCpuThreshold": 101}}
JSON
  (cd / && exec ip netns exec "$nsA" setsid "$kestrixd" -cfg:"$dir/relay/kestrixd.json" -nosyslog) >relay.log 2>&1 &
  pids+=("$!")
  sv_wait_for relay.log "listening on" "$!" "the relay did not start" || { cat relay.log; exit 1; }
  # Both engines dial the relay at A's end of the wire.
  python3 -c 'import json,sys; g=json.load(open(sys.argv[1])); g["kestrixs"][0]["host"]["address"]="10.82.0.1"; print(json.dumps(g))' \
    "$examples/groups/relay.json" >group-relay.json
  group=$dir/group-relay.json
fi

# B listens (at most a minute) until A's talk has ended.
sv_spawn ip netns exec "$nsB" "$talk" policy-B.json "$group" --user b --hear heard.wav \
  --seconds 60 >B.log 2>&1
bpid=$!
sv_wait_for B.log "event group_connected" "$bpid" "B did not connect" || { cat B.log; exit 1; }

ip netns exec "$nsA" "$talk" policy-A.json "$group" --user a --send tone.wav \
  --seconds 0 </dev/null >A.log 2>&1 || { echo "A failed"; cat A.log; exit 1; }
grep -q "event group_tx_ended" A.log || { echo "A's talk did not end"; cat A.log; exit 1; }

sv_wait_for B.log "event group_rx_ended" "$bpid" "B heard no end of reception" || { cat A.log B.log; exit 1; }
kill -TERM "$bpid"
wait "$bpid" || { echo "B failed"; cat B.log; exit 1; }
grep -q "event group_rx_started" B.log || { echo "B saw no reception start"; cat B.log; exit 1; }
# The name A gave with --user is the alias B sees for its talker.
grep "event group_rx_speakers_changed" B.log | grep '"alias":"a"' >/dev/null ||
  { echo "B did not see A's --user as the talker's alias"; grep "speakers" B.log; exit 1; }

# Each side's group connected once and is reported disconnected once, by its leave, though the
# engine reports it again as it deletes the group.
for side in A B; do
  [ "$(grep -c "event group_connected" $side.log)" = 1 ] && [ "$(grep -c "event group_disconnected" $side.log)" = 1 ] ||
    { echo "$side: not one connection and one disconnection"; grep "event group_" $side.log; exit 1; }
done

python3 "$checker" heard.wav --hz 1000 --seconds 2 || { cat A.log B.log; exit 1; }
if [ "$mode" = relay ]; then
  grep -q "event relay_connected" B.log || { echo "B did not talk through the relay"; cat B.log relay.log; exit 1; }
fi
keep=0
